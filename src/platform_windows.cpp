// The Windows half of the platform layer: the wide (W) Win32 calls on the extended-length
// form of a path where a path may be long. Nothing here goes through an ANSI call.
#include "platform.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>
#include <windows.h>

// After windows.h, whose types they use.
#include <knownfolders.h>
#include <shlobj.h>

namespace fs = std::filesystem;

namespace platform {

namespace {

std::error_code last_error() noexcept {
    return {static_cast<int>(::GetLastError()), std::system_category()};
}

std::error_code system_error_code(DWORD error) noexcept {
    return {static_cast<int>(error), std::system_category()};
}

std::optional<std::string> env_utf8(const wchar_t* name) {
    const wchar_t* value = _wgetenv(name);
    if (value == nullptr || *value == L'\0') {
        return std::nullopt;
    }
    const auto text = fs::path(value).u8string();
    return std::string(text.begin(), text.end());
}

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
    const HANDLE h = ::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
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

// Closes a search handle however the listing ends.
struct FindHandle {
    HANDLE handle;
    ~FindHandle() { ::FindClose(handle); }
};

bool is_dot_or_dot_dot(const wchar_t* name) noexcept {
    return name[0] == L'.' && (name[1] == L'\0' || (name[1] == L'.' && name[2] == L'\0'));
}

// FILE_ATTRIBUTE_NORMAL is valid only alone.
bool set_attributes(const fs::path& path, DWORD attributes) noexcept {
    attributes &= ~DWORD{FILE_ATTRIBUTE_NORMAL};
    return ::SetFileAttributesW(path.c_str(), attributes == 0 ? FILE_ATTRIBUTE_NORMAL : attributes);
}

HANDLE handle_of(NativeHandle handle) noexcept {
    return static_cast<HANDLE>(handle);
}

// Opens an existing `path`, trying again for a moment while another program has it open:
// virus scanners and the search indexer hold a file for some milliseconds. One that a
// program keeps open costs about 25 ms (two ticks of the system's 15.6 ms timer at most).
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

// The entry itself, a link or a folder included, never what a link leads to.
constexpr DWORD kEntryItself = FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS;

std::error_code closing(HANDLE h, std::error_code ec) noexcept {
    ::CloseHandle(h);
    return ec;
}

std::error_code rename_through(HANDLE h, const fs::path& to) noexcept {
    const std::wstring target = long_path_form(to).native();
    // The name ends with a null that FileNameLength leaves out; FILE_RENAME_INFO holds one
    // character already, and the zeroed buffer leaves ReplaceIfExists FALSE.
    std::vector<unsigned char> buffer(sizeof(FILE_RENAME_INFO) + target.size() * sizeof(wchar_t));
    auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
    info->FileNameLength = static_cast<DWORD>(target.size() * sizeof(wchar_t));
    std::copy(target.begin(), target.end(), info->FileName);
    if (!::SetFileInformationByHandle(h, FileRenameInfo, info, static_cast<DWORD>(buffer.size()))) {
        return last_error();
    }
    return {};
}

// The attributes through a handle opened with FILE_READ_ATTRIBUTES.
bool attributes_of(HANDLE h, FILE_BASIC_INFO& info) noexcept {
    return ::GetFileInformationByHandleEx(h, FileBasicInfo, &info, sizeof info);
}

// Zero leaves the attributes as they are, so a file left with none gets "normal".
bool set_attributes_of(HANDLE h, FILE_BASIC_INFO info, DWORD attributes) noexcept {
    info.CreationTime.QuadPart = info.LastAccessTime.QuadPart = 0; // zero: unchanged
    info.LastWriteTime.QuadPart = info.ChangeTime.QuadPart = 0;
    info.FileAttributes = attributes == 0 ? FILE_ATTRIBUTE_NORMAL : attributes;
    return ::SetFileInformationByHandle(h, FileBasicInfo, &info, sizeof info);
}

bool delete_through(HANDLE h) noexcept {
    FILE_DISPOSITION_INFO info{TRUE};
    return ::SetFileInformationByHandle(h, FileDispositionInfo, &info, sizeof info);
}

// A handle with write access, which FlushFileBuffers needs, also on a read-only file: the
// attribute is taken off for the open and put back while the handle stays open, as access
// is checked only when a file is opened.
HANDLE open_to_flush(const fs::path& path) noexcept {
    constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    HANDLE h = open_existing(path, GENERIC_WRITE, kShareAll, FILE_ATTRIBUTE_NORMAL);
    if (h != INVALID_HANDLE_VALUE || ::GetLastError() != ERROR_ACCESS_DENIED) {
        return h;
    }
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_READONLY) == 0) {
        ::SetLastError(ERROR_ACCESS_DENIED);
        return INVALID_HANDLE_VALUE;
    }
    if (!set_attributes(path, attributes & ~DWORD{FILE_ATTRIBUTE_READONLY})) {
        return INVALID_HANDLE_VALUE;
    }
    h = open_existing(path, GENERIC_WRITE, kShareAll, FILE_ATTRIBUTE_NORMAL);
    const DWORD error = ::GetLastError();
    set_attributes(path, attributes);
    ::SetLastError(error);
    return h;
}

