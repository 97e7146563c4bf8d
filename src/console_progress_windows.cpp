// The Windows half of the progress line: a console is a handle that has a console mode,
// which a pipe or a file does not; console::write then writes to it as UTF-16.
#include "console_progress.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

namespace console {

namespace {

HANDLE handle_of(Stream stream) noexcept {
    return ::GetStdHandle(stream == Stream::output ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
}

} // namespace

bool is_terminal(Stream stream) noexcept {
    const HANDLE handle = handle_of(stream);
    DWORD mode = 0;
    return handle != nullptr && handle != INVALID_HANDLE_VALUE &&
           ::GetConsoleMode(handle, &mode) != 0;
}

std::size_t error_columns() noexcept {
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (!::GetConsoleScreenBufferInfo(handle_of(Stream::error), &info)) {
        return 0;
    }
    const int width = info.srWindow.Right - info.srWindow.Left + 1;
    return width > 0 ? static_cast<std::size_t>(width) : 0;
}

} // namespace console
