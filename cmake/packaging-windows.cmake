# Windows packages of the program, included from packaging.cmake after the settings all
# packages share: an NSIS installer (64-bit, Start-menu shortcut, an uninstaller registered
# with Windows, an older installed version replaced in place) and a portable zip, both
# holding the self-contained vellako.exe and vellako-cli.exe and the licences.
set(CPACK_GENERATOR NSIS ZIP)
# Windows shows the name to the user; Debian wants it in lower case.
set(CPACK_PACKAGE_NAME Vellako)
set(CPACK_PACKAGE_FILE_NAME "Vellako-${PROJECT_VERSION}-win64")
set(CPACK_PACKAGE_INSTALL_DIRECTORY Vellako)
set(CPACK_PACKAGE_INSTALL_REGISTRY_KEY Vellako)
set(CPACK_PACKAGE_EXECUTABLES vellako Vellako)

# Debian's wine64 cannot start the default 32-bit installer, and 64-bit Windows wants the
# program under the 64-bit Program Files.
set(CPACK_NSIS_DEFINES "Target amd64-unicode")
set(CPACK_NSIS_INSTALL_ROOT "$PROGRAMFILES64")
set(CPACK_NSIS_PACKAGE_NAME Vellako)
set(CPACK_NSIS_DISPLAY_NAME Vellako)
set(CPACK_NSIS_EXECUTABLES_DIRECTORY .)
set(CPACK_NSIS_INSTALLED_ICON_NAME vellako.exe)
set(CPACK_NSIS_MUI_ICON ${PROJECT_SOURCE_DIR}/resources/vellako.ico)
set(CPACK_NSIS_MUI_UNIICON ${PROJECT_SOURCE_DIR}/resources/vellako.ico)
set(CPACK_NSIS_ENABLE_UNINSTALL_BEFORE_INSTALL ON)

# Everything linked into the program, with its terms: Qt, zlib, the mingw-w64
# runtime. Debian's copyright files carry them; LGPL-3 is the text Qt's points to.
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION . RENAME LICENSE.txt)
foreach(pair "qt6-base-dev;Qt" "libz-mingw-w64-dev;zlib" "mingw-w64-common;mingw-w64")
    list(GET pair 0 package)
    list(GET pair 1 name)
    set(copyright /usr/share/doc/${package}/copyright)
    if(EXISTS ${copyright})
        install(FILES ${copyright} DESTINATION licenses RENAME ${name}.txt)
    endif()
endforeach()
install(FILES /usr/share/common-licenses/LGPL-3 DESTINATION licenses RENAME LGPL-3.txt)
