// The engine's questions and changes as the real folders answer and take them.
#include "archive_reader.h"
#include "errors.h"
#include "file_ops.h"
#include "file_system.h"
#include "free_name.h"
#include "platform.h"
#include "staged_file.h"
#include "text.h"
#include "zip_writer.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>
#include <zlib.h>

namespace fs = std::filesystem;

namespace {

// An archive on disk, read by the ZIP reader.
class ZipInput final : public ArchiveInput {
  public:
    explicit ZipInput(const fs::path& path) : zip_(path) {}
    const std::vector<ZipEntryInfo>& entries() const override { return zip_.entries(); }
    void read_entry(std::size_t index, const Sink& sink) override { zip_.read_entry(index, sink); }
    void count_with(std::function<void(std::size_t)> counter) override {
        zip_.count_with(std::move(counter));
    }

  private:
    ZipReader zip_;
};

// Written aside and renamed into place once complete, so no torn archive has a real name.
// Each packed file is held from its reading to its deletion, so what was packed is exactly
// what is deleted.
class StagedArchive final : public ArchiveOutput {
  public:
    StagedArchive(const fs::path& dir, std::atomic<std::uint64_t>* compressed)
        : zip_(dir, compressed) {}
    void add_file(const fs::path& source, const std::string& entry_name,
                  const FileStamp& stamp) override {
        std::error_code ec;
        held_.push_back(platform::PackedFile::hold(source, ec));
        platform::File input;
        if (!ec) {
            input = held_.back().open_read(ec);
        }
        if (ec) {
            throw SourceError(ec, entry_name);
        }
        zip_->add_file(std::move(input), entry_name, stamp);
    }
    void close() override { zip_->close(); }
    std::string publish(const std::string& filename) override { return zip_.publish(filename); }
    std::error_code packed_stamp(std::size_t index, std::uintmax_t& size,
                                 fs::file_time_type& mtime) override {
        return held_.at(index).stamp(size, mtime);
    }
    bool packed_as_read(std::size_t index, std::error_code& ec) override {
        return held_.at(index).same_as_read(ec);
    }
    // A deletion that the system accepted can still leave the file: its name is asked after.
    std::error_code remove_packed(std::size_t index) override {
        platform::PackedFile& file = held_.at(index);
        const std::error_code ec = file.remove();
        if (!ec && file.still_there()) {
            return errors::still_there();
        }
        return ec;
    }

  private:
    staged::Staged<ZipWriter> zip_;
    std::vector<platform::PackedFile> held_;
};

// ---- Unpacking on several cores --------------------------------------------------------
//
// The entries of one archive are independent files, so a batch inflates them on a pool of
// threads, up to one per core, and publishes them as one thread would.
//
// - The engine's thread hands out entries in order (add) and never inflates; it waits only
//   when kQueuedPerThread entries per thread wait already, and then until half of them are
//   done, so that its progress figure and its stop requests move with the work and a
//   wake-up serves many entries.
// - A worker takes the next entry, creates its temporary (its one open), inflates into it
//   with the CRC checked as the data passes, sets its time and starts its write-back. The
//   descriptor stays open: on POSIX it is the hold that tells a sweep the file is alive.
// - publish waits for every entry of the batch, has the workers flush each file through
//   that same descriptor (many flushes at once, which the disk merges; a flush right after
//   each write made every flush commit the journal alone and was about half as fast), then
//   on the engine's thread renames them in the order added, each to the first name that a
//   rename refusing to replace accepts, and flushes the folder once. So the disk sees what
//   a single thread would give it: each file flushed before it has a name, the folder
//   flushed after the names, and the archive deleted by the caller only after that.
// - Memory: each worker keeps two 256 KiB buffers and one inflate state (the reader's, one
//   per thread, reused and never cleared); waiting entries are numbers only.
// - A failed entry keeps its message for its place in the results, and its temporary goes
//   with its writer.

// One entry of an archive as a new file: filled, checked and timed, then flushed with its
// batch before Staged gives it its name, so a torn or unchecked file never has one. It takes
// the entry's permissions as a new file would: never more than they allow, less what the
// umask takes. The owner can read and write it until it is flushed; no one else ever has
// more than the entry.
class UnpackedEntry {
  public:
    static constexpr bool kHoldsItself = true; // its descriptor, open until it is published

    UnpackedEntry(const fs::path& path, const ZipEntryInfo& entry)
        : path_(path), wanted_{entry.mode.value_or(entry.read_only ? 0444 : 0666), entry.read_only,
                               entry.hidden, entry.system} {
        std::error_code ec;
        file_ = platform::File::create_new(path, ec, wanted_.mode | 0600);
        errors::throw_if(ec);
        // Hidden from the start, as a copy of a hidden file is, so that it stays hidden when
        // it gets its name (Windows; elsewhere a name beginning with "." hides a file).
        if (wanted_.hidden) {
            errors::throw_if(platform::set_hidden(path, true));
        }
    }
    void fill(ArchiveInput& archive, std::size_t index, std::int64_t mtime) {
        std::error_code ec;
        archive.read_entry(index, [&](const unsigned char* data, std::size_t size) {
            file_.write_all(data, size, ec);
            errors::throw_if(ec);
        });
        file_.set_modification_time(mtime, ec);
        errors::throw_if(ec);
        mtime_ = mtime;
        // The disk writes it while the next entries are unpacked.
        file_.start_writeback();
    }
    // Set-user-ID and the like never come back.
    void flush() {
        std::error_code ec;
        file_.flush_written(path_, mtime_, wanted_, ec);
        errors::throw_if(ec);
    }

