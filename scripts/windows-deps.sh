#!/usr/bin/env bash
# Builds, once per machine, the libraries that the Windows build links statically:
# libarchive (the tests read archives back with it), GoogleTest and Qt, each from Debian's
# own source package, into a prefix outside the clone (scripts/windows-cache.sh). Each
# library's stamp is written last, so a half-built one is built again on the next run.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$(pwd)
. scripts/windows-cache.sh
prefix=$VELLAKO_MINGW_PREFIX
host=$VELLAKO_QT_HOST_PATH
toolchain=$repo/cmake/mingw-w64.cmake
jobs=$(nproc)
# Bump when the way the cached libraries are built changes.
recipe=1
# Qt's own: its build takes longest, so a change to it rebuilds only Qt.
qt_recipe=4
qt_host_recipe=1

# Qt is Debian 13's LTS series rather than Debian 12's 6.4, whose upstream series has ended:
# the program carries it statically, so keeping it current is ours to do. Both pieces from
# Debian 13 are pinned; moving on is a change here, which rebuilds Qt once.
qt_debian_version=6.8.2+dfsg-9+deb13u2
# Debian 12's mingw-w64 10 declares UI Automation in a way that Qt 6.8's accessibility code
# does not compile against; Debian 13's headers of these four files do. They come in
# mingw-w64-common, which mingw-w64-x86-64-dev links them from.
mingw_headers_package=mingw-w64-common
mingw_headers_version=12.0.0-5
mingw_headers_sha256=97dce5d0d8aff1cade4786ad4ef5078345477a598829afcac2e7f2fbc5399990
uia_headers="uiautomation.h uiautomationclient.h uiautomationcore.h uiautomationcoreapi.h"

./scripts/install-deps.sh scripts/packages-windows.txt
mkdir -p "$cache"

log() { printf '== %s\n' "$*"; }
# begin STEP: logs the step now running, which a failure names, after the wall time that the
# one before it took.
step="" step_start=$SECONDS
begin() {
    [ -z "$step" ] || log "($step: $((SECONDS - step_start)) s)"
    step=$1 step_start=$SECONDS
    [ -z "$step" ] || log "$step"
}
# logged LOG COMMAND...: runs a long build step with its output in LOG; when it fails, shows
# the first failed compile or else the log's end, and stops.
logged() {
    local log=$1
    shift
    "$@" >"$log" 2>&1 && return 0
    grep -B2 -A20 -m1 'FAILED:' "$log" >&2 || tail -n 40 "$log" >&2
    exit 1
}
trap 'status=$?; [ $status -eq 0 ] || echo "windows-deps: failed while $step (exit $status)" >&2' EXIT

# apt-get with the apt state kept in folder $1 of the cache: the machine's own apt sources
# and lists are never changed.
apt_in() {
    local dir=$1
    shift
    apt-get -o Dir::Etc::SourceList="$dir/sources.list" \
        -o Dir::Etc::SourceParts="$dir/sources.list.d" \
        -o Dir::State::Lists="$dir/lists" \
        -o Dir::Cache="$dir/cache" "$@"
}

new_apt_state() {
    rm -rf "$1"
    mkdir -p "$1/sources.list.d" "$1/lists/partial" "$1/cache/archives/partial"
    : >"$1/sources.list"
}

# deb-src entries made from this machine's apt sources, in $cache/apt.
make_source_lists() {
    [ -f "$cache/apt/.ready" ] && return
    new_apt_state "$cache/apt"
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
    apt_in "$cache/apt" update -qq </dev/null >&2 || log "some source indexes failed to download" >&2
    touch "$cache/apt/.ready"
}

