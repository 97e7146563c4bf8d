// The Windows half of the platform layer, its changes to files: moves that never replace,
// copies, deletions, flushes and attributes.
#include "platform.h"
#include "platform_windows_internal.h"

#include <algorithm>
#include <vector>

namespace fs = std::filesystem;

namespace platform {

using win::attributes_of;
using win::closing;
using win::kEntryItself;
using win::kShareAll;
using win::last_error;
using win::open_existing;
using win::system_error_code;

namespace {

// FILE_ATTRIBUTE_NORMAL is valid only alone.
bool set_attributes(const fs::path& path, DWORD attributes) noexcept {
    attributes &= ~DWORD{FILE_ATTRIBUTE_NORMAL};
    return ::SetFileAttributesW(path.c_str(), attributes == 0 ? FILE_ATTRIBUTE_NORMAL : attributes);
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

// A handle with write access, which FlushFileBuffers needs, also on a read-only file: the
// attribute is taken off for the open and put back while the handle stays open, as access
// is checked only when a file is opened.
HANDLE open_to_flush(const fs::path& path) noexcept {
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

// Volume, file ID, size and times through a handle opened with FILE_READ_ATTRIBUTES. The
// change time moves with every write, also one that keeps the size and the modification time.
std::error_code identity_through(HANDLE h, FileIdentity& identity) noexcept {
    BY_HANDLE_FILE_INFORMATION info{};
    FILE_BASIC_INFO basic{};
    if (!::GetFileInformationByHandle(h, &info) || !attributes_of(h, basic)) {
        return last_error();
    }
    identity.device = info.dwVolumeSerialNumber;
    identity.file = (std::uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow;
    identity.size = (std::uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow;
    identity.modified = basic.LastWriteTime.QuadPart;
    identity.changed = basic.ChangeTime.QuadPart;
    return {};
}

} // namespace

std::error_code identity_of(const fs::path& path, FileIdentity& identity) noexcept {
    const HANDLE h = open_existing(path, FILE_READ_ATTRIBUTES, kShareAll, kEntryItself);
    if (h == INVALID_HANDLE_VALUE) {
        return last_error();
    }
    return closing(h, identity_through(h, identity));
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

bool still_there(const fs::path& path) noexcept {
    // An open, where GetFileAttributesW would still find a file that waits for another
    // program to let it go: the system refuses every open of it (access denied).
    const HANDLE h = ::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr,
                                   OPEN_EXISTING, kEntryItself, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        return false;
    }
    ::CloseHandle(h);
    return true;
}

bool remove_dead_temporary(const fs::path& path) noexcept {
    // No sharing: a writer that still has it open makes this open fail.
    const HANDLE h =
        open_existing(path, DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES, 0, kEntryItself);
    if (h == INVALID_HANDLE_VALUE) {
        return false;
    }
    // The attribute of a read-only one is lifted by the deletion itself.
    const bool removed = !win::delete_through(h);
    ::CloseHandle(h);
    return removed;
}

std::error_code rename_no_replace(const fs::path& from, const fs::path& to) noexcept {
    // Opened without sharing, the file is renamed only when no other program has it open:
    // MoveFileEx would also move one held by a program that allows deletion.
    const HANDLE h =
        open_existing(from, DELETE | SYNCHRONIZE | FILE_READ_ATTRIBUTES, 0, kEntryItself);
    if (h == INVALID_HANDLE_VALUE) {
        return last_error();
    }
    // Wine takes a rename onto another name of the same file for a change of case and does
    // nothing, successfully: a file with more than one name is refused any name that is taken.
    BY_HANDLE_FILE_INFORMATION info{};
    if (::GetFileInformationByHandle(h, &info) && info.nNumberOfLinks > 1 &&
        ::GetFileAttributesW(to.c_str()) != INVALID_FILE_ATTRIBUTES) {
        return closing(h, std::make_error_code(std::errc::file_exists));
    }
    const std::error_code ec = closing(h, rename_through(h, to));
    if (ec.value() == ERROR_ALREADY_EXISTS || ec.value() == ERROR_FILE_EXISTS) {
        return std::make_error_code(std::errc::file_exists);
    }
    return ec;
}

std::error_code create_file_symlink(const fs::path& target, const fs::path& link) noexcept {
    // With developer mode on, anyone may make a link; elsewhere only an administrator. Systems
    // older than that flag refuse it as an invalid parameter.
    constexpr DWORD kUnprivileged = 0x2; // SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE
    const std::wstring stored = fs::path(target).make_preferred().native();
    DWORD error = ERROR_SUCCESS;
    for (const DWORD flags : {kUnprivileged, DWORD{0}}) {
        if (::CreateSymbolicLinkW(link.c_str(), stored.c_str(), flags)) {
            return {};
        }
        error = ::GetLastError();
        if (error != ERROR_INVALID_PARAMETER) {
            break;
        }
    }
    if (error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS) {
        return std::make_error_code(std::errc::file_exists);
    }
    return system_error_code(error);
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

std::error_code remove_moved_source(const fs::path& path, const FileIdentity& copied,
                                    bool& changed) noexcept {
    const HANDLE h =
        open_existing(path, DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES, 0, kEntryItself);
    if (h == INVALID_HANDLE_VALUE) {
        const DWORD error = ::GetLastError();
        return error == ERROR_FILE_NOT_FOUND ? std::error_code{} : system_error_code(error);
    }
    // Opened without sharing, so no writer has it open: a write made during the copy has
    // already moved its times, and none can come between this test and the deletion.
    FileIdentity now;
    if (const auto ec = identity_through(h, now)) {
        return closing(h, ec);
    }
    changed = now != copied;
    if (changed) {
        return closing(h, {});
    }
    // A read-only attribute came along with the copy; it does not stop the deletion.
    return closing(h, win::delete_through(h));
}

std::error_code flush_published(const fs::path& path) noexcept {
    // On FAT a folder's flush does nothing, while a file's writes its directory entry.
    return flush_file(path);
}

std::error_code flush_directory(const fs::path& dir) noexcept {
    // A folder opened with write access is flushed like a file. Where that is refused (no
    // right to open it so, or a file system that cannot flush one), NTFS still commits the
    // rename to its log before the deletions that follow it.
    const HANDLE h = ::CreateFileW(dir.c_str(), GENERIC_WRITE, kShareAll, nullptr, OPEN_EXISTING,
                                   FILE_FLAG_BACKUP_SEMANTICS, nullptr);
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

// The right to write goes as the read-only attribute, with hidden and system as the file
// wants them; nothing else is taken. Hidden only as the file wants: a staged temporary is
// hidden until it is named (and Wine shows a name beginning with "." hidden), which setting
// the others would make stay.
std::error_code win::give_attributes(const fs::path& path, const Permissions& narrow) noexcept {
    const DWORD given = (narrow.read_only ? DWORD{FILE_ATTRIBUTE_READONLY} : 0) |
                        (narrow.hidden ? DWORD{FILE_ATTRIBUTE_HIDDEN} : 0) |
                        (narrow.system ? DWORD{FILE_ATTRIBUTE_SYSTEM} : 0);
    if (given == 0) {
        return {};
    }
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES ||
        !set_attributes(path, (attributes & ~DWORD{FILE_ATTRIBUTE_HIDDEN}) | given)) {
        return last_error();
    }
    return {};
}

std::error_code flush_file(const fs::path& path, std::optional<std::int64_t> unix_seconds,
                           std::optional<Permissions> narrow) noexcept {
    const HANDLE h = open_to_flush(path);
    if (h == INVALID_HANDLE_VALUE) {
        return last_error();
    }
    if (!::FlushFileBuffers(h)) {
        return closing(h, last_error());
    }
    if (unix_seconds) {
        const FILETIME written = win::file_time_of(*unix_seconds);
        if (!::SetFileTime(h, nullptr, nullptr, &written)) {
            return closing(h, last_error());
        }
    }
    if (const auto ec = closing(h, {}); ec || !narrow) {
        return ec;
    }
    return win::give_attributes(path, *narrow);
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
    const HANDLE h = ::CreateFileW(to.c_str(), FILE_WRITE_ATTRIBUTES, kShareAll, nullptr,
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
