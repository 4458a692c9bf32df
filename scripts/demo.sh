#!/usr/bin/env bash
# Installs what is needed, builds, and runs the demo.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh
# Package-manager and build output go to a log file; the screen keeps the demo.
log=${V2UZUR_DEMO_LOG:-/tmp/v2uzur-demo-setup.log}
: >"$log"
echo "setting up (packages and build); output in $log"
V2UZUR_DEPS_LOG=$log install_deps
if ! build_preset release >>"$log" 2>&1; then
  echo "the build failed; the last lines of $log:" >&2
  tail -n 30 "$log" >&2
  exit 1
fi
if [ -x build/release/bin/v2uzurd ]; then
  exec scripts/demo-run.sh
fi
echo "The daemon v2uzurd is not built yet; the demo arrives with it."
