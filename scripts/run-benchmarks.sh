#!/usr/bin/env bash
# Runs every Google Benchmark target found in BUILD/bin (named *_bench)
# briefly. Each benchmark file measures its baseline in the same run.
set -euo pipefail
build=${1:-build/release}
shopt -s nullglob
for b in "$build"/bin/*_bench; do
  echo "-- $(basename "$b")"
  "$b" --benchmark_min_time=0.2 2>&1 | grep -v '^\*\*\*WARNING' || true
done
