# The Windows program itself under Wine: what it imports and carries, the real window in
# Xvfb driven as the Linux end-to-end check drives it, and the installer. scripts/
# test-windows.sh runs these with a Wine user of the fixture's and an X server up.
set(windows ${CMAKE_CURRENT_SOURCE_DIR}/windows)
add_test(NAME windows.program COMMAND ${windows}/check_program.sh gui $<TARGET_FILE:vellako>)
add_test(NAME e2e.wine.run
    COMMAND ${windows}/wine_e2e.sh ${CMAKE_CURRENT_SOURCE_DIR}/e2e/run.sh $<TARGET_FILE:vellako>)
add_test(NAME e2e.wine.close_during_run
    COMMAND ${windows}/wine_e2e.sh ${CMAKE_CURRENT_SOURCE_DIR}/e2e/close_during_run.sh
        $<TARGET_FILE:vellako>)
# The window offers and processes the Desktop and Downloads where OneDrive or the user moved
# them.
add_test(NAME e2e.wine.redirected_folders
    COMMAND ${windows}/redirected_folders.sh gui $<TARGET_FILE:vellako>)
# The folder dialog is the system's own, in the user's language.
add_executable(vellako_window_texts windows/window_texts.cpp)
target_link_options(vellako_window_texts PRIVATE -municode)
target_link_libraries(vellako_window_texts PRIVATE vellako_warnings)
add_test(NAME e2e.wine.folder_dialog
    COMMAND ${windows}/wine_e2e.sh ${windows}/folder_dialog.sh $<TARGET_FILE:vellako>)
set_tests_properties(e2e.wine.folder_dialog PROPERTIES
    ENVIRONMENT VELLAKO_WINDOW_TEXTS=$<TARGET_FILE:vellako_window_texts>)
# Runs over 400 files whose log lines start with emoji, which the font fallback draws from
# the host's colour emoji font (fonts-noto-color-emoji): a few here, twenty by hand.
add_test(NAME e2e.wine.many_files
    COMMAND ${windows}/wine_e2e.sh ${CMAKE_CURRENT_SOURCE_DIR}/e2e/many_files.sh
        $<TARGET_FILE:vellako>)
set_tests_properties(e2e.wine.many_files PROPERTIES ENVIRONMENT "VELLAKO_E2E_RUNS=3")
# Light and dark as the system is, in a prefix that says Windows 11.
add_test(NAME e2e.wine.look COMMAND ${windows}/look.sh $<TARGET_FILE:vellako>)
set_tests_properties(e2e.wine.run e2e.wine.close_during_run e2e.wine.redirected_folders
    e2e.wine.folder_dialog e2e.wine.many_files e2e.wine.look PROPERTIES
    LABELS e2e TIMEOUT 600 RUN_SERIAL TRUE)
add_test(NAME windows.installer COMMAND ${windows}/installer.sh ${CMAKE_BINARY_DIR})
set_tests_properties(windows.program windows.installer PROPERTIES
    LABELS windows TIMEOUT 600 RUN_SERIAL TRUE)
