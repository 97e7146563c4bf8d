// The POSIX half of the platform layer: Linux and other POSIX systems, through the C
// library and std::filesystem. Linux-only refinements (renameat2, sync_file_range, glibc's
// heap settings) keep a conditional of their own, each with a portable fallback.
#include "platform.h"
#include "user_dirs.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>
#ifdef __linux__
#include <malloc.h>
#include <sys/syscall.h>
#endif

namespace fs = std::filesystem;

namespace platform {

namespace {

std::error_code last_error() noexcept {
    return {errno, std::generic_category()};
}

// The type the listing already knows, without asking again: only an entry the listing did
// not type costs a call, as in std::filesystem. Special files are left to the caller.
fs::file_type listed_type(const fs::directory_entry& entry) noexcept {
    std::error_code ec;
    if (entry.is_symlink(ec)) {
        return fs::file_type::symlink;
    }
    if (!ec && entry.is_regular_file(ec)) {
        return fs::file_type::regular;
    }
    if (!ec && entry.is_directory(ec)) {
        return fs::file_type::directory;
    }
    return fs::file_type::unknown;
}

} // namespace

std::optional<std::string> home_directory() {
    if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
        return std::string(home);
    }
    struct passwd entry {};
    struct passwd* found = nullptr;
    char buffer[4096];
    if (::getpwuid_r(::getuid(), &entry, buffer, sizeof buffer, &found) == 0 && found != nullptr &&
        found->pw_dir != nullptr && *found->pw_dir != '\0') {
        return std::string(found->pw_dir);
    }
    return std::nullopt;
}

std::optional<std::string> system_folder(UserFolder which) {
    const auto home = home_directory();
    if (!home) {
        return std::nullopt;
    }
    return user_dirs::lookup(which == UserFolder::desktop ? "DESKTOP" : "DOWNLOAD", *home);
}

fs::path long_path_form(const fs::path& path) {
    return path;
}

void list_directory(const fs::path& dir, const std::function<void(const DirectoryEntry&)>& visit) {
    for (const auto& entry : fs::directory_iterator(dir)) {
        visit(DirectoryEntry{entry.path().filename(), listed_type(entry)});
    }
}

fs::file_type followed_type(const fs::path& path, std::error_code& ec) noexcept {
    return fs::status(path, ec).type();
}

std::error_code create_directory(const fs::path& dir) noexcept {
    std::error_code ec;
    fs::create_directory(dir, ec);
    return ec;
}

std::error_code copy_permissions(const fs::path& from, const fs::path& to) noexcept {
    std::error_code ec;
    const auto status = fs::status(from, ec);
    if (!ec) {
        fs::permissions(to, status.permissions(), ec);
    }
    return ec;
}

std::error_code delete_file(const fs::path& path) noexcept {
    std::error_code ec;
    fs::remove(path, ec);
    return ec;
}

std::error_code remove_file(const fs::path& path) noexcept {
    return delete_file(path);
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
    std::vector<unsigned char> buffer(256 * 1024);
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
        ec = copy_permissions(from, to);
    }
    return ec;
}

std::error_code remove_moved_source(const fs::path& path) noexcept {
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

bool is_locked_error(const std::error_code& ec) noexcept {
    return ec == std::errc::permission_denied || ec == std::errc::operation_not_permitted;
}

std::optional<std::tm> local_time(std::time_t t) noexcept {
    std::tm tm{};
    if (::localtime_r(&t, &tm) == nullptr) {
        return std::nullopt;
    }
    return tm;
}

void end_process_now(int status) noexcept {
    std::fflush(nullptr);
    std::_Exit(status);
}

void keep_freed_heap() noexcept {
#if defined(__GLIBC__)
    ::mallopt(M_TRIM_THRESHOLD, 256 * 1024 * 1024);
    ::mallopt(M_MMAP_THRESHOLD, 16 * 1024 * 1024);
#endif
}

std::error_code size_and_mtime(const fs::path& path, std::uintmax_t& size,
                               fs::file_time_type& mtime) noexcept {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        return last_error();
    }
    if (S_ISDIR(st.st_mode)) {
        return std::make_error_code(std::errc::is_a_directory);
    }
    if (!S_ISREG(st.st_mode)) {
        return std::make_error_code(std::errc::not_supported);
    }
    using namespace std::chrono;
    // The same limit as std::filesystem::last_write_time: nanoseconds since 1970 in 64 bits.
    constexpr auto limit = duration_cast<seconds>(nanoseconds::max()).count();
    if (st.st_mtim.tv_sec >= limit || st.st_mtim.tv_sec <= -limit) {
        return std::make_error_code(std::errc::value_too_large);
    }
    size = static_cast<std::uintmax_t>(st.st_size);
    mtime = file_clock::from_sys(sys_seconds{seconds{st.st_mtim.tv_sec}} +
                                 nanoseconds{st.st_mtim.tv_nsec});
    return {};
}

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

File File::create_new(const fs::path& path, std::error_code& ec) noexcept {
    File file;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0666);
    if (fd < 0) {
        ec = last_error();
        return file;
    }
    file.handle_ = fd;
    ec.clear();
    return file;
}

std::size_t File::read(void* buffer, std::size_t size, std::error_code& ec) noexcept {
    for (;;) {
        const ssize_t got = ::read(handle_, buffer, size);
        if (got >= 0) {
            ec.clear();
            return static_cast<std::size_t>(got);
        }
        if (errno != EINTR) {
            ec = last_error();
            return 0;
        }
    }
}

std::size_t File::write_some(const void* buffer, std::size_t size, std::error_code& ec) noexcept {
    for (;;) {
        const ssize_t put = ::write(handle_, buffer, size);
        if (put >= 0) {
            ec.clear();
            return static_cast<std::size_t>(put);
        }
        if (errno != EINTR) {
            ec = last_error();
            return 0;
        }
    }
}

void File::start_writeback() noexcept {
#if defined(__linux__)
    ::sync_file_range(handle_, 0, 0, SYNC_FILE_RANGE_WRITE);
#endif
}

void File::seek(std::uint64_t offset, std::error_code& ec) noexcept {
    if (::lseek(handle_, static_cast<off_t>(offset), SEEK_SET) < 0) {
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

File PackedFile::open_read(std::error_code& ec) const noexcept {
    return File::open_read(path_, ec);
}

std::error_code PackedFile::stamp(std::uintmax_t& size, fs::file_time_type& mtime) const noexcept {
    return size_and_mtime(path_, size, mtime);
}

std::error_code PackedFile::remove() noexcept {
    return delete_file(path_);
}

void PackedFile::let_go() noexcept {}

} // namespace platform
