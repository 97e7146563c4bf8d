// The POSIX half of the platform layer, its changes to files: moves that never replace,
// copies, deletions, flushes and attributes.
#include "platform.h"
#include "platform_posix_internal.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>
#ifdef __linux__
#include <sys/syscall.h>
#endif

namespace fs = std::filesystem;

namespace platform {

using posix::last_error;

std::error_code copy_permissions(const fs::path& from, const fs::path& to) noexcept {
    std::error_code ec;
    const auto status = fs::status(from, ec);
    if (!ec) {
        fs::permissions(to, status.permissions(), ec);
    }
    return ec;
}

namespace {

// As mv does: the copy keeps the file's owner and group where the system allows it (run as
// root); anyone else may only give a file away to themselves, and keeps it as theirs.
std::error_code copy_owner(const fs::path& from, const fs::path& to) noexcept {
    struct stat st {};
    if (::stat(from.c_str(), &st) != 0) {
        return last_error();
    }
    if (::chown(to.c_str(), st.st_uid, st.st_gid) == 0) {
        return {};
    }
    if (errno != EPERM) {
        return last_error();
    }
    // The group alone, when the user belongs to it.
    if (::chown(to.c_str(), static_cast<uid_t>(-1), st.st_gid) == 0 || errno == EPERM) {
        return {};
    }
    return last_error();
}

} // namespace

std::error_code delete_file(const fs::path& path) noexcept {
    std::error_code ec;
    fs::remove(path, ec);
    return ec;
}

std::error_code remove_file(const fs::path& path) noexcept {
    return delete_file(path);
}

bool still_there(const fs::path& path) noexcept {
    struct stat status {};
    return ::lstat(path.c_str(), &status) == 0;
}

bool remove_dead_temporary(const fs::path& path) noexcept {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        return false;
    }
    struct stat held {};
    struct stat named {};
    // Locked, the file is dead; the name must still be that file when it goes.
    const bool removed = ::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::fstat(fd, &held) == 0 &&
                         ::lstat(path.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
                         held.st_ino == named.st_ino && ::unlink(path.c_str()) == 0;
    ::close(fd);
    return removed;
}

std::error_code rename_no_replace(const fs::path& from, const fs::path& to) noexcept {
#if defined(__linux__) && defined(SYS_renameat2)
    if (::syscall(SYS_renameat2, AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), 1u /*NOREPLACE*/) ==
        0) {
        return {};
    }
    if (errno != EINVAL && errno != ENOSYS) {
        return last_error();
    }
#endif
    // File systems without renameat2 support: a hard link fails on an existing target,
    // and only then is the old name dropped.
    if (::link(from.c_str(), to.c_str()) != 0) {
        return last_error();
    }
    if (::unlink(from.c_str()) != 0) {
        const auto ec = last_error();
        ::unlink(to.c_str());
        return ec;
    }
    return {};
}

std::error_code create_file_symlink(const fs::path& target, const fs::path& link) noexcept {
    if (::symlink(target.c_str(), link.c_str()) != 0) {
        return last_error();
    }
    return {};
}

bool copy_may_replace_rename(const std::error_code& rename_error) noexcept {
    return rename_error != std::errc::file_exists &&
           rename_error != std::errc::no_such_file_or_directory;
}

std::error_code copy_file_new(const fs::path& from, const fs::path& to) {
    std::error_code ec;
    File in = File::open_read(from, ec);
    if (ec) {
        return ec;
    }
    File out = File::create_new(to, ec);
    if (ec) {
        return ec;
    }
    std::vector<unsigned char> buffer(std::size_t{256} * 1024);
    for (std::size_t got; (got = in.read(buffer.data(), buffer.size(), ec)) > 0 && !ec;) {
        out.write_all(buffer.data(), got, ec);
        if (ec) {
            return ec;
        }
    }
    if (!ec) {
        out.flush_to_disk(ec);
    }
    if (!ec) {
        out.close(ec);
    }
    if (!ec) {
        ec = copy_modification_time(from, to);
    }
    if (!ec) {
        ec = copy_owner(from, to);
    }
    // After the owner: a change of owner clears the set-user-ID and set-group-ID bits.
    if (!ec) {
        ec = copy_permissions(from, to);
    }
    return ec;
}

std::error_code identity_of(const fs::path& path, FileIdentity& identity) noexcept {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        return last_error();
    }
    identity = posix::identity_from(st);
    return {};
}

std::error_code remove_moved_source(const fs::path& path, const FileIdentity& copied,
                                    bool& changed) noexcept {
    FileIdentity now;
    const std::error_code ec = identity_of(path, now);
    if (ec == std::errc::no_such_file_or_directory) {
        return {};
    }
    changed = !ec && now != copied;
    if (ec || changed) {
        return ec;
    }
    return remove_file(path);
}

std::error_code flush_published(const fs::path&) noexcept {
    return {}; // the folder's fsync has put the name on the disk
}

std::error_code flush_directory(const fs::path& dir) noexcept {
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        return last_error();
    }
    const bool flushed = ::fsync(fd) == 0;
    const std::error_code ec = flushed ? std::error_code{} : last_error();
    ::close(fd);
    // EINVAL: a file system that has nothing to flush for a folder.
    if (ec == std::errc::invalid_argument) {
        return {};
    }
    return ec;
}

// fsync, not fdatasync: the restored modification time must reach the disk with the data.
std::error_code flush_file(const fs::path& path, std::optional<std::int64_t> unix_seconds,
                           std::optional<Permissions> narrow) noexcept {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        return last_error();
    }
    std::error_code ec = ::fsync(fd) == 0 ? std::error_code{} : last_error();
    if (!ec && unix_seconds) {
        const struct timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(*unix_seconds), 0}};
        ec = ::futimens(fd, times) == 0 ? std::error_code{} : last_error();
    }
    if (!ec && narrow) {
        ec = posix::narrow_to(fd, *narrow);
    }
    ::close(fd);
    return ec;
}

std::error_code remove_empty_folder(const fs::path& dir) noexcept {
    return ::rmdir(dir.c_str()) == 0 ? std::error_code{} : last_error();
}

std::error_code set_hidden(const fs::path&, bool) noexcept {
    return {};
}

bool is_hidden(const fs::path&) noexcept {
    return false;
}

std::error_code copy_modification_time(const fs::path& from, const fs::path& to) noexcept {
    std::error_code ec;
    const auto mtime = fs::last_write_time(from, ec);
    if (!ec) {
        fs::last_write_time(to, mtime, ec);
    }
    return ec;
}

} // namespace platform
