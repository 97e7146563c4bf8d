#!/usr/bin/env bash
# The folder dialog speaks the user's language: the Windows program under Wine in a Russian
# locale opens "Обзор..." from the keyboard, and the dialog's own buttons are read off the
# screen by a helper in the same session (VELLAKO_WINDOW_TEXTS, window_texts.exe).
# Usage: folder_dialog.sh PROGRAM [ARGS...]   (through wine_e2e.sh)
set -euo pipefail
here=$(cd "$(dirname "$0")/../e2e" && pwd)
source "$here/x11.sh"
ensure_x_server "$0" "$@"
export LANG=ru_RU.UTF-8 LC_ALL=ru_RU.UTF-8

make_home
start_window "$@"
# From the log view back to the own-folder box, tick it, then on past its field to "Обзор...".
focus_log
keys shift+Tab shift+Tab shift+Tab space Tab Tab space

fail() { echo "FAIL: $*"; printf '%s\n' "$texts"; exit 1; }
texts=
for _ in $(seq 60); do
    sleep 0.5
    texts=$(/usr/lib/wine/wine64 "$VELLAKO_WINDOW_TEXTS" 2>/dev/null | tr -d '\r')
    # The dialog is the visible window that is not ours; its controls follow it indented.
    dialog=$(awk '/^[^ ]/ { mine = ($0 ~ /^Vellako - /) } /^  / && !mine' <<<"$texts")
    grep -qxF "  Отмена" <<<"$dialog" && break
done
[ -n "$dialog" ] || fail "Обзор... opened no dialog"
grep -qxF "  Отмена" <<<"$dialog" || fail "the dialog's Cancel is not Russian"
if grep -qiE '^  (Cancel|&?Open|Select Folder|File name:)$' <<<"$dialog"; then
    fail "the dialog has English texts"
fi
keys Escape
sleep 1
close_window
timeout 10 tail --pid="$app_pid" -f /dev/null || { echo "FAIL: the program did not end"; exit 1; }
echo "ok: the folder dialog is Russian"
