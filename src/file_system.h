// Every question the engine asks of the file system and every change it makes, in one place:
// the real folders answer them in a run, a preview's overlay answers them without changing
// anything. The engine's rules stay in the engine and are the same for both.
#pragma once

#include "archive_entry.h"
#include "file_ops.h"
#include "free_name.h"
#include "platform.h"

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

// One new monthly archive, as the archiver fills and names it.
class ArchiveOutput {
  public:
    virtual ~ArchiveOutput() = default;
    // Adds the file and holds it, so that nobody can change it until it is removed.
    virtual void add_file(const std::filesystem::path& source, const std::string& entry_name,
                          const FileStamp& stamp) = 0;
    virtual void close() = 0;
    // Gives the closed archive the first free name of `filename` and returns that name.
    virtual std::string publish(const std::string& filename) = 0;
    // The size and time of the file added as number `index` (from 0), and its deletion, both
    // through what has held it since it was read.
    virtual std::error_code packed_stamp(std::size_t index, std::uintmax_t& size,
                                         std::filesystem::file_time_type& mtime) = 0;
    virtual std::error_code remove_packed(std::size_t index) = 0;
    // False when the name no longer holds the file as it was read (another took its place);
    // asked right before remove_packed.
    virtual bool packed_as_read(std::size_t index, std::error_code& ec) = 0;
};

// An archive being read for a restore: its entries as its directory declares them, checked
// for their layout when it was opened, and each entry's data as a stream checked against
// its CRC and size as it is read. Nothing it declares is trusted further.
class ArchiveInput {
  public:
    virtual ~ArchiveInput() = default;
    virtual const std::vector<ZipEntryInfo>& entries() const = 0;
    // Hands the data of entry `index` to `sink` piece by piece, and throws when it cannot be
    // read, is not Stored or Deflate, or does not match its CRC and size. What `sink` throws
    // comes through as it is.
    using Sink = std::function<void(const unsigned char* data, std::size_t size)>;
    virtual void read_entry(std::size_t index, const Sink& sink) = 0;
    // Told the size of each piece that read_entry hands out, for a progress figure.
    virtual void count_with(std::function<void(std::size_t)> counter) = 0;
};

// Entries of an archive unpacked into one folder a batch at a time, so that one flush serves
// many small files: each entry is written aside, checked against its CRC and size and timed
// as it is added; publish then flushes them all, gives each the first free name of its file
// name without replacing, and flushes the folder.
class UnpackBatch {
  public:
    struct Result {
        std::string name;  // the name the entry took, when `error` is empty
        std::string error; // why it is not in place
    };
    virtual ~UnpackBatch() = default;
    // Throws when the entry cannot be written; nothing of it is left then.
    virtual void add(ArchiveInput& archive, std::size_t index, const std::string& filename,
                     std::int64_t mtime) = 0;
    virtual std::size_t size() const = 0; // entries added and not yet published
    // The entries added since the last publish, in that order.
    virtual std::vector<Result> publish() = 0;
};

class FileSystem {
  public:
    virtual ~FileSystem() = default;

    // The questions, as free_name, staged and platform answer them.
    virtual std::filesystem::file_status follow_status(const std::filesystem::path& path) = 0;
    // Whether an entry has the name, whatever it leads to (free_name::name_taken).
    virtual bool name_taken(const std::filesystem::path& path) = 0;
    // Whether the two paths are one file under two names, links not followed (the same
    // device and inode, or volume and file ID); false when either names nothing.
    virtual bool same_file(const std::filesystem::path& a, const std::filesystem::path& b) = 0;
    virtual void
    list_directory(const std::filesystem::path& dir,
                   const std::function<void(const platform::DirectoryEntry&)>& visit) = 0;
    virtual std::error_code size_and_mtime(const std::filesystem::path& path, std::uintmax_t& size,
                                           std::filesystem::file_time_type& mtime) = 0;
    // The ZIP comment of the file at `path` when its last bytes are an end record carrying
    // one; nullopt for anything else, a file that cannot be read included. Reads its end only.
    virtual std::optional<std::string> archive_comment(const std::filesystem::path& path) = 0;
    // The CRC-32 of the file's data; nullopt when it cannot be read to its end.
    virtual std::optional<std::uint32_t> crc_of(const std::filesystem::path& path) = 0;
    // The archive at `path`, to be read; throws when it is not one that can be read.
    virtual std::unique_ptr<ArchiveInput> open_archive(const std::filesystem::path& path) = 0;
    // The changes.
    // Removes the temporaries that killed runs left in `dir`, a folder we write them in, and
    // returns their bare names.
    virtual std::vector<std::filesystem::path> sweep(const std::filesystem::path& dir) = 0;
    virtual std::error_code create_directory(const std::filesystem::path& dir) = 0;
    virtual std::string move_file(const std::filesystem::path& from,
                                  const std::filesystem::path& dir,
                                  const std::string& filename) = 0;
    // `compressed` counts the input bytes compressed so far, from the archive's threads.
    virtual std::unique_ptr<ArchiveOutput> new_archive(const std::filesystem::path& dir,
                                                       std::atomic<std::uint64_t>* compressed) = 0;
    // A restore's changes. Entries unpacked into `dir`; and a flush of `dir` with files of
    // `names` in it, for entries that an earlier restore put there.
    virtual std::unique_ptr<UnpackBatch> new_unpack(const std::filesystem::path& dir) = 0;
    virtual std::error_code flush_unpacked(const std::filesystem::path& dir,
                                           const std::vector<std::string>& names) = 0;
    virtual std::error_code remove_file(const std::filesystem::path& path) = 0;
    // Only while it is empty; fails otherwise.
    virtual std::error_code remove_empty_folder(const std::filesystem::path& dir) = 0;

    // What follows from follow_status, by the same rules as for the real folders.
    bool is_folder(const std::string& text) {
        return follow_status(file_ops::folder_path(text)).type() ==
               std::filesystem::file_type::directory;
    }
    bool entry_exists(const std::filesystem::path& path) {
        return ::free_name::names_entry(follow_status(path));
    }
    std::string free_name(const std::filesystem::path& dir, const std::string& filename) {
        return ::free_name::free_name_in(
            dir, filename, [this](const std::filesystem::path& path) { return name_taken(path); });
    }
};

// The folders themselves: every change is made.
std::unique_ptr<FileSystem> make_real_file_system();

// The questions of a restore as the real disk answers them, for both sides: a preview reads
// the same archives and files that the restore would.
namespace disk_reading {
std::optional<std::string> archive_comment(const std::filesystem::path& path);
std::optional<std::uint32_t> crc_of(const std::filesystem::path& path);
std::unique_ptr<ArchiveInput> open_archive(const std::filesystem::path& path);
} // namespace disk_reading

// The folders as a run would have left them so far, read from the real ones and changed only
// in memory: nothing on disk is created, written, renamed or deleted. Only a restore's
// questions open files, and only to read them: an archive and a file found back.
std::unique_ptr<FileSystem> make_preview_file_system();
