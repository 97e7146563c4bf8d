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

# A running program keeps its files: installed over, it stayed the old one while the
# installer reported success. Before anything is written or removed, both programs are
# opened for writing, which Windows refuses while one of them runs; the user is asked to
# close it and retry. A silent install or uninstall (/S) fails then with exit status 2.
# Single quotes and doubled backslashes: CPack writes the text into its configuration as it is.
set(vellako_wait_closed [=[
vellako_check:
  IfFileExists '$INSTDIR\\vellako.exe' 0 vellako_cli
  ClearErrors
  FileOpen $R9 '$INSTDIR\\vellako.exe' a
  IfErrors vellako_running
  FileClose $R9
vellako_cli:
  IfFileExists '$INSTDIR\\vellako-cli.exe' 0 vellako_closed
  ClearErrors
  FileOpen $R9 '$INSTDIR\\vellako-cli.exe' a
  IfErrors vellako_running
  FileClose $R9
  Goto vellako_closed
vellako_running:
  MessageBox MB_RETRYCANCEL|MB_ICONEXCLAMATION 'Vellako is running. Close it, then press Retry.' /SD IDCANCEL IDRETRY vellako_check
  SetErrorLevel 2
  Quit
vellako_closed:
]=])
set(CPACK_NSIS_EXTRA_PREINSTALL_COMMANDS "${vellako_wait_closed}")
set(CPACK_NSIS_EXTRA_UNINSTALL_COMMANDS "${vellako_wait_closed}")

# An upgrade first runs the installed uninstaller, from CPack's own .onInit, which has no
# place for commands: its template is taken with the same check before that uninstaller
# (in the folder it names, $3), and with a silent answer and a failing exit status for its
# "Uninstall failed." box, which would otherwise wait for a click in a silent upgrade.
file(READ ${CMAKE_ROOT}/Modules/Internal/CPack/NSIS.template.in vellako_template)
# The template is CPack's to read, not its configuration: single backslashes there.
string(REPLACE "\\\\" "\\" vellako_before_uninstall "${vellako_wait_closed}")
string(REPLACE "$INSTDIR" "$3" vellako_before_uninstall "${vellako_before_uninstall}")
string(REPLACE "vellako_" "vellako_old_" vellako_before_uninstall "${vellako_before_uninstall}")
foreach(patch
        [=[  ExecWait '"$0" /S _?=$3' ;Do not copy the uninstaller to a temp file]=]
        [=[  MessageBox MB_OK|MB_ICONSTOP "Uninstall failed."]=])
    string(FIND "${vellako_template}" "${patch}" found)
    if(found EQUAL -1)
        message(FATAL_ERROR "CPack's NSIS template has changed: no line \"${patch}\"")
    endif()
endforeach()
string(REPLACE [=[  ExecWait '"$0" /S _?=$3' ;Do not copy the uninstaller to a temp file]=]
               "${vellako_before_uninstall}  ExecWait '\"$0\" /S _?=$3'"
               vellako_template "${vellako_template}")
string(REPLACE [=[  MessageBox MB_OK|MB_ICONSTOP "Uninstall failed."]=]
               "  MessageBox MB_OK|MB_ICONSTOP \"Uninstall failed.\" /SD IDOK\n  SetErrorLevel 2"
               vellako_template "${vellako_template}")
file(WRITE ${CMAKE_BINARY_DIR}/nsis/NSIS.template.in "${vellako_template}")
list(PREPEND CMAKE_MODULE_PATH ${CMAKE_BINARY_DIR}/nsis)
