#!/usr/bin/env bash
# Cross-builds the engine, vellako-cli, the window and their tests for Windows with
# mingw-w64 and runs them through CTest under Wine. Libraries built for mingw and the Wine
# prefix are cached outside the clone (VELLAKO_WINDOWS_CACHE, default /var/cache/vellako/mingw),
# so later runs skip them.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$(pwd)
cache=${VELLAKO_WINDOWS_CACHE:-/var/cache/vellako/mingw}
prefix=$cache/prefix
build=$repo/build/windows
toolchain=$repo/cmake/mingw-w64.cmake
jobs=$(nproc)

./scripts/build-windows.sh "${VELLAKO_WINDOWS_DEPS:-all}"

export VELLAKO_MINGW_PREFIX=$prefix
# A prefix of one's own (VELLAKO_WINEPREFIX) keeps two runs side by side from sharing a server.
export WINEPREFIX=${VELLAKO_WINEPREFIX:-$cache/wineprefix} WINEARCH=win64 WINEDEBUG=-all
# No display in CI, and no Mono or Gecko installers to prompt for.
export WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY

log() { printf '== %s\n' "$*"; }

# A server that stays up for the whole run, so each test program starts in well under a
# second. The first program started brings up Wine's services, which keep the standard
# handles they inherit: that must be one whose output goes nowhere, or a service would hold
# the pipe that CTest reads a test listing from, and the listing would never end.
start_wine() {
    if [ ! -f "$WINEPREFIX/system.reg" ]; then
        log "creating the Wine prefix (once per machine)"
        mkdir -p "$WINEPREFIX"
    fi
    # A server that is up already (left by a run by hand, say) serves as well.
    /usr/lib/wine/wineserver -p 2>/dev/null || true
    /usr/lib/wine/wine64 wineboot </dev/null >/dev/null 2>&1 || true
}

gui=ON
[ "${VELLAKO_WINDOWS_DEPS:-all}" = engine ] && gui=OFF

status=0
log "running the engine and command-line tests under Wine"
start_wine
# Moves between volumes are tested from the Wine prefix's temporary folder to a tmpfs.
if [ -d /dev/shm ] && [ "$(stat -c %d /dev/shm)" != "$(stat -c %d "$WINEPREFIX")" ]; then
    export VELLAKO_TEST_OTHER_VOLUME='Z:\dev\shm'
fi
ctest --test-dir "$build" -L 'engine|cli' -j "$jobs" --output-on-failure </dev/null || status=$?
/usr/lib/wine/wineserver -k 2>/dev/null || true

if [ $gui = ON ]; then
    log "running the window, end-to-end and installer tests under Wine in Xvfb"
    # A prefix whose user is the fixture's: the tests empty and refill that profile's
    # Desktop and Downloads, real folders here (a new prefix links them to $HOME).
    export WINEPREFIX=${VELLAKO_WINEPREFIX:-$cache/wineprefix}-desktop USER=vellako-gui-home
    xvfb-run -a -s "-screen 0 1024x768x24" bash -c '
        set -u
        tests/windows/prepare_prefix.sh
        VELLAKO_E2E_IN_XVFB=1 ctest --test-dir "$1" -L "e2e|windows" --output-on-failure </dev/null
        result=$?
        /usr/lib/wine/wineserver -k 2>/dev/null || true
        exit $result' wine-desktop "$build" || status=$?
fi
exit "$status"
