#include "zip_writer.h"

#include "archive_mark.h"
#include "errors.h"
#include "text.h"
#include "zip_bytes.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <utility>
#include <zip.h>

namespace fs = std::filesystem;
namespace pd = parallel_deflate;

namespace {

// The ZIP format cannot stamp an entry before 1980.
constexpr int kFirstZipYear = 1980;
// Entries this large get the ZIP64 fields: room is made for them in the local header, which
// cannot grow once the data follows. The margin covers what Deflate adds to data it cannot
// compress, so an entry just under 4 GiB whose compressed form is over it still fits.
constexpr std::uintmax_t kZip64Size = 0xFF000000u;
// Bytes gathered before one write to the file: minizip writes its headers field by field.
constexpr std::size_t kSinkSize = std::size_t{1024} * 1024;
// Version made by: in its high byte the system that the external attributes are meant for,
// in its low byte the format's version, 2.0.
constexpr std::uint8_t kMsDos = 0;
constexpr std::uint8_t kUnix = 3;
constexpr unsigned long kVersion20 = 20;
constexpr std::uint32_t kDosReadOnly = 0x01; // the DOS attribute byte, the low one
constexpr unsigned long kUtf8Names = 0x0800; // general-purpose bit 11

// A name that is not UTF-8 goes without the flag, as Info-ZIP's zip stores it: readers then
// take it in a code page of theirs, where a flagged one would make them refuse the archive.
bool flagged_utf8(const std::string& name) {
    return !text::is_ascii(name) && text::is_utf8(name);
}

// Info-ZIP's extended timestamp (0x5455) with the modification time only, UTC seconds; the
// same five bytes of data in the local and the central header. Times past 2038 get none and
// are known by their DOS time alone.
std::string unix_time_field(std::filesystem::file_time_type mtime) {
    const auto since_1970 = std::chrono::floor<std::chrono::seconds>(
                                std::chrono::file_clock::to_sys(mtime).time_since_epoch())
                                .count();
    if (since_1970 < 0 || since_1970 > 0x7FFFFFFF) {
        return {};
    }
    const auto seconds = static_cast<std::uint32_t>(since_1970);
    return {'\x55',
            '\x54',
            '\x05',
            '\x00',
            '\x01',
            static_cast<char>(seconds & 0xFF),
            static_cast<char>((seconds >> 8) & 0xFF),
            static_cast<char>((seconds >> 16) & 0xFF),
            static_cast<char>(seconds >> 24)};
}

std::runtime_error changed_while_packing(const std::string& entry_name) {
    return std::runtime_error("файл " + text::displayable(entry_name) +
                              " изменился во время упаковки");
}

} // namespace

// The archive as minizip sees it: a seekable file, buffered, because minizip writes each
// header field on its own and goes back to fill in an entry's CRC and sizes. A failed write
// is kept for the caller to throw; what follows it is refused.
struct ZipWriter::Sink {
    explicit Sink(platform::File& f) : file(f) {
        buffer.reserve(kSinkSize + std::size_t{64} * 1024);
    }

    std::size_t write(const void* data, std::size_t size) {
        if (!buffer.empty() && (pos < base || pos > base + buffer.size())) {
            flush();
        }
        if (error) {
            return 0;
        }
        if (buffer.empty()) {
            base = pos;
        }
        const std::size_t at = static_cast<std::size_t>(pos - base);
        buffer.resize(std::max(buffer.size(), at + size));
        std::memcpy(buffer.data() + at, data, size);
        pos += size;
        if (buffer.size() >= kSinkSize && !hold) {
            flush();
        }
        return error ? 0 : size;
    }

    void flush() {
        if (buffer.empty() || error) {
            return;
        }
        if (file_pos != base) {
            file.seek(base, error);
        }
        if (!error) {
            file.write_all(buffer.data(), buffer.size(), error);
        }
        file_pos = base + buffer.size();
        buffer.clear();
    }

    platform::File& file;
    std::vector<unsigned char> buffer; // the bytes at [base, base + buffer.size())
    std::uint64_t base = 0;
    std::uint64_t pos = 0;      // where minizip writes next
    std::uint64_t file_pos = 0; // where the file writes next
    bool hold = false;          // keeps everything written in the buffer
    std::error_code error;
};

