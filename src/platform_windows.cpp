// The Windows half of the platform layer: the wide (W) Win32 calls on the extended-length
// form of a path where a path may be long. Nothing here goes through an ANSI call. This
// file: paths, listings, types, times and the process; the user's folders are
// in platform_windows_folders.cpp, the changes to files in platform_windows_changes.cpp, open
// files in platform_windows_file.cpp.
#include "platform.h"
#include "platform_windows_internal.h"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <vector>

// After windows.h, whose types they use.
#include <winioctl.h>

namespace fs = std::filesystem;

namespace platform {

using win::closing;
using win::kEntryItself;
using win::kShareAll;
using win::last_error;
using win::system_error_code;

namespace {

bool starts_with(const std::wstring& text, std::wstring_view prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

// Forms that the system takes as they are: extended-length and device paths.
bool is_verbatim(const std::wstring& text) {
    return starts_with(text, LR"(\\?\)") || starts_with(text, LR"(\\.\)");
}

// The absolute form of `text` as the system resolves it; empty when it cannot.
std::wstring full_path_name(const std::wstring& text) {
    std::wstring full(MAX_PATH, L'\0');
    for (;;) {
        const DWORD size =
            ::GetFullPathNameW(text.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
        if (size < full.size()) {
            full.resize(size);
            return full;
        }
        full.resize(size); // too small: `size` counts the terminating null too
    }
}

bool is_missing_error(DWORD error) noexcept {
    switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
    case ERROR_BAD_PATHNAME:
    case ERROR_DIRECTORY:
        return true;
    default:
        return false;
    }
}

fs::file_type type_of(DWORD attributes) noexcept {
    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        return fs::file_type::symlink;
    }
    return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? fs::file_type::directory
                                                        : fs::file_type::regular;
}

// The attributes of what a reparse point leads to, found by opening it.
bool followed_attributes(const fs::path& path, DWORD& attributes) noexcept {
    const HANDLE h = ::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr,
                                   OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        return false;
    }
    BY_HANDLE_FILE_INFORMATION info{};
    const bool got = ::GetFileInformationByHandle(h, &info);
    const DWORD error = ::GetLastError();
    ::CloseHandle(h);
    ::SetLastError(error);
    attributes = info.dwFileAttributes;
    return got;
}

// The symbolic-link form of a reparse point's data (REPARSE_DATA_BUFFER, which only the
// driver kit's headers declare).
struct SymlinkData {
    DWORD tag;
    WORD data_length;
    WORD reserved;
    WORD substitute_offset;
    WORD substitute_length;
    WORD print_offset;
    WORD print_length;
    ULONG flags;
    WCHAR names[1];
};
constexpr ULONG kSymlinkRelative = 1; // SYMLINK_FLAG_RELATIVE

// The target stored in the symbolic link `path`, and whether it is a relative one.
std::optional<std::wstring> stored_target(const fs::path& path, bool& relative) {
    const HANDLE h = ::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr,
                                   OPEN_EXISTING, kEntryItself, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        return std::nullopt;
    }
    std::vector<unsigned char> buffer(MAXIMUM_REPARSE_DATA_BUFFER_SIZE);
    DWORD got = 0;
    const bool read = ::DeviceIoControl(h, FSCTL_GET_REPARSE_POINT, nullptr, 0, buffer.data(),
                                        static_cast<DWORD>(buffer.size()), &got, nullptr);
    ::CloseHandle(h);
    const std::size_t header = offsetof(SymlinkData, names);
    if (!read || got < header) {
        return std::nullopt;
    }
    const auto* data = reinterpret_cast<const SymlinkData*>(buffer.data());
    if (data->tag != IO_REPARSE_TAG_SYMLINK ||
        header + data->substitute_offset + data->substitute_length > got) {
        return std::nullopt;
    }
    relative = (data->flags & kSymlinkRelative) != 0;
    return std::wstring(data->names + data->substitute_offset / sizeof(WCHAR),
                        data->substitute_length / sizeof(WCHAR));
}

// Closes a search handle however the listing ends.
struct FindHandle {
    HANDLE handle;
    ~FindHandle() { ::FindClose(handle); }
};

bool is_dot_or_dot_dot(const wchar_t* name) noexcept {
    return name[0] == L'.' && (name[1] == L'\0' || (name[1] == L'.' && name[2] == L'\0'));
}

