# Engine tests of what only Windows does: sharing violations, names that differ only in case,
# read-only files, the profile folder as home. Built only for Windows and run under Wine here.
set(VELLAKO_WINDOWS_TEST_SOURCES test_windows.cpp)
