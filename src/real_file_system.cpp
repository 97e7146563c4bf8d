// The engine's questions and changes as the real folders answer and take them.
#include "errors.h"
#include "file_ops.h"
#include "file_system.h"
#include "free_name.h"
#include "platform.h"
#include "staged_file.h"
#include "zip_writer.h"

#include <vector>

namespace fs = std::filesystem;

namespace {

// Written aside and renamed into place once complete, so no torn archive has a real name.
// Each packed file is held from its reading to its deletion, so what was packed is exactly
// what is deleted.
class StagedArchive final : public ArchiveOutput {
  public:
    explicit StagedArchive(const fs::path& dir) : zip_(dir) {}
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
        if (!ec && platform::still_there(file.path())) {
            return errors::still_there();
        }
        return ec;
    }

  private:
    staged::Staged<ZipWriter> zip_;
    std::vector<platform::PackedFile> held_;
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
    std::unique_ptr<ArchiveOutput> new_archive(const fs::path& dir) override {
        return std::make_unique<StagedArchive>(dir);
    }
};

} // namespace

std::unique_ptr<FileSystem> make_real_file_system() {
    return std::make_unique<RealFileSystem>();
}
