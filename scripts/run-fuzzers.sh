#!/usr/bin/env bash
# Runs every libFuzzer target found in BUILD/bin (named *_fuzz) for a short
# time each, on its seed corpus when one exists beside the target's source.
set -euo pipefail
build=${1:-build/fuzz}
secs=${V2UZUR_FUZZ_SECONDS:-20}
status=0
shopt -s nullglob
for f in "$build"/bin/*_fuzz; do
  name=$(basename "$f")
  corpus=$(mktemp -d)
  seeds=$(find src -type d -name "${name}_corpus" | head -n 1)
  [ -n "$seeds" ] && cp -r "$seeds"/. "$corpus"/
  echo "-- $name (${secs}s)"
  if ! "$f" -max_total_time="$secs" -print_final_stats=0 "$corpus" >"$corpus.log" 2>&1; then
    tail -n 40 "$corpus.log"
    status=1
  else
    grep -E '^(#[0-9]+.*DONE|Done)' "$corpus.log" | tail -n 1 || true
  fi
  rm -rf "$corpus" "$corpus.log"
done
exit $status
