#!/usr/bin/env bash
# Readies a Wine prefix of the tests (WINEPREFIX, user USER) as close to a Windows desktop as
# Debian's packages allow: a server that stays up for the whole run, so each test program
# starts in well under a second; the profile's Desktop and Downloads real folders (a new
# prefix links them to $HOME, which a test would then empty); and metric-compatible stand-ins
# for Consolas and Segoe UI, Wine's own Tahoma (fonts-wine) serving for the labels.
# The first program started brings up Wine's services, which keep the standard handles they
# inherit: they get /dev/null here, or a service would hold the pipe that CTest reads a test
# listing from, and the listing would never end. Run inside the X server the tests use.
set -euo pipefail
wine=/usr/lib/wine/wine64
# A server that is up already (left by a run by hand, say) serves as well.
/usr/lib/wine/wineserver -p 2>/dev/null || true
"$wine" wineboot </dev/null >/dev/null 2>&1 || true
# Wine names the profile after USER, or the account when USER is not set (as in CI).
profile="$WINEPREFIX/drive_c/users/${USER:-$(id -un)}"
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
