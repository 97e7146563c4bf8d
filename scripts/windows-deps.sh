#!/usr/bin/env bash
# Builds, once per machine, the libraries that the Windows build links statically: minizip,
# libarchive (the tests read archives back with it), GoogleTest and Qt, each from Debian's
# own source package, into a prefix outside the clone (scripts/windows-cache.sh). Each
# library's stamp is written last, so a half-built one is built again on the next run.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$(pwd)
. scripts/windows-cache.sh
prefix=$VELLAKO_MINGW_PREFIX
toolchain=$repo/cmake/mingw-w64.cmake
jobs=$(nproc)
# Bump when the way the cached libraries are built changes.
recipe=1
# Qt's own: its build takes longest, so a change to it rebuilds only Qt.
qt_recipe=3
minizip_recipe=2

./scripts/install-deps.sh scripts/packages-windows.txt
mkdir -p "$cache"

log() { printf '== %s\n' "$*"; }
step=""
trap 'status=$?; [ $status -eq 0 ] || echo "windows-deps: failed while $step (exit $status)" >&2' EXIT

# apt state of our own, holding deb-src entries made from this machine's apt sources.
apt_src() {
    apt-get -o Dir::Etc::SourceList="$cache/apt/sources.list" \
        -o Dir::Etc::SourceParts="$cache/apt/sources.list.d" \
        -o Dir::State::Lists="$cache/apt/lists" \
        -o Dir::Cache="$cache/apt/cache" "$@"
}

make_source_lists() {
    [ -f "$cache/apt/.ready" ] && return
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
    apt_src update -qq </dev/null >&2 || log "some source indexes failed to download" >&2
    touch "$cache/apt/.ready"
}

# Unpacks Debian's source package $1 (version $2 when given, else the newest) into
# $cache/src/$1 and prints its directory.
fetch_source() {
    local pkg=$1 wanted=$1${2:+=$2}
    make_source_lists
    rm -rf "$cache/src/$pkg" && mkdir -p "$cache/src/$pkg"
    (cd "$cache/src/$pkg" && apt_src source -qq "$wanted" </dev/null >&2) ||
        { echo "windows-deps: Debian's source package $pkg could not be fetched" >&2; exit 1; }
    local dir
    dir=$(find "$cache/src/$pkg" -mindepth 1 -maxdepth 1 -type d | head -n 1)
    [ -n "$dir" ] || { echo "windows-deps: source package $pkg unpacked to nothing" >&2; exit 1; }
    echo "$dir"
}

# Static libarchive with zlib folded in, its headers marked static so that they do not ask
# for DLL imports: one library that the project's plain find_package(LibArchive) can use.
build_libarchive() {
    local stamp=$prefix/.libarchive-$recipe
    [ -f "$stamp" ] && return
    step="building libarchive"
    log "building libarchive for mingw (once per machine)"
    local src
    src=$(fetch_source libarchive)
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
    rm -rf "$work" "$cache/src/libarchive"
    touch "$stamp"
}

# minizip, the ZIP container code in contrib/minizip of Debian's zlib source package (the
# version of the machine's own zlib, so that the sources are those of the release), as a
# static library against the mingw zlib of libz-mingw-w64-dev: zip.c, unzip.c (a restore
# reads archives back) and ioapi.c, headers in include/minizip as on Debian.
build_minizip() {
    local stamp=$prefix/.minizip-$minizip_recipe
    [ -f "$stamp" ] && return
    step="building minizip"
    log "building minizip for mingw (once per machine)"
    local src
    src=$(fetch_source zlib "$(dpkg-query -W -f='${source:Version}' zlib1g)")
    local dir=$src/contrib/minizip
    [ -f "$dir/zip.c" ] || { echo "windows-deps: no contrib/minizip in $src" >&2; exit 1; }
    local work=$cache/work/minizip
    rm -rf "$work" && mkdir -p "$work"
    local file
    for file in zip unzip ioapi; do
        x86_64-w64-mingw32-gcc-posix -O2 -w -I"$dir" -c "$dir/$file.c" -o "$work/$file.o"
    done
    mkdir -p "$prefix/lib" "$prefix/include/minizip"
    rm -f "$prefix/lib/libminizip.a"
    x86_64-w64-mingw32-ar rcs "$prefix/lib/libminizip.a" "$work/zip.o" "$work/unzip.o" \
        "$work/ioapi.o"
    cp "$dir/zip.h" "$dir/unzip.h" "$dir/ioapi.h" "$prefix/include/minizip/"
    rm -rf "$work" "$cache/src/zlib"
    touch "$stamp"
}

