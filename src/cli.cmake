# vellako-cli: the engine without a window, for schedules and scripts. Its behaviour lives
# in a library of its own so that the tests can drive it in-process.
add_library(vellako_command_line STATIC)
vellako_layer_sources(vellako_command_line command_line command_line.cpp command_line.h)
target_include_directories(vellako_command_line PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_compile_definitions(vellako_command_line PRIVATE VELLAKO_VERSION="${PROJECT_VERSION}")
target_link_libraries(vellako_command_line
    PUBLIC vellako_engine
    PRIVATE $<BUILD_INTERFACE:vellako_warnings>)

# A console program on Windows, with the window's icon, version information and manifest.
add_executable(vellako-cli)
vellako_layer_sources(vellako-cli command_line cli.cpp console.h console_@P@.cpp
    console_progress.cpp console_progress.h console_progress_@P@.cpp)
target_link_libraries(vellako-cli PRIVATE vellako_command_line vellako_warnings)
if(WIN32)
    target_compile_definitions(vellako-cli PRIVATE UNICODE _UNICODE)
    # CommandLineToArgvW, for arguments beyond the ANSI code page.
    target_link_libraries(vellako-cli PRIVATE shell32)
endif()
vellako_add_windows_resources(vellako-cli "Vellako file organizer, command line")

include(GNUInstallDirs)
if(WIN32)
    install(TARGETS vellako-cli RUNTIME DESTINATION .) # beside vellako.exe
else()
    install(TARGETS vellako-cli RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()
if(UNIX AND NOT APPLE)
    # A daily run for whoever wants one: installed, never enabled by the install.
    install(FILES
        ${PROJECT_SOURCE_DIR}/resources/vellako.service
        ${PROJECT_SOURCE_DIR}/resources/vellako.timer
        DESTINATION lib/systemd/user)
endif()
