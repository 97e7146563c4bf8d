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

} // namespace platform::posix