# Debian 13's archive, in an apt state of its own ($cache/apt-trixie), from which only the
# pinned versions above are taken: the other libraries stay those of this machine's release.
# The lists are fetched again when a pin changes.
trixie=$cache/apt-trixie
make_trixie_lists() {
    local ready=$trixie/.ready-$qt_debian_version-$mingw_headers_version
    [ -f "$ready" ] && return
    new_apt_state "$trixie"
    cat >"$trixie/sources.list.d/trixie.sources" <<EOF
Types: deb deb-src
URIs: ${VELLAKO_DEBIAN_MIRROR:-http://deb.debian.org/debian}
Suites: trixie
Components: main
Architectures: amd64
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
EOF
    apt_in "$trixie" update -qq </dev/null >&2 ||
        { echo "windows-deps: Debian 13's package indexes could not be fetched" >&2; exit 1; }
    touch "$ready"
}

# Unpacks Debian's source package $2 (version $3 when given, else the newest) with the apt
# state in $1 into $cache/src/$2 and prints its directory.
fetch_source_from() {
    local apt_dir=$1 pkg=$2 wanted=$2${3:+=$3}
    rm -rf "$cache/src/$pkg" && mkdir -p "$cache/src/$pkg"
    (cd "$cache/src/$pkg" && apt_in "$apt_dir" source -qq "$wanted" </dev/null >&2) ||
        { echo "windows-deps: Debian's source package $wanted could not be fetched" >&2; exit 1; }
    local dir
    dir=$(find "$cache/src/$pkg" -mindepth 1 -maxdepth 1 -type d | head -n 1)
    [ -n "$dir" ] || { echo "windows-deps: source package $pkg unpacked to nothing" >&2; exit 1; }
    echo "$dir"
}

# The same from this machine's own release.
fetch_source() {
    make_source_lists
    fetch_source_from "$cache/apt" "$@"
}

# Static libarchive with zlib folded in, its headers marked static so that they do not ask
# for DLL imports: one library that the project's plain find_package(LibArchive) can use.
build_libarchive() {
    local stamp=$prefix/.libarchive-$recipe
    [ -f "$stamp" ] && return
    begin "building libarchive for mingw (once per machine)"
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

# GoogleTest from the sources that Debian's googletest package ships.
build_googletest() {
    local version
    version=$(dpkg-query -W -f='${Version}' googletest)
    local stamp=$prefix/.googletest-$version-$recipe
    [ -f "$stamp" ] && return
    begin "building GoogleTest $version for mingw (once per machine)"
    local work=$cache/work/googletest
    rm -rf "$work"
    cmake -S /usr/src/googletest -B "$work" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
        -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" -DBUILD_GMOCK=ON >/dev/null
    cmake --build "$work" -j "$jobs"
    cmake --install "$work" >/dev/null
    rm -rf "$work"
    touch "$stamp"
}

# Debian 13's qt6-base, fetched once for both of its builds into $qt_src. Debian's
# enable_skip_plugins.patch is reverted: with it a static Qt links no plugins into the
# program by itself, not even its platform plugin, and the window would not start.
qt_source() {
    # On an empty cache there is no folder to look in yet, which is no failure.
    if [ -f "$cache/src/qt6-base/.ready-$qt_debian_version" ]; then
        qt_src=$(find "$cache/src/qt6-base" -mindepth 1 -maxdepth 1 -type d | head -n 1)
        [ -n "$qt_src" ] && return
    fi
    begin "fetching Debian 13's qt6-base $qt_debian_version"
    make_trixie_lists
    qt_src=$(fetch_source_from "$trixie" qt6-base "$qt_debian_version")
    begin "reverting Debian's enable_skip_plugins.patch"
    patch -R -p1 -s -d "$qt_src" <"$qt_src/debian/patches/enable_skip_plugins.patch"
    touch "$cache/src/qt6-base/.ready-$qt_debian_version"
}

# Qt's build tools (moc, rcc, uic and the rest) for this machine, into $VELLAKO_QT_HOST_PATH:
# a cross-built Qt and the program built with it take the tools of a host Qt of the same
# version, and this machine's own are 6.4. Core is all the tools need.
build_qt_host() {
    local stamp=$host/.qt-host-$qt_debian_version-$qt_host_recipe
    [ -f "$stamp" ] && return
    qt_source
    local work=$cache/work/qt-host
    rm -rf "$work" "$host"
    begin "configuring Qt's host tools (once per machine)"
    logged "$cache/qt-host-configure.log" cmake -S "$qt_src" -B "$work" -G Ninja \
        -DCMAKE_BUILD_TYPE=Release \
        -DCMAKE_INSTALL_PREFIX="$host" -DBUILD_SHARED_LIBS=ON \
        -DQT_BUILD_EXAMPLES=OFF -DQT_BUILD_TESTS=OFF -DQT_BUILD_BENCHMARKS=OFF \
        -DFEATURE_gui=OFF -DFEATURE_widgets=OFF -DFEATURE_network=OFF -DFEATURE_sql=OFF \
        -DFEATURE_testlib=OFF -DFEATURE_dbus=OFF -DFEATURE_xml=OFF -DFEATURE_concurrent=OFF \
        -DFEATURE_printsupport=OFF -DFEATURE_opengl=OFF -DFEATURE_glib=OFF -DFEATURE_icu=OFF
    begin "compiling Qt's host tools"
    logged "$cache/qt-host-build.log" cmake --build "$work" -j "$jobs"
    begin "installing Qt's host tools"
    cmake --install "$work" >/dev/null
    rm -rf "$work"
    touch "$stamp"
}

# The four UI Automation headers of Debian 13's mingw-w64, checked against the pinned
# checksum, into folder $1, which Qt's build searches before the compiler's own headers.
fetch_uia_headers() {
    make_trixie_lists
    local dir=$1 deb
    mkdir -p "$dir/deb" "$dir/include"
    (cd "$dir/deb" && apt_in "$trixie" download -qq "$mingw_headers_package=$mingw_headers_version" </dev/null >&2) ||
        { echo "windows-deps: $mingw_headers_package $mingw_headers_version could not be fetched" >&2; exit 1; }
    deb=$(find "$dir/deb" -name '*.deb' | head -n 1)
    echo "$mingw_headers_sha256  $deb" | sha256sum -c --quiet - ||
        { echo "windows-deps: $deb does not have the pinned checksum" >&2; exit 1; }
    # The package keeps its headers in /usr/share/mingw-w64/include.
    local h
    dpkg-deb --fsys-tarfile "$deb" |
        tar -x -C "$dir/deb" $(for h in $uia_headers; do echo "./usr/share/mingw-w64/include/$h"; done)
    for h in $uia_headers; do
        cp "$dir/deb/usr/share/mingw-w64/include/$h" "$dir/include/"
    done
}

# An earlier Qt's files, so that none of its libraries, plugins or CMake files stay beside
# the new ones.
remove_qt_from_prefix() {
    rm -rf "$prefix"/.qt-* "$prefix"/bin "$prefix"/doc "$prefix"/mkspecs "$prefix"/modules \
        "$prefix"/plugins "$prefix"/libexec "$prefix"/metatypes "$prefix"/translations \
        "$prefix"/include/Qt* "$prefix"/lib/libQt6* "$prefix"/lib/Qt6*.prl \
        "$prefix"/lib/cmake/Qt6* "$prefix"/lib/objects-* "$prefix"/lib/metatypes \
        "$prefix"/lib/pkgconfig/Qt6*
}

# Static Qt (Core, Gui, Widgets, Test; the Windows and offscreen platforms, the Windows 11
# and Windows Vista styles) from Debian 13's qt6-base, with the host tools above. Only what
# the window uses is configured, which keeps the one-time build short. Qt's bundled zlib and
# the other bundled libraries are used, so the program imports no DLL that Windows lacks.
# mingw's gcc 12 fails with an internal error on stack clash protection in PCRE2, so that
# is left off; Qt's stack protector stays, and the program links libssp for it
# (cmake/mingw-w64.cmake).
build_qt() {
    local stamp=$prefix/.qt-$qt_debian_version-$qt_recipe
    [ -f "$stamp" ] && return
    qt_source
    local work=$cache/work/qt
    rm -rf "$work"
    begin "fetching the UI Automation headers of Debian 13's $mingw_headers_package $mingw_headers_version"
    fetch_uia_headers "$work/uia"
    remove_qt_from_prefix
    begin "configuring Qt for mingw (once per machine; the longest step of a cold run)"
    logged "$cache/qt-configure.log" cmake -S "$qt_src" -B "$work/build" -G Ninja \
        -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" \
        -DCMAKE_C_FLAGS="-I$work/uia/include" -DCMAKE_CXX_FLAGS="-I$work/uia/include" \
        -DBUILD_SHARED_LIBS=OFF -DQT_HOST_PATH="$host" \
        -DQT_BUILD_EXAMPLES=OFF -DQT_BUILD_TESTS=OFF -DQT_BUILD_BENCHMARKS=OFF \
        -DFEATURE_sql=OFF -DFEATURE_network=OFF -DFEATURE_dbus=OFF -DFEATURE_xml=OFF \
        -DFEATURE_concurrent=OFF -DFEATURE_printsupport=OFF -DFEATURE_opengl=OFF \
        -DFEATURE_dynamicgl=OFF -DFEATURE_vulkan=OFF -DFEATURE_direct2d1_1=OFF \
        -DFEATURE_tabletevent=OFF -DFEATURE_system_zlib=OFF -DFEATURE_jpeg=OFF \
        -DFEATURE_gif=OFF -DFEATURE_ico=OFF -DFEATURE_sql_sqlite=OFF \
        -DFEATURE_system_pcre2=OFF -DFEATURE_system_png=OFF -DFEATURE_system_freetype=OFF \
        -DFEATURE_system_harfbuzz=OFF -DFEATURE_system_doubleconversion=OFF \
        -DFEATURE_sql_odbc=OFF -DFEATURE_stack_clash_protection=OFF
    begin "compiling Qt for mingw"
    logged "$cache/qt-build.log" cmake --build "$work/build" -j "$jobs"
    begin "installing Qt for mingw"
    cmake --install "$work/build" >/dev/null
    rm -rf "$work" "$cache/src/qt6-base"
    touch "$stamp"
}

what=${1:-all}
case $what in
    all) build_libarchive; build_googletest; build_qt_host; build_qt ;;
    engine) build_libarchive; build_googletest ;;
    qt) build_qt_host; build_qt ;;
    *) echo "usage: $0 [all|engine|qt]" >&2; exit 2 ;;
esac
begin ""