# GoogleTest from the sources that Debian's googletest package ships.
build_googletest() {
    local version
    version=$(dpkg-query -W -f='${Version}' googletest)
    local stamp=$prefix/.googletest-$version-$recipe
    [ -f "$stamp" ] && return
    step="building GoogleTest"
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

# Static Qt (Core, Gui, Widgets, Test; the Windows and offscreen platforms, the windowsvista
# style) from Debian's qt6-base, using the host tools of the installed qt6-base-dev. Only what
# the window uses is configured, which keeps the one-time build short. Qt's bundled zlib and
# the other bundled libraries are used, so the program imports no DLL that Windows lacks.
build_qt() {
    local version
    version=$(dpkg-query -W -f='${Version}' qt6-base-dev)
    local stamp=$prefix/.qt-$version-$qt_recipe
    [ -f "$stamp" ] && return
    step="building Qt for mingw"
    log "building Qt $version for mingw (once per machine; the longest step of a cold run)"
    local src
    src=$(fetch_source qt6-base)
    local work=$cache/work/qt
    rm -rf "$work"
    step="configuring Qt for mingw"
    cmake -S "$src" -B "$work" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
        -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" \
        -DBUILD_SHARED_LIBS=OFF -DQT_HOST_PATH=/usr \
        -DQT_HOST_PATH_CMAKE_DIR=/usr/lib/x86_64-linux-gnu/cmake \
        -DQT_BUILD_EXAMPLES=OFF -DQT_BUILD_TESTS=OFF -DQT_BUILD_BENCHMARKS=OFF \
        -DFEATURE_sql=OFF -DFEATURE_network=OFF -DFEATURE_dbus=OFF -DFEATURE_xml=OFF \
        -DFEATURE_concurrent=OFF -DFEATURE_printsupport=OFF -DFEATURE_opengl=OFF \
        -DFEATURE_dynamicgl=OFF -DFEATURE_vulkan=OFF -DFEATURE_direct2d1_1=OFF \
        -DFEATURE_tabletevent=OFF -DFEATURE_system_zlib=OFF -DFEATURE_jpeg=OFF \
        -DFEATURE_gif=OFF -DFEATURE_ico=OFF -DFEATURE_sql_sqlite=OFF \
        -DFEATURE_system_pcre2=OFF -DFEATURE_system_png=OFF -DFEATURE_system_freetype=OFF \
        -DFEATURE_system_harfbuzz=OFF -DFEATURE_system_doubleconversion=OFF \
        -DFEATURE_sql_odbc=OFF >"$cache/qt-configure.log" 2>&1 ||
        { tail -n 40 "$cache/qt-configure.log" >&2; exit 1; }
    step="compiling Qt for mingw"
    cmake --build "$work" -j "$jobs" >"$cache/qt-build.log" 2>&1 ||
        { grep -B2 -A20 -m1 'FAILED:' "$cache/qt-build.log" >&2 || tail -n 40 "$cache/qt-build.log" >&2; exit 1; }
    step="installing Qt for mingw"
    cmake --install "$work" >/dev/null
    rm -rf "$work" "$cache/src/qt6-base"
    touch "$stamp"
}

what=${1:-all}
case $what in
    all) build_libarchive; build_minizip; build_googletest; build_qt ;;
    engine) build_libarchive; build_minizip; build_googletest ;;
    qt) build_qt ;;
    minizip) build_minizip ;;
    *) echo "usage: $0 [all|engine|qt|minizip]" >&2; exit 2 ;;
esac
step=""
