#!/usr/bin/env bash
# Sets up a fresh Debian machine, builds everything and runs every test through CTest:
# the normal build, the Debian package in a clean Debian root, the engine under ASan+UBSan,
# the window under TSan, and the programs cross-built for Windows under Wine.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
./scripts/install-deps.sh scripts/packages-windows.txt

# The Windows libraries are built once per machine, Qt taking most of an hour on a fresh
# one: that runs beside the Linux stages, at a lower priority so as not to slow their tests.
mkdir -p build
nice -n 10 ./scripts/windows-deps.sh all >build/windows-deps.log 2>&1 &
deps=$!
trap 'kill $deps 2>/dev/null || true' EXIT

# Each workflow configures, builds and runs its tests: the normal build (and the Debian
# package made from it), the engine under ASan+UBSan, the window's threads and the
# compression pool under TSan.
export CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}
export CTEST_PARALLEL_LEVEL=${CTEST_PARALLEL_LEVEL:-$(nproc)}
cmake --workflow --preset default
# The format and clang-tidy, over the default build's compile commands.
./scripts/check-style.sh build/default
for workflow in asan tsan; do
    cmake --workflow --preset "$workflow"
done

echo "== waiting for the Windows libraries"
if ! wait $deps; then
    tail -n 30 build/windows-deps.log
    exit 1
fi
trap - EXIT
./scripts/test-windows.sh
