#!/usr/bin/env bash
# The Windows installer under Wine, as a user meets it: a silent install puts the program,
# its Start-menu shortcut and its uninstaller in place; the installed program sorts and
# archives a fixture; an upgrade or an uninstall while it runs leaves it as it was, the
# upgrade failing;
# installing again over it upgrades in place; a silent uninstall removes the program's files
# and leaves the user's sorted folders alone.
# Expects WINEPREFIX and USER set and an X server up. Usage: installer.sh BUILD_DIR
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$1
wine=/usr/lib/wine/wine64
installer=$(ls "$build"/Vellako-*-win64.exe | head -n 1)
dir="$WINEPREFIX/drive_c/Program Files/Vellako"
menu="$WINEPREFIX/drive_c/ProgramData/Microsoft/Windows/Start Menu/Programs/Vellako"
key='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\Vellako'
profile="$WINEPREFIX/drive_c/users/$USER"
fail() { echo "FAIL: $*"; exit 1; }
trap 'rm -rf "$profile/Desktop" "$profile/Downloads"; mkdir -p "$profile/Desktop" "$profile/Downloads"' EXIT

# True while a program of this prefix whose command line matches the pattern runs.
prefix_runs() {
    local environ
    for environ in /proc/[0-9]*/environ; do
        if grep -qzx "WINEPREFIX=$WINEPREFIX" "$environ" 2>/dev/null &&
            tr '\0' ' ' <"${environ%environ}cmdline" 2>/dev/null | grep -q "$1"; then
            return 0
        fi
    done
    return 1
}
install() { "$wine" "$installer" /S </dev/null >/dev/null 2>&1 || fail "the installer failed"; }
registered() { "$wine" reg query "$key" /v UninstallString </dev/null 2>/dev/null | grep -q Uninstall.exe; }

"$wine" "$dir/Uninstall.exe" /S </dev/null >/dev/null 2>&1 || true # a leftover of a run by hand
install
[ -f "$dir/vellako.exe" ] || fail "no vellako.exe in Program Files"
[ -f "$dir/vellako-cli.exe" ] || fail "no vellako-cli.exe in Program Files"
[ -f "$dir/Uninstall.exe" ] || fail "no uninstaller"
[ -f "$dir/LICENSE.txt" ] && [ -f "$dir/licenses/Qt.txt" ] || fail "licences missing"
[ -f "$menu/Vellako.lnk" ] || fail "no Start-menu shortcut"
registered || fail "the uninstaller is not registered with Windows"

# The installed program makes one run; its sorted folders are the user's files from now on.
VELLAKO_E2E_KEEP_HOME=1 "$here/wine_e2e.sh" "$here/../e2e/run.sh" "$dir/vellako.exe" >/dev/null ||
    fail "the installed program's run"
sorted=$(cd "$profile" && find Desktop Downloads -type f -print0 | sort -z | xargs -0 sha256sum)
[ -n "$sorted" ] || fail "the run left no files"

# The installer keeps each file's own time: an installed copy dated 2000 shows whether the
# second install replaced it.
touch -d '2000-01-01' "$dir/vellako.exe"
old=$(stat -c %Y "$dir/vellako.exe")

# While the program runs, neither an upgrade nor an uninstall takes it away: the silent
# upgrade fails with status 2, and both leave the program and its registration as they were.
"$wine" "$dir/vellako.exe" </dev/null >/dev/null 2>&1 &
running=$!
for _ in $(seq 120); do
    xdotool search --name '^Vellako - ' >/dev/null 2>&1 && break
    sleep 0.5
done
xdotool search --name '^Vellako - ' >/dev/null 2>&1 || fail "the installed program shows no window"
status=0
"$wine" "$installer" /S </dev/null >/dev/null 2>&1 || status=$?
[ $status -eq 2 ] || fail "an upgrade while the program runs exited with $status"
[ "$(stat -c %Y "$dir/vellako.exe")" = "$old" ] && registered ||
    fail "an upgrade while the program runs changed the installed one"
# The uninstaller runs on from a copy of itself (Au_.exe), whose exit status no one sees:
# what it leaves tells.
"$wine" "$dir/Uninstall.exe" /S </dev/null >/dev/null 2>&1 || fail "the uninstaller did not start"
for _ in $(seq 120); do
    prefix_runs 'Au_\.exe' || break
    sleep 0.5
done
[ -f "$dir/vellako.exe" ] && [ -f "$menu/Vellako.lnk" ] && registered ||
    fail "an uninstall while the program runs removed it"
kill "$running"
wait "$running" 2>/dev/null || true

install # over the installed one: the old version is uninstalled first, silently
[ -f "$dir/vellako.exe" ] && [ "$(stat -c %Y "$dir/vellako.exe")" -gt 946771200 ] ||
    fail "installing again did not replace the program"
registered || fail "the upgrade lost the registration"

"$wine" "$dir/Uninstall.exe" /S </dev/null >/dev/null 2>&1 || fail "the uninstaller failed"
# The uninstaller runs on from a copy of itself; wait for it to finish.
for _ in $(seq 120); do
    [ ! -e "$dir/vellako.exe" ] && ! registered && break
    sleep 0.5
done
[ ! -e "$dir/vellako.exe" ] || fail "the program is still installed"
[ ! -e "$menu/Vellako.lnk" ] || fail "the Start-menu shortcut is still there"
! registered || fail "the uninstaller is still registered"
[ "$(cd "$profile" && find Desktop Downloads -type f -print0 | sort -z | xargs -0 sha256sum)" = "$sorted" ] ||
    fail "uninstalling touched the user's files"
echo "installer: OK"
