#!/usr/bin/env bash
# Cross-builds the engine and its tests for Windows with mingw-w64 and runs them through
# CTest under Wine. Libraries built for mingw and the Wine prefix are cached outside the
# clone (VELLAKO_WINDOWS_CACHE, default /var/cache/vellako/mingw), so later runs skip them.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$(pwd)
cache=${VELLAKO_WINDOWS_CACHE:-/var/cache/vellako/mingw}
prefix=$cache/prefix
build=$repo/build/windows
toolchain=$repo/cmake/mingw-w64.cmake
jobs=$(nproc)
# Bump when the way the cached libraries are built changes.
recipe=1

./scripts/install-deps.sh scripts/packages-windows.txt

export VELLAKO_MINGW_PREFIX=$prefix
export WINEPREFIX=$cache/wineprefix WINEARCH=win64 WINEDEBUG=-all
# No display in CI, and no Mono or Gecko installers to prompt for.
export WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY
mkdir -p "$cache"

log() { printf '== %s\n' "$*"; }

# apt state of our own, holding deb-src entries made from this machine's apt sources.
apt_src() {
    apt-get -o Dir::Etc::SourceList="$cache/apt/sources.list" \
        -o Dir::Etc::SourceParts="$cache/apt/sources.list.d" \
        -o Dir::State::Lists="$cache/apt/lists" \
        -o Dir::Cache="$cache/apt/cache" "$@"
}

make_source_lists() {
    rm -rf "$cache/apt"
    mkdir -p "$cache/apt/sources.list.d" "$cache/apt/lists/partial" "$cache/apt/cache/archives/partial"
    : >"$cache/apt/sources.list"
    if [ -f /etc/apt/sources.list ]; then
        sed -n 's/^[[:space:]]*deb[[:space:]]/deb-src /p' /etc/apt/sources.list >>"$cache/apt/sources.list"
    fi
    local f
    for f in /etc/apt/sources.list.d/*.list; do
        [ -f "$f" ] || continue
        sed -n 's/^[[:space:]]*deb[[:space:]]/deb-src /p' "$f" >>"$cache/apt/sources.list"
    done
    for f in /etc/apt/sources.list.d/*.sources; do
        [ -f "$f" ] || continue
        sed 's/^Types:.*/Types: deb-src/' "$f" >"$cache/apt/sources.list.d/$(basename "$f")"
    done
}

# Unpacks Debian's libarchive source package into $cache/src and prints its directory.
fetch_libarchive_source() {
    make_source_lists
    apt_src update -qq </dev/null >&2 || log "some source indexes failed to download" >&2
    rm -rf "$cache/src" && mkdir -p "$cache/src"
    (cd "$cache/src" && apt_src source -qq libarchive </dev/null >&2)
    find "$cache/src" -mindepth 1 -maxdepth 1 -type d -name 'libarchive-*' | head -n 1
}

