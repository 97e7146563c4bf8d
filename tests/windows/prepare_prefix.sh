#!/usr/bin/env bash
# Readies a Wine prefix of the tests (WINEPREFIX, user USER) as close to a Windows desktop as
# Debian's packages allow: a server that stays up for the whole run, so each test program
# starts in well under a second; the profile's Desktop and Downloads real folders (a new
# prefix links them to $HOME, which a test would then empty); and one known face for the
# window's texts on every machine (below).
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
# The window tests wipe these two folders, and only in a profile with this mark.
touch "$profile/.vellako-test-profile"
# The window's texts are in the system's message font, which Wine names "MS Shell Dlg" and
# maps to Tahoma; Wine loads no Tahoma of its own here, and its fallback for a missing face
# depends on the host's fonts (a serif one on some machines). Liberation Sans and Mono
# (fonts-liberation2, metric-compatible with Arial and Courier New) go into the prefix's own
# Fonts folder and stand in for every face the window may ask for: Wine resolves the message
# font itself through these substitutes. A substitute counts only where no font of that name
# is installed, as on Windows. "Consolas" is made a font of its own (Wine's replacements),
# since the window looks it up by name for the log.
faces=/usr/share/fonts/truetype/liberation2
fonts="$WINEPREFIX/drive_c/windows/Fonts"
mkdir -p "$fonts"
reg=$(mktemp --suffix=.reg)
trap 'rm -f "$reg"' EXIT
{
    printf 'REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\Software\\Microsoft\\Windows NT\\CurrentVersion\\Fonts]\n'
    for family in Sans Mono; do
        for style in "Regular=" "Bold= Bold" "Italic= Italic" "BoldItalic= Bold Italic"; do
            file=Liberation$family-${style%%=*}.ttf
            cp "$faces/$file" "$fonts/$file"
            printf '"Liberation %s%s (TrueType)"="%s"\n' "$family" "${style#*=}" "$file"
        done
    done
    printf '\n[HKEY_LOCAL_MACHINE\\Software\\Microsoft\\Windows NT\\CurrentVersion\\FontSubstitutes]\n'
    for face in "MS Shell Dlg" "MS Shell Dlg 2" "Tahoma" "Segoe UI"; do
        printf '"%s"="Liberation Sans"\n' "$face"
    done
    printf '\n[HKEY_CURRENT_USER\\Software\\Wine\\Fonts\\Replacements]\n"Consolas"="Liberation Mono"\n'
    # Wine reports the version of Windows that the registry names. VELLAKO_WINDOWS_BUILD
    # makes it Windows 10.0 of that build (22000 and later are Windows 11), and
    # VELLAKO_WINDOWS_DARK=1 sets the programs' dark mode, both where Qt reads them.
    # Wine 8 takes major and minor from "CurrentVersion" before the numbers beside it, so
    # that says "10.0" here, where Windows itself keeps "6.3" for old programs: with "6.3"
    # Qt sees Windows 8.1 and neither picks its Windows 11 style nor draws dark.
    if [ -n "${VELLAKO_WINDOWS_BUILD:-}" ]; then
        printf '\n[HKEY_LOCAL_MACHINE\\Software\\Microsoft\\Windows NT\\CurrentVersion]\n'
        printf '"CurrentMajorVersionNumber"=dword:0000000a\n"CurrentMinorVersionNumber"=dword:00000000\n'
        printf '"CurrentVersion"="10.0"\n"CSDVersion"=""\n'
        printf '"CurrentBuild"="%s"\n"CurrentBuildNumber"="%s"\n' "$VELLAKO_WINDOWS_BUILD" "$VELLAKO_WINDOWS_BUILD"
    fi
    if [ -n "${VELLAKO_WINDOWS_DARK:-}" ]; then
        printf '\n[HKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize]\n'
        printf '"AppsUseLightTheme"=dword:00000000\n"SystemUsesLightTheme"=dword:00000000\n'
    fi
} >"$reg"
"$wine" reg import "Z:${reg//\//\\}" </dev/null >/dev/null 2>&1
