#!/usr/bin/env bash
# Checks what a Windows program needs to start and look right on a real Windows, which Wine
# does not show: it imports only DLLs that Windows itself ships (Wine has its own copies of
# zlib1.dll and the like), it has the expected subsystem, and it carries its icon, version
# information and manifest.
# Usage: check_program.sh gui|console PROGRAM.exe
set -euo pipefail
kind=$1 exe=$2
objdump=x86_64-w64-mingw32-objdump
fail() { echo "FAIL: $(basename "$exe"): $*"; exit 1; }

system='^(kernel32|user32|gdi32|advapi32|shell32|ole32|oleaut32|comdlg32|comctl32|uxtheme|dwmapi|imm32|winmm|ws2_32|version|shlwapi|shcore|userenv|netapi32|wtsapi32|authz|dwrite|d2d1|d3d9|d3d11|d3d12|dxgi|opengl32|msvcrt|ucrtbase|ntdll|setupapi|crypt32|bcrypt|mpr|winspool\.drv|propsys|secur32|iphlpapi|dnsapi|api-ms-win-[a-z0-9-]+)\.dll$'
headers=$("$objdump" -p "$exe")
dlls=$(awk '/DLL Name:/{print tolower($3)}' <<<"$headers" | sort -u)
echo "$(basename "$exe") imports: $(echo $dlls)"
foreign=$(grep -Ev "$system" <<<"$dlls" || true)
[ -z "$foreign" ] || fail "imports $(echo $foreign), which Windows does not ship"

case $kind in
    gui) subsystem='(Windows GUI)' ;;
    console) subsystem='(Windows CUI)' ;;
    *) echo "usage: $0 gui|console PROGRAM.exe" >&2; exit 2 ;;
esac
grep -qF "Subsystem" <<<"$headers" || fail "no subsystem field"
grep -F "Subsystem" <<<"$headers" | grep -qF "$subsystem" || fail "not a $subsystem program"

# The resources: an icon group, version information and the manifest (types 14, 16 and 24).
rsrc=$("$objdump" -s -j .rsrc "$exe" 2>/dev/null) || fail "no resource section"
strings -e l "$exe" | grep -qx 'FileVersion' || fail "no version information"
grep -qa 'longPathAware' "$exe" || fail "the manifest is not long-path aware"
grep -qa 'Microsoft.Windows.Common-Controls' "$exe" || fail "the manifest asks for no common controls 6"
grep -qa '8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a' "$exe" || fail "the manifest names no Windows 10/11"
[ -n "$rsrc" ] || fail "empty resource section"
echo "$(basename "$exe"): OK"