# Static libarchive with zlib folded in, its headers marked static so that they do not ask
# for DLL imports: one library that the project's plain find_package(LibArchive) can use.
build_libarchive() {
    local stamp=$prefix/.libarchive-$recipe
    [ -f "$stamp" ] && return
    log "building libarchive for mingw (once per machine)"
    local src
    src=$(fetch_libarchive_source)
    [ -n "$src" ] || { echo "libarchive source package not found" >&2; exit 1; }
    local work=$cache/work/libarchive
    rm -rf "$work"
    cmake -S "$src" -B "$work" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
        -DCMAKE_BUILD_TYPE=Release \
        -DENABLE_TEST=OFF -DENABLE_TAR=OFF -DENABLE_CPIO=OFF -DENABLE_CAT=OFF \
        -DENABLE_ZLIB=ON -DZLIB_LIBRARY=/usr/x86_64-w64-mingw32/lib/libz.a \
        -DENABLE_BZip2=OFF -DENABLE_LZMA=OFF -DENABLE_ZSTD=OFF \
        -DENABLE_LZ4=OFF -DENABLE_LZO=OFF -DENABLE_LIBB2=OFF -DENABLE_OPENSSL=OFF \
        -DENABLE_MBEDTLS=OFF -DENABLE_NETTLE=OFF -DENABLE_CNG=OFF -DENABLE_LIBXML2=OFF \
        -DENABLE_EXPAT=OFF -DENABLE_PCREPOSIX=OFF -DENABLE_LIBGCC=OFF -DENABLE_ICONV=OFF \
        -DENABLE_ACL=OFF -DENABLE_XATTR=OFF -DPOSIX_REGEX_LIB=NONE \
        -DENABLE_WERROR=OFF -DENABLE_INSTALL=OFF >/dev/null
    cmake --build "$work" -j "$jobs" --target archive_static
    mkdir -p "$prefix/lib" "$prefix/include"
    cp "$src/libarchive/archive.h" "$src/libarchive/archive_entry.h" "$prefix/include/"
    sed -i '0,/^#define[[:space:]]*ARCHIVE_H_INCLUDED/s//&\n#ifndef LIBARCHIVE_STATIC\n#define LIBARCHIVE_STATIC\n#endif/' \
        "$prefix/include/archive.h"
    sed -i '0,/^#define[[:space:]]*ARCHIVE_ENTRY_H_INCLUDED/s//&\n#ifndef LIBARCHIVE_STATIC\n#define LIBARCHIVE_STATIC\n#endif/' \
        "$prefix/include/archive_entry.h"
    printf 'create %s\naddlib %s\naddlib %s\nsave\nend\n' "$prefix/lib/libarchive.a" \
        "$work/libarchive/libarchive_static.a" "/usr/x86_64-w64-mingw32/lib/libz.a" |
        x86_64-w64-mingw32-ar -M
    rm -rf "$work" "$cache/src"
    touch "$stamp"
}

# GoogleTest from the sources that Debian's googletest package ships.
build_googletest() {
    local version
    version=$(dpkg-query -W -f='${Version}' googletest)
    local stamp=$prefix/.googletest-$version-$recipe
    [ -f "$stamp" ] && return
    log "building GoogleTest $version for mingw (once per machine)"
    local work=$cache/work/googletest
    rm -rf "$work"
    cmake -S /usr/src/googletest -B "$work" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
        -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" -DBUILD_GMOCK=ON >/dev/null
    cmake --build "$work" -j "$jobs"
    cmake --install "$work" >/dev/null
    rm -rf "$work"
    touch "$stamp"
}

# A server that stays up for the whole run, so each test program starts in well under a
# second. The first program started brings up Wine's services, which keep the standard
# handles they inherit: that must be one whose output goes nowhere, or a service would hold
# the pipe that CTest reads a test listing from, and the listing would never end.
start_wine() {
    if [ ! -f "$WINEPREFIX/system.reg" ]; then
        log "creating the Wine prefix (once per machine)"
        mkdir -p "$WINEPREFIX"
    fi
    # A server that is up already (left by a run by hand, say) serves as well.
    /usr/lib/wine/wineserver -p 2>/dev/null || true
    /usr/lib/wine/wine64 wineboot </dev/null >/dev/null 2>&1 || true
}

build_libarchive
build_googletest

log "building the engine and its tests for Windows"
cmake -S . -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELLAKO_MINGW_PREFIX="$prefix" \
    -DVELLAKO_BUILD_GUI=OFF -DVELLAKO_BUILD_BENCH=OFF -DVELLAKO_BUILD_TESTS=ON >/dev/null
cmake --build "$build" -j "$jobs"

log "running the engine tests under Wine"
start_wine
# Moves between volumes are tested from the Wine prefix's temporary folder to a tmpfs.
if [ -d /dev/shm ] && [ "$(stat -c %d /dev/shm)" != "$(stat -c %d "$WINEPREFIX")" ]; then
    export VELLAKO_TEST_OTHER_VOLUME='Z:\dev\shm'
fi
status=0
ctest --test-dir "$build" -L engine -j "$jobs" --output-on-failure </dev/null || status=$?
/usr/lib/wine/wineserver -k 2>/dev/null || true
exit "$status"
