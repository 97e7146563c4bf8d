// The engine's questions and changes as the real folders answer and take them.
#include "errors.h"
#include "file_ops.h"
#include "file_system.h"
#include "free_name.h"
#include "platform.h"
#include "staged_file.h"
#include "text.h"
#include "zip_writer.h"

#include <vector>

namespace fs = std::filesystem;

namespace {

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

// One entry of an archive as a new file: filled, checked and timed, its write-back started
// at once, and flushed with its batch before Staged gives it its name, so a torn or
// unchecked file never has one. It takes the entry's permissions as a new file would: never
// more than they allow, less what the umask takes. The owner can read and write it until it
// is flushed, so that the flush can open it; no one else ever has more than the entry.
class UnpackedEntry {
  public:
    UnpackedEntry(const fs::path& path, const ZipEntryInfo& entry)
        : wanted_{entry.mode.value_or(entry.read_only ? 0444 : 0666), entry.read_only, entry.hidden,
                  entry.system} {
        std::error_code ec;
        file_ = platform::File::create_new(path, ec, wanted_.mode | 0600);
        errors::throw_if(ec);
        // Hidden from the start, as a copy of a hidden file is, so that it stays hidden when
        // it gets its name (Windows; elsewhere a name beginning with "." hides a file).
        if (wanted_.hidden) {
            errors::throw_if(platform::set_hidden(path, true));
        }
    }
    void fill(ZipReader& zip, std::size_t index, std::int64_t mtime) {
        std::error_code ec;
        zip.read_entry(index, [&](const unsigned char* data, std::size_t size) {
            file_.write_all(data, size, ec);
            errors::throw_if(ec);
        });
        file_.set_modification_time(mtime, ec);
        errors::throw_if(ec);
        // The disk writes it while the next entries are unpacked.
        file_.start_writeback();
        file_.close(ec);
        errors::throw_if(ec);
    }

  private:
  public:
    // What its flush narrows it to, once it is on the disk.
    const platform::Permissions& wanted() const { return wanted_; }

  private:
    platform::Permissions wanted_; // set-user-ID and the like never come back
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
    explicit RealUnpackBatch(const fs::path& dir) : dir_(dir) {}
    void add(ZipReader& zip, std::size_t index, const std::string& filename,
             std::int64_t mtime) override {
        auto file = std::make_unique<staged::Staged<UnpackedEntry>>(dir_, zip.entries().at(index));
        (*file)->fill(zip, index, mtime);
        added_.push_back({std::move(file), filename, mtime});
    }
    std::size_t size() const override { return added_.size(); }
    // A failed flush takes the whole batch back out; a failed folder flush leaves the files
    // in place, unconfirmed: a later restore finds them back.
    std::vector<Result> publish() override {
        const std::vector<Added> added = std::move(added_);
        added_.clear();
        std::vector<Result> results(added.size());
        std::vector<platform::FileToFlush> files;
        files.reserve(added.size());
        for (const auto& entry : added) {
            files.push_back({entry.file->path(), entry.mtime, (*entry.file)->wanted()});
        }
        if (const auto ec = platform::flush_files(files)) {
            for (auto& result : results) {
                result.error = text::error_text(ec);
            }
            return results;
        }
        std::vector<std::string> names;
        for (std::size_t i = 0; i < added.size(); ++i) {
            try {
                results[i].name = added[i].file->publish_unflushed(added[i].filename);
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
    struct Added {
        std::unique_ptr<staged::Staged<UnpackedEntry>> file;
        std::string filename;
        std::int64_t mtime;
    };
    fs::path dir_;
    std::vector<Added> added_;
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
