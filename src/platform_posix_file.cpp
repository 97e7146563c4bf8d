// The POSIX half of the platform layer, its open files: a file read or written, and a file
// known by its path while it is packed.
#include "platform.h"
#include "platform_posix_internal.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace platform {

using posix::last_error;

namespace {

// A read or write of some bytes, tried again when a signal interrupts it: the bytes moved, or
// 0 with `ec` set.
template <typename Call> std::size_t transferred(Call call, std::error_code& ec) noexcept {
    for (;;) {
        const ssize_t moved = call();
        if (moved >= 0) {
            ec.clear();
            return static_cast<std::size_t>(moved);
        }
        if (errno != EINTR) {
            ec = last_error();
            return 0;
        }
    }
}

} // namespace

// ---- File ------------------------------------------------------------------------------

File File::open_read(const fs::path& path, std::error_code& ec) noexcept {
    File file;
    // O_NONBLOCK keeps a FIFO swapped in for the file from blocking the open.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        ec = last_error();
        return file;
    }
    file.handle_ = fd;
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        ec = last_error();
        return File{};
    }
    if (!S_ISREG(st.st_mode)) {
        ec = std::make_error_code(std::errc::invalid_argument);
        return File{};
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    ec.clear();
    return file;
}

File File::create_new(const fs::path& path, std::error_code& ec, std::uint32_t mode) noexcept {
    File file;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY,
                          static_cast<mode_t>(mode & 0777));
    if (fd < 0) {
        ec = last_error();
        return file;
    }
    file.handle_ = fd;
    // A sweep that locked the new file first is about to delete it: the name is as good as
    // taken. A file system without flock holds nothing.
    if (::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
        ec = std::make_error_code(std::errc::file_exists);
        return File{};
    }
    ec.clear();
    return file;
}

File File::hold_new(const fs::path& path) noexcept {
    File file;
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd >= 0) {
        file.handle_ = fd;
        ::flock(fd, LOCK_SH | LOCK_NB); // shared with the writer's own
    }
    return file;
}

std::size_t File::read(void* buffer, std::size_t size, std::error_code& ec) noexcept {
    return transferred([&] { return ::read(handle_, buffer, size); }, ec);
}

std::size_t File::read_at(std::uint64_t offset, void* buffer, std::size_t size,
                          std::error_code& ec) noexcept {
    return transferred([&] { return ::pread(handle_, buffer, size, static_cast<off_t>(offset)); },
                       ec);
}

std::size_t File::write_some(const void* buffer, std::size_t size, std::error_code& ec) noexcept {
    return transferred([&] { return ::write(handle_, buffer, size); }, ec);
}

void File::start_writeback() noexcept {
#if defined(__linux__)
    ::sync_file_range(handle_, 0, 0, SYNC_FILE_RANGE_WRITE);
#endif
}

Permissions File::permissions(std::error_code& ec) const noexcept {
    struct stat st {};
    if (::fstat(handle_, &st) != 0) {
        ec = last_error();
        return {};
    }
    ec.clear();
    return {static_cast<std::uint32_t>(st.st_mode), (st.st_mode & S_IWUSR) == 0};
}

void File::seek(std::uint64_t offset, std::error_code& ec) noexcept {
    if (::lseek(handle_, static_cast<off_t>(offset), SEEK_SET) < 0) {
        ec = last_error();
        return;
    }
    ec.clear();
}

void File::set_modification_time(std::int64_t unix_seconds, std::error_code& ec) noexcept {
    const struct timespec times[2] = {{0, UTIME_NOW}, {static_cast<time_t>(unix_seconds), 0}};
    if (::futimens(handle_, times) != 0) {
        ec = last_error();
        return;
    }
    ec.clear();
}

void File::flush_to_disk(std::error_code& ec) noexcept {
    if (::fsync(handle_) != 0) {
        ec = last_error();
        return;
    }
    ec.clear();
}

// fsync, not fdatasync: the restored modification time must reach the disk with the data.
void File::flush_written(const fs::path&, std::int64_t unix_seconds, const Permissions& narrow,
                         std::error_code& ec) noexcept {
    if (::fsync(handle_) != 0) {
        ec = last_error();
        return;
    }
    const struct timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(unix_seconds), 0}};
    if (::futimens(handle_, times) != 0) {
        ec = last_error();
        return;
    }
    // Made with the owner's read and write added, it keeps them when they are wanted.
    ec = (narrow.mode & 0600) == 0600 ? std::error_code{} : posix::narrow_to(handle_, narrow);
}

void File::close(std::error_code& ec) noexcept {
    ec.clear();
    if (handle_ != kNoHandle) {
        if (::close(handle_) != 0 && errno != EINTR) {
            ec = last_error();
        }
        handle_ = kNoHandle;
    }
}

// ---- PackedFile ------------------------------------------------------------------------

PackedFile PackedFile::hold(const fs::path& path, std::error_code& ec) noexcept {
    PackedFile file;
    file.path_ = path;
    ec.clear();
    return file;
}

File PackedFile::open_read(std::error_code& ec) noexcept {
    File reader = File::open_read(path_, ec);
    struct stat st {};
    if (ec) {
        return reader;
    }
    if (::fstat(reader.handle_, &st) != 0) {
        ec = last_error();
        return File{};
    }
    read_as_ = posix::identity_from(st);
    return reader;
}

std::error_code PackedFile::stamp(std::uintmax_t& size, fs::file_time_type& mtime) const noexcept {
    return size_and_mtime(path_, size, mtime);
}

bool PackedFile::same_as_read(std::error_code& ec) const noexcept {
    struct stat st {};
    // A link goes and what it leads to stays, so that is what must be what was read.
    if (::lstat(path_.c_str(), &st) != 0 ||
        (S_ISLNK(st.st_mode) && ::stat(path_.c_str(), &st) != 0)) {
        ec = last_error();
        return false;
    }
    ec.clear();
    return posix::identity_from(st) == read_as_;
}

std::error_code PackedFile::remove() noexcept {
    return delete_file(path_);
}

bool PackedFile::still_there() const noexcept {
    return platform::still_there(path_);
}

void PackedFile::let_go() noexcept {}

} // namespace platform
