// The command-line program: what its arguments ask for, and one run of the engine with an
// exit status. cli.cpp only ties it to the process's arguments and standard streams.
#pragma once

#include "progress.h"

#include <functional>
#include <string>
#include <vector>

namespace command_line {

inline constexpr int EXIT_CLEAN = 0;  // the run had no failure
inline constexpr int EXIT_FAILED = 1; // a file, an archive or a folder step failed
inline constexpr int EXIT_USAGE = 2;  // the arguments were refused; nothing was touched

struct Request {
    enum class Action { run, help, version, usage_error };
    Action action = Action::run;
    bool enable_archiving = false;
    bool dry_run = false;      // the run's lines, with nothing changed
    bool restore = false;      // puts back what runs put away, instead of a run
    bool show_progress = true; // --no-progress turns the progress line off
    // Exactly as given, duplicates included; empty means the default folders.
    std::vector<std::string> directories;
    std::string error; // the refusal, for usage_error
};

// Options may stand anywhere before "--"; everything after it is a folder. The first
// --help, --version or refused argument decides.
Request parse_arguments(const std::vector<std::string>& arguments);

// One line, without its line feed; the writer ends it. A writer that fails throws.
using LineWriter = std::function<void(const std::string&)>;

// Carries out the arguments: the run's lines, the help and the version go to `out`, a
// refusal and its short usage to `err`, and the run's progress, unless the arguments turn it
// off, to `progress` when given. Returns the exit status.
int run(const std::vector<std::string>& arguments, const LineWriter& out, const LineWriter& err,
        const progress::Sink& progress = {});

} // namespace command_line