// CopyFileEx keeps the modification time but gives the copy a creation time of its own.
std::error_code keep_times_and_flush(const fs::path& from, const fs::path& to) noexcept {
    WIN32_FILE_ATTRIBUTE_DATA source{};
    if (!::GetFileAttributesExW(from.c_str(), GetFileExInfoStandard, &source)) {
        return last_error();
    }
    const HANDLE h = open_to_flush(to);
    if (h == INVALID_HANDLE_VALUE) {
        return last_error();
    }
    if (!::SetFileTime(h, &source.ftCreationTime, nullptr, &source.ftLastWriteTime) ||
        !::FlushFileBuffers(h)) {
        return closing(h, last_error());
    }
    return closing(h, {});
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
    if (written >= duration_cast<ticks>(nanoseconds::max()).count() ||
        written <= duration_cast<ticks>(nanoseconds::min()).count()) {
        return std::make_error_code(std::errc::value_too_large);
    }
    size = (std::uintmax_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow;
    mtime = file_clock::from_sys(sys_time<nanoseconds>(duration_cast<nanoseconds>(ticks{written})));
    return {};
}

} // namespace

std::optional<std::string> home_directory() {
    if (auto profile = env_utf8(L"USERPROFILE")) {
        return profile;
    }
    auto drive = env_utf8(L"HOMEDRIVE");
    auto path = env_utf8(L"HOMEPATH");
    if (drive && path) {
        return *drive + *path;
    }
    return std::nullopt;
}

