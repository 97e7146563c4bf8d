#include "zip_builder.h"

#include <fstream>
#include <iterator>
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

// The central record's compressed size, size and offset, each 0xFFFFFFFF where the ZIP64
// extra field holds it; `zip64` gets those values in the extra field's order.
std::string central_fields(const BuiltEntry::Zip64& wide, std::uint64_t compressed,
                           std::uint64_t size, std::uint64_t offset, std::string& zip64) {
    const auto short_of = [](bool in_zip64, std::uint64_t value) {
        return in_zip64 ? std::uint64_t{0xFFFFFFFF} : value;
    };
    std::string fields;
    put(fields, short_of(wide.compressed, compressed), 4);
    put(fields, short_of(wide.size, size), 4);
    put(fields, short_of(wide.offset, offset), 4);
    const std::pair<bool, std::uint64_t> order[] = {
        {wide.size, size}, {wide.compressed, compressed}, {wide.offset, offset}};
    for (const auto& [in_zip64, value] : order) {
        if (in_zip64) {
            put(zip64, value, 8);
        }
    }
    return fields;
}

} // namespace

void build_zip(const std::filesystem::path& path, const std::vector<BuiltEntry>& entries,
               const std::string& comment) {
    std::string archive;
    std::string directory;
    std::vector<std::uint64_t> offsets;
    std::vector<std::uint64_t> compressed_sizes;
    for (const auto& entry : entries) {
        const std::string stored = entry.header_of ? std::string()
                                   : entry.deflate ? deflate_raw(entry.data)
                                                   : entry.data;
        const std::uint32_t crc = entry.crc.value_or(
            static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(entry.data.data()),
                                             static_cast<uInt>(entry.data.size()))));
        const std::uint64_t size = entry.size.value_or(entry.data.size());
        const std::uint64_t compressed = entry.compressed_size.value_or(
            entry.header_of ? compressed_sizes.at(*entry.header_of) : stored.size());
        compressed_sizes.push_back(compressed);
        std::string extra;
        if (entry.unix_time) {
            put(extra, 0x5455, 2);
            put(extra, 5, 2);
            put(extra, 1, 1);
            put(extra, *entry.unix_time, 4);
        }
        const std::uint16_t flags = entry.utf8_flag ? 0x0800 : 0;
        const std::uint16_t method = entry.deflate ? 8 : 0;
        const std::uint64_t offset =
            entry.header_of ? offsets.at(*entry.header_of) : archive.size();
        offsets.push_back(offset);
        // The fields the local and the central header share, from "version needed" up to
        // the sizes.
        std::string common;
        put(common, 20, 2);
        put(common, flags, 2);
        put(common, method, 2);
        put(common, entry.dos_time, 2);
        put(common, entry.dos_date, 2);
        put(common, crc, 4);
        std::string zip64;
        const std::string central = central_fields(entry.zip64, compressed, size, offset, zip64);
        std::string central_extra = extra;
        if (!zip64.empty()) {
            put(central_extra, 0x0001, 2);
            put(central_extra, zip64.size(), 2);
            central_extra += zip64;
        }
        if (!entry.header_of) {
            put(archive, 0x04034b50, 4);
            archive += common;
            put(archive, compressed, 4);
            put(archive, size, 4);
            put(archive, entry.name.size(), 2);
            put(archive, extra.size(), 2);
            archive += entry.name + extra + stored;
        }
        put(directory, 0x02014b50, 4);
        put(directory, (3 << 8) | 20, 2);
        directory += common + central.substr(0, 8);
        put(directory, entry.name.size(), 2);
        put(directory, central_extra.size(), 2);
        put(directory, 0, 2); // comment length
        put(directory, 0, 2); // disk
        put(directory, 0, 2); // internal attributes
        put(directory, 0100644u << 16, 4);
        directory += central.substr(8) + entry.name + central_extra;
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

void copy_with_comment(const std::filesystem::path& from, const std::filesystem::path& to,
                       const std::string& comment) {
    std::ifstream in(from, std::ios::binary);
    std::string archive((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (archive.size() < 22 || archive.compare(archive.size() - 2, 2, std::string(2, '\0')) != 0) {
        throw std::runtime_error(from.string() + " has a comment already");
    }
    archive.resize(archive.size() - 2);
    put(archive, comment.size(), 2);
    std::ofstream out(to, std::ios::binary | std::ios::trunc);
    out << archive << comment;
    if (!out) {
        throw std::runtime_error("cannot write " + to.string());
    }
}

} // namespace testing_support