namespace {

ZipWriter::Sink* sink_of(voidpf opaque) {
    return static_cast<ZipWriter::Sink*>(opaque);
}

voidpf ZCALLBACK sink_open(voidpf opaque, const void*, int) {
    return opaque;
}

uLong ZCALLBACK sink_read(voidpf, voidpf, void*, uLong) {
    return 0;
}

uLong ZCALLBACK sink_write(voidpf opaque, voidpf, const void* data, uLong size) {
    return static_cast<uLong>(sink_of(opaque)->write(data, size));
}

ZPOS64_T ZCALLBACK sink_tell(voidpf opaque, voidpf) {
    return sink_of(opaque)->pos;
}

long ZCALLBACK sink_seek(voidpf opaque, voidpf, ZPOS64_T offset, int origin) {
    if (origin != ZLIB_FILEFUNC_SEEK_SET) {
        return -1; // minizip only seeks to positions it took from tell
    }
    sink_of(opaque)->pos = offset;
    return 0;
}

int ZCALLBACK sink_close(voidpf opaque, voidpf) {
    if (!sink_of(opaque)->hold) {
        sink_of(opaque)->flush();
    }
    return sink_of(opaque)->error ? -1 : 0;
}

int ZCALLBACK sink_error(voidpf opaque, voidpf) {
    return sink_of(opaque)->error ? 1 : 0;
}

} // namespace

ZipWriter::ZipWriter(const fs::path& path, std::atomic<std::uint64_t>* compressed) {
    std::error_code ec;
    file_ = platform::File::create_new(path, ec);
    errors::throw_if(ec);
    sink_ = std::make_unique<Sink>(file_);
    zlib_filefunc64_def functions{};
    functions.zopen64_file = sink_open;
    functions.zread_file = sink_read;
    functions.zwrite_file = sink_write;
    functions.ztell64_file = sink_tell;
    functions.zseek64_file = sink_seek;
    functions.zclose_file = sink_close;
    functions.zerror_file = sink_error;
    functions.opaque = sink_.get();
    zip_ = zipOpen2_64("", APPEND_STATUS_CREATE, nullptr, &functions);
    if (zip_ == nullptr) {
        check(ZIP_INTERNALERROR, "zipOpen2_64");
    }
    pool_ = std::make_unique<pd::Pool>(pd::thread_count(), compressed);
}

ZipWriter::~ZipWriter() {
    pool_.reset();
    if (zip_ != nullptr) {
        if (entry_open_) {
            zipCloseFileInZipRaw64(zip_, entry_written_, entry_crc_);
        }
        zipClose(zip_, nullptr);
    }
    sink_->hold = false;
    sink_->flush();
    std::error_code ignored;
    file_.close(ignored);
}

void ZipWriter::check(int result, const char* what) {
    if (sink_->error) {
        throw std::system_error(sink_->error);
    }
    if (result != ZIP_OK) {
        throw std::runtime_error(std::string("minizip: ") + what + ": " + std::to_string(result));
    }
}

namespace zip_rules {

void check_stamp(const std::string& entry_name, const FileStamp& stamp) {
    if (stamp.local.year < kFirstZipYear) {
        throw std::runtime_error("дата изменения файла " + text::displayable(entry_name) +
                                 " раньше 1980 года, формат ZIP её не поддерживает");
    }
}

// An archive holding a name twice would lose a file on extraction: that fails the archive.
std::string admit_name(std::set<std::string>& names, const std::string& entry_name) {
    if (!names.insert(entry_name).second) {
        throw std::runtime_error("имя " + text::displayable(entry_name) + " уже есть в архиве");
    }
    return entry_name;
}

} // namespace zip_rules

namespace {

// A POSIX mode goes into the high half of the external attributes, made by Unix; on Windows
// the DOS attribute byte alone tells, made by MS-DOS, with the hidden and system bits. That
// byte marks a read-only file either way, as Info-ZIP's zip writes it.
void set_attributes(const platform::Permissions& permissions, std::uint8_t& host,
                    std::uint32_t& attributes) {
    constexpr std::uint32_t kDosHidden = 0x02;
    constexpr std::uint32_t kDosSystem = 0x04;
    host = permissions.mode != 0 ? kUnix : kMsDos;
    attributes = (permissions.mode << 16) | (permissions.read_only ? kDosReadOnly : 0) |
                 (permissions.hidden ? kDosHidden : 0) | (permissions.system ? kDosSystem : 0);
}

} // namespace

void ZipWriter::ensure_usable() const {
    if (broken_) {
        throw std::logic_error("ZipWriter used after a failure");
    }
}

