#!/usr/bin/env bash
# Runs one of the end-to-end scripts on the Windows program under Wine: the Desktop and
# Downloads of the Wine user's profile hold the fixture, and the program writes them the way
# Windows does ("C:\users\NAME/Desktop"). Expects WINEPREFIX and USER set and an X server up.
# Usage: wine_e2e.sh SCRIPT PROGRAM.exe
set -euo pipefail
script=$1 exe=$2
export VELLAKO_E2E_PROFILE="$WINEPREFIX/drive_c/users/$USER"
export VELLAKO_E2E_SHOWN_PROFILE="C:\\users\\$USER"
export VELLAKO_E2E_EXIT_LIMIT_MS=${VELLAKO_E2E_EXIT_LIMIT_MS:-5000}
exec "$script" /usr/lib/wine/wine64 "$exe"
