#!/usr/bin/env bash
# End to end: runs over hundreds of files, one after another, each in a window of its own.
# Every sorted file writes a log line that starts with an emoji, so the log view draws
# hundreds of them while the run goes on, through the font fallback of the platform (under
# Wine to the host's colour emoji font, which has bitmaps and no outlines). Each run must
# sort every file, show its summary and end with status 0.
# Usage: many_files.sh PROGRAM [ARGS...]   (VELLAKO_E2E_RUNS runs of VELLAKO_E2E_FILES files)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/x11.sh"
ensure_x_server "$0" "$@"
runs=${VELLAKO_E2E_RUNS:-3}
files=${VELLAKO_E2E_FILES:-400}

make_home
desk="$home/Desktop"
fail() { echo "FAIL (run $run of $runs): $*"; cat "$home/program.log"; exit 1; }
for run in $(seq "$runs"); do
    rm -rf "$desk" "$home/Downloads"
    mkdir -p "$desk" "$home/Downloads"
    # Names of every category, some with emoji of their own, each file holding its name.
    /usr/bin/python3 - "$desk" "$files" <<'PY'
import os, sys
folder, count = sys.argv[1], int(sys.argv[2])
kinds = ["pdf", "jpg", "mp3", "mkv", "zip", "txt", "docx", "png"]
marks = ["", " 🎉", " 📷", " ❤️"]
for i in range(count):
    name = f"файл {i:04d}{marks[i % len(marks)]}.{kinds[i % len(kinds)]}"
    with open(os.path.join(folder, name), "w", encoding="utf-8") as f:
        f.write(name)
PY
    started=$SECONDS
    start_window "$@"
    press_action_button
    # The disk says when the files are sorted, without copying the log again and again.
    for _ in $(seq 1200); do
        [ -z "$(find "$desk" -maxdepth 1 -type f -print -quit)" ] && break
        kill -0 "$app_pid" 2>/dev/null || break
        sleep 0.1
    done
    wait_for_log "✅ Успешно отсортировано: $files файлов" 60 || fail "no summary"
    log=$(copy_log) || fail "the log could not be copied"
    lines=$(grep -c '^📦 ' <<<"$log" || true)
    [ "$lines" -ge "$files" ] || fail "$lines lines of sorted files in the log, not $files"
    close_window
    status=0
    timeout 20 tail --pid="$app_pid" -f /dev/null || fail "the program did not end"
    wait "$app_pid" || status=$?
    [ "$status" -eq 0 ] || fail "exit status $status"
    left=$(find "$desk" -maxdepth 1 -type f | wc -l)
    sorted=$(find "$desk/Архив" -type f | wc -l)
    [ "$left" -eq 0 ] && [ "$sorted" -eq "$files" ] || fail "$left files left, $sorted sorted"
    echo "run $run of $runs: $files files sorted, $lines log lines, exit status 0 ($((SECONDS - started)) s)"
done
echo "e2e many files: OK"