// "\\?\C:\..." as "C:\...", "\\?\UNC\server\share\..." as "\\server\share\...": the forms
// std::filesystem takes apart into a root and names.
std::wstring without_verbatim_prefix(const std::wstring& text) {
    if (starts_with(text, LR"(\\?\UNC\)")) {
        return LR"(\\)" + text.substr(8);
    }
    if (starts_with(text, LR"(\\?\)") && text.size() >= 6 && text[5] == L':') {
        return text.substr(4);
    }
    return text;
}

} // namespace

namespace win {

HANDLE open_existing(const fs::path& path, DWORD access, DWORD share, DWORD flags) noexcept {
    constexpr ULONGLONG kRetryForMs = 25;
    const ULONGLONG start = ::GetTickCount64();
    for (;;) {
        const HANDLE h =
            ::CreateFileW(path.c_str(), access, share, nullptr, OPEN_EXISTING, flags, nullptr);
        if (h != INVALID_HANDLE_VALUE || ::GetLastError() != ERROR_SHARING_VIOLATION ||
            ::GetTickCount64() - start >= kRetryForMs) {
            return h;
        }
        ::Sleep(5);
    }
}

bool attributes_of(HANDLE h, FILE_BASIC_INFO& info) noexcept {
    return ::GetFileInformationByHandleEx(h, FileBasicInfo, &info, sizeof info);
}

bool set_attributes_of(HANDLE h, FILE_BASIC_INFO info, DWORD attributes) noexcept {
    info.CreationTime.QuadPart = info.LastAccessTime.QuadPart = 0; // zero: unchanged
    info.LastWriteTime.QuadPart = info.ChangeTime.QuadPart = 0;
    info.FileAttributes = attributes == 0 ? FILE_ATTRIBUTE_NORMAL : attributes;
    return ::SetFileInformationByHandle(h, FileBasicInfo, &info, sizeof info);
}

std::error_code delete_through(HANDLE h) noexcept {
    // FileDispositionInfoEx, which mingw's headers declare only for a later _WIN32_WINNT.
    // Windows 10 1809 and later take it on NTFS; older systems, other file systems and Wine
    // refuse it, and the classic disposition follows.
    constexpr auto kDispositionEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(21);
    FILE_DISPOSITION_INFO_EX ex{FILE_DISPOSITION_FLAG_DELETE |
                                FILE_DISPOSITION_FLAG_POSIX_SEMANTICS |
                                FILE_DISPOSITION_FLAG_IGNORE_READONLY_ATTRIBUTE};
    if (::SetFileInformationByHandle(h, kDispositionEx, &ex, sizeof ex)) {
        return {};
    }
    FILE_DISPOSITION_INFO classic{TRUE};
    if (::SetFileInformationByHandle(h, FileDispositionInfo, &classic, sizeof classic)) {
        return {};
    }
    // A read-only file cannot be marked so; the attribute is lifted for it and put back when
    // the file still cannot be marked (no right to delete it, a mapped view).
    const std::error_code refused = last_error();
    FILE_BASIC_INFO info{};
    if (refused.value() != ERROR_ACCESS_DENIED || !attributes_of(h, info) ||
        (info.FileAttributes & FILE_ATTRIBUTE_READONLY) == 0 ||
        !set_attributes_of(h, info, info.FileAttributes & ~DWORD{FILE_ATTRIBUTE_READONLY})) {
        return refused;
    }
    if (::SetFileInformationByHandle(h, FileDispositionInfo, &classic, sizeof classic)) {
        return {};
    }
    const std::error_code still_refused = last_error();
    set_attributes_of(h, info, info.FileAttributes);
    return still_refused;
}

std::error_code stamp_of(HANDLE h, std::uintmax_t& size, fs::file_time_type& mtime) noexcept {
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(h, &info)) {
        return last_error();
    }
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        return std::make_error_code(std::errc::is_a_directory);
    }
    using namespace std::chrono;
    using ticks = duration<std::int64_t, std::ratio<1, 10'000'000>>;
    constexpr std::int64_t kTicksFrom1601To1970 = 116'444'736'000'000'000;
    const std::int64_t written =
        static_cast<std::int64_t>((std::uint64_t{info.ftLastWriteTime.dwHighDateTime} << 32) |
                                  info.ftLastWriteTime.dwLowDateTime) -
        kTicksFrom1601To1970;
    // The same limit as std::filesystem::last_write_time: nanoseconds since 1970 in 64 bits.
    if (written <= duration_cast<ticks>(nanoseconds::min()).count()) {
        return std::make_error_code(std::errc::value_too_large);
    }
    size = (std::uintmax_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow;
    if (written >= duration_cast<ticks>(nanoseconds::max()).count()) {
        mtime = fs::file_time_type::max();
        return {};
    }
    mtime = file_clock::from_sys(sys_time<nanoseconds>(duration_cast<nanoseconds>(ticks{written})));
    return {};
}

} // namespace win

