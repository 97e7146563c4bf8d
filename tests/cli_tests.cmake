# vellako-cli as a process: the bytes it writes, its exit statuses, its default folders.
# A Windows build runs it under Wine through the cross-compiling emulator.
find_program(VELLAKO_PYTHON3 NAMES python3)
if(NOT TARGET vellako-cli OR NOT VELLAKO_PYTHON3)
    return()
endif()
add_test(NAME cli.process
    COMMAND ${VELLAKO_PYTHON3} ${CMAKE_CURRENT_SOURCE_DIR}/cli/check.py ${PROJECT_VERSION}
        ${CMAKE_CROSSCOMPILING_EMULATOR} $<TARGET_FILE:vellako-cli>)
set_tests_properties(cli.process PROPERTIES LABELS "engine;cli" TIMEOUT 300)
if(WIN32)
    # What Wine does not show: a console program that imports only what Windows ships and
    # carries its resources.
    add_test(NAME windows.cli_program
        COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/windows/check_program.sh console
            $<TARGET_FILE:vellako-cli>)
    set_tests_properties(windows.cli_program PROPERTIES LABELS cli)
    # Files that another program has open, and the system's texts in Russian: the program
    # under Wine beside a helper that holds files, in the same prefix.
    add_executable(vellako_hold_file windows/hold_file.cpp)
    target_link_options(vellako_hold_file PRIVATE -municode)
    target_link_libraries(vellako_hold_file PRIVATE vellako_warnings)
    add_test(NAME windows.files_in_use
        COMMAND ${VELLAKO_PYTHON3} ${CMAKE_CURRENT_SOURCE_DIR}/windows/files_in_use.py
            ${CMAKE_CROSSCOMPILING_EMULATOR} $<TARGET_FILE:vellako-cli>
            $<TARGET_FILE:vellako_hold_file>)
    set_tests_properties(windows.files_in_use PROPERTIES LABELS cli TIMEOUT 300)
    # What the file system refuses: a packed file that stays after its deletion, a file in the
    # way of the archive folder, named in the user's language.
    add_test(NAME windows.refusals
        COMMAND ${VELLAKO_PYTHON3} ${CMAKE_CURRENT_SOURCE_DIR}/windows/refusals.py
            ${CMAKE_CROSSCOMPILING_EMULATOR} $<TARGET_FILE:vellako-cli>)
    set_tests_properties(windows.refusals PROPERTIES LABELS cli TIMEOUT 300)
    # The Desktop and Downloads moved by OneDrive or by the user. Serial: it changes the Wine
    # prefix's registry, from which every other program run then takes its default folders.
    add_test(NAME windows.cli_redirected_folders
        COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/windows/redirected_folders.sh cli
            $<TARGET_FILE:vellako-cli>)
    set_tests_properties(windows.cli_redirected_folders PROPERTIES
        LABELS cli TIMEOUT 300 RUN_SERIAL TRUE)
endif()
