// One whole run with archiving over the folder given on the command line, for the tests
// that kill it part-way. With --timings it prints when sorting ended and when the run
// ended, in milliseconds from its start, so the test knows where to aim. With --restore it
// restores the folder instead.
#include "logic.h"

#include <chrono>
#include <cstdio>
#include <string>

int main(int argc, char** argv) {
    const bool timings = argc == 3 && std::string(argv[1]) == "--timings";
    const bool restore = argc == 3 && std::string(argv[1]) == "--restore";
    if (argc != 2 && !timings && !restore) {
        std::fprintf(stderr, "usage: vellako_crash_victim [--timings | --restore] FOLDER\n");
        return 2;
    }
    const auto start = std::chrono::steady_clock::now();
    const auto elapsed_ms = [&] {
        return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
            .count();
    };
    VellakoProcessor processor;
    if (timings) {
        processor.log_callback = [&](const std::string& line) {
            if (line.rfind("✅ Сортировка завершена", 0) == 0) {
                std::printf("sorted %.3f\n", elapsed_ms());
            }
        };
    }
    if (restore) {
        processor.restore({argv[argc - 1]});
        return processor.stats.any_failure() ? 1 : 0;
    }
    processor.process({argv[argc - 1]}, true);
    if (timings) {
        std::printf("done %.3f\n", elapsed_ms());
    }
    return processor.stats.errors == 0 ? 0 : 1;
}
