# Engine benchmarks: programs that print figures, run by scripts/bench.sh beside their
# baselines. Not tests, so nothing here is registered with CTest.
# zlib makes the Deflate streams inside the media benchmark's PDF-like files.
find_package(ZLIB REQUIRED)
add_executable(vellako_bench engine_bench.cpp)
target_link_libraries(vellako_bench PRIVATE vellako_engine ZLIB::ZLIB vellako_warnings)
if(WIN32)
    target_link_libraries(vellako_bench PRIVATE psapi)
endif()

# The bare C loop that sorting is measured against (POSIX only).
if(NOT WIN32)
    add_executable(vellako_baseline_sort baseline_sort.c)
    target_link_libraries(vellako_baseline_sort PRIVATE vellako_warnings)
    # The floor that a restore is measured against.
    find_package(Threads REQUIRED)
    add_executable(vellako_baseline_restore baseline_restore.c)
    target_link_libraries(vellako_baseline_restore PRIVATE vellako_warnings Threads::Threads)
endif()