  private:
    fs::path path_;
    platform::Permissions wanted_;
    std::int64_t mtime_ = 0;
    platform::File file_;
};

// The folder and, where the system needs it, each file through its final name; the files'
// data must already be on the disk.
std::error_code flush_folder_with(const fs::path& dir, const std::vector<std::string>& names) {
    std::error_code ec = platform::flush_directory(dir);
    for (std::size_t i = 0; i < names.size() && !ec; ++i) {
        ec = platform::flush_published(dir / text::to_path(names[i]));
    }
    return ec;
}

class RealUnpackBatch final : public UnpackBatch {
  public:
    // The count of cores is read once: the system answers it from a file.
    explicit RealUnpackBatch(const fs::path& dir)
        : dir_(dir), cores_(std::max(1u, std::thread::hardware_concurrency())) {}
    ~RealUnpackBatch() override {
        {
            const std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        work_.notify_all();
        for (auto& thread : threads_) {
            thread.join();
        }
    }
    RealUnpackBatch(const RealUnpackBatch&) = delete;
    RealUnpackBatch& operator=(const RealUnpackBatch&) = delete;

    void add(ArchiveInput& archive, std::size_t index, const std::string& filename,
             std::int64_t mtime) override {
        std::unique_lock lock(mutex_);
        slots_.push_back({&archive, index, filename, mtime, {}, {}});
        start_worker();
        if (threads_.empty()) {
            run_next(lock); // no thread could be started: the engine's does the work
            return;
        }
        work_.notify_one();
        // Past the most, the engine's thread waits until half of them are done: one wake-up
        // for many entries.
        const std::size_t most = kQueuedPerThread * threads_.size();
        if (slots_.size() - finished_ > most) {
            wake_at_ = most / 2;
            done_.wait(lock, [&] { return slots_.size() - finished_ <= wake_at_; });
            wake_at_ = 0;
        }
    }
    std::size_t size() const override {
        const std::lock_guard lock(mutex_);
        return slots_.size();
    }
    // A failed folder flush leaves the files in place, unconfirmed: a later restore finds
    // them back.
    std::vector<Result> publish() override {
        std::unique_lock lock(mutex_);
        done_.wait(lock, [&] { return finished_ == slots_.size(); });
        flushing_ = true;
        next_ = finished_ = 0;
        work_.notify_all();
        if (threads_.empty()) {
            while (next_ < slots_.size()) {
                run_next(lock);
            }
        }
        done_.wait(lock, [&] { return finished_ == slots_.size(); });
        flushing_ = false;
        std::deque<Slot> slots = std::move(slots_);
        slots_.clear();
        next_ = finished_ = 0;
        lock.unlock();
        std::vector<Result> results(slots.size());
        std::vector<std::string> names;
        for (std::size_t i = 0; i < slots.size(); ++i) {
            results[i].error = std::move(slots[i].error);
            if (!slots[i].file) {
                continue;
            }
            try {
                results[i].name = slots[i].file->publish_unflushed(slots[i].filename);
                names.push_back(results[i].name);
            } catch (const std::exception& e) {
                results[i].error = text::error_message(e);
            }
        }
        if (const auto ec = flush_folder_with(dir_, names)) {
            for (auto& result : results) {
                if (result.error.empty()) {
                    result.error = text::error_text(ec);
                }
            }
        }
        return results;
    }

  private:
    static constexpr std::size_t kQueuedPerThread = 4;
    struct Slot {
        ArchiveInput* archive;
        std::size_t index;
        std::string filename;
        std::int64_t mtime;
        std::unique_ptr<staged::Staged<UnpackedEntry>> file; // written and flushed
        std::string error;                                   // or why not
    };

    // One more thread while entries wait for one, up to one per core.
    void start_worker() {
        if (threads_.size() >= cores_ || slots_.size() - next_ <= idle_) {
            return;
        }
        try {
            threads_.emplace_back([this] { work(); });
        } catch (const std::system_error&) {
            // The threads there are do the work.
        }
    }
    void work() {
        std::unique_lock lock(mutex_);
        for (;;) {
            ++idle_;
            work_.wait(lock, [this] { return stopping_ || next_ < slots_.size(); });
            --idle_;
            if (next_ >= slots_.size()) {
                return;
            }
            run_next(lock);
        }
    }
    // Writes the next waiting entry, outside the lock.
    void run_next(std::unique_lock<std::mutex>& lock) {
        Slot& slot = slots_[next_++];
        const bool flushing = flushing_;
        lock.unlock();
        if (flushing) {
            flush(slot);
        } else {
            write(slot);
        }
        lock.lock();
        if (slots_.size() - ++finished_ == wake_at_) {
            done_.notify_all();
        }
    }
    void flush(Slot& slot) {
        if (!slot.file) {
            return;
        }
        try {
            (*slot.file)->flush();
        } catch (const std::exception& e) {
            slot.error = text::error_message(e);
            slot.file.reset();
        }
    }
    void write(Slot& slot) {
        try {
            auto file = std::make_unique<staged::Staged<UnpackedEntry>>(
                dir_, slot.archive->entries().at(slot.index));
            (*file)->fill(*slot.archive, slot.index, slot.mtime);
            slot.file = std::move(file);
        } catch (const std::exception& e) {
            slot.error = text::error_message(e);
        }
    }

    fs::path dir_;
    std::size_t cores_;
    mutable std::mutex mutex_;
    std::condition_variable work_; // an entry waits, or the batch ends
    std::condition_variable done_; // an entry is finished
    std::deque<Slot> slots_;       // added since the last publish; a slot never moves
    std::size_t next_ = 0;         // the first slot no thread has taken
    std::size_t finished_ = 0;
    std::size_t idle_ = 0;    // threads waiting for a slot
    std::size_t wake_at_ = 0; // unfinished entries at which the engine's thread is woken
    bool flushing_ = false;   // the slots are being flushed, not written
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

class RealFileSystem final : public FileSystem {
  public:
    fs::file_status follow_status(const fs::path& path) override {
        return free_name::follow_status(path);
    }
    bool name_taken(const fs::path& path) override { return free_name::name_taken(path); }
    bool same_file(const fs::path& a, const fs::path& b) override {
        std::error_code ec;
        const bool same = platform::same_file(a, b, ec);
        errors::throw_if(ec);
        return same;
    }
    void
    list_directory(const fs::path& dir,
                   const std::function<void(const platform::DirectoryEntry&)>& visit) override {
        platform::list_directory(dir, visit);
    }
    std::error_code size_and_mtime(const fs::path& path, std::uintmax_t& size,
                                   fs::file_time_type& mtime) override {
        return platform::size_and_mtime(path, size, mtime);
    }
    std::optional<std::string> archive_comment(const fs::path& path) override {
        return disk_reading::archive_comment(path);
    }
    std::optional<std::uint32_t> crc_of(const fs::path& path) override {
        return disk_reading::crc_of(path);
    }
    std::unique_ptr<ArchiveInput> open_archive(const fs::path& path) override {
        return disk_reading::open_archive(path);
    }
    std::vector<fs::path> sweep(const fs::path& dir) override { return staged::sweep(dir); }
    std::error_code create_directory(const fs::path& dir) override {
        return platform::create_directory(dir);
    }
    std::string move_file(const fs::path& from, const fs::path& dir,
                          const std::string& filename) override {
        return file_ops::move_file(from, dir, filename);
    }
    std::unique_ptr<ArchiveOutput> new_archive(const fs::path& dir,
                                               std::atomic<std::uint64_t>* compressed) override {
        return std::make_unique<StagedArchive>(dir, compressed);
    }
    std::unique_ptr<UnpackBatch> new_unpack(const fs::path& dir) override {
        return std::make_unique<RealUnpackBatch>(dir);
    }
    // An earlier restore flushed what it named, but a file found back may also come from
    // a version that left its data to a flush of the whole file system, which a FUSE disk
    // never saw: its data goes to the disk too before its archive may go.
    std::error_code flush_unpacked(const fs::path& dir,
                                   const std::vector<std::string>& names) override {
        std::vector<platform::FileToFlush> files;
        files.reserve(names.size());
        for (const auto& name : names) {
            files.push_back({dir / text::to_path(name), {}, {}});
        }
        if (const auto ec = platform::flush_files(files)) {
            return ec;
        }
        return flush_folder_with(dir, names);
    }
    std::error_code remove_file(const fs::path& path) override {
        return platform::remove_file(path);
    }
    std::error_code remove_empty_folder(const fs::path& dir) override {
        return platform::remove_empty_folder(dir);
    }
};

} // namespace

std::unique_ptr<FileSystem> make_real_file_system() {
    return std::make_unique<RealFileSystem>();
}

namespace disk_reading {

std::optional<std::string> archive_comment(const fs::path& path) {
    return zip_comment(path);
}

std::optional<std::uint32_t> crc_of(const fs::path& path) {
    std::error_code ec;
    platform::File file = platform::File::open_read(path, ec);
    std::vector<unsigned char> buffer(std::size_t{256} * 1024);
    uLong crc = crc32(0L, Z_NULL, 0);
    while (!ec) {
        const std::size_t got = file.read(buffer.data(), buffer.size(), ec);
        if (got == 0) {
            break;
        }
        crc = crc32(crc, buffer.data(), static_cast<uInt>(got));
    }
    if (ec) {
        return std::nullopt;
    }
    return static_cast<std::uint32_t>(crc);
}

std::unique_ptr<ArchiveInput> open_archive(const fs::path& path) {
    return std::make_unique<ZipInput>(path);
}

} // namespace disk_reading
