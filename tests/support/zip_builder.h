// Writes ZIP archives byte by byte, hostile ones included: any name, lying sizes and CRCs,
// any comment. For the restore's tests, which must not trust what an archive says.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace testing_support {

struct BuiltEntry {
    BuiltEntry(std::string name, std::string data, bool deflate = true)
        : name(std::move(name)), data(std::move(data)), deflate(deflate) {}

    std::string name;
    std::string data;
    bool deflate = true;
    bool utf8_flag = false;
    std::optional<std::uint32_t> crc;       // the true CRC when not given
    std::optional<std::uint64_t> size;      // the declared size, the true one when not given
    std::optional<std::uint32_t> unix_time; // an extended timestamp (0x5455)
    std::uint16_t dos_date = (44 << 9) | (3 << 5) | 5; // 2024-03-05
    std::uint16_t dos_time = (12 << 11);               // 12:00:00
    std::uint8_t made_by = 3;                          // the system: 3 Unix, 0 MS-DOS
    std::uint32_t attributes = 0100644u << 16;         // external attributes
};

// The archive, with `comment` as its ZIP comment (the mark of ours, or anything else).
void build_zip(const std::filesystem::path& path, const std::vector<BuiltEntry>& entries,
               const std::string& comment);

} // namespace testing_support
