#!/usr/bin/env bash
# Runs every libFuzzer target found in BUILD/bin (named *_fuzz): first the
# regression inputs kept beside the target's source (NAME_regressions/, each
# run once as a plain input), then a short timed run on its seed corpus
# (NAME_corpus/) when one exists. Prints executions per second per target
# (libFuzzer's final stats) and marks those under the 1,000/s goal.
set -euo pipefail
build=${1:-build/fuzz}
secs=${V2UZUR_FUZZ_SECONDS:-20}
goal=1000
status=0
shopt -s nullglob
summary=()
for f in "$build"/bin/*_fuzz; do
  name=$(basename "$f")
  corpus=$(mktemp -d)
  seeds=$(find src -type d -name "${name}_corpus" | head -n 1)
  [ -n "$seeds" ] && cp -r "$seeds"/. "$corpus"/
  regressions=$(find src -type d -name "${name}_regressions" | head -n 1)
  if [ -n "$regressions" ]; then
    inputs=("$regressions"/*)
    if [ ${#inputs[@]} -gt 0 ]; then
      if ! "$f" "${inputs[@]}" >"$corpus.log" 2>&1; then
        echo "-- $name: a regression input fails"
        tail -n 40 "$corpus.log"
        status=1
        summary+=("$name: regression input FAILED")
        rm -rf "$corpus" "$corpus.log"
        continue
      fi
      echo "-- $name: ${#inputs[@]} regression inputs replayed"
    fi
  fi
  echo "-- $name (${secs}s)"
  if ! "$f" -max_total_time="$secs" -print_final_stats=1 "$corpus" >"$corpus.log" 2>&1; then
    tail -n 40 "$corpus.log"
    status=1
    summary+=("$name: FAILED")
  else
    grep -E '^(#[0-9]+.*DONE|Done)' "$corpus.log" | tail -n 1 || true
    runs=$(sed -nE 's/^stat::number_of_executed_units: *([0-9]+).*/\1/p' "$corpus.log" | tail -n 1)
    rate=$(sed -nE 's/^stat::average_exec_per_sec: *([0-9]+).*/\1/p' "$corpus.log" | tail -n 1)
    note=""
    [ -n "$rate" ] && [ "$rate" -lt "$goal" ] && note="  (under the goal of $goal/s)"
    summary+=("$(printf '%-28s %8s exec/s  %10s runs in %ss%s' "$name" "${rate:-?}" "${runs:-?}" "$secs" "$note")")
  fi
  rm -rf "$corpus" "$corpus.log"
done
echo "== executions per second per target (libFuzzer's final stats; a shared machine: noisy)"
printf '%s\n' "${summary[@]}"
exit $status
