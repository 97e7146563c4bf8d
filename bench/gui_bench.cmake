# Window benchmark: event-loop blocking and last-line latency while a run floods the log,
# on the offscreen platform and under Xvfb, against a log view that appends per line.
if(NOT TARGET vellako_gui)
    return()
endif()
add_executable(vellako_gui_bench bench_gui.cpp)
target_link_libraries(vellako_gui_bench PRIVATE vellako_gui vellako_warnings)
