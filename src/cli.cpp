// vellako-cli: one run of the engine over the folders given, for schedules and scripts.
#include "command_line.h"
#include "config.h"
#include "console.h"
#include "console_progress.h"
#include "progress_text.h"

#include <exception>
#include <memory>
#include <system_error>

namespace {

// Ends each line; a failed write throws, which ends a run as any failing log sink does. The
// progress line, when there is one, is kept out of the way of every line.
command_line::LineWriter writer(console::Stream stream, console::StatusLine* status) {
    return [stream, status](const std::string& line) {
        const auto write = [&] {
            if (const auto ec = console::write(stream, line + "\n")) {
                throw std::system_error(ec);
            }
        };
        if (status != nullptr) {
            status->around(stream, write);
        } else {
            write();
        }
    };
}

} // namespace

int main(int argc, char** argv) {
    console::ignore_broken_pipe();
    find_default_folders();
    std::vector<std::string> arguments;
    try {
        arguments = console::arguments(argc, argv);
    } catch (const std::exception&) {
        return command_line::EXIT_USAGE; // no arguments to go by
    }
    // Only a person at a terminal reads a progress line; a pipe, a file or a timer gets none.
    std::unique_ptr<console::StatusLine> status;
    progress::Sink progress;
    if (console::is_terminal(console::Stream::error)) {
        status =
            std::make_unique<console::StatusLine>(console::is_terminal(console::Stream::output));
        progress = [line = status.get()](const progress::Report& report) {
            line->show(progress_text::terminal_text(report));
        };
    }
    const int status_code =
        command_line::run(arguments, writer(console::Stream::output, status.get()),
                          writer(console::Stream::error, status.get()), progress);
    if (status) {
        status->finish();
    }
    return status_code;
}
