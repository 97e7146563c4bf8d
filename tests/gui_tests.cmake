# Window tests (Qt Test on the offscreen platform) and the end-to-end check in a real X
# server. Both need the window, which is only built when Qt 6 is found.
find_package(Qt6 6.2 QUIET COMPONENTS Widgets Test)
if(NOT TARGET vellako_gui OR NOT Qt6Test_FOUND)
    return()
endif()

add_executable(vellako_gui_tests test_gui.cpp)
set_target_properties(vellako_gui_tests PROPERTIES AUTOMOC ON)
target_link_libraries(vellako_gui_tests PRIVATE vellako_gui Qt6::Test vellako_warnings)
# The preview box's lines are compared with the command line's dry run.
target_link_libraries(vellako_gui_tests PRIVATE vellako_command_line)
if(WIN32)
    # Wine does not hand QT_QPA_PLATFORM to the program, so the platform is an argument.
    add_test(NAME gui.window COMMAND vellako_gui_tests -platform offscreen)
else()
    add_test(NAME gui.window COMMAND vellako_gui_tests)
endif()
set_tests_properties(gui.window PROPERTIES LABELS gui TIMEOUT 600)
if(WIN32)
    # Static Qt: the offscreen platform is linked in. Under Wine the profile folder, and so
    # the Desktop and Downloads the window offers, is that of the Wine user, which the
    # Windows test script names vellako-gui-home; the tests wipe and refill those two.
    qt_import_plugins(vellako_gui_tests INCLUDE Qt6::QOffscreenIntegrationPlugin)
    set_tests_properties(gui.window PROPERTIES
        ENVIRONMENT "QT_QPA_PLATFORM=offscreen;USER=vellako-gui-home" RUN_SERIAL TRUE)
else()
    # The tests wipe and refill this folder; the "&" and the Cyrillic part are on purpose.
    set(VELLAKO_GUI_TEST_HOME "${CMAKE_CURRENT_BINARY_DIR}/vellako-gui-home & Ко")
    set_tests_properties(gui.window PROPERTIES
        ENVIRONMENT "QT_QPA_PLATFORM=offscreen;HOME=${VELLAKO_GUI_TEST_HOME}"
        # The default folders come from that home alone, not from the caller's settings.
        ENVIRONMENT_MODIFICATION "XDG_CONFIG_HOME=unset:")
endif()

if(WIN32)
    include(windows_program_tests.cmake)
elseif(UNIX AND NOT APPLE)
    # The real program under Xvfb, pressed with xdotool; the script starts its own server.
    add_test(NAME e2e.run COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/e2e/run.sh $<TARGET_FILE:vellako>)
    add_test(NAME e2e.close_during_run
        COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/e2e/close_during_run.sh $<TARGET_FILE:vellako>)
    add_test(NAME e2e.install
        COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/e2e/install.sh ${CMAKE_BINARY_DIR})
    # What a screen reader hears, on a private accessibility bus.
    add_test(NAME e2e.screen_reader
        COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/e2e/screen_reader.sh $<TARGET_FILE:vellako>)
    set_tests_properties(e2e.run e2e.close_during_run e2e.install e2e.screen_reader PROPERTIES
        LABELS e2e
        TIMEOUT 300
        RUN_SERIAL TRUE)
endif()