std::optional<std::string> system_folder(UserFolder which) {
    const KNOWNFOLDERID& id = which == UserFolder::desktop ? FOLDERID_Desktop : FOLDERID_Downloads;
    PWSTR path = nullptr;
    const HRESULT result = ::SHGetKnownFolderPath(id, 0, nullptr, &path);
    std::optional<std::string> folder;
    if (SUCCEEDED(result) && path != nullptr && *path != L'\0') {
        const auto text = fs::path(path).u8string();
        folder = std::string(text.begin(), text.end());
    }
    ::CoTaskMemFree(path); // the call allocates even when it fails
    return folder;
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

std::error_code copy_permissions(const fs::path& from, const fs::path& to) noexcept {
    const DWORD source = ::GetFileAttributesW(from.c_str());
    const DWORD target = ::GetFileAttributesW(to.c_str());
    if (source == INVALID_FILE_ATTRIBUTES || target == INVALID_FILE_ATTRIBUTES) {
        return last_error();
    }
    constexpr DWORD kReadOnly = FILE_ATTRIBUTE_READONLY;
    if (!set_attributes(to, (target & ~kReadOnly) | (source & kReadOnly))) {
        return last_error();
    }
    return {};
}

std::error_code delete_file(const fs::path& path) noexcept {
    if (::DeleteFileW(path.c_str())) {
        return {};
    }
    const auto ec = last_error();
    if (ec.value() == ERROR_FILE_NOT_FOUND || ec.value() == ERROR_PATH_NOT_FOUND) {
        return {};
    }
    return ec;
}

std::error_code remove_file(const fs::path& path) noexcept {
    if (::DeleteFileW(path.c_str())) {
        return {};
    }
    DWORD error = ::GetLastError();
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    if (error == ERROR_ACCESS_DENIED && attributes != INVALID_FILE_ATTRIBUTES &&
        (attributes & FILE_ATTRIBUTE_READONLY) != 0 &&
        ::SetFileAttributesW(path.c_str(), attributes & ~DWORD{FILE_ATTRIBUTE_READONLY})) {
        if (::DeleteFileW(path.c_str())) {
            return {};
        }
        error = ::GetLastError();
        ::SetFileAttributesW(path.c_str(), attributes);
    }
    if (error == ERROR_FILE_NOT_FOUND) {
        return {};
    }
    return system_error_code(error);
}

std::error_code rename_no_replace(const fs::path& from, const fs::path& to) noexcept {
    // Opened without sharing, the file is renamed only when no other program has it open:
    // MoveFileEx would also move one held by a program that allows deletion.
    const HANDLE h = open_existing(from, DELETE | SYNCHRONIZE, 0, kEntryItself);
    if (h == INVALID_HANDLE_VALUE) {
        return last_error();
    }
    const std::error_code ec = closing(h, rename_through(h, to));
    if (ec.value() == ERROR_ALREADY_EXISTS || ec.value() == ERROR_FILE_EXISTS) {
        return std::make_error_code(std::errc::file_exists);
    }
    return ec;
}

bool copy_may_replace_rename(const std::error_code& rename_error) noexcept {
    // Sharing, lock and access failures would only be copied into a duplicate.
    return rename_error.category() == std::system_category() &&
           rename_error.value() == ERROR_NOT_SAME_DEVICE;
}

std::error_code copy_file_new(const fs::path& from, const fs::path& to) {
    if (!::CopyFileExW(from.c_str(), to.c_str(), nullptr, nullptr, nullptr,
                       COPY_FILE_FAIL_IF_EXISTS)) {
        const DWORD error = ::GetLastError();
        return (error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS)
                   ? std::make_error_code(std::errc::file_exists)
                   : system_error_code(error);
    }
    return keep_times_and_flush(from, to);
}

std::error_code remove_moved_source(const fs::path& path) noexcept {
    const HANDLE h =
        open_existing(path, DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES, 0, kEntryItself);
    if (h == INVALID_HANDLE_VALUE) {
        const DWORD error = ::GetLastError();
        return error == ERROR_FILE_NOT_FOUND ? std::error_code{} : system_error_code(error);
    }
    FILE_BASIC_INFO info{};
    if (!attributes_of(h, info)) {
        return closing(h, last_error());
    }
    // A read-only file cannot be marked for deletion; the attribute came along with the copy.
    const DWORD attributes = info.FileAttributes;
    const bool read_only = (attributes & FILE_ATTRIBUTE_READONLY) != 0;
    if (read_only && !set_attributes_of(h, info, attributes & ~DWORD{FILE_ATTRIBUTE_READONLY})) {
        return closing(h, last_error());
    }
    if (!delete_through(h)) {
        const auto ec = last_error();
        if (read_only) {
            set_attributes_of(h, info, attributes);
        }
        return closing(h, ec);
    }
    return closing(h, {});
}

std::error_code flush_published(const fs::path& path) noexcept {
    // On FAT a folder's flush does nothing, while a file's writes its directory entry.
    const HANDLE h = open_to_flush(path);
    if (h == INVALID_HANDLE_VALUE) {
        return last_error();
    }
    return closing(h, ::FlushFileBuffers(h) ? std::error_code{} : last_error());
}

std::error_code flush_directory(const fs::path& dir) noexcept {
    // A folder opened with write access is flushed like a file. Where that is refused (no
    // right to open it so, or a file system that cannot flush one), NTFS still commits the
    // rename to its log before the deletions that follow it.
    const HANDLE h = ::CreateFileW(dir.c_str(), GENERIC_WRITE,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                   OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    DWORD error = ERROR_SUCCESS;
    if (h == INVALID_HANDLE_VALUE) {
        error = ::GetLastError();
    } else {
        if (!::FlushFileBuffers(h)) {
            error = ::GetLastError();
        }
        ::CloseHandle(h);
    }
    if (error == ERROR_SUCCESS || error == ERROR_ACCESS_DENIED || error == ERROR_INVALID_FUNCTION) {
        return {};
    }
    return system_error_code(error);
}

std::error_code set_hidden(const fs::path& path, bool hidden) noexcept {
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        return last_error();
    }
    const DWORD wanted =
        hidden ? attributes | FILE_ATTRIBUTE_HIDDEN : attributes & ~DWORD{FILE_ATTRIBUTE_HIDDEN};
    if ((wanted & ~DWORD{FILE_ATTRIBUTE_NORMAL}) == (attributes & ~DWORD{FILE_ATTRIBUTE_NORMAL})) {
        return {};
    }
    if (!set_attributes(path, wanted)) {
        return last_error();
    }
    return {};
}

bool is_hidden(const fs::path& path) noexcept {
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_HIDDEN) != 0;
}

std::error_code copy_modification_time(const fs::path& from, const fs::path& to) noexcept {
    WIN32_FILE_ATTRIBUTE_DATA source{};
    if (!::GetFileAttributesExW(from.c_str(), GetFileExInfoStandard, &source)) {
        return last_error();
    }
    const HANDLE h = ::CreateFileW(to.c_str(), FILE_WRITE_ATTRIBUTES,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                   OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        return last_error();
    }
    const bool set = ::SetFileTime(h, nullptr, nullptr, &source.ftLastWriteTime);
    const std::error_code ec = set ? std::error_code{} : last_error();
    ::CloseHandle(h);
    return ec;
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
    const HANDLE h = ::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                   OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        return last_error();
    }
    return closing(h, stamp_of(h, size, mtime));
}

