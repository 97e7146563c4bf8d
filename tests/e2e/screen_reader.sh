#!/usr/bin/env bash
# End to end, as a screen reader hears it: the real window on a private accessibility bus
# (AT-SPI, as Orca listens to it). A refusal and the end of a run must each reach the bus as
# a changed accessible name (the status line) and a changed description (the focused
# control), carrying the "❌" line and the summary.
# Usage: screen_reader.sh PROGRAM [ARGS...]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/x11.sh"
if [ -z "${VELLAKO_E2E_ON_BUS:-}" ]; then
    export VELLAKO_E2E_ON_BUS=1
    ensure_x_server dbus-run-session -- "$0" "$@"
    exec dbus-run-session -- "$0" "$@"
fi

make_home
heard=$home/heard.txt
# Qt's bridge talks to the bus when a reader asks for it, or when told to.
export QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1
/usr/libexec/at-spi-bus-launcher --launch-immediately >/dev/null 2>&1 &
launcher=$!
/usr/bin/python3 "$here/screen_reader.py" >"$heard" 2>/dev/null &
listener=$!
trap 'kill $listener $launcher 2>/dev/null; rm -rf "$home"' EXIT
for _ in $(seq 50); do grep -qx listening "$heard" && break; sleep 0.2; done
grep -qx listening "$heard" || { echo "FAIL: no accessibility bus"; exit 1; }

fail() { echo "FAIL: $*"; cat "$heard"; exit 1; }
heard_line() {
    local deadline=$((SECONDS + 20))
    while [ $SECONDS -lt $deadline ]; do
        grep -qP -- "$1" "$heard" && return 0
        sleep 0.3
    done
    return 1
}

start_window "$@"
# A run over the empty Desktop and Downloads: its summary is told. Focus stays on the
# button, which has it again when the run ends; reading the log would move it there.
focus_log
keys Tab space
heard_line '^accessible-name\tlabel\t.*✅ Успешно отсортировано: 0 файлов' ||
    fail "the end of the run was not told by the status line"
heard_line '^accessible-description\tpush button\t.*✅ Успешно отсортировано: 0 файлов' ||
    fail "the end of the run was not told to the focused button"
# A path that does not exist, typed in the own-folder field, Return: the refusal is told.
focus_log
keys shift+Tab shift+Tab shift+Tab space Tab
xdotool type --delay 10 "$home/нет такой"
keys Return
heard_line '^accessible-name\tlabel\t❌ Указанный путь не существует или не является папкой!$' ||
    fail "the refusal was not told by the status line"
heard_line '^accessible-description\ttext\t❌ Указанный путь не существует или не является папкой!$' ||
    fail "the refusal was not told to the focused field"
# Told once each: a reader would say a line given twice twice.
for kind in name description; do
    count=$(grep -cP "^accessible-$kind\t[^\t]*\t❌ Указанный путь не существует" "$heard" || true)
    [ "$count" -eq 1 ] || fail "the refusal was told $count times as the $kind"
done
close_window
timeout 10 tail --pid="$app_pid" -f /dev/null || fail "the program did not end"
echo "ok: a refusal and the end of a run are told on the accessibility bus"
