// Another program that has files open, for the tests of vellako-cli.exe under Wine: opens
// each PATH as MODE says, writes "held" on a line of its own, and keeps the files open until
// its standard input ends.
// Usage: hold_file.exe reader|share-delete|writer PATH...
//   reader        reads, lets others read and write (a viewer)
//   share-delete  reads, lets others read, write, rename and delete (a browser's download)
//   writer        writes, lets others read, write and delete (a log or a database)
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <cstdio>
#include <cwchar>
#include <vector>
#include <windows.h>

namespace {

struct Mode {
    const wchar_t* name;
    DWORD access;
    DWORD share;
};

constexpr Mode kModes[] = {
    {L"reader", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE},
    {L"share-delete", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE},
    {L"writer", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE},
};

const Mode* find_mode(const wchar_t* name) {
    for (const Mode& mode : kModes) {
        if (std::wcscmp(mode.name, name) == 0) {
            return &mode;
        }
    }
    return nullptr;
}

} // namespace

int wmain(int argc, wchar_t** argv) {
    const Mode* mode = argc >= 3 ? find_mode(argv[1]) : nullptr;
    if (mode == nullptr) {
        std::fputs("usage: hold_file.exe reader|share-delete|writer PATH...\n", stderr);
        return 2;
    }
    std::vector<HANDLE> held;
    for (int i = 2; i < argc; ++i) {
        const HANDLE h = ::CreateFileW(argv[i], mode->access, mode->share, nullptr, OPEN_EXISTING,
                                       FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h == INVALID_HANDLE_VALUE) {
            std::fprintf(stderr, "cannot open argument %d: error %lu\n", i, ::GetLastError());
            return 1;
        }
        held.push_back(h);
    }
    std::puts("held");
    std::fflush(stdout);
    while (std::getchar() != EOF) {
    }
    for (const HANDLE h : held) {
        ::CloseHandle(h);
    }
    return 0;
}