fs::path resolved_path(const fs::path& path, std::error_code& ec) {
    const HANDLE h = ::CreateFileW(long_path_form(path).c_str(), FILE_READ_ATTRIBUTES, kShareAll,
                                   nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        ec = last_error();
        return {};
    }
    std::wstring final_path(MAX_PATH, L'\0');
    DWORD size = 0;
    for (;;) {
        size =
            ::GetFinalPathNameByHandleW(h, final_path.data(), static_cast<DWORD>(final_path.size()),
                                        FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
        if (size < final_path.size()) {
            break;
        }
        final_path.resize(size); // too small: `size` counts the terminating null too
    }
    ec = closing(h, size == 0 ? last_error() : std::error_code{});
    if (ec) {
        return {};
    }
    final_path.resize(size);
    return fs::path(without_verbatim_prefix(final_path));
}

bool is_reserved_name(std::string_view utf8) noexcept {
    // Every path here is extended-length, through which CON, nul.txt, "trail." and "space "
    // are files like any other; no path at all holds these characters, and ":" names a
    // stream of another file.
    return utf8.empty() || std::any_of(utf8.begin(), utf8.end(), [](char c) {
               return static_cast<unsigned char>(c) < 0x20 ||
                      std::string_view("<>:\"|?*").find(c) != std::string_view::npos;
           });
}

bool names_are_bytes() noexcept {
    return false;
}

std::error_code name_fits(const fs::path& dir, std::string_view name) noexcept {
    // NTFS, FAT32 and exFAT hold 255 UTF-16 units a name; an extended-length path, 32,767.
    constexpr std::size_t kNameMax = 255;
    constexpr std::size_t kPathMax = 32767;
    try {
        const std::size_t units = fs::path(std::u8string(name.begin(), name.end())).native().size();
        if (units > kNameMax || long_path_form(dir).native().size() + 1 + units > kPathMax) {
            return system_error_code(ERROR_FILENAME_EXCED_RANGE);
        }
    } catch (...) {
        // A name that is no UTF-8 has no length here; its refusal is another's.
    }
    return {};
}

fs::path long_path_form(const fs::path& path) {
    const std::wstring& text = path.native();
    if (text.empty() || is_verbatim(text)) {
        return path;
    }
    const std::wstring full = full_path_name(text);
    if (full.empty()) {
        return path; // the calls on it then fail with the system's own reason
    }
    if (is_verbatim(full)) {
        return fs::path(full);
    }
    if (starts_with(full, LR"(\\)")) {
        return fs::path(LR"(\\?\UNC\)" + full.substr(2));
    }
    return fs::path(LR"(\\?\)" + full);
}

void list_directory(const fs::path& dir, const std::function<void(const DirectoryEntry&)>& visit) {
    const fs::path folder = long_path_form(dir);
    std::wstring pattern = folder.native();
    if (pattern.empty() || pattern.back() != L'\\') {
        pattern += L'\\';
    }
    pattern += L'*';
    WIN32_FIND_DATAW data{};
    const HANDLE h = ::FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &data,
                                        FindExSearchNameMatch, nullptr, FIND_FIRST_EX_LARGE_FETCH);
    if (h == INVALID_HANDLE_VALUE) {
        const auto ec = last_error();
        // A folder without even "." and "..", as a drive's root, has nothing to list.
        std::error_code ignored;
        if (ec.value() == ERROR_FILE_NOT_FOUND &&
            followed_type(folder, ignored) == fs::file_type::directory) {
            return;
        }
        throw std::system_error(ec);
    }
    const FindHandle search{h};
    do {
        if (!is_dot_or_dot_dot(data.cFileName)) {
            visit(DirectoryEntry{fs::path(data.cFileName), type_of(data.dwFileAttributes)});
        }
    } while (::FindNextFileW(h, &data));
    if (::GetLastError() != ERROR_NO_MORE_FILES) {
        throw std::system_error(last_error());
    }
}

