#!/usr/bin/env bash
# Installs what is needed, builds, and runs the demo.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh
install_deps
build_preset release
if [ -x build/release/bin/v2uzurd ]; then
  exec scripts/demo-run.sh
fi
echo "The daemon v2uzurd is not built yet; the demo arrives with it."
