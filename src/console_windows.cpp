// The Windows half of the console: arguments from the wide command line, and UTF-16 for a
// console window, whose code page could not show the program's lines.
#include "console.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
// After windows.h, which it needs.
#include <filesystem>
#include <shellapi.h>

namespace console {

namespace {

std::error_code last_error() noexcept {
    return {static_cast<int>(::GetLastError()), std::system_category()};
}

std::error_code write_console(HANDLE console, std::string_view utf8) noexcept {
    if (utf8.empty()) {
        return {};
    }
    const int size = static_cast<int>(utf8.size());
    std::wstring wide(static_cast<std::size_t>(size), L'\0'); // never more units than bytes
    const int units = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, wide.data(), size);
    if (units == 0) {
        return last_error();
    }
    for (int done = 0; done < units;) {
        DWORD written = 0;
        if (!::WriteConsoleW(console, wide.data() + done, static_cast<DWORD>(units - done),
                             &written, nullptr)) {
            return last_error();
        }
        done += static_cast<int>(written);
    }
    return {};
}

std::error_code write_file(HANDLE handle, std::string_view utf8) noexcept {
    while (!utf8.empty()) {
        DWORD written = 0;
        if (!::WriteFile(handle, utf8.data(), static_cast<DWORD>(utf8.size()), &written, nullptr)) {
            return last_error();
        }
        utf8.remove_prefix(written);
    }
    return {};
}

} // namespace

std::vector<std::string> arguments(int, char**) {
    int count = 0;
    wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
    if (wide == nullptr) {
        throw std::system_error(last_error());
    }
    std::vector<std::string> result;
    for (int i = 1; i < count; ++i) {
        const auto text = std::filesystem::path(wide[i]).u8string();
        result.emplace_back(text.begin(), text.end());
    }
    ::LocalFree(wide);
    return result;
}

std::error_code write(Stream stream, std::string_view utf8) noexcept {
    const HANDLE handle =
        ::GetStdHandle(stream == Stream::output ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
    if (handle == INVALID_HANDLE_VALUE) {
        return last_error();
    }
    if (handle == nullptr) {
        return {};
    }
    DWORD mode = 0;
    if (::GetConsoleMode(handle, &mode)) {
        return write_console(handle, utf8);
    }
    return write_file(handle, utf8);
}

void ignore_broken_pipe() noexcept {}

} // namespace console
