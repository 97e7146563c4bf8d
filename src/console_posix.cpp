// The POSIX half of the console: arguments are bytes already, and so is the output.
#include "console.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <unistd.h>

namespace console {

std::vector<std::string> arguments(int argc, char** argv) {
    return std::vector<std::string>(argv + std::min(argc, 1), argv + argc);
}

std::error_code write(Stream stream, std::string_view utf8) noexcept {
    const int fd = stream == Stream::output ? STDOUT_FILENO : STDERR_FILENO;
    while (!utf8.empty()) {
        const ssize_t written = ::write(fd, utf8.data(), utf8.size());
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return {errno, std::generic_category()};
        }
        utf8.remove_prefix(static_cast<std::size_t>(written));
    }
    return {};
}

void ignore_broken_pipe() noexcept {
    std::signal(SIGPIPE, SIG_IGN);
}

} // namespace console
