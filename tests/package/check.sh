#!/usr/bin/env bash
# The Debian package in a clean minimal Debian root: it installs with apt-get from this
# machine's own apt sources (so its declared dependencies are proven, not the build
# machine's), vellako-cli tidies a user's folders there, the window starts on the offscreen
# platform and paints itself, and removing the package leaves the user's files alone.
#
# Usage: check.sh BUILD_DIR
# The pristine root that debootstrap makes is kept as a tarball in VELLAKO_DEBROOT_CACHE
# (default /var/cache/vellako/debroot); every run unpacks a fresh copy of it. The packages
# apt-get downloads are kept there too, and checked by apt against the fresh lists each time.
set -euo pipefail
[ "$(id -u)" -eq 0 ] || { echo "FAIL: needs root for debootstrap, mount and chroot"; exit 1; }
# In a mount namespace of its own: whatever the test mounts goes with it, even when it is
# killed before its own clean-up runs.
if [ -z "${VELLAKO_PACKAGE_NAMESPACE:-}" ]; then
    exec env VELLAKO_PACKAGE_NAMESPACE=1 unshare --mount --propagation private "$0" "$@"
fi
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "$1" && pwd)
cache=${VELLAKO_DEBROOT_CACHE:-/var/cache/vellako/debroot}
arch=$(dpkg --print-architecture)

# One run at a time per machine: the runs share the cached root and downloads.
mkdir -p "$cache"
exec 9>"$cache/.lock"
flock 9

started=$SECONDS
phase() { printf '== %s (%ds)\n' "$*" $((SECONDS - started)); }
fail() { echo "FAIL: $*"; exit 1; }

