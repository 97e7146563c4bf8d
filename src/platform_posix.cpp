// The POSIX half of the platform layer: Linux and other POSIX systems, through the C
// library and std::filesystem. Linux-only refinements (renameat2, sync_file_range, glibc's
// heap settings) keep a conditional of their own, each with a portable fallback. This file:
// paths, listings, types, times and the process; the user's folders are in
// platform_posix_folders.cpp, the changes to files in platform_posix_changes.cpp, open files in
// platform_posix_file.cpp.
#include "platform.h"
#include "platform_posix_internal.h"

#include <chrono>
#include <climits>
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

} // namespace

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
    FileIdentity first;
    FileIdentity second;
    ec = identity_of(a, first);
    if (!ec) {
        ec = identity_of(b, second);
    }
    if (ec) {
        if (ec == std::errc::no_such_file_or_directory) {
            ec.clear();
        }
        return false;
    }
    return first.device == second.device && first.file == second.file;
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

std::error_code name_fits(const fs::path& dir, std::string_view name) noexcept {
    const auto too_long = std::make_error_code(std::errc::filename_too_long);
    if (dir.native().size() + 1 + name.size() >= PATH_MAX) {
        return too_long;
    }
    if (name.size() <= NAME_MAX) {
        return {}; // every file system that Linux writes holds 255 bytes
    }
    const long limit = ::pathconf(dir.c_str(), _PC_NAME_MAX);
    return limit > 0 && name.size() > static_cast<unsigned long>(limit) ? too_long
                                                                        : std::error_code{};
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

} // namespace platform
