#!/usr/bin/env bash
# Renders the Windows program under Wine in Xvfb during a run to docs/screenshot-windows.png,
# in a Wine prefix of its own whose user is "анна", as on the Linux picture. The prefix is
# made anew each time and readied as the tests' are, so the picture shows what a new
# machine shows. VELLAKO_WINEPREFIX names a prefix base of one's own, as for the tests.
# Usage: scripts/screenshot-windows.sh   (builds the Windows program first if needed)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
exe=$root/build/windows/src/vellako.exe
[ -f "$exe" ] || "$root/scripts/build-windows.sh"
. "$root/scripts/windows-cache.sh"
export WINEPREFIX=${VELLAKO_WINEPREFIX:-$cache/wineprefix}-screenshot USER=анна WINEARCH=win64
export WINEDEBUG=-all
rm -rf "$WINEPREFIX"
export WINEDLLOVERRIDES="mscoree,mshtml="
export VELLAKO_E2E_IN_XVFB=1 VELLAKO_E2E_PROFILE="$WINEPREFIX/drive_c/users/$USER"
export VELLAKO_E2E_SHOWN_PROFILE="C:\\users\\$USER"
export VELLAKO_SCREENSHOT_PROGRAM="/usr/lib/wine/wine64 $exe"
export VELLAKO_SCREENSHOT_OUT=$root/docs/screenshot-windows.png
xvfb-run -a -s "-screen 0 1024x768x24" bash -c '
    "$1/tests/windows/prepare_prefix.sh"
    "$1/scripts/screenshot.sh"
    result=$?
    /usr/lib/wine/wineserver -k 2>/dev/null || true
    exit $result' screenshot "$root"
