#!/usr/bin/env bash
# The window follows the system's light or dark setting as Windows 11 has it: in a prefix of
# its own that says Windows 11 23H2, the real window is drawn with AppsUseLightTheme at 1 and
# then at 0, and its picture must be light and then dark (Qt's windows11 style draws dark,
# the Vista style it picks before Windows 11 cannot). The picture's mean brightness tells
# them apart whatever the face and the window's size. Expects WINEPREFIX and USER set and an
# X server up.
# Usage: look.sh PROGRAM.exe
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
exe=$1
source "$here/../e2e/x11.sh"
export WINEPREFIX=$WINEPREFIX-look
export VELLAKO_E2E_PROFILE="$WINEPREFIX/drive_c/users/$USER"
export VELLAKO_E2E_SHOWN_PROFILE="C:\\users\\$USER"
wine=/usr/lib/wine/wine64
trap '/usr/lib/wine/wineserver -k 2>/dev/null || true' EXIT
VELLAKO_WINDOWS_BUILD=22631 "$here/prepare_prefix.sh"
make_home
trap '/usr/lib/wine/wineserver -k 2>/dev/null || true; rm -rf "$home/Desktop" "$home/Downloads"' EXIT

fail() { echo "FAIL: $*"; exit 1; }
# brightness: the mean brightness of the window's picture, from 0 (black) to 100 (white).
brightness() {
    import -window "$window" png:- | convert png:- -colorspace Gray -format '%[fx:int(100*mean)]' info:
}

for scheme in light dark; do
    light=1
    [ $scheme = light ] || light=0
    "$wine" reg add 'HKCU\Software\Microsoft\Windows\CurrentVersion\Themes\Personalize' \
        /v AppsUseLightTheme /t REG_DWORD /d $light /f </dev/null >/dev/null 2>&1
    start_window "$wine" "$exe"
    sleep 1
    seen=$(brightness)
    close_window
    timeout 20 tail --pid="$app_pid" -f /dev/null || fail "the program did not end"
    echo "$scheme: brightness $seen of 100"
    if [ $scheme = light ]; then
        [ "$seen" -ge 70 ] || fail "the window is not light where the system is (brightness $seen)"
    else
        [ "$seen" -le 35 ] || fail "the window is not dark where the system is (brightness $seen)"
    fi
done
echo "ok: the window is light and dark as Windows 11 is"