// ---- File ------------------------------------------------------------------------------

File File::open_read(const fs::path& path, std::error_code& ec) noexcept {
    File file;
    const HANDLE h = ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                   nullptr, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        ec = last_error();
        return file;
    }
    file.handle_ = h;
    ec.clear();
    return file;
}

File File::create_new(const fs::path& path, std::error_code& ec) noexcept {
    File file;
    const HANDLE h = ::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                   FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        const DWORD error = ::GetLastError();
        ec = (error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS)
                 ? std::make_error_code(std::errc::file_exists)
                 : system_error_code(error);
        return file;
    }
    file.handle_ = h;
    ec.clear();
    return file;
}

std::size_t File::read(void* buffer, std::size_t size, std::error_code& ec) noexcept {
    DWORD got = 0;
    const DWORD want = size > 0x40000000u ? 0x40000000u : static_cast<DWORD>(size);
    if (!::ReadFile(handle_of(handle_), buffer, want, &got, nullptr)) {
        ec = last_error();
        return 0;
    }
    ec.clear();
    return got;
}

std::size_t File::write_some(const void* buffer, std::size_t size, std::error_code& ec) noexcept {
    DWORD put = 0;
    const DWORD want = size > 0x40000000u ? 0x40000000u : static_cast<DWORD>(size);
    if (!::WriteFile(handle_of(handle_), buffer, want, &put, nullptr)) {
        ec = last_error();
        return 0;
    }
    ec.clear();
    return put;
}

void File::start_writeback() noexcept {
    // Nothing to do: the cache manager's lazy writer already writes dirty pages early.
}

void File::seek(std::uint64_t offset, std::error_code& ec) noexcept {
    LARGE_INTEGER to{};
    to.QuadPart = static_cast<LONGLONG>(offset);
    if (!::SetFilePointerEx(handle_of(handle_), to, nullptr, FILE_BEGIN)) {
        ec = last_error();
        return;
    }
    ec.clear();
}

void File::flush_to_disk(std::error_code& ec) noexcept {
    if (!::FlushFileBuffers(handle_of(handle_))) {
        ec = last_error();
        return;
    }
    ec.clear();
}

void File::close(std::error_code& ec) noexcept {
    ec.clear();
    if (handle_ != kNoHandle) {
        if (!::CloseHandle(handle_of(handle_))) {
            ec = last_error();
        }
        handle_ = kNoHandle;
    }
}

// ---- PackedFile ------------------------------------------------------------------------

PackedFile PackedFile::hold(const fs::path& path, std::error_code& ec) noexcept {
    PackedFile file;
    // Read sharing only: no other program may write, rename or delete the file until it is
    // deleted here, and one that has it open for writing makes the open fail.
    const HANDLE h =
        open_existing(path, GENERIC_READ | DELETE, FILE_SHARE_READ, FILE_FLAG_SEQUENTIAL_SCAN);
    if (h == INVALID_HANDLE_VALUE) {
        ec = last_error();
        return file;
    }
    file.path_ = path;
    file.handle_ = h;
    ec.clear();
    return file;
}

File PackedFile::open_read(std::error_code& ec) const noexcept {
    File reader;
    HANDLE copy = nullptr;
    const HANDLE self = ::GetCurrentProcess();
    if (!::DuplicateHandle(self, handle_of(handle_), self, &copy, 0, FALSE,
                           DUPLICATE_SAME_ACCESS)) {
        ec = last_error();
        return reader;
    }
    reader.handle_ = copy;
    reader.seek(0, ec); // the copy shares the position of the held handle
    return reader;
}

std::error_code PackedFile::stamp(std::uintmax_t& size, fs::file_time_type& mtime) const noexcept {
    return stamp_of(handle_of(handle_), size, mtime);
}

std::error_code PackedFile::remove() noexcept {
    // The last handle on the file is this one, bar readers that allow deletion: the file goes
    // when it closes.
    const std::error_code ec =
        delete_through(handle_of(handle_)) ? std::error_code{} : last_error();
    let_go();
    return ec;
}

void PackedFile::let_go() noexcept {
    if (handle_ != kNoHandle) {
        ::CloseHandle(handle_of(handle_));
        handle_ = kNoHandle;
    }
}

} // namespace platform
