// Errors travel as exceptions to the one handler that turns them into a log line; calls
// that report through an error_code join that path here.
#pragma once

#include <system_error>

namespace errors {

inline void throw_if(const std::error_code& ec) {
    if (ec) {
        throw std::system_error(ec);
    }
}

} // namespace errors
