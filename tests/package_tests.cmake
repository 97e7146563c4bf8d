# The Debian package installed into a clean minimal Debian root (debootstrap, chroot): it
# needs root, the network to this machine's apt sources and minutes, so it has a label and a
# test preset of its own and stays out of the default run.
if(NOT CMAKE_SYSTEM_NAME STREQUAL "Linux" OR NOT TARGET vellako OR NOT TARGET vellako-cli)
    return()
endif()
add_test(NAME package.deb
    COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/package/check.sh ${CMAKE_BINARY_DIR})
set_tests_properties(package.deb PROPERTIES
    LABELS package
    TIMEOUT 1800
    RUN_SERIAL TRUE)
