# Packages made with CPack from what `cmake --install` puts in place. The part every
# generator shares comes first; each platform's generators follow in a branch of their own.
set(CPACK_PACKAGE_NAME vellako)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Vellako")
set(CPACK_PACKAGE_CONTACT "Vellako developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "Tidies the Desktop and Downloads folders into categories and monthly archives")
# Lines of at most 80 characters: Debian shows the description as it is written.
string(JOIN "\n" CPACK_PACKAGE_DESCRIPTION
    "Vellako moves each file lying directly in the Desktop, the Downloads or a chosen"
    "folder into a category folder (images, documents, archives, video, audio, other)"
    "under Архив in that folder and, on request, packs the files older than 30 days"
    "into one ZIP archive per month. It comes as a window and as the command-line"
    "program vellako-cli, with a daily systemd user timer, installed but not enabled.")
if(EXISTS ${PROJECT_SOURCE_DIR}/LICENSE)
    set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
endif()
if(WIN32)
    # The installer and the portable zip hold the window; without it there is nothing to ship.
    if(NOT VELLAKO_BUILD_GUI)
        return()
    endif()
    include(${CMAKE_CURRENT_LIST_DIR}/packaging-windows.cmake)
elseif(UNIX AND NOT APPLE)
    # RelWithDebInfo builds carry their debug information; a user's package does not.
    set(CPACK_STRIP_FILES TRUE)
    include(GNUInstallDirs)
    # Debian wants the licence as the package's copyright file.
    if(EXISTS ${PROJECT_SOURCE_DIR}/LICENSE)
        install(FILES ${PROJECT_SOURCE_DIR}/LICENSE
            DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/vellako RENAME copyright)
    endif()

    set(CPACK_GENERATOR DEB)
    set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
    # vellako_<version>_<architecture>.deb, the name Debian's tools give a package.
    set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
    set(CPACK_DEBIAN_PACKAGE_SECTION utils)
    set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
    # Depends: from the libraries the programs actually link, found by dpkg-shlibdeps.
    set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
    # Qt's own texts in the window (the folder dialog, the context menus) in Russian.
    set(CPACK_DEBIAN_PACKAGE_DEPENDS qt6-translations-l10n)
    # The log's symbols are colour emoji; without the font they show as boxes.
    set(CPACK_DEBIAN_PACKAGE_RECOMMENDS fonts-noto-color-emoji)
endif()

include(CPack)
