#!/usr/bin/env bash
# Runs every libFuzzer target of the tree (each src/**/NAME.cc named *_fuzz,
# built as BUILD/bin/NAME): first the regression inputs kept beside its source
# (NAME_regressions/, each run once as a plain input), then a short timed run
# on a copy of its seed corpus (NAME_corpus/). Prints executions per second
# per target (libFuzzer's final stats) and marks those under the 1,000/s goal;
# speed is only reported, never a failure.
#
# Fails when a target is not built, has no seed corpus, a regression input
# fails, or the timed run finds a crash, a leak or a hang. What a failing run
# found is kept under BUILD/fuzz-artifacts/NAME/ (add it to NAME_regressions/
# once fixed).
#
# Usage: run-fuzzers.sh [BUILD] [NAME...]   (V2UZUR_FUZZ_SECONDS, default 20)
set -euo pipefail
build=build/fuzz
if [ $# -gt 0 ]; then
  build=$(realpath -m "$1")
  shift
fi
cd "$(dirname "$0")/.."
secs=${V2UZUR_FUZZ_SECONDS:-20}
goal=1000
# An input running this long counts as a hang.
timeout=10
status=0
shopt -s nullglob

mapfile -t sources < <(find src -name '*_fuzz.cc' | awk -F/ '{ print $NF "\t" $0 }' | sort | cut -f2)
if [ $# -gt 0 ]; then
  wanted=" $* "
  picked=()
  for s in "${sources[@]}"; do
    [[ "$wanted" == *" $(basename "$s" .cc) "* ]] && picked+=("$s")
  done
  sources=("${picked[@]}")
fi
if [ ${#sources[@]} -eq 0 ]; then
  echo "run-fuzzers: no fuzz targets found" >&2
  exit 1
fi

summary=()
row() {  # name rate runs note
  summary+=("$(printf '%-24s %8s exec/s %10s runs  %s' "$1" "$2" "$3" "$4")")
}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

for src in "${sources[@]}"; do
  name=$(basename "$src" .cc)
  dir=$(dirname "$src")
  bin="$build/bin/$name"
  seeds="$dir/${name}_corpus"
  regressions="$dir/${name}_regressions"
  artifacts="$build/fuzz-artifacts/$name"
  log="$work/$name.log"
  if [ ! -x "$bin" ]; then
    echo "-- $name: not built ($bin missing)"
    row "$name" - - "FAILED: not built"
    status=1
    continue
  fi
  if [ ! -d "$seeds" ] || [ -z "$(ls -A "$seeds")" ]; then
    echo "-- $name: no seed corpus ($seeds)"
    row "$name" - - "FAILED: no seed corpus"
    status=1
    continue
  fi
  rm -rf "$artifacts"
  mkdir -p "$artifacts"

  replayed=""
  inputs=("$regressions"/*)
  if [ ${#inputs[@]} -gt 0 ]; then
    if ! "$bin" -timeout="$timeout" -artifact_prefix="$artifacts/" "${inputs[@]}" >"$log" 2>&1; then
      echo "-- $name: a regression input fails"
      tail -n 40 "$log"
      cp "$log" "$artifacts/regressions.log"
      row "$name" - - "FAILED: a regression input fails, log in $artifacts/"
      status=1
      continue
    fi
    replayed=", ${#inputs[@]} regression inputs passed"
    echo "-- $name: ${#inputs[@]} regression inputs replayed"
  fi

  corpus="$work/$name.corpus"
  mkdir -p "$corpus"
  cp -r "$seeds"/. "$corpus"/
  echo "-- $name (${secs}s)"
  rc=0
  "$bin" -max_total_time="$secs" -timeout="$timeout" -print_final_stats=1 \
    -artifact_prefix="$artifacts/" "$corpus" >"$log" 2>&1 || rc=$?
  runs=$(sed -nE 's/^stat::number_of_executed_units: *([0-9]+).*/\1/p' "$log" | tail -n 1)
  rate=$(sed -nE 's/^stat::average_exec_per_sec: *([0-9]+).*/\1/p' "$log" | tail -n 1)
  if [ "$rc" -ne 0 ]; then
    tail -n 40 "$log"
    cp "$log" "$artifacts/run.log"
    row "$name" "${rate:-?}" "${runs:-?}" "FAILED: exit $rc, input and log in $artifacts/"
    status=1
    continue
  fi
  grep -E '^Done [0-9]+ runs' "$log" | tail -n 1 || true
  rmdir "$artifacts" 2>/dev/null || true
  note="ok$replayed"
  if [ -z "$rate" ]; then
    note="$note (no final stats)"
  elif [ "$rate" -lt "$goal" ]; then
    note="$note  (warning: under the goal of $goal/s)"
  fi
  row "$name" "${rate:-?}" "${runs:-?}" "$note"
done

echo "== executions per second per target (${secs}s each; libFuzzer's final stats; a shared machine: noisy)"
printf '%s\n' "${summary[@]}"
[ "$status" -eq 0 ] && echo "fuzz: every target ran clean" || echo "fuzz: FAILED (see above)"
exit $status
