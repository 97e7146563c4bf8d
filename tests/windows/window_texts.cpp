// What a user reads on the screen, for the window tests of the program under Wine: prints the
// title of every visible top-level window of the session, each followed by the texts of its
// controls (buttons, labels) indented by two spaces, as UTF-8, one per line.
// Usage: window_texts.exe
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <cstdio>
#include <string>
#include <windows.h>

namespace {

std::string utf8(const wchar_t* text) {
    const int size = ::WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    if (size <= 1) {
        return {};
    }
    std::string out(static_cast<std::size_t>(size - 1), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), size, nullptr, nullptr);
    return out;
}

std::string text_of(HWND window) {
    wchar_t text[512] = {};
    ::GetWindowTextW(window, text, 512);
    return utf8(text);
}

BOOL CALLBACK print_control(HWND control, LPARAM) {
    const std::string text = text_of(control);
    if (::IsWindowVisible(control) && !text.empty()) {
        std::printf("  %s\n", text.c_str());
    }
    return TRUE;
}

BOOL CALLBACK print_window(HWND window, LPARAM) {
    if (::IsWindowVisible(window)) {
        std::printf("%s\n", text_of(window).c_str());
        ::EnumChildWindows(window, print_control, 0);
    }
    return TRUE;
}

} // namespace

int wmain() {
    ::EnumWindows(print_window, 0);
    std::fflush(stdout);
    return 0;
}
