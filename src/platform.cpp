// What both platforms share: the ownership of an open file and the loop that writes it.
#include "platform.h"

#include <utility>

namespace platform {

namespace {

constexpr std::size_t kWritebackStep = std::size_t{8} * 1024 * 1024;

} // namespace

File::File(File&& other) noexcept {
    *this = std::move(other);
}

File& File::operator=(File&& other) noexcept {
    if (this != &other) {
        std::error_code ignored;
        close(ignored);
        handle_ = std::exchange(other.handle_, kNoHandle);
        unhinted_ = std::exchange(other.unhinted_, 0);
    }
    return *this;
}

File::~File() {
    std::error_code ignored;
    close(ignored);
}

bool File::is_open() const noexcept {
    return handle_ != kNoHandle;
}

void File::write_all(const void* buffer, std::size_t size, std::error_code& ec) noexcept {
    const auto* bytes = static_cast<const unsigned char*>(buffer);
    while (size > 0) {
        const std::size_t put = write_some(bytes, size, ec);
        if (ec) {
            return;
        }
        bytes += put;
        size -= put;
        unhinted_ += put;
    }
    // A large archive or copy then goes to the disk while the rest is still being made,
    // instead of all at once in the closing flush_to_disk.
    if (unhinted_ >= kWritebackStep) {
        start_writeback();
        unhinted_ = 0;
    }
    ec.clear();
}

PackedFile::PackedFile(PackedFile&& other) noexcept {
    *this = std::move(other);
}

PackedFile& PackedFile::operator=(PackedFile&& other) noexcept {
    if (this != &other) {
        let_go();
        path_ = std::move(other.path_);
        handle_ = std::exchange(other.handle_, kNoHandle);
        entry_ = std::exchange(other.entry_, kNoHandle);
        read_as_ = other.read_as_;
    }
    return *this;
}

PackedFile::~PackedFile() {
    let_go();
}

FolderLock::FolderLock(FolderLock&& other) noexcept {
    *this = std::move(other);
}

FolderLock& FolderLock::operator=(FolderLock&& other) noexcept {
    if (this != &other) {
        release();
        handle_ = std::exchange(other.handle_, kNoHandle);
    }
    return *this;
}

FolderLock::~FolderLock() {
    release();
}

} // namespace platform
