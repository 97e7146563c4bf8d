# The window (Qt 6 Widgets) and the program. Without Qt only the engine is built.
set(VELLAKO_GUI_SOURCES gui.cpp gui.h gui_widgets.cpp gui_widgets.h folder_dialog.cpp folder_dialog.h taskbar.h taskbar_@P@.cpp)
vellako_layer_map(window ${VELLAKO_GUI_SOURCES} main.cpp)
if(WIN32)
    # The Windows program is the window: a build without it is never what was asked for.
    find_package(Qt6 6.8 COMPONENTS Widgets)
    if(NOT Qt6Widgets_FOUND)
        message(FATAL_ERROR "Qt 6.8 Widgets for mingw not found in ${VELLAKO_MINGW_PREFIX} "
            "(Qt's host tools: QT_HOST_PATH=${QT_HOST_PATH}): run scripts/windows-deps.sh qt, "
            "or configure with -DVELLAKO_BUILD_GUI=OFF for the engine alone")
    endif()
else()
    find_package(Qt6 6.2 QUIET COMPONENTS Widgets)
    if(NOT Qt6Widgets_FOUND)
        message(STATUS "Qt 6 Widgets not found: the window is not built")
        return()
    endif()
endif()

add_library(vellako_gui STATIC)
list(TRANSFORM VELLAKO_GUI_SOURCES REPLACE "@P@" ${VELLAKO_PLATFORM})
target_sources(vellako_gui PRIVATE ${VELLAKO_GUI_SOURCES})
target_include_directories(vellako_gui PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(vellako_gui
    PUBLIC vellako_engine Qt6::Widgets
    PRIVATE $<BUILD_INTERFACE:vellako_warnings>)
if(WIN32)
    # The taskbar button's progress: CoCreateInstance (ole32) and the interface's ids (uuid).
    target_link_libraries(vellako_gui PRIVATE ole32 uuid)
endif()

# Qt's own texts in Russian, built into the program from Debian's translations: Windows has
# no Qt translations to load them from (qt6-translations-l10n on the build machine). On Linux
# the package depends on Debian's, which the program loads instead.
if(WIN32)
    set(bundle_default ON)
else()
    set(bundle_default OFF)
endif()
option(VELLAKO_BUNDLE_QT_TRANSLATIONS "Build Qt's Russian translations into the program"
    ${bundle_default})
if(VELLAKO_BUNDLE_QT_TRANSLATIONS)
    find_file(VELLAKO_QTBASE_RU qtbase_ru.qm PATHS /usr/share/qt6/translations
        NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
    if(NOT VELLAKO_QTBASE_RU)
        message(FATAL_ERROR "qtbase_ru.qm not found: install qt6-translations-l10n")
    endif()
    configure_file(${VELLAKO_QTBASE_RU} ${CMAKE_CURRENT_BINARY_DIR}/translations/qtbase_ru.qm
        COPYONLY)
    qt_add_resources(vellako_gui vellako_qt_translations
        PREFIX /vellako/translations
        BASE ${CMAKE_CURRENT_BINARY_DIR}/translations
        FILES ${CMAKE_CURRENT_BINARY_DIR}/translations/qtbase_ru.qm)
    # The window tests check that the copy is there.
    target_compile_definitions(vellako_gui PUBLIC VELLAKO_BUNDLED_QT_TRANSLATIONS)
endif()

add_executable(vellako WIN32 main.cpp)
target_link_libraries(vellako PRIVATE vellako_gui vellako_warnings)
vellako_add_windows_resources(vellako "Vellako file organizer")

include(GNUInstallDirs)
if(WIN32)
    install(TARGETS vellako RUNTIME DESTINATION .)
else()
    install(TARGETS vellako RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()
if(UNIX AND NOT APPLE)
    # A menu entry and its icon, so desktops list the program.
    set(VELLAKO_RESOURCES ${PROJECT_SOURCE_DIR}/resources)
    install(FILES ${VELLAKO_RESOURCES}/vellako.desktop
        DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
    install(FILES ${VELLAKO_RESOURCES}/vellako.svg
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
    install(FILES ${VELLAKO_RESOURCES}/vellako-256.png
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/256x256/apps
        RENAME vellako.png)
endif()
