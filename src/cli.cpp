// vellako-cli: one run of the engine over the folders given, for schedules and scripts.
#include "command_line.h"
#include "platform.h"

#include <exception>
#include <system_error>

namespace {

// Ends each line; a failed write throws, which ends a run as any failing log sink does.
command_line::LineWriter writer(platform::StdStream stream) {
    return [stream](const std::string& line) {
        if (const auto ec = platform::write_std(stream, line + "\n")) {
            throw std::system_error(ec);
        }
    };
}

} // namespace

int main(int argc, char** argv) {
    platform::ignore_broken_pipe();
    std::vector<std::string> arguments;
    try {
        arguments = platform::command_line_arguments(argc, argv);
    } catch (const std::exception&) {
        return command_line::EXIT_USAGE; // no arguments to go by
    }
    return command_line::run(arguments, writer(platform::StdStream::output),
                             writer(platform::StdStream::error));
}
