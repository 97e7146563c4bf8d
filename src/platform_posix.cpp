// The POSIX half of the platform layer: Linux and other POSIX systems, through the C
// library and std::filesystem. Linux-only refinements (renameat2, sync_file_range, glibc's
// heap settings) keep a conditional of their own, each with a portable fallback. This file:
// the user's folders, paths, listings, types, times, the process and the folder lock; the changes
// to files are in platform_posix_changes.cpp, open files in platform_posix_file.cpp.
#include "platform.h"
#include "platform_posix_internal.h"
#include "user_dirs.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <pwd.h>
#include <string_view>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef __linux__
#include <malloc.h>
#endif

namespace fs = std::filesystem;

namespace platform {

using posix::last_error;

namespace {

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

// The entries of `dir` whose names begin with `prefix` and that may be folders, links
// included; none when `dir` cannot be listed. Read with readdir itself: a home may hold
// 100,000 loose files, and only the few names that match are worth a path.
std::vector<fs::path> entries_named(const fs::path& dir, std::string_view prefix) {
    std::vector<fs::path> found;
    const std::unique_ptr<DIR, int (*)(DIR*)> listing(::opendir(dir.c_str()), ::closedir);
    if (!listing) {
        return found;
    }
    while (const dirent* entry = ::readdir(listing.get())) {
        const std::string_view name = entry->d_name;
        if (entry->d_type != DT_REG && name.starts_with(prefix) && name != "." && name != "..") {
            found.push_back(dir / name);
        }
    }
    return found;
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

std::vector<ProtectedFolder> protected_folders() {
    using Scope = ProtectedFolder::Scope;
    std::vector<ProtectedFolder> folders = {{"/", Scope::itself}, {"/var/tmp", Scope::exempt}};
    for (const char* tree : {"/bin", "/boot", "/dev", "/etc", "/proc", "/run", "/sbin", "/srv",
                             "/sys", "/usr", "/var"}) {
        folders.push_back({tree, Scope::tree});
    }
    for (auto& lib : entries_named("/", "lib")) {
        folders.push_back({std::move(lib), Scope::tree});
    }
    if (const auto home = home_directory()) {
        for (auto& settings : entries_named(*home, ".")) {
            folders.push_back({std::move(settings), Scope::tree});
        }
    }
    for (const char* name :
         {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME"}) {
        // The base directory rules ignore a relative value.
        if (const char* value = std::getenv(name); value != nullptr && value[0] == '/') {
            folders.push_back({value, Scope::tree});
        }
    }
    return folders;
}

fs::path resolved_path(const fs::path& path, std::error_code& ec) {
    return fs::canonical(path, ec);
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

fs::file_type entry_type(const fs::path& path, std::error_code& ec) noexcept {
    return fs::symlink_status(path, ec).type();
}

bool same_file(const fs::path& a, const fs::path& b, std::error_code& ec) noexcept {
    struct stat first {};
    struct stat second {};
    if (::lstat(a.c_str(), &first) != 0 || ::lstat(b.c_str(), &second) != 0) {
        ec = last_error();
        if (ec == std::errc::no_such_file_or_directory) {
            ec.clear();
        }
        return false;
    }
    ec.clear();
    return first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

std::optional<fs::path> relative_link_target(const fs::path& path) {
    // One call for any file: readlink fails on what is not a link.
    std::string target(256, '\0');
    for (;;) {
        const ssize_t got = ::readlink(path.c_str(), target.data(), target.size());
        if (got < 0) {
            return std::nullopt;
        }
        if (static_cast<std::size_t>(got) < target.size()) {
            target.resize(static_cast<std::size_t>(got));
            break;
        }
        target.resize(target.size() * 2);
    }
    if (target.empty() || target.front() == '/') {
        return std::nullopt;
    }
    return fs::path(target);
}

std::error_code create_directory(const fs::path& dir) noexcept {
    std::error_code ec;
    fs::create_directory(dir, ec);
    return ec;
}

bool is_reserved_name(std::string_view) noexcept {
    return false;
}

bool names_are_bytes() noexcept {
    return true;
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
    if (st.st_mtim.tv_sec <= -limit) {
        return std::make_error_code(std::errc::value_too_large);
    }
    size = static_cast<std::uintmax_t>(st.st_size);
    if (st.st_mtim.tv_sec >= limit) {
        mtime = fs::file_time_type::max();
        return {};
    }
    mtime = file_clock::from_sys(sys_seconds{seconds{st.st_mtim.tv_sec}} +
                                 nanoseconds{st.st_mtim.tv_nsec});
    return {};
}

FolderLock FolderLock::try_lock(const fs::path& dir, bool& busy, std::error_code& ec) noexcept {
    FolderLock lock;
    busy = false;
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        ec = last_error();
        return lock;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        busy = errno == EWOULDBLOCK;
        ec = busy ? std::error_code{} : last_error();
        ::close(fd);
        return lock;
    }
    lock.handle_ = fd;
    ec.clear();
    return lock;
}

void FolderLock::release() noexcept {
    if (handle_ != kNoHandle) {
        ::close(handle_); // the flock goes with the last descriptor of its open file
        handle_ = kNoHandle;
    }
}

} // namespace platform
