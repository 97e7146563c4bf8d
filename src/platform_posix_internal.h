// What the three files of the POSIX half share.
#pragma once

#include <cerrno>
#include <system_error>

namespace platform::posix {

inline std::error_code last_error() noexcept {
    return {errno, std::generic_category()};
}

} // namespace platform::posix
