// vellako-cli: one run of the engine over the folders given, for schedules and scripts.
#include "command_line.h"
#include "console.h"

#include <exception>
#include <system_error>

namespace {

// Ends each line; a failed write throws, which ends a run as any failing log sink does.
command_line::LineWriter writer(console::Stream stream) {
    return [stream](const std::string& line) {
        if (const auto ec = console::write(stream, line + "\n")) {
            throw std::system_error(ec);
        }
    };
}

} // namespace

int main(int argc, char** argv) {
    console::ignore_broken_pipe();
    std::vector<std::string> arguments;
    try {
        arguments = console::arguments(argc, argv);
    } catch (const std::exception&) {
        return command_line::EXIT_USAGE; // no arguments to go by
    }
    return command_line::run(arguments, writer(console::Stream::output),
                             writer(console::Stream::error));
}
