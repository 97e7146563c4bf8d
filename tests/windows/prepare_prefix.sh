#!/usr/bin/env bash
# Readies the Wine prefix of the window tests (WINEPREFIX, user USER) as close to a Windows
# desktop as Debian's packages allow: its services up with their handles on /dev/null, the
# profile's Desktop and Downloads real folders (a new prefix links them to $HOME, which the
# tests would then empty), and metric-compatible stand-ins for Consolas and Segoe UI.
# Wine's own Tahoma (fonts-wine) serves for the labels. Run inside the X server the tests use.
set -euo pipefail
wine=/usr/lib/wine/wine64
/usr/lib/wine/wineserver -p 2>/dev/null || true
"$wine" wineboot </dev/null >/dev/null 2>&1 || true
profile="$WINEPREFIX/drive_c/users/$USER"
for folder in Desktop Downloads; do
    if [ -L "$profile/$folder" ]; then
        rm "$profile/$folder"
    fi
    mkdir -p "$profile/$folder"
done
replacements='HKCU\Software\Wine\Fonts\Replacements'
for pair in "Consolas=Liberation Mono" "Segoe UI=Liberation Sans"; do
    "$wine" reg add "$replacements" /v "${pair%%=*}" /t REG_SZ /d "${pair#*=}" /f \
        </dev/null >/dev/null 2>&1
done
