#include "zip_builder.h"

#include <fstream>
#include <stdexcept>
#include <zlib.h>

namespace testing_support {

namespace {

void put(std::string& out, std::uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) {
        out += static_cast<char>((value >> (8 * i)) & 0xFF);
    }
}

std::string deflate_raw(const std::string& data) {
    z_stream stream{};
    if (deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) !=
        Z_OK) {
        throw std::runtime_error("deflateInit2");
    }
    std::string out(deflateBound(&stream, static_cast<uLong>(data.size())), '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    stream.avail_in = static_cast<uInt>(data.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    const int result = deflate(&stream, Z_FINISH);
    out.resize(stream.total_out);
    deflateEnd(&stream);
    if (result != Z_STREAM_END) {
        throw std::runtime_error("deflate");
    }
    return out;
}

} // namespace

void build_zip(const std::filesystem::path& path, const std::vector<BuiltEntry>& entries,
               const std::string& comment) {
    std::string archive;
    std::string directory;
    for (const auto& entry : entries) {
        const std::string stored = entry.deflate ? deflate_raw(entry.data) : entry.data;
        const std::uint32_t crc = entry.crc.value_or(
            static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(entry.data.data()),
                                             static_cast<uInt>(entry.data.size()))));
        const std::uint64_t size = entry.size.value_or(entry.data.size());
        std::string extra;
        if (entry.unix_time) {
            put(extra, 0x5455, 2);
            put(extra, 5, 2);
            put(extra, 1, 1);
            put(extra, *entry.unix_time, 4);
        }
        const std::uint16_t flags = entry.utf8_flag ? 0x0800 : 0;
        const std::uint16_t method = entry.deflate ? 8 : 0;
        const std::uint64_t offset = archive.size();
        // The fields the local and the central header share, from "version needed" on.
        std::string common;
        put(common, 20, 2);
        put(common, flags, 2);
        put(common, method, 2);
        put(common, entry.dos_time, 2);
        put(common, entry.dos_date, 2);
        put(common, crc, 4);
        put(common, stored.size(), 4);
        put(common, size, 4);
        put(common, entry.name.size(), 2);
        put(common, extra.size(), 2);
        put(archive, 0x04034b50, 4);
        archive += common + entry.name + extra + stored;
        put(directory, 0x02014b50, 4);
        put(directory, (entry.made_by << 8) | 20, 2);
        directory += common;
        put(directory, 0, 2); // comment length
        put(directory, 0, 2); // disk
        put(directory, 0, 2); // internal attributes
        put(directory, entry.attributes, 4);
        put(directory, offset, 4);
        directory += entry.name + extra;
    }
    const std::uint64_t directory_offset = archive.size();
    archive += directory;
    put(archive, 0x06054b50, 4);
    put(archive, 0, 4);
    put(archive, entries.size(), 2);
    put(archive, entries.size(), 2);
    put(archive, directory.size(), 4);
    put(archive, directory_offset, 4);
    put(archive, comment.size(), 2);
    archive += comment;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << archive;
    if (!out) {
        throw std::runtime_error("cannot write " + path.string());
    }
}

} // namespace testing_support