fs::file_type followed_type(const fs::path& path, std::error_code& ec) noexcept {
    DWORD attributes = ::GetFileAttributesW(path.c_str());
    const bool found =
        attributes != INVALID_FILE_ATTRIBUTES &&
        ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0 || followed_attributes(path, attributes));
    if (found) {
        ec.clear();
        return type_of(attributes & ~DWORD{FILE_ATTRIBUTE_REPARSE_POINT});
    }
    const DWORD error = ::GetLastError();
    if (error == ERROR_CANT_RESOLVE_FILENAME) {
        ec = std::make_error_code(std::errc::too_many_symbolic_link_levels);
        return fs::file_type::none;
    }
    ec = system_error_code(error);
    return is_missing_error(error) ? fs::file_type::not_found : fs::file_type::none;
}

fs::file_type entry_type(const fs::path& path, std::error_code& ec) noexcept {
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES) {
        ec.clear();
        return type_of(attributes);
    }
    const DWORD error = ::GetLastError();
    ec = system_error_code(error);
    return is_missing_error(error) ? fs::file_type::not_found : fs::file_type::none;
}

bool same_file(const fs::path& a, const fs::path& b, std::error_code& ec) noexcept {
    FileIdentity first;
    FileIdentity second;
    ec = identity_of(a, first);
    if (!ec) {
        ec = identity_of(b, second);
    }
    if (ec) {
        if (ec.category() == std::system_category() &&
            is_missing_error(static_cast<DWORD>(ec.value()))) {
            ec.clear();
        }
        return false;
    }
    return first.device == second.device && first.file == second.file;
}

std::optional<fs::path> relative_link_target(const fs::path& path) {
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
        return std::nullopt;
    }
    bool relative = false;
    const auto target = stored_target(path, relative);
    if (!target || !relative) {
        return std::nullopt;
    }
    // "\dir\file" and "D:file" are relative to a drive, not to the link's folder: a move
    // within the volume keeps them.
    fs::path result(*target);
    if (result.empty() || result.has_root_name() || result.has_root_directory()) {
        return std::nullopt;
    }
    return result;
}

std::error_code create_directory(const fs::path& dir) noexcept {
    if (::CreateDirectoryW(dir.c_str(), nullptr)) {
        return {};
    }
    const auto ec = last_error();
    if (ec.value() != ERROR_ALREADY_EXISTS) {
        return ec;
    }
    std::error_code ignored;
    if (followed_type(dir, ignored) == fs::file_type::directory) {
        return {};
    }
    return std::make_error_code(std::errc::file_exists);
}

bool is_locked_error(const std::error_code& ec) noexcept {
    if (ec.category() == std::system_category()) {
        switch (ec.value()) {
        case ERROR_ACCESS_DENIED:
        case ERROR_SHARING_VIOLATION:
        case ERROR_LOCK_VIOLATION:
            return true;
        default:
            break;
        }
    }
    return ec == std::errc::permission_denied || ec == std::errc::operation_not_permitted;
}

std::optional<std::tm> local_time(std::time_t t) noexcept {
    std::tm tm{};
    if (::localtime_s(&tm, &t) != 0) {
        return std::nullopt;
    }
    return tm;
}

void end_process_now(int status) noexcept {
    std::fflush(nullptr);
    ::TerminateProcess(::GetCurrentProcess(), static_cast<UINT>(status));
    std::_Exit(status);
}

void keep_freed_heap() noexcept {
    // The Windows heap keeps freed blocks for reuse by itself.
}

std::error_code size_and_mtime(const fs::path& path, std::uintmax_t& size,
                               fs::file_time_type& mtime) noexcept {
    // Opened, so that links are followed as stat follows them; std::filesystem on mingw would
    // round the time to the second, the handle keeps the system's 100 ns.
    const HANDLE h = ::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr,
                                   OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        return last_error();
    }
    return closing(h, win::stamp_of(h, size, mtime));
}

} // namespace platform
