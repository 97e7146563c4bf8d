# Fault-injection tests: a killed run, full disks, moves across file systems, files that
# vanish or lock, hostile names and special files. They mount tmpfs, set immutable flags
# and make device nodes, so they need Linux and root.
if(NOT WIN32)
    add_library(vellako_safety_support STATIC
        support/safety_support.cpp support/safety_support.h)
    target_include_directories(vellako_safety_support PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/support)
    target_link_libraries(vellako_safety_support
        PUBLIC vellako_test_support
        PRIVATE vellako_warnings)

    # The program the sudden-death test starts and kills.
    add_executable(vellako_crash_victim safety/crash_victim.cpp)
    target_link_libraries(vellako_crash_victim PRIVATE vellako_engine vellako_warnings)

    add_executable(vellako_safety_tests
        test_safety_disk.cpp
        test_safety_races.cpp
        test_safety_names.cpp
    )
    target_link_libraries(vellako_safety_tests
        PRIVATE vellako_safety_support GTest::gtest_main vellako_warnings)

    # Kept apart from the quick ones: it runs the whole engine some fifty times.
    add_executable(vellako_crash_tests test_safety_crash.cpp)
    target_link_libraries(vellako_crash_tests
        PRIVATE vellako_safety_support GTest::gtest_main vellako_warnings)
    target_compile_definitions(vellako_crash_tests
        PRIVATE VELLAKO_CRASH_VICTIM="$<TARGET_FILE:vellako_crash_victim>")
    add_dependencies(vellako_crash_tests vellako_crash_victim)

    include(GoogleTest)
    gtest_discover_tests(vellako_safety_tests
        NO_PRETTY_VALUES DISCOVERY_MODE PRE_TEST PROPERTIES TIMEOUT 120)
    gtest_discover_tests(vellako_crash_tests
        NO_PRETTY_VALUES DISCOVERY_MODE PRE_TEST PROPERTIES TIMEOUT 600)
    # gtest_discover_tests flattens a list given in PROPERTIES, so the labels are set by a
    # script that CTest runs after the discovery scripts above.
    set(labels_script ${CMAKE_CURRENT_BINARY_DIR}/safety_labels.cmake)
    file(WRITE ${labels_script} [=[
set_tests_properties(${vellako_safety_tests_TESTS} PROPERTIES LABELS "engine;safety")
set_tests_properties(${vellako_crash_tests_TESTS} PROPERTIES LABELS "engine;safety;slow")
]=])
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${labels_script})
endif()
