#!/usr/bin/env bash
# Sets up a fresh Debian machine, builds everything and runs every test through CTest:
# the normal build, the Debian package in a clean Debian root, the engine under ASan+UBSan,
# the window under TSan, and the engine and vellako-cli cross-built for Windows under Wine.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh

jobs=$(nproc)
run_preset() {
    local preset=$1; shift
    cmake --preset "$preset" >/dev/null
    cmake --build --preset "$preset" -j "$jobs"
    ctest --preset "$preset" -j "$jobs" "$@"
}

run_preset default
# Built from the default build just tested; needs root and this machine's apt sources.
ctest --preset package
run_preset asan -L engine
if [ -f scripts/tsan-tests.sh ]; then
    ./scripts/tsan-tests.sh
fi
if [ -f scripts/test-windows.sh ]; then
    ./scripts/test-windows.sh
fi
