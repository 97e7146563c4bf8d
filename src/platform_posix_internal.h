// What the files of the POSIX half share.
#pragma once

#include "platform.h"

#include <cerrno>
#include <sys/stat.h>
#include <system_error>

namespace platform::posix {

inline std::error_code last_error() noexcept {
    return {errno, std::generic_category()};
}

inline FileIdentity identity_from(const struct stat& st) noexcept {
    constexpr std::int64_t kBillion = 1'000'000'000;
    FileIdentity identity;
    identity.device = static_cast<std::uint64_t>(st.st_dev);
    identity.file = static_cast<std::uint64_t>(st.st_ino);
    identity.size = static_cast<std::uint64_t>(st.st_size);
    identity.modified = std::int64_t{st.st_mtim.tv_sec} * kBillion + st.st_mtim.tv_nsec;
    identity.changed = std::int64_t{st.st_ctim.tv_sec} * kBillion + st.st_ctim.tv_nsec;
    return identity;
}

// The permission bits missing from `wanted` taken away from the open file; the umask's say
// stays.
inline std::error_code narrow_to(int fd, const Permissions& wanted) noexcept {
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        return last_error();
    }
    const mode_t now = st.st_mode & 07777;
    const mode_t allowed = now & static_cast<mode_t>(wanted.mode) & 0777;
    return allowed == now || ::fchmod(fd, allowed) == 0 ? std::error_code{} : last_error();
}

} // namespace platform::posix
