#!/usr/bin/env bash
# End to end: the real program in a real X server. A user ticks archiving, presses the
# button from the keyboard, waits for the summary and closes the window; the files must be where the run says.
# Usage: run.sh PROGRAM [ARGS...]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/x11.sh"
ensure_x_server "$0" "$@"

make_home
desk="$home/Desktop" down="$home/Downloads"
mkdir -p "$desk/Архив/Документы"
printf 'отчёт' >"$desk/отчёт.pdf"
printf 'прошлый отчёт' >"$desk/Архив/Документы/отчёт.pdf"
printf 'jpeg' >"$desk/фото.JPG"
printf 'что-то' >"$desk/без расширения"
printf 'старое' >"$desk/старое письмо.txt"
touch -d '2024-03-15 12:00' "$desk/старое письмо.txt"
printf 'mp3' >"$down/песня.mp3"
printf 'mkv' >"$down/фильм.mkv"
mkdir "$down/папка"

start_window "$@"
toggle_archiving
start_run
wait_for_log "✅ Успешно отсортировано: 6 файлов" 60
# The summary's last lines may still be on their way, and a copy under load may come back
# empty: the log is taken once it holds the archive count.
wait_for_log "🗜️ Заархивировано:" 30
for _ in 1 2 3; do
    log=$(copy_log)
    grep -qF "🗜️ Заархивировано:" <<<"$log" && break
done
close_window
status=0
timeout 10 tail --pid="$app_pid" -f /dev/null || { echo "the program did not end"; exit 1; }
wait "$app_pid" || status=$?
[ "$status" -eq 0 ] || { echo "exit status $status"; cat "$home/program.log"; exit 1; }

fail() { echo "FAIL: $*"; echo "$log"; exit 1; }
for line in "🗜️ Заархивировано: 1 файлов" "📦 отчёт.pdf → Документы/отчёт(1).pdf (переименован)" \
    "📁 Обработка: $shown_home/Desktop" "📁 Обработка: $shown_home/Downloads"; do
    grep -qxF -- "$line" <<<"$log" || fail "log line missing: $line"
done
[ "$(cat "$desk/Архив/Документы/отчёт(1).pdf")" = 'отчёт' ] || fail "renamed report"
[ "$(cat "$desk/Архив/Документы/отчёт.pdf")" = 'прошлый отчёт' ] || fail "existing report"
[ -f "$desk/Архив/Изображения/фото.JPG" ] || fail "photo"
[ -f "$desk/Архив/Прочее/без расширения" ] || fail "file without extension"
[ -f "$down/Архив/Аудио/песня.mp3" ] && [ -f "$down/Архив/Видео/фильм.mkv" ] || fail "downloads"
[ -d "$down/папка" ] || fail "a folder was moved"
[ ! -e "$desk/Архив/Документы/старое письмо.txt" ] || fail "old letter not packed"
/usr/bin/python3 - "$desk/Архив/Документы/Март 24.zip" <<'PY' || fail "monthly archive"
import sys, zipfile
with zipfile.ZipFile(sys.argv[1]) as z:
    assert z.namelist() == ["старое письмо.txt"], z.namelist()
    assert z.read("старое письмо.txt").decode() == "старое"
PY
echo "e2e run: OK"
