#!/usr/bin/env bash
# Renders the Windows program under Wine in Xvfb during a run, as Windows 11 shows it in
# light mode to docs/screenshot-windows.png and in dark mode to
# docs/screenshot-windows-dark.png, each in a Wine prefix of its own whose user is "анна",
# as on the Linux picture. The prefixes are made anew each time and readied as the tests'
# are, so the pictures show what a new machine shows. VELLAKO_WINEPREFIX names a prefix base
# of one's own, as for the tests.
# Usage: scripts/screenshot-windows.sh   (builds the Windows program first if needed)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
exe=$root/build/windows/src/vellako.exe
[ -f "$exe" ] || "$root/scripts/build-windows.sh"
. "$root/scripts/windows-cache.sh"
base=${VELLAKO_WINEPREFIX:-$cache/wineprefix}-screenshot
export USER=анна WINEARCH=win64 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
# Windows 11 23H2, where Qt picks its Windows 11 style.
export VELLAKO_WINDOWS_BUILD=22631
export VELLAKO_E2E_IN_XVFB=1 VELLAKO_E2E_SHOWN_PROFILE="C:\\users\\$USER"
export VELLAKO_SCREENSHOT_PROGRAM="/usr/lib/wine/wine64 $exe"
for scheme in light dark; do
    export WINEPREFIX=$base-$scheme
    rm -rf "$WINEPREFIX"
    export VELLAKO_E2E_PROFILE="$WINEPREFIX/drive_c/users/$USER"
    if [ $scheme = dark ]; then
        export VELLAKO_WINDOWS_DARK=1 VELLAKO_SCREENSHOT_OUT=$root/docs/screenshot-windows-dark.png
    else
        export VELLAKO_WINDOWS_DARK= VELLAKO_SCREENSHOT_OUT=$root/docs/screenshot-windows.png
    fi
    xvfb-run -a -s "-screen 0 1024x768x24" bash -c '
        "$1/tests/windows/prepare_prefix.sh"
        "$1/scripts/screenshot.sh"
        result=$?
        /usr/lib/wine/wineserver -k 2>/dev/null || true
        exit $result' screenshot "$root"
done
