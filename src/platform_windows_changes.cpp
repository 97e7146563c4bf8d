// The Windows half of the platform layer, its changes to files: moves that never replace,
// copies, deletions, flushes and attributes.
#include "platform.h"
#include "platform_windows_internal.h"

#include <algorithm>
#include <vector>

namespace fs = std::filesystem;

namespace platform {

using win::closing;
using win::last_error;
using win::open_existing;
using win::system_error_code;

namespace {

// FILE_ATTRIBUTE_NORMAL is valid only alone.
bool set_attributes(const fs::path& path, DWORD attributes) noexcept {
    attributes &= ~DWORD{FILE_ATTRIBUTE_NORMAL};
    return ::SetFileAttributesW(path.c_str(), attributes == 0 ? FILE_ATTRIBUTE_NORMAL : attributes);
}

// The entry itself, a link or a folder included, never what a link leads to.
constexpr DWORD kEntryItself = FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS;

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

} // namespace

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
    if (!win::delete_through(h)) {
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

std::error_code flush_files(const fs::path&, const std::vector<fs::path>& files) noexcept {
    for (const auto& path : files) {
        if (const auto ec = flush_published(path)) {
            return ec;
        }
    }
    return {};
}

std::error_code remove_empty_folder(const fs::path& dir) noexcept {
    return ::RemoveDirectoryW(long_path_form(dir).c_str()) ? std::error_code{} : last_error();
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

} // namespace platform
