#!/usr/bin/env bash
# Renders the real window under Xvfb during a run, log filling and progress bar showing, to
# docs/screenshot.png.
# Usage: scripts/screenshot.sh [BUILD_DIR]   (default build/default, built if needed)
# scripts/screenshot-windows.sh runs it on the Windows program under Wine.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/tests/e2e/x11.sh"
ensure_x_server "$0" "$@"
build=${1:-$root/build/default}
out=${VELLAKO_SCREENSHOT_OUT:-$root/docs/screenshot.png}
if [ -z "${VELLAKO_SCREENSHOT_PROGRAM:-}" ] && [ ! -x "$build/src/vellako" ]; then
    cmake --preset default >/dev/null
    cmake --build --preset default --target vellako
fi

# A fixed home, so that the picture does not change from one rendering to the next.
if [ -n "${VELLAKO_E2E_PROFILE:-}" ]; then
    make_home
else
    base=/tmp/vellako-screenshot
    rm -rf "$base"
    home="$base/анна"
    trap 'rm -rf "$base"' EXIT
    mkdir -p "$home/Desktop" "$home/Downloads"
fi
desk="$home/Desktop" down="$home/Downloads"
for name in "Отчёт за квартал.pdf" "Смета.xlsx" "фото с отпуска.jpg" "скриншот.png" \
    "Договор аренды.docx" "notes"; do
    printf '%s' "$name" >"$desk/$name"
done
for name in "дистрибутив.zip" "лекция.mp4" "подкаст.mp3" "презентация.pptx"; do
    printf '%s' "$name" >"$down/$name"
done
# A recording long enough to be caught while it is packed: text, which takes compressing.
big="$down/запись вебинара.mp4"
head -c 400M /dev/urandom | base64 -w 76 >"$big"
touch -d '2024-11-05 10:00' "$down/презентация.pptx" "$desk/Смета.xlsx" "$big"

# shellcheck disable=SC2086 # the program may be a command with arguments
start_window ${VELLAKO_SCREENSHOT_PROGRAM:-$build/src/vellako}
toggle_archiving
press_action_button
# Waits on the disk rather than copying the log, which would leave the text selected: the
# recording's archive being written aside means its packing is under way.
for _ in $(seq 600); do
    [ -n "$(find "$down/Архив/Видео" -maxdepth 1 -name '*.tmp' 2>/dev/null)" ] && break
    sleep 0.05
done
sleep 0.5
mkdir -p "$(dirname "$out")"
import -window "$window" "$out"
for _ in $(seq 600); do
    [ -f "$down/Архив/Видео/Ноябрь 24.zip" ] && break
    sleep 0.1
done
close_window
wait "$app_pid"
echo "wrote $out"
