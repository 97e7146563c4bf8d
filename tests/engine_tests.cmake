# Engine tests: GoogleTest, on real folders in temporary directories.
add_library(vellako_test_support STATIC
    support/test_support.cpp support/test_support.h
    support/zip_reader.cpp support/zip_reader.h
    support/zip_builder.cpp support/zip_builder.h
)
target_include_directories(vellako_test_support PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/support)
target_link_libraries(vellako_test_support
    PUBLIC vellako_engine GTest::gtest
    PRIVATE LibArchive::LibArchive ZLIB::ZLIB vellako_warnings)

set(VELLAKO_ENGINE_TEST_SOURCES
    test_config.cpp
    test_text.cpp
    test_entry_names.cpp
    test_zip_writer.cpp
    test_parallel_deflate.cpp
    test_file_ops.cpp
    test_logic_naming.cpp
    test_logic_sort.cpp
    test_partial_downloads.cpp
    test_logic_archive.cpp
    test_logic_process.cpp
    test_logic_preview.cpp
    test_folder_lock.cpp
    test_restore.cpp
    test_archive_reader.cpp
    test_progress.cpp
)
if(WIN32)
    include(windows_tests.cmake)
else()
    # Things only POSIX file systems have: immutable files, FIFOs, bytes that are not UTF-8.
    list(APPEND VELLAKO_ENGINE_TEST_SOURCES test_posix.cpp)
    # The XDG user directories, which only POSIX desktops have.
    list(APPEND VELLAKO_ENGINE_TEST_SOURCES test_user_dirs.cpp)
    # The system's trees and the home's dot-folders; Windows has its own in test_windows.cpp.
    list(APPEND VELLAKO_ENGINE_TEST_SOURCES test_protected_folders.cpp)
endif()

if(TARGET vellako_command_line)
    list(APPEND VELLAKO_ENGINE_TEST_SOURCES test_command_line.cpp)
endif()

add_executable(vellako_engine_tests ${VELLAKO_ENGINE_TEST_SOURCES} ${VELLAKO_WINDOWS_TEST_SOURCES})
target_link_libraries(vellako_engine_tests PRIVATE vellako_test_support GTest::gtest_main ZLIB::ZLIB
    vellako_warnings)
if(TARGET vellako_command_line)
    target_link_libraries(vellako_engine_tests PRIVATE vellako_command_line)
endif()
if(NOT WIN32)
    add_executable(vellako_print_defaults print_defaults.cpp)
    target_link_libraries(vellako_print_defaults PRIVATE vellako_engine)
    target_compile_definitions(vellako_engine_tests PRIVATE
        VELLAKO_PRINT_DEFAULTS="$<TARGET_FILE:vellako_print_defaults>")
endif()
# Go's ZIP test files, from Debian's golang-1.19-src; under Wine through its drive Z:, the
# root of the machine running it.
set(go_zip_testdata /usr/share/go-1.19/src/archive/zip/testdata)
if(WIN32)
    set(go_zip_testdata Z:${go_zip_testdata})
endif()
target_compile_definitions(vellako_engine_tests PRIVATE
    VELLAKO_GO_ZIP_TESTDATA="${go_zip_testdata}")
include(GoogleTest)
# Listing the tests under Wine can take longer than the default 5 s on a busy machine.
gtest_discover_tests(vellako_engine_tests
    NO_PRETTY_VALUES
    PROPERTIES LABELS engine
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60)
# Tests named Slow... also carry the label slow; set by a script that CTest runs after the
# discovery above, which flattens a list given in PROPERTIES.
set(engine_labels_script ${CMAKE_CURRENT_BINARY_DIR}/engine_labels.cmake)
file(WRITE ${engine_labels_script} [=[
foreach(test IN LISTS vellako_engine_tests_TESTS)
    if(test MATCHES "\\.Slow")
        set_tests_properties(${test} PROPERTIES LABELS "engine;slow")
    endif()
endforeach()
]=])
set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${engine_labels_script})

# The engine must build inside another project that pulls the checkout in with
# add_subdirectory, without our tests, benchmarks or window coming along.
add_test(NAME engine_as_subproject
    COMMAND ${CMAKE_COMMAND} -E env --unset=CMAKE_BUILD_TYPE
        ${CMAKE_CURRENT_SOURCE_DIR}/consumer/check.sh ${CMAKE_COMMAND} ${PROJECT_SOURCE_DIR}
        ${CMAKE_CURRENT_BINARY_DIR}/consumer)
set_tests_properties(engine_as_subproject PROPERTIES LABELS build)
