// Reads a ZIP archive back for checking: the central directory as stored, and each entry's
// data through libarchive, which verifies the CRC.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace testing_support {

struct ZipEntry {
    std::string name;          // as stored (bytes)
    std::uint16_t made_by = 0; // version made by: the system in the high byte
    std::uint16_t flags = 0;   // general-purpose bit flags
    std::uint16_t method = 0;
    std::uint16_t dos_time = 0;
    std::uint16_t dos_date = 0;
    std::uint64_t size = 0;
    std::uint32_t attributes = 0; // external attributes
    bool zip64 = false;           // the entry carries a ZIP64 extra field
    std::string data;             // filled by read_zip when `with_data`
    std::uint64_t data_size = 0;
};

struct ZipArchive {
    std::vector<ZipEntry> entries;
    bool zip64_end = false; // has a ZIP64 end of central directory record
};

// Throws std::runtime_error when the archive is malformed or an entry fails its CRC.
// Without `with_data` the data is still read and checked, but only its size is kept.
ZipArchive read_zip(const std::filesystem::path& path, bool with_data = true);

// DOS date and time fields of a local date and time.
std::uint16_t dos_date(int year, int month, int day);
std::uint16_t dos_time(int hour, int minute, int second);

} // namespace testing_support
