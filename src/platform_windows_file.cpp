// The Windows half of the platform layer, its open files: a file read or written, and a
// file held while it is packed.
#include "platform.h"
#include "platform_windows_internal.h"

namespace fs = std::filesystem;

namespace platform {

using win::handle_of;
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

void File::set_modification_time(std::int64_t unix_seconds, std::error_code& ec) noexcept {
    constexpr std::int64_t kTicksPerSecond = 10'000'000;
    constexpr std::int64_t kSecondsFrom1601To1970 = 11'644'473'600;
    const auto ticks =
        static_cast<std::uint64_t>((unix_seconds + kSecondsFrom1601To1970) * kTicksPerSecond);
    FILETIME written{static_cast<DWORD>(ticks & 0xFFFFFFFFu), static_cast<DWORD>(ticks >> 32)};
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
        win::open_existing(path, GENERIC_READ | DELETE, FILE_SHARE_READ, FILE_FLAG_SEQUENTIAL_SCAN);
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
    return win::stamp_of(handle_of(handle_), size, mtime);
}

std::error_code PackedFile::remove() noexcept {
    // The last handle on the file is this one, bar readers that allow deletion: the file goes
    // when it closes.
    const std::error_code ec =
        win::delete_through(handle_of(handle_)) ? std::error_code{} : last_error();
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
