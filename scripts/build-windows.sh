#!/usr/bin/env bash
# Builds the Windows program and its packages: Vellako-<version>-win64.exe (the installer) and
# Vellako-<version>-win64.zip (portable) in build/windows. The first run on a machine also
# builds the libraries it links (scripts/windows-deps.sh), Qt and its host tools taking
# most of an hour.
# With `engine` as argument only the engine, the command-line program and their tests are
# built, which needs no Qt.
set -euo pipefail
cd "$(dirname "$0")/.."
what=${1:-all}
. scripts/windows-cache.sh
build=build/windows
./scripts/windows-deps.sh "$what"

gui=ON
[ "$what" = engine ] && gui=OFF
echo "== building the program and its tests for Windows"
cmake --preset windows -DVELLAKO_BUILD_GUI=$gui \
    -DVELLAKO_BUILD_TESTS=ON >/dev/null
cmake --build "$build" -j "$(nproc)"
if [ $gui = ON ]; then
    echo "== making the installer and the portable zip"
    (cd "$build" && cpack -G "NSIS;ZIP" >/dev/null)
    ls "$build"/Vellako-*-win64.*
fi
