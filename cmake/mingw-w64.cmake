# Cross-compiles for 64-bit Windows with Debian's mingw-w64 (posix threads) and runs the
# results under Wine. Libraries built for mingw (libarchive, GoogleTest) are looked up in
# VELLAKO_MINGW_PREFIX, or in the environment variable of that name, besides the mingw root.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(VELLAKO_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${VELLAKO_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${VELLAKO_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${VELLAKO_MINGW_TRIPLE}-windres)

if(NOT VELLAKO_MINGW_PREFIX AND DEFINED ENV{VELLAKO_MINGW_PREFIX})
    set(VELLAKO_MINGW_PREFIX "$ENV{VELLAKO_MINGW_PREFIX}")
endif()
# try_compile projects see the toolchain again but not the cache; pass the prefix on.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES VELLAKO_MINGW_PREFIX)

set(CMAKE_FIND_ROOT_PATH /usr/${VELLAKO_MINGW_TRIPLE} ${VELLAKO_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# One self-contained .exe: Wine has no copy of the mingw runtime DLLs. Qt is built with
# the stack protector, whose __stack_chk_fail comes from libssp, which this flag links.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -fstack-protector-strong")
# The mingw zlib as a static library too, not libz.dll.a, which would need zlib1.dll.
set(ZLIB_USE_STATIC_LIBS ON)

# Debian's wine64 package does not put wine64 on PATH.
find_program(VELLAKO_WINE64 NAMES wine64 PATHS /usr/lib/wine NO_CMAKE_FIND_ROOT_PATH)
if(VELLAKO_WINE64)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${VELLAKO_WINE64})
endif()
