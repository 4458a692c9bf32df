#!/usr/bin/env bash
# Installs the Debian packages it needs, builds every configuration and runs
# the whole suite: release, ASan+UBSan, TSan (threading tests), short
# libFuzzer runs and the benchmarks (figures printed beside their baselines).
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh
install_deps

jobs=$(build_jobs)
passed=0
failed=0
summary=()

run_ctest() {  # preset
  local log
  log=$(mktemp)
  set +e
  ctest --preset "$1" -j "$jobs" --timeout 300 2>&1 | tee "$log"
  local rc=${PIPESTATUS[0]}
  set -e
  local line total nfail
  line=$(grep -E 'tests passed, [0-9]+ tests failed out of [0-9]+' "$log" | tail -n 1 || true)
  if [ -n "$line" ]; then
    nfail=$(sed -E 's/.* ([0-9]+) tests failed out of ([0-9]+).*/\1/' <<<"$line")
    total=$(sed -E 's/.* ([0-9]+) tests failed out of ([0-9]+).*/\2/' <<<"$line")
    passed=$((passed + total - nfail))
    failed=$((failed + nfail))
  elif [ "$rc" -ne 0 ]; then
    failed=$((failed + 1))
  fi
  summary+=("$1: ${line:-exit $rc}")
  rm -f "$log"
}

echo "== release build and tests"
build_preset release
run_ctest release

echo "== end-to-end suite (the daemon on pg interfaces, checked with scapy and tshark)"
run_pytest() {  # dir
  local log
  log=$(mktemp)
  set +e
  V2UZUR_BUILD_DIR=$PWD/build/release /usr/bin/python3 -m pytest -q -p no:cacheprovider "$1" 2>&1 | tee "$log"
  local rc=${PIPESTATUS[0]}
  set -e
  local line np nf
  line=$(grep -E '^[0-9]+ (passed|failed)|^=+ .*(passed|failed)' "$log" | tail -n 1 || true)
  np=$(grep -oE '[0-9]+ passed' <<<"$line" | grep -oE '[0-9]+' || echo 0)
  nf=$(grep -oE '[0-9]+ (failed|error)' <<<"$line" | grep -oE '[0-9]+' | paste -sd+ | bc 2>/dev/null || echo 0)
  passed=$((passed + ${np:-0}))
  failed=$((failed + ${nf:-0}))
  if [ "$rc" -ne 0 ] && [ "${nf:-0}" -eq 0 ]; then failed=$((failed + 1)); fi
  summary+=("pytest $1: ${line:-exit $rc}")
  rm -f "$log"
}
run_pytest tests/e2e

echo "== ASan+UBSan build and tests"
build_preset debug
run_ctest debug

echo "== TSan build and threading tests"
build_preset tsan
run_ctest tsan

echo "== libFuzzer targets (short runs)"
build_preset fuzz
if ! scripts/run-fuzzers.sh build/fuzz; then
  failed=$((failed + 1))
  summary+=("fuzz: failed")
else
  summary+=("fuzz: ok")
fi

echo "== benchmarks (quick report: figures beside their baselines)"
if /usr/bin/python3 scripts/bench-report.py --quick --print --build build/release --out build/bench-report; then
  summary+=("bench report: ok (build/bench-report/README.md)")
else
  failed=$((failed + 1))
  summary+=("bench report: failed")
fi

printf '%s\n' "${summary[@]}"
echo "suite: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
