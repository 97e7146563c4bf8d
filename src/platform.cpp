// What both platforms share: the ownership of an open file and the loop that writes it, and
// the flush of many files at once.
#include "platform.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>
#include <utility>

namespace platform {

namespace {

constexpr std::size_t kWritebackStep = 8 * 1024 * 1024;

// A flush waits for the disk, not for the processor, so a few threads keep several of them
// in flight. A journalling file system (ext4, XFS, NTFS) then commits many files' waits in
// one journal write, and a FUSE disk takes several requests at once, where one thread pays
// each round trip in turn. More threads queue at the same disk and gain nothing; a batch of
// a few files is flushed by the caller alone. The caller's thread works beside the others,
// so a thread the system refuses only makes the flush slower.
constexpr std::size_t kFlushThreads = 4;
constexpr std::size_t kFilesPerFlushThread = 16;

class FlushQueue {
  public:
    explicit FlushQueue(const std::vector<std::filesystem::path>& files) : files_(files) {}
    // Flushes the next file until none is left or one has failed.
    void drain() noexcept {
        for (std::size_t i; !failed_.load() && (i = next_.fetch_add(1)) < files_.size();) {
            if (const auto ec = flush_file(files_[i])) {
                const std::lock_guard<std::mutex> lock(mutex_);
                if (!failed_.exchange(true)) {
                    first_error_ = ec;
                }
            }
        }
    }
    std::error_code first_error() const { return first_error_; }

  private:
    const std::vector<std::filesystem::path>& files_;
    std::atomic<std::size_t> next_{0};
    std::atomic<bool> failed_{false};
    std::mutex mutex_;
    std::error_code first_error_;
};

} // namespace

std::error_code flush_files(const std::vector<std::filesystem::path>& files) {
    FlushQueue queue(files);
    const std::size_t helpers =
        std::min(kFlushThreads, files.size() / kFilesPerFlushThread + 1) - 1;
    std::vector<std::thread> threads;
    try {
        while (threads.size() < helpers) {
            threads.emplace_back([&queue] { queue.drain(); });
        }
    } catch (const std::system_error&) {
        // Fewer helpers: the rest is done here.
    }
    queue.drain();
    for (auto& thread : threads) {
        thread.join();
    }
    return queue.first_error();
}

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
