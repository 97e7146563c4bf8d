#!/usr/bin/env bash
# `cmake --install` puts the program, its menu entry and its icon where Linux desktops look.
# Usage: install.sh BUILD_DIR
set -euo pipefail
prefix=$(mktemp -d /tmp/vellako-install.XXXXXX)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$1" --prefix "$prefix" >/dev/null
fail() { echo "FAIL: $*"; exit 1; }
[ -x "$prefix/bin/vellako" ] || fail "no program in bin/"
entry="$prefix/share/applications/vellako.desktop"
[ -f "$entry" ] || fail "no menu entry"
grep -qx 'Exec=vellako' "$entry" && grep -qx 'Icon=vellako' "$entry" || fail "entry fields"
[ -f "$prefix/share/icons/hicolor/scalable/apps/vellako.svg" ] || fail "no scalable icon"
[ -f "$prefix/share/icons/hicolor/256x256/apps/vellako.png" ] || fail "no 256 px icon"
if command -v desktop-file-validate >/dev/null; then
    desktop-file-validate "$entry"
fi
echo "install: OK"
