#include "zip_reader.h"

#include <archive.h>
#include <archive_entry.h>
#include <fstream>
#include <memory>
#include <stdexcept>

namespace testing_support {

namespace {

std::uint64_t le(const std::string& b, std::size_t at, int bytes) {
    if (at + bytes > b.size()) {
        throw std::runtime_error("zip: truncated record");
    }
    std::uint64_t v = 0;
    for (int i = bytes - 1; i >= 0; --i) {
        v = (v << 8) | static_cast<unsigned char>(b[at + i]);
    }
    return v;
}

std::string read_range(std::ifstream& in, std::uint64_t offset, std::uint64_t size) {
    std::string bytes(size, '\0');
    in.seekg(static_cast<std::streamoff>(offset));
    in.read(bytes.data(), static_cast<std::streamsize>(size));
    if (!in) {
        throw std::runtime_error("zip: cannot read");
    }
    return bytes;
}

// Central directory: its offset, size and entry count, from the (ZIP64) end records.
struct Directory {
    std::uint64_t offset = 0, size = 0, count = 0;
    bool zip64 = false;
};

Directory find_directory(std::ifstream& in, std::uint64_t file_size) {
    const std::uint64_t tail_size = std::min<std::uint64_t>(file_size, 65557);
    const std::string tail = read_range(in, file_size - tail_size, tail_size);
    const auto eocd = tail.rfind(std::string("PK\x05\x06", 4));
    if (eocd == std::string::npos) {
        throw std::runtime_error("zip: no end of central directory");
    }
    Directory dir{le(tail, eocd + 16, 4), le(tail, eocd + 12, 4), le(tail, eocd + 10, 2), false};
    if (eocd >= 20 && le(tail, eocd - 20, 4) == 0x07064b50) {
        const std::uint64_t record_at = le(tail, eocd - 20 + 8, 8);
        const std::string record = read_range(in, record_at, 56);
        if (le(record, 0, 4) != 0x06064b50) {
            throw std::runtime_error("zip: bad zip64 end record");
        }
        dir = {le(record, 48, 8), le(record, 40, 8), le(record, 32, 8), true};
    }
    return dir;
}

std::vector<ZipEntry> parse_directory(const std::string& cd, std::uint64_t count) {
    std::vector<ZipEntry> entries;
    std::size_t at = 0;
    for (std::uint64_t i = 0; i < count; ++i) {
        if (le(cd, at, 4) != 0x02014b50) {
            throw std::runtime_error("zip: bad central directory header");
        }
        ZipEntry e;
        e.made_by = static_cast<std::uint16_t>(le(cd, at + 4, 2));
        e.flags = static_cast<std::uint16_t>(le(cd, at + 8, 2));
        e.method = static_cast<std::uint16_t>(le(cd, at + 10, 2));
        e.dos_time = static_cast<std::uint16_t>(le(cd, at + 12, 2));
        e.dos_date = static_cast<std::uint16_t>(le(cd, at + 14, 2));
        e.size = le(cd, at + 24, 4);
        e.attributes = static_cast<std::uint32_t>(le(cd, at + 38, 4));
        const auto name_len = le(cd, at + 28, 2);
        const auto extra_len = le(cd, at + 30, 2);
        const auto comment_len = le(cd, at + 32, 2);
        e.name = cd.substr(at + 46, name_len);
        for (std::size_t x = at + 46 + name_len; x + 4 <= at + 46 + name_len + extra_len;) {
            const auto id = le(cd, x, 2);
            const auto len = le(cd, x + 2, 2);
            if (id == 0x0001) {
                e.zip64 = true;
                if (e.size == 0xFFFFFFFF) {
                    e.size = le(cd, x + 4, 8);
                }
            }
            x += 4 + len;
        }
        at += 46 + name_len + extra_len + comment_len;
        entries.push_back(std::move(e));
    }
    return entries;
}

struct ReadDeleter {
    void operator()(archive* a) const { archive_read_free(a); }
};

// Reads every entry's data in order; libarchive fails the read on a CRC mismatch.
void read_data(const std::filesystem::path& path, std::vector<ZipEntry>& entries, bool keep) {
    std::unique_ptr<archive, ReadDeleter> a(archive_read_new());
    archive_read_support_format_zip_seekable(a.get());
#ifdef _WIN32
    const int opened = archive_read_open_filename_w(a.get(), path.c_str(), 1 << 16);
#else
    const int opened = archive_read_open_filename(a.get(), path.c_str(), 1 << 16);
#endif
    if (opened != ARCHIVE_OK) {
        throw std::runtime_error(std::string("zip: ") + archive_error_string(a.get()));
    }
    archive_entry* entry = nullptr;
    std::size_t index = 0;
    std::string buffer(1 << 16, '\0');
    // ARCHIVE_WARN: a name the reader cannot convert to the locale's charset; still an entry.
    for (int r;
         (r = archive_read_next_header(a.get(), &entry)) == ARCHIVE_OK || r == ARCHIVE_WARN;) {
        if (index >= entries.size()) {
            throw std::runtime_error("zip: more entries than the directory lists");
        }
        ZipEntry& e = entries[index++];
        for (;;) {
            const la_ssize_t got = archive_read_data(a.get(), buffer.data(), buffer.size());
            if (got < 0) {
                throw std::runtime_error("zip: entry " + e.name + ": " +
                                         archive_error_string(a.get()));
            }
            if (got == 0) {
                break;
            }
            e.data_size += static_cast<std::uint64_t>(got);
            if (keep) {
                e.data.append(buffer.data(), static_cast<std::size_t>(got));
            }
        }
    }
    if (index != entries.size()) {
        throw std::runtime_error("zip: fewer entries than the directory lists");
    }
}

} // namespace

ZipArchive read_zip(const std::filesystem::path& path, bool with_data) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw std::runtime_error("zip: cannot open");
    }
    const auto file_size = std::filesystem::file_size(path);
    const Directory dir = find_directory(in, file_size);
    ZipArchive zip;
    zip.zip64_end = dir.zip64;
    zip.entries = parse_directory(read_range(in, dir.offset, dir.size), dir.count);
    read_data(path, zip.entries, with_data);
    return zip;
}

std::uint16_t dos_date(int year, int month, int day) {
    return static_cast<std::uint16_t>(((year - 1980) << 9) | (month << 5) | day);
}

std::uint16_t dos_time(int hour, int minute, int second) {
    return static_cast<std::uint16_t>((hour << 11) | (minute << 5) | (second / 2));
}

} // namespace testing_support
