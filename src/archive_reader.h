// Reads a ZIP archive entry by entry for a restore, trusting nothing it declares: the layout
// is checked when the directory is read, and every entry's data against its CRC and size as
// it is read.
#pragma once

#include "platform.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct ZipEntryInfo {
    std::string name;       // the stored bytes, as they are
    bool utf8_name = false; // general-purpose bit 11: the name is UTF-8
    bool encrypted = false;
    std::uint16_t method = 0;
    std::uint32_t crc = 0;
    std::uint64_t size = 0; // as declared; the data decides
    // UTC seconds since 1970: the extended timestamp where there is one, else the DOS time
    // read as local time; nullopt when neither gives a time.
    std::optional<std::int64_t> mtime;
    // What the external attributes tell of the file: its permission bits (0777 at most) from
    // an entry made on Unix, nullopt from any other system; and read-only, from the DOS
    // attribute or from a Unix mode that the owner may not write; hidden and system, from
    // the DOS attributes.
    std::optional<std::uint32_t> mode;
    bool read_only = false;
    bool hidden = false;
    bool system = false;
};

// The archive's ZIP comment when `path` is a readable file whose last bytes are an end
// record carrying one, else nullopt. Reads the file's end only.
std::optional<std::string> zip_comment(const std::filesystem::path& path);

class ZipReader {
  public:
    // Opens the archive and reads its central directory; throws std::runtime_error (or
    // std::system_error) when it is not a ZIP archive that can be read, or when its entries'
    // data overlap each other or the directory, as no archiver writes them.
    explicit ZipReader(const std::filesystem::path& path);
    ~ZipReader();
    ZipReader(const ZipReader&) = delete;
    ZipReader& operator=(const ZipReader&) = delete;

    const std::vector<ZipEntryInfo>& entries() const { return entries_; }

    // Hands the data of entry `index` to `sink` piece by piece, and throws when it cannot be
    // read, is not Stored or Deflate, or does not match its CRC and size. What `sink` throws
    // comes through as it is.
    using Sink = std::function<void(const unsigned char* data, std::size_t size)>;
    void read_entry(std::size_t index, const Sink& sink);
    // Told the size of each piece that read_entry has handed to its sink, for a progress
    // figure; none by default.
    void count_with(std::function<void(std::size_t)> counter) { counter_ = std::move(counter); }

    struct Source; // the archive file, read through a buffer

  private:
    // Where an entry lies in the file, from its central record and its local header.
    struct Extent {
        std::uint64_t header = 0;     // the local header's offset
        std::uint64_t data = 0;       // the compressed data's offset
        std::uint64_t compressed = 0; // its size
        bool header_read = false;     // a local header is there, with its signature
    };
    void read_directory();
    void read_local_headers(std::uint64_t directory_offset);

    std::unique_ptr<Source> source_;
    std::vector<ZipEntryInfo> entries_;
    std::vector<Extent> extents_;
    std::function<void(std::size_t)> counter_;
};
