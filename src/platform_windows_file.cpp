// The Windows half of the platform layer, its open files: a file read or written, and a
// file held while it is packed.
#include "platform.h"
#include "platform_windows_internal.h"

namespace fs = std::filesystem;

namespace platform {

using win::handle_of;
using win::kShareAll;
using win::last_error;
using win::system_error_code;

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

File File::create_new(const fs::path& path, std::error_code& ec, std::uint32_t) noexcept {
    File file;
    const HANDLE h = ::CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_DELETE, nullptr,
                                   CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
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

File File::hold_new(const fs::path&) noexcept {
    return File{};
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

// A positioned read on a handle opened for synchronous reads: the system serialises the
// reads of one handle, each at its own offset.
std::size_t File::read_at(std::uint64_t offset, void* buffer, std::size_t size,
                          std::error_code& ec) noexcept {
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(offset & 0xFFFFFFFFu);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD got = 0;
    const DWORD want = size > 0x40000000u ? 0x40000000u : static_cast<DWORD>(size);
    if (!::ReadFile(handle_of(handle_), buffer, want, &got, &at)) {
        const DWORD error = ::GetLastError();
        if (error == ERROR_HANDLE_EOF) {
            ec.clear();
            return 0;
        }
        ec = system_error_code(error);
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

Permissions File::permissions(std::error_code& ec) const noexcept {
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(handle_of(handle_), &info)) {
        ec = last_error();
        return {};
    }
    ec.clear();
    const DWORD attributes = info.dwFileAttributes;
    return {0, (attributes & FILE_ATTRIBUTE_READONLY) != 0,
            (attributes & FILE_ATTRIBUTE_HIDDEN) != 0, (attributes & FILE_ATTRIBUTE_SYSTEM) != 0};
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

void File::set_modification_time(std::int64_t unix_seconds, std::error_code& ec) noexcept {
    const FILETIME written = win::file_time_of(unix_seconds);
    if (!::SetFileTime(handle_of(handle_), nullptr, nullptr, &written)) {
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

void File::flush_written(const fs::path& path, std::int64_t unix_seconds, const Permissions& narrow,
                         std::error_code& ec) noexcept {
    flush_to_disk(ec);
    if (!ec) {
        set_modification_time(unix_seconds, ec);
    }
    std::error_code closed;
    close(closed);
    if (ec || closed) {
        ec = ec ? ec : closed;
        return;
    }
    ec = win::give_attributes(path, narrow);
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

namespace {

// A packed name that is a symbolic link is read through to its target, but it is the link
// that goes: deleting through the followed handle would delete a file outside the folder.
// No handle when the name is no link.
NativeHandle hold_link_itself(const fs::path& path, std::error_code& ec) noexcept {
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    ec.clear();
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
        return kNoHandle;
    }
    const HANDLE h = win::open_existing(path, DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES,
                                        kShareAll, win::kEntryItself);
    if (h == INVALID_HANDLE_VALUE) {
        ec = last_error();
        return kNoHandle;
    }
    return h;
}

} // namespace

PackedFile PackedFile::hold(const fs::path& path, std::error_code& ec) noexcept {
    PackedFile file;
    // Read sharing only: no other program may write, rename or delete the file until it is
    // deleted here, and one that has it open for writing makes the open fail. The right to
    // change its attributes, which sharing does not limit, lets a read-only file be deleted;
    // where that right is not given the file is held without it.
    constexpr DWORD kHeld = GENERIC_READ | DELETE;
    HANDLE h = win::open_existing(path, kHeld | FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ,
                                  FILE_FLAG_SEQUENTIAL_SCAN);
    if (h == INVALID_HANDLE_VALUE && ::GetLastError() == ERROR_ACCESS_DENIED) {
        h = win::open_existing(path, kHeld, FILE_SHARE_READ, FILE_FLAG_SEQUENTIAL_SCAN);
    }
    if (h == INVALID_HANDLE_VALUE) {
        ec = last_error();
        return file;
    }
    file.path_ = path;
    file.handle_ = h;
    file.entry_ = hold_link_itself(path, ec);
    return file;
}

File PackedFile::open_read(std::error_code& ec) noexcept {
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
    return win::stamp_of(handle_of(handle_), size, mtime);
}

bool PackedFile::same_as_read(std::error_code& ec) const noexcept {
    ec.clear();
    return true; // held with read sharing only since before it was read
}

std::error_code PackedFile::remove() noexcept {
    // The last handle on the file is this one, bar readers that allow deletion: the file goes
    // when it closes.
    const HANDLE doomed = handle_of(entry_ != kNoHandle ? entry_ : handle_);
    BY_HANDLE_FILE_INFORMATION info{};
    read_as_ = {}; // unknown: whatever has the name then counts as the file
    if (::GetFileInformationByHandle(doomed, &info)) {
        read_as_.device = info.dwVolumeSerialNumber;
        read_as_.file = (std::uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow;
    }
    const std::error_code ec = win::delete_through(doomed);
    let_go();
    return ec;
}

bool PackedFile::still_there() const noexcept {
    if (read_as_ == FileIdentity{}) {
        return platform::still_there(path_);
    }
    // As still_there: an open that fails finds nothing, or a file waiting to go.
    FileIdentity now;
    return !identity_of(path_, now) && now.device == read_as_.device && now.file == read_as_.file;
}

void PackedFile::let_go() noexcept {
    for (NativeHandle* held : {&entry_, &handle_}) {
        if (*held != kNoHandle) {
            ::CloseHandle(handle_of(*held));
            *held = kNoHandle;
        }
    }
}

} // namespace platform
