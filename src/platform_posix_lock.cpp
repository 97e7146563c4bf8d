// The POSIX half of the platform layer, the folder lock: an flock on the folder's own
// descriptor.
#include "platform.h"
#include "platform_posix_internal.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace platform {

using posix::last_error;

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
