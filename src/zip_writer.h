// Writes one new ZIP archive, each file a Deflate entry compressed on several cores.
#pragma once

#include "archive_entry.h"
#include "local_clock.h"
#include "parallel_deflate.h"
#include "platform.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

// A failure of one file that is being packed (it cannot be opened or read), as opposed to a
// failure of the archive itself; it names the file by its entry name.
class SourceError : public std::system_error {
  public:
    SourceError(std::error_code ec, std::string entry_name)
        : std::system_error(ec), entry_name(std::move(entry_name)) {}
    std::string entry_name;
};

// What an archive refuses before it reads a byte of a file, for a writer and for a preview
// of one alike.
namespace zip_rules {
// Throws for a time that the format cannot hold.
void check_stamp(const std::string& entry_name, const FileStamp& stamp);
// The name an entry is stored under, its bytes, added to `names`; throws when it is there
// already.
std::string admit_name(std::set<std::string>& names, const std::string& entry_name);
} // namespace zip_rules

class ZipWriter {
  public:
    // Creates the archive file; never opens or replaces an existing one (throws file_exists).
    // `compressed`, when given, counts the input bytes compressed so far (parallel_deflate::Pool).
    explicit ZipWriter(const std::filesystem::path& path,
                       std::atomic<std::uint64_t>* compressed = nullptr);
    ZipWriter(const ZipWriter&) = delete;
    ZipWriter& operator=(const ZipWriter&) = delete;
    // An archive not closed by close() is finished as far as it got and left closed.
    ~ZipWriter();

    // Adds `source` as `entry_name` (UTF-8, or bytes that are not UTF-8, stored as they are)
    // stamped with `stamp` and keeping the file's permissions. Throws on failure,
    // including a file whose size no longer matches the stamp. The file is read at once and
    // compressed on the writer's threads, so a failure to write it to the archive may be
    // thrown by a later add_file or by close(); after such a failure the writer only fails.
    void add_file(const std::filesystem::path& source, const std::string& entry_name,
                  const FileStamp& stamp);
    // The same for a file already open for reading, from its start.
    void add_file(platform::File input, const std::string& entry_name, const FileStamp& stamp);

    // Writes the central directory, flushes the archive to stable storage and closes it.
    void close();

    class Output; // the archive file, written in order
    // What an entry's data came to.
    struct Sums {
        std::uint32_t crc = 0;
        std::uint64_t compressed = 0;
        std::uint64_t size = 0;
    };

  private:
    struct Entry {
        std::string name;
        LocalDateTime local;
        std::uintmax_t size = 0;
        std::uint8_t host = 0;        // the system that the external attributes are meant for
        std::uint32_t attributes = 0; // external attributes
        std::string time_field;       // the extended-timestamp extra field, or empty
    };
    parallel_deflate::Block read_block(platform::File& input, std::uintmax_t& left,
                                       const std::string& entry_name);
    void queue(parallel_deflate::Block block);
    void write_blocks();
    void stop_writing(bool abandon) noexcept;
    void throw_write_failure();
    const Entry& front_entry() const;
    void write_block(const parallel_deflate::Block& block);
    void end_entry();
    void finish(const std::string& comment);
    void ensure_usable() const;

    std::unique_ptr<Output> out_;
    std::unique_ptr<parallel_deflate::Pool> pool_;
    std::set<std::string> entry_names_;
    // The thread that writes the archive while the next blocks are read.
    std::thread writer_;
    mutable std::mutex mutex_;  // guards entries_ and write_failure_
    std::deque<Entry> entries_; // queued, not yet complete in the archive
    std::exception_ptr write_failure_;
    std::atomic<bool> write_failed_{false};
    std::atomic<bool> abandoned_{false}; // the archive is left as far as it got
    // The writing thread's own until it is joined: out_'s file position and what follows.
    std::vector<unsigned char> directory_; // the central records of the entries written
    bool entry_open_ = false;              // the front entry's data is being written
    bool header_final_ = false;            // its local header already holds its sums
    std::uint64_t entry_offset_ = 0;       // where its local header is
    Sums entry_sums_;
    std::uint64_t entry_count_ = 0; // entries complete in the archive
    bool finished_ = false;         // the central directory is written, or being written
    bool broken_ = false;           // a failure left an entry half queued or half written
};