void ZipWriter::add_file(const fs::path& source, const std::string& entry_name,
                         const FileStamp& stamp) {
    std::error_code ec;
    platform::File input = platform::File::open_read(source, ec);
    if (ec) {
        throw SourceError(ec, entry_name);
    }
    add_file(std::move(input), entry_name, stamp);
}

void ZipWriter::add_file(platform::File input, const std::string& entry_name,
                         const FileStamp& stamp) {
    ensure_usable();
    zip_rules::check_stamp(entry_name, stamp);
    Entry entry{zip_rules::admit_name(entry_names_, entry_name),
                stamp.local,
                stamp.size,
                0,
                0,
                unix_time_field(stamp.mtime)};
    std::error_code ec;
    const platform::Permissions permissions = input.permissions(ec);
    errors::throw_if(ec);
    set_attributes(permissions, entry.host, entry.attributes);

    // A file of one block is read whole before anything is queued: if it changed, the
    // archive stays as it was.
    std::uintmax_t left = stamp.size;
    pd::Block block = read_block(input, left, entry_name);
    block.first = true;
    hosts_.push_back(entry.host);
    entries_.push_back(std::move(entry));
    broken_ = true;
    for (;;) {
        const bool last = block.last;
        const std::size_t keep = std::min(block.input.size(), pd::kWindowSize);
        std::vector<unsigned char> window(block.input.end() - static_cast<std::ptrdiff_t>(keep),
                                          block.input.end());
        queue(std::move(block));
        if (last) {
            break;
        }
        block = read_block(input, left, entry_name);
        block.dictionary = std::move(window);
    }
    broken_ = false;
}

// The next block of the file, of `left` bytes at most; the last one also checks that the
// file ends where its stamp says.
pd::Block ZipWriter::read_block(platform::File& input, std::uintmax_t& left,
                                const std::string& entry_name) {
    pd::Block block;
    block.input.resize(static_cast<std::size_t>(std::min<std::uintmax_t>(left, pd::kBlockSize)));
    std::size_t filled = 0;
    std::error_code ec;
    while (filled < block.input.size()) {
        const std::size_t got =
            input.read(block.input.data() + filled, block.input.size() - filled, ec);
        if (ec) {
            throw SourceError(ec, entry_name);
        }
        if (got == 0) {
            throw changed_while_packing(entry_name);
        }
        filled += got;
    }
    left -= filled;
    block.last = left == 0;
    if (block.last) {
        unsigned char probe = 0;
        const std::size_t more = input.read(&probe, 1, ec);
        if (ec) {
            throw SourceError(ec, entry_name);
        }
        if (more != 0) {
            throw changed_while_packing(entry_name);
        }
    }
    return block;
}

// Writes out what the threads have finished, in order, and waits only while the pool
// holds as much as it may.
void ZipWriter::queue(pd::Block block) {
    while (pool_->full()) {
        write_block(pool_->take());
    }
    pool_->submit(std::move(block));
    while (pool_->ready()) {
        write_block(pool_->take());
    }
}

void ZipWriter::write_block(const pd::Block& block) {
    if (block.first) {
        open_entry(entries_.front());
    }
    check(
        zipWriteInFileInZip(zip_, block.output.data(), static_cast<unsigned>(block.output.size())),
        "zipWriteInFileInZip");
    entry_crc_ = pd::crc_combine(entry_crc_, block.crc, block.input_size);
    entry_written_ += block.input_size;
    if (block.last) {
        entry_open_ = false;
        check(zipCloseFileInZipRaw64(zip_, entry_written_, entry_crc_), "zipCloseFileInZipRaw64");
        entries_.pop_front();
        ++entry_count_;
    }
}

namespace {

using zip_bytes::get_le;
using zip_bytes::put_le;

} // namespace

// minizip writes "version 4.5, made by MS-DOS" for an entry that needs ZIP64, which drops
// its Unix mode. The central directory, which the sink still holds from its first byte, gets
// each entry's system back.
void ZipWriter::restore_made_by() {
    std::vector<unsigned char>& directory = sink_->buffer;
    std::size_t at = 0;
    for (const std::uint8_t host : hosts_) {
        constexpr std::size_t kHeaderSize = 46;
        if (at + kHeaderSize > directory.size() || get_le(&directory[at], 4) != 0x02014b50) {
            return;
        }
        directory[at + 5] = host;
        at += kHeaderSize + get_le(&directory[at + 28], 2) + get_le(&directory[at + 30], 2) +
              get_le(&directory[at + 32], 2);
    }
}

