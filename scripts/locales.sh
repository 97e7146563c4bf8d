#!/usr/bin/env bash
# Generates the locale that the Windows tests run Wine in to get Russian system texts
# (ru_RU.UTF-8), with Debian's `locales` package. Safe to run repeatedly.
set -euo pipefail
if locale -a 2>/dev/null | grep -qix 'ru_RU.utf8'; then
    exit 0
fi
line='ru_RU.UTF-8 UTF-8'
if grep -qx "# *$line" /etc/locale.gen 2>/dev/null; then
    sed -i "s/^# *$line\$/$line/" /etc/locale.gen
elif ! grep -qx "$line" /etc/locale.gen 2>/dev/null; then
    echo "$line" >>/etc/locale.gen
fi
locale-gen
