#!/usr/bin/env bash
# The Desktop and Downloads moved away from the profile, as OneDrive's folder backup moves
# the Desktop (the user's shell folders in the registry name %USERPROFILE%\OneDrive\...) and
# as the Location tab moves Downloads (an absolute path): the program processes the moved
# folders and leaves the stale ones in the profile alone. The registry is restored after.
# Usage: redirected_folders.sh cli vellako-cli.exe | gui vellako.exe (the window needs an
# X server, as the end-to-end tests run it). Expects WINEPREFIX and USER (or the account).
set -euo pipefail
mode=$1 exe=$2
wine=/usr/lib/wine/wine64
export LC_ALL=C.UTF-8 WINEDEBUG=${WINEDEBUG:--all}
user=${USER:-$(id -un)}
profile="$WINEPREFIX/drive_c/users/$user"
shown_profile="C:\\users\\$user"
key='HKCU\Software\Microsoft\Windows\CurrentVersion\Explorer\User Shell Folders'
downloads_value='{374DE290-123F-4565-9164-39C4925E467B}'
desk="$profile/OneDrive/Рабочий стол" shown_desk="$shown_profile\\OneDrive\\Рабочий стол"
down="$WINEPREFIX/drive_c/Данные/Загрузки" shown_down='C:\Данные\Загрузки'
fail() { echo "FAIL: $*"; exit 1; }
reg() { "$wine" reg "$@" </dev/null >/dev/null 2>&1; }

saved=$(mktemp -d)
restore() {
    reg delete "$key" /v Desktop /f || true
    reg delete "$key" /v "$downloads_value" /f || true
    [ ! -s "$saved/folders.reg" ] || reg import "$saved_reg"
    rm -rf "$saved" "$profile/OneDrive" "$WINEPREFIX/drive_c/Данные"
    rm -f "$profile/Desktop/старый.txt" "$profile/Downloads/старый.zip"
}
saved_reg="Z:${saved//\//\\}\\folders.reg" # Wine's Z: is the Unix root
reg export "$key" "$saved_reg" /y || true
trap restore EXIT
reg add "$key" /v Desktop /t REG_EXPAND_SZ /d '%USERPROFILE%\OneDrive\Рабочий стол' /f
reg add "$key" /v "$downloads_value" /t REG_EXPAND_SZ /d "$shown_down" /f

mkdir -p "$desk" "$down" "$profile/Desktop" "$profile/Downloads"
printf 'отчёт' >"$desk/отчёт.pdf"
printf 'mp3' >"$down/песня.mp3"
printf 'старый' >"$profile/Desktop/старый.txt"
printf 'старый' >"$profile/Downloads/старый.zip"

case $mode in
    cli)
        log=$("$wine" "$exe" </dev/null 2>&1) || fail "exit status $?: $log"
        ;;
    gui)
        here=$(cd "$(dirname "$0")" && pwd)
        source "$here/../e2e/x11.sh"
        home=$saved
        start_window "$wine" "$exe"
        start_run
        wait_for_log "✅ Успешно отсортировано: 2 файлов" 60
        log=$(copy_log)
        close_window
        timeout 10 tail --pid="$app_pid" -f /dev/null || fail "the program did not end"
        ;;
    *)
        echo "usage: $0 cli|gui PROGRAM.exe" >&2
        exit 2
        ;;
esac

for line in "📁 Обработка: $shown_desk" "📁 Обработка: $shown_down" \
    "✅ Успешно отсортировано: 2 файлов"; do
    grep -qxF -- "$line" <<<"${log//$'\r'/}" || fail "log line missing: $line
$log"
done
[ "$(cat "$desk/Архив/Документы/отчёт.pdf")" = 'отчёт' ] || fail "the moved Desktop was not sorted"
[ "$(cat "$down/Архив/Аудио/песня.mp3")" = 'mp3' ] || fail "the moved Downloads was not sorted"
[ -f "$profile/Desktop/старый.txt" ] && [ ! -e "$profile/Desktop/Архив" ] ||
    fail "the profile's Desktop was touched"
[ -f "$profile/Downloads/старый.zip" ] && [ ! -e "$profile/Downloads/Архив" ] ||
    fail "the profile's Downloads was touched"
echo "redirected folders ($mode): OK"
