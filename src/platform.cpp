// What both platforms share: the ownership of an open file and the loop that writes it, and
// the flush of many files at once.
#include "platform.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

namespace platform {

namespace {

constexpr std::size_t kWritebackStep = std::size_t{8} * 1024 * 1024;

// A flush waits for the disk, not for the processor, so many of them are kept in flight.
// Each fsync on ext4 ends in a cache flush of the device, and the block layer merges the
// flushes that wait at the same time into one: 1,000 files of 1-8 KB took 2.8 s flushed one
// after the other, 0.25 s from 4 threads and 0.06 s from 16 (a virtual disk); more gained
// nothing. A FUSE disk likewise takes several requests at once, where one thread would pay
// each round trip in turn. A thread starts only when more files wait than threads are
// there, so a flush of a few files starts a few. A thread the system refuses leaves the
// work to those there are, or to the caller when there is none.
//
// Only for a complete batch: flushing each file as soon as it was written, beside the
// unpacking of the next, took more than twice as long on ext4, each fsync then committing
// the journal with creations still going on.
constexpr std::size_t kFlushThreads = 16;

class Flusher {
  public:
    Flusher() { threads_.reserve(kFlushThreads); }
    Flusher(const Flusher&) = delete;
    Flusher& operator=(const Flusher&) = delete;
    ~Flusher() {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        work_.notify_all();
        for (auto& thread : threads_) {
            thread.join();
        }
    }

    // Hands the closed `file` to a thread, or flushes it here when there is none.
    void add(FileToFlush file) {
        std::unique_lock<std::mutex> lock(mutex_);
        waiting_.push_back(std::move(file));
        if (threads_.size() < kFlushThreads && waiting_.size() + flushing_ > threads_.size()) {
            try {
                threads_.emplace_back([this] { run(); });
            } catch (const std::system_error&) {
                // The threads there are do the work.
            }
        }
        if (threads_.empty()) {
            take_and_flush(lock);
            return;
        }
        lock.unlock();
        work_.notify_one();
    }

    // Waits until every file added is flushed; the first failure, when any.
    std::error_code wait() {
        std::unique_lock<std::mutex> lock(mutex_);
        done_.wait(lock, [this] { return waiting_.empty() && flushing_ == 0; });
        return first_error_;
    }

  private:
    // Flushes the next file outside the lock; after a failure the rest are only dropped.
    void take_and_flush(std::unique_lock<std::mutex>& lock) {
        const FileToFlush file = std::move(waiting_.front());
        waiting_.pop_front();
        ++flushing_;
        const bool skip = static_cast<bool>(first_error_);
        lock.unlock();
        const std::error_code ec =
            skip ? std::error_code{} : flush_file(file.path, file.unix_seconds, file.narrow);
        lock.lock();
        --flushing_;
        if (ec && !first_error_) {
            first_error_ = ec;
        }
        if (waiting_.empty() && flushing_ == 0) {
            done_.notify_all();
        }
    }

    void run() {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            work_.wait(lock, [this] { return stopping_ || !waiting_.empty(); });
            if (waiting_.empty()) {
                return;
            }
            take_and_flush(lock);
        }
    }

    std::mutex mutex_;
    std::condition_variable work_; // a file waits, or the flusher stops
    std::condition_variable done_; // nothing waits and nothing is being flushed
    std::deque<FileToFlush> waiting_;
    std::size_t flushing_ = 0;
    bool stopping_ = false;
    std::error_code first_error_;
    std::vector<std::thread> threads_;
};

} // namespace

std::error_code flush_files(const std::vector<FileToFlush>& files) {
    Flusher flusher;
    for (const auto& file : files) {
        flusher.add(file);
    }
    return flusher.wait();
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
