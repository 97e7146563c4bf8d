# Sourced by the Windows scripts: where the libraries built for mingw and the Wine prefixes
# are kept, once per machine and outside the clone. VELLAKO_WINDOWS_CACHE moves it.
VELLAKO_WINDOWS_CACHE=${VELLAKO_WINDOWS_CACHE:-/var/cache/vellako/mingw}
# The windows preset's toolchain looks the libraries up here.
export VELLAKO_MINGW_PREFIX=${VELLAKO_MINGW_PREFIX:-$VELLAKO_WINDOWS_CACHE/prefix}
# Qt's build tools for this machine, of the mingw Qt's version (the windows preset's
# QT_HOST_PATH).
export VELLAKO_QT_HOST_PATH=${VELLAKO_QT_HOST_PATH:-$VELLAKO_WINDOWS_CACHE/host}
cache=$VELLAKO_WINDOWS_CACHE
