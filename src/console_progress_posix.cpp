// The POSIX half of the progress line: a terminal is what isatty says is one.
#include "console_progress.h"

#include <sys/ioctl.h>
#include <unistd.h>

namespace console {

bool is_terminal(Stream stream) noexcept {
    return ::isatty(stream == Stream::output ? STDOUT_FILENO : STDERR_FILENO) == 1;
}

std::size_t error_columns() noexcept {
    winsize size{};
    return ::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 ? size.ws_col : 0;
}

} // namespace console