// Older minizip (1.1 as Debian ships it) writes 0xFFFF as the count of a directory of 65,535
// entries or more, but the ZIP64 end records that hold the real count only when the
// directory starts beyond 4 GiB. Then they are put in before the end record, which the sink
// still holds with the whole central directory.
void ZipWriter::add_missing_zip64_end() {
    // The end record, with the mark as its comment.
    constexpr std::size_t kEndSize = 22 + archive_mark::kComment.size();
    constexpr std::size_t kLocatorSize = 20;
    std::vector<unsigned char>& tail = sink_->buffer;
    if (entry_count_ < 0xFFFF || tail.size() < kEndSize) {
        return;
    }
    const unsigned char* end = tail.data() + tail.size() - kEndSize;
    if (tail.size() >= kEndSize + kLocatorSize && get_le(end - kLocatorSize, 4) == 0x07064b50) {
        return;
    }
    const std::uint64_t directory_size = get_le(end + 12, 4);
    const std::uint64_t directory_offset = get_le(end + 16, 4);
    const std::uint64_t record_offset = sink_->base + tail.size() - kEndSize;
    std::vector<unsigned char> records;
    put_le(records, 0x06064b50, 4);
    put_le(records, 44, 8); // size of the rest of the record
    put_le(records, 45, 2); // made by: version 4.5
    put_le(records, 45, 2); // needed: version 4.5
    put_le(records, 0, 4);  // this disk
    put_le(records, 0, 4);  // the directory's disk
    put_le(records, entry_count_, 8);
    put_le(records, entry_count_, 8);
    put_le(records, directory_size, 8);
    put_le(records, directory_offset, 8);
    put_le(records, 0x07064b50, 4);
    put_le(records, 0, 4); // the disk of the ZIP64 end record
    put_le(records, record_offset, 8);
    put_le(records, 1, 4); // disks in all
    tail.insert(tail.end() - kEndSize, records.begin(), records.end());
    sink_->pos += records.size();
}

void ZipWriter::open_entry(const Entry& entry) {
    zip_fileinfo info{};
    using Field = decltype(info.tmz_date.tm_sec);
    info.tmz_date.tm_sec = static_cast<Field>(entry.local.second);
    info.tmz_date.tm_min = static_cast<Field>(entry.local.minute);
    info.tmz_date.tm_hour = static_cast<Field>(entry.local.hour);
    info.tmz_date.tm_mday = static_cast<Field>(entry.local.day);
    info.tmz_date.tm_mon = static_cast<Field>(entry.local.month - 1);
    info.tmz_date.tm_year = static_cast<Field>(entry.local.year);
    info.external_fa = entry.attributes;
    const unsigned long made_by = (static_cast<unsigned long>(entry.host) << 8) | kVersion20;
    const unsigned long flags = flagged_utf8(entry.name) ? kUtf8Names : 0;
    const int zip64 = entry.size >= kZip64Size ? 1 : 0;
    const auto* extra = entry.time_field.empty() ? nullptr : entry.time_field.data();
    const auto extra_size = static_cast<uInt>(entry.time_field.size());
    check(zipOpenNewFileInZip4_64(zip_, entry.name.c_str(), &info, extra, extra_size, extra,
                                  extra_size, nullptr, Z_DEFLATED, pd::kLevel, 1, -MAX_WBITS,
                                  DEF_MEM_LEVEL, Z_DEFAULT_STRATEGY, nullptr, 0, made_by, flags,
                                  zip64),
          "zipOpenNewFileInZip4_64");
    entry_open_ = true;
    entry_crc_ = 0;
    entry_written_ = 0;
}

void ZipWriter::close() {
    ensure_usable();
    broken_ = true;
    while (!pool_->empty()) {
        write_block(pool_->take());
    }
    pool_.reset();
    // The central directory and the end records stay in memory until they are complete.
    sink_->flush();
    sink_->hold = true;
    const std::string mark(archive_mark::kComment);
    const int closed = zipClose(zip_, mark.c_str());
    zip_ = nullptr;
    check(closed, "zipClose");
    restore_made_by();
    add_missing_zip64_end();
    sink_->hold = false;
    sink_->flush();
    check(ZIP_OK, "write");
    std::error_code ec;
    file_.flush_to_disk(ec);
    errors::throw_if(ec);
    file_.close(ec);
    errors::throw_if(ec);
}
