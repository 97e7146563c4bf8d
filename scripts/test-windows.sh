#!/usr/bin/env bash
# Cross-builds the engine, vellako-cli, the window and their tests for Windows with
# mingw-w64 and runs them through CTest under Wine. Libraries built for mingw and the Wine
# prefix are cached outside the clone (scripts/windows-cache.sh),
# so later runs skip them.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$(pwd)
. scripts/windows-cache.sh
build=$repo/build/windows
jobs=$(nproc)

./scripts/build-windows.sh "${VELLAKO_WINDOWS_DEPS:-all}"

# A prefix of one's own (VELLAKO_WINEPREFIX) keeps two runs side by side from sharing a server.
export WINEPREFIX=${VELLAKO_WINEPREFIX:-$cache/wineprefix} WINEARCH=win64 WINEDEBUG=-all
# No display in CI, and no Mono or Gecko installers to prompt for.
export WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY

log() { printf '== %s\n' "$*"; }

gui=ON
[ "${VELLAKO_WINDOWS_DEPS:-all}" = engine ] && gui=OFF

status=0
log "running the engine and command-line tests under Wine"
tests/windows/prepare_prefix.sh
# Wine answers in Russian in this locale (tests/windows/files_in_use.py).
scripts/locales.sh
# Moves between volumes are tested from the Wine prefix's temporary folder to a tmpfs.
if [ -d /dev/shm ] && [ "$(stat -c %d /dev/shm)" != "$(stat -c %d "$WINEPREFIX")" ]; then
    export VELLAKO_TEST_OTHER_VOLUME='Z:\dev\shm'
fi
ctest --test-dir "$build" -L 'engine|cli' -j "$jobs" --output-on-failure </dev/null || status=$?
/usr/lib/wine/wineserver -k 2>/dev/null || true

if [ $gui = ON ]; then
    log "running the window, end-to-end and installer tests under Wine in Xvfb"
    # A prefix whose user is the fixture's: the tests empty and refill that profile's
    # Desktop and Downloads.
    export WINEPREFIX=${VELLAKO_WINEPREFIX:-$cache/wineprefix}-desktop USER=vellako-gui-home
    xvfb-run -a -s "-screen 0 1024x768x24" bash -c '
        set -u
        tests/windows/prepare_prefix.sh
        VELLAKO_E2E_IN_XVFB=1 ctest --test-dir "$1" -L "gui|e2e|windows" --output-on-failure </dev/null
        result=$?
        /usr/lib/wine/wineserver -k 2>/dev/null || true
        exit $result' wine-desktop "$build" || status=$?
fi
exit "$status"
