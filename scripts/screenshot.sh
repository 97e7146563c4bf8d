#!/usr/bin/env bash
# Renders the real window under Xvfb after a run, log filled, to docs/screenshot.png.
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
touch -d '2024-11-05 10:00' "$down/презентация.pptx" "$desk/Смета.xlsx"

# shellcheck disable=SC2086 # the program may be a command with arguments
start_window ${VELLAKO_SCREENSHOT_PROGRAM:-$build/src/vellako}
toggle_archiving
press_action_button
# Waits on the disk rather than copying the log, which would leave the text selected.
for _ in $(seq 100); do
    [ -f "$down/Архив/Документы/Ноябрь 24.zip" ] && [ -f "$desk/Архив/Документы/Ноябрь 24.zip" ] &&
        [ -z "$(find "$desk" "$down" -maxdepth 1 -type f)" ] && break
    sleep 0.1
done
sleep 1
mkdir -p "$(dirname "$out")"
import -window "$window" "$out"
close_window
wait "$app_pid"
echo "wrote $out"