work=$(mktemp -d /var/tmp/vellako-package.XXXXXX)
root=$work/root
# Whatever ends the test, nothing stays mounted inside the root, the root itself included,
# and the work folder goes; the removal never crosses into a file system still mounted there.
cleanup() {
    local target
    for _ in 1 2 3; do
        awk -v r="$root" '$2 == r || index($2, r "/") == 1 { print $2 }' /proc/self/mounts |
            sort -r | while read -r target; do
                umount "$target" 2>/dev/null || umount -l "$target" 2>/dev/null || true
            done
    done
    if awk -v r="$root" '$2 == r || index($2, r "/") == 1' /proc/self/mounts | grep -q .; then
        echo "left $work in place: something is still mounted in it"
        return
    fi
    rm -rf --one-file-system "$work"
    phase "cleaned up"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# Nothing started in the root holds the lock (descriptor 9).
in_root() { chroot "$root" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 \
    DEBIAN_FRONTEND=noninteractive "$@" 9>&-; }
# A plain user of the clean root, with a home of its own.
as_user() { chroot --userspec=1000:1000 "$root" env -i PATH=/usr/bin:/bin LANG=C.UTF-8 \
    HOME=/home/user "$@" 9>&-; }

phase "building the package"
cpack --config "$build/CPackConfig.cmake" -G DEB -B "$work/package" >"$work/cpack.log" 2>&1 ||
    { cat "$work/cpack.log"; fail "cpack"; }
version=$(sed -n 's/^set(CPACK_PACKAGE_VERSION "\(.*\)")$/\1/p' "$build/CPackConfig.cmake")
deb=$work/package/vellako_${version}_${arch}.deb
[ -f "$deb" ] || { ls "$work/package"; fail "no vellako_${version}_${arch}.deb"; }
dpkg-deb --field "$deb" Depends Recommends

# The pristine root, made once per suite and architecture.
read -r mirror suite < <("$here/apt_sources.py" base)
pristine=$cache/$suite-$arch-minbase.tar.gz
if [ ! -f "$pristine" ]; then
    phase "making a minimal $suite root with debootstrap (once per machine)"
    debootstrap --variant=minbase --arch="$arch" "$suite" "$work/fresh" "$mirror" \
        >"$work/debootstrap.log" 2>&1 9>&- || { tail -30 "$work/debootstrap.log"; fail "debootstrap"; }
    tar --numeric-owner -C "$work/fresh" -czf "$pristine.part" .
    mv "$pristine.part" "$pristine"
    rm -rf --one-file-system "$work/fresh"
fi

phase "unpacking a fresh copy of the clean root"
# In memory: dpkg's many syncs cost nothing there, and the root goes with one unmount.
mkdir "$root"
mount -t tmpfs -o size=4g,mode=0755 vellako-root "$root"
tar --numeric-owner -C "$root" -xzpf "$pristine"
# The machine's own sources, with the keyrings they name.
rm -f "$root/etc/apt/sources.list" "$root"/etc/apt/sources.list.d/*
for file in /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
    [ -f "$file" ] && cp "$file" "$root$file"
done
"$here/apt_sources.py" keyrings | while read -r keyring; do
    [ -e "$root$keyring" ] || { mkdir -p "$(dirname "$root$keyring")" && cp "$keyring" "$root$keyring"; }
done
cp /etc/resolv.conf "$root/etc/resolv.conf"
mount -t proc proc "$root/proc"
mount --bind /dev "$root/dev"
mkdir -p "$cache/archives/partial"
mount --bind "$cache/archives" "$root/var/cache/apt/archives"

phase "apt-get update from this machine's sources"
cp "$deb" "$root/tmp/"
in_root apt-get update -qq >"$work/apt.log" 2>&1 || { cat "$work/apt.log"; fail "apt-get update"; }
phase "apt-get install ./$(basename "$deb")"
in_root sh -c "cd /tmp && apt-get install -y -q ./$(basename "$deb")" >"$work/apt.log" 2>&1 ||
    { cat "$work/apt.log"; fail "apt-get install ./$(basename "$deb")"; }
for file in /usr/bin/vellako /usr/bin/vellako-cli /usr/share/applications/vellako.desktop \
    /usr/share/icons/hicolor/scalable/apps/vellako.svg \
    /usr/share/icons/hicolor/256x256/apps/vellako.png /usr/lib/systemd/user/vellako.service \
    /usr/lib/systemd/user/vellako.timer /usr/share/doc/vellako/copyright; do
    in_root dpkg -S "$file" >/dev/null 2>&1 || fail "the package does not hold $file"
done
# Installed, not enabled: a daily run is the user's choice.
[ ! -e "$root/etc/systemd/user/timers.target.wants/vellako.timer" ] || fail "the timer is enabled"
in_root dpkg -s fonts-noto-color-emoji >/dev/null 2>&1 || fail "the emoji font did not come along"
[ -f "$root/usr/share/qt6/translations/qtbase_ru.qm" ] || fail "Qt's Russian texts did not come along"

phase "running vellako-cli on a user's folders"
home=$root/home/user
mkdir -p "$home/Desktop" "$home/Downloads" "$home/Проекты"
printf 'отчёт' >"$home/Desktop/отчёт.pdf"
printf 'jpeg' >"$home/Desktop/фото.JPG"
printf 'старое' >"$home/Desktop/старое письмо.txt"
touch -d '2024-03-15 12:00' "$home/Desktop/старое письмо.txt"
printf 'mp3' >"$home/Downloads/песня.mp3"
printf 'проект' >"$home/Проекты/план.odt"
chown -R 1000:1000 "$home"
status=0
as_user vellako-cli --archive >"$work/cli.log" 2>&1 || status=$?
cat "$work/cli.log"
[ "$status" -eq 0 ] || fail "vellako-cli --archive exited $status"
for line in "📁 Обработка: /home/user/Desktop" "📁 Обработка: /home/user/Downloads" \
    "✅ Успешно отсортировано: 4 файлов" "🗜️ Заархивировано: 1 файлов"; do
    grep -qxF -- "$line" "$work/cli.log" || fail "no line: $line"
done
[ "$(cat "$home/Desktop/Архив/Документы/отчёт.pdf")" = 'отчёт' ] || fail "отчёт.pdf not sorted"
[ -f "$home/Desktop/Архив/Документы/Март 24.zip" ] || fail "no monthly archive"
[ -f "$home/Downloads/Архив/Аудио/песня.mp3" ] || fail "песня.mp3 not sorted"
status=0
as_user vellako-cli /home/user/Проекты/ /home/user/нет >"$work/cli.log" 2>&1 || status=$?
[ "$status" -eq 1 ] || { cat "$work/cli.log"; fail "a missing folder exited $status, not 1"; }
grep -qxF "❌ Директория не найдена: /home/user/нет" "$work/cli.log" || fail "no missing-folder line"
[ -f "$home/Проекты/Архив/Документы/план.odt" ] || fail "план.odt not sorted"

phase "starting the window on the offscreen platform"
# Qt's painting log shows the top-level window, at its 700 x 600, painted and flushed.
status=0
as_user QT_QPA_PLATFORM=offscreen QT_LOGGING_RULES=qt.widgets.painting=true \
    XDG_RUNTIME_DIR=/tmp timeout 10 vellako >"$work/window.log" 2>&1 || status=$?
[ "$status" -eq 124 ] || { tail -20 "$work/window.log"; fail "the window ended with $status before the 10 s were up"; }
grep -q '^qt.widgets.painting: Flushing QRegion(0,0 700x600) of QWidget' "$work/window.log" ||
    { grep -v '^qt.widgets.painting' "$work/window.log" | tail -20; fail "the window was never painted"; }

phase "removing the package"
before=$(cd "$home" && find . -type f -exec sha256sum {} + | sort)
in_root apt-get purge -y -q vellako >"$work/apt.log" 2>&1 || { cat "$work/apt.log"; fail "apt-get purge"; }
in_root apt-get autoclean -qq >/dev/null 2>&1 || true # drops downloads the archive no longer has
[ ! -e "$root/usr/bin/vellako" ] && [ ! -e "$root/usr/bin/vellako-cli" ] ||
    fail "the programs are still there after purge"
after=$(cd "$home" && find . -type f -exec sha256sum {} + | sort)
[ "$before" = "$after" ] || { diff <(echo "$before") <(echo "$after"); fail "the user's files changed"; }

phase "package: OK"
