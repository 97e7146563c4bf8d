// What the files of the Windows half share: error codes, opening a file that another
// program may hold for a moment, and the few calls through an open handle.
#pragma once

#include "platform.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

namespace platform::win {

inline std::error_code last_error() noexcept {
    return {static_cast<int>(::GetLastError()), std::system_category()};
}

inline std::error_code system_error_code(DWORD error) noexcept {
    return {static_cast<int>(error), std::system_category()};
}

inline HANDLE handle_of(NativeHandle handle) noexcept {
    return static_cast<HANDLE>(handle);
}

// The entry itself, a link or a folder included, never what a link leads to.
// Opens that let every other program go on reading, writing and deleting.
inline constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
inline constexpr DWORD kEntryItself = FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS;

inline std::error_code closing(HANDLE h, std::error_code ec) noexcept {
    ::CloseHandle(h);
    return ec;
}

// Opens an existing `path`, trying again for a moment while another program has it open:
// virus scanners and the search indexer hold a file for some milliseconds. One that a
// program keeps open costs about 25 ms (two ticks of the system's 15.6 ms timer at most).
HANDLE open_existing(const std::filesystem::path& path, DWORD access, DWORD share,
                     DWORD flags) noexcept;

// Gives a flushed file the read-only, hidden and system attributes that `narrow` asks for.
std::error_code give_attributes(const std::filesystem::path& path,
                                const Permissions& narrow) noexcept;

// The attributes through a handle opened with FILE_READ_ATTRIBUTES.
bool attributes_of(HANDLE h, FILE_BASIC_INFO& info) noexcept;

// Sets the attributes through a handle opened with FILE_WRITE_ATTRIBUTES, the times in
// `info` left as they are; zero gives a file "normal".
bool set_attributes_of(HANDLE h, FILE_BASIC_INFO info, DWORD attributes) noexcept;

// Marks the file of a handle opened with DELETE access for deletion, a read-only attribute
// notwithstanding: where the system can, its name goes as the handle closes even while a
// reader that allows deletion keeps it open; elsewhere the attribute is lifted through the
// handle (which then needs FILE_READ_ATTRIBUTES and FILE_WRITE_ATTRIBUTES) and put back
// when the file still cannot be marked.
std::error_code delete_through(HANDLE h) noexcept;

// Size and modification time through a handle, to the system's 100 ns.
std::error_code stamp_of(HANDLE h, std::uintmax_t& size,
                         std::filesystem::file_time_type& mtime) noexcept;

// UTC seconds since 1970 as a FILETIME (100 ns ticks since 1601).
inline FILETIME file_time_of(std::int64_t unix_seconds) noexcept {
    constexpr std::int64_t kTicksPerSecond = 10'000'000;
    constexpr std::int64_t kSecondsFrom1601To1970 = 11'644'473'600;
    const auto ticks =
        static_cast<std::uint64_t>((unix_seconds + kSecondsFrom1601To1970) * kTicksPerSecond);
    return {static_cast<DWORD>(ticks & 0xFFFFFFFFu), static_cast<DWORD>(ticks >> 32)};
}

} // namespace platform::win
