#!/usr/bin/env bash
# `cmake --install` puts the programs, the menu entry and its icon where Linux desktops look,
# and the daily timer where systemd looks for a user's units.
# Usage: install.sh BUILD_DIR
set -euo pipefail
prefix=$(mktemp -d /tmp/vellako-install.XXXXXX)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$1" --prefix "$prefix" >/dev/null
fail() { echo "FAIL: $*"; exit 1; }
[ -x "$prefix/bin/vellako" ] || fail "no program in bin/"
[ -x "$prefix/bin/vellako-cli" ] || fail "no command-line program in bin/"
entry="$prefix/share/applications/vellako.desktop"
[ -f "$entry" ] || fail "no menu entry"
grep -qx 'Exec=vellako' "$entry" && grep -qx 'Icon=vellako' "$entry" || fail "entry fields"
[ -f "$prefix/share/icons/hicolor/scalable/apps/vellako.svg" ] || fail "no scalable icon"
[ -f "$prefix/share/icons/hicolor/256x256/apps/vellako.png" ] || fail "no 256 px icon"
if command -v desktop-file-validate >/dev/null; then
    desktop-file-validate "$entry"
fi
units="$prefix/lib/systemd/user"
[ -f "$units/vellako.service" ] && [ -f "$units/vellako.timer" ] || fail "no timer units"
# systemd finds a bare ExecStart name on its own search path, /usr/local/bin first; a
# mount namespace of the check's own puts the installed program there.
if command -v systemd-analyze >/dev/null && [ "$(id -u)" -eq 0 ]; then
    unshare --mount --propagation private sh -c 'mount --bind "$1/bin" /usr/local/bin &&
        systemd-analyze verify "$2/vellako.service" "$2/vellako.timer"' - "$prefix" "$units" ||
        fail "systemd-analyze verify"
fi
echo "install: OK"
