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
    // The compressed size declared in both headers, the true one when not given.
    std::optional<std::uint64_t> compressed_size;
    // The central record points at the local header of that earlier entry, and this entry
    // has none of its own; `data` gives the CRC and size that it declares.
    std::optional<std::size_t> header_of;
    // These fields of the central record read 0xFFFFFFFF, their values being in its ZIP64
    // extra field, in the format's order.
    struct Zip64 {
        bool size = false;
        bool compressed = false;
        bool offset = false;
    } zip64;
};

// The archive, with `comment` as its ZIP comment (the mark of ours, or anything else).
void build_zip(const std::filesystem::path& path, const std::vector<BuiltEntry>& entries,
               const std::string& comment);

// A copy of the archive `from`, which has no comment, with `comment` as its ZIP comment.
void copy_with_comment(const std::filesystem::path& from, const std::filesystem::path& to,
                       const std::string& comment);

} // namespace testing_support
