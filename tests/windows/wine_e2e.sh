#!/usr/bin/env bash
# Runs one of the end-to-end scripts on the Windows program under Wine: the Desktop and
# Downloads of the Wine user's profile hold the fixture, and the program writes them the way
# Windows does ("C:\users\NAME/Desktop"). Expects WINEPREFIX and USER set and an X server up.
# Usage: wine_e2e.sh SCRIPT PROGRAM.exe
set -euo pipefail
script=$1 exe=$2
export VELLAKO_E2E_PROFILE="$WINEPREFIX/drive_c/users/$USER"
export VELLAKO_E2E_SHOWN_PROFILE="C:\\users\\$USER"
# Where the native style puts the archiving box, the button and the log at 700x600.
export VELLAKO_E2E_ARCHIVING_AT=${VELLAKO_E2E_ARCHIVING_AT:-36 268}
export VELLAKO_E2E_BUTTON_AT=${VELLAKO_E2E_BUTTON_AT:-350 564}
exec "$script" /usr/lib/wine/wine64 "$exe"
