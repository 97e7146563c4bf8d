// Writes one new ZIP archive, streaming each file into a Deflate entry.
#pragma once

#include "local_clock.h"
#include "platform.h"

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <system_error>
#include <vector>

struct archive;

// What was seen of a file when it was chosen for packing; the packed entry carries these
// values, and the file may only be deleted while it still matches them.
struct FileStamp {
    std::uintmax_t size = 0;
    std::filesystem::file_time_type mtime{};
    LocalDateTime local; // mtime as local date and time
};

class ZipWriter {
  public:
    // Creates the archive file; never opens or replaces an existing one (throws file_exists).
    explicit ZipWriter(const std::filesystem::path& path);
    ZipWriter(const ZipWriter&) = delete;
    ZipWriter& operator=(const ZipWriter&) = delete;
    // An archive not closed by close() is finished as far as it got and left closed.
    ~ZipWriter();

    // Adds `source` as `entry_name` (UTF-8), stamped with `stamp`. Throws on failure,
    // including a file whose size no longer matches the stamp.
    void add_file(const std::filesystem::path& source, const std::string& entry_name,
                  const FileStamp& stamp);

    // Writes the central directory, flushes the archive to stable storage and closes it.
    void close();

  private:
    // libarchive's la_ssize_t: long on LP64, long long on 64-bit Windows, as ptrdiff_t is.
    static std::ptrdiff_t write_callback(archive* a, void* self, const void* buffer,
                                         std::size_t size);
    [[noreturn]] void fail(const char* what);

    platform::File file_;
    archive* archive_ = nullptr;
    std::error_code write_error_;
    std::vector<unsigned char> buffer_;
    std::set<std::string> entry_names_;
};
