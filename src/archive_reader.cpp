#include "archive_reader.h"

#include "errors.h"
#include "zip_bytes.h"

#include <algorithm>
#include <cstring>
#include <ctime>
#include <numeric>
#include <stdexcept>
#include <zlib.h>

namespace fs = std::filesystem;

namespace {

constexpr std::uint32_t kLocalHeaderSignature = 0x04034b50;
constexpr std::uint32_t kCentralHeaderSignature = 0x02014b50;
constexpr std::uint32_t kEndRecordSignature = 0x06054b50;
constexpr std::uint32_t kZip64EndSignature = 0x06064b50;
constexpr std::uint32_t kZip64LocatorSignature = 0x07064b50;
constexpr std::size_t kLocalHeaderSize = 30;
constexpr std::size_t kCentralHeaderSize = 46;
constexpr std::size_t kEndRecordSize = 22;
constexpr std::size_t kZip64EndSize = 56;
constexpr std::size_t kZip64LocatorSize = 20;
constexpr std::size_t kLongestComment = 0xFFFF;
constexpr std::size_t kReadSize = std::size_t{256} * 1024;
constexpr std::uint16_t kZip64Extra = 0x0001;
constexpr std::uint16_t kExtendedTimestamp = 0x5455;
// A 16- or 32-bit field holding this says that its value is in the ZIP64 extra field.
constexpr std::uint32_t kIn64 = 0xFFFFFFFF;
constexpr std::uint16_t kIn64Short = 0xFFFF;

using zip_bytes::get_le;

std::runtime_error damaged(const std::string& what) {
    return std::runtime_error("архив повреждён (" + what + ")");
}

// Where in `tail`, the file's last bytes, the end record starts: the one whose comment runs
// exactly to the end of the file.
std::optional<std::size_t> end_record_in(const std::vector<unsigned char>& tail) {
    if (tail.size() < kEndRecordSize) {
        return std::nullopt;
    }
    for (std::size_t at = tail.size() - kEndRecordSize + 1; at-- > 0;) {
        if (get_le(&tail[at], 4) == kEndRecordSignature &&
            at + kEndRecordSize + get_le(&tail[at + 20], 2) == tail.size()) {
            return at;
        }
    }
    return std::nullopt;
}

// The data of the extra field `tag`, if the list holds it whole.
std::optional<std::pair<const unsigned char*, std::size_t>>
extra_field(const std::vector<unsigned char>& extra, std::uint16_t tag) {
    for (std::size_t at = 0; at + 4 <= extra.size();) {
        const auto size = static_cast<std::size_t>(get_le(&extra[at + 2], 2));
        const std::size_t data = at + 4;
        if (data + size > extra.size()) {
            return std::nullopt;
        }
        if (get_le(&extra[at], 2) == tag) {
            return std::make_pair(extra.data() + data, size);
        }
        at = data + size;
    }
    return std::nullopt;
}

// The modification time of an Info-ZIP extended timestamp among the extra fields, if any.
std::optional<std::int64_t> extended_mtime(const std::vector<unsigned char>& extra) {
    const auto field = extra_field(extra, kExtendedTimestamp);
    if (!field || field->second < 5 || (field->first[0] & 0x01) == 0) {
        return std::nullopt;
    }
    return static_cast<std::int64_t>(get_le(field->first + 1, 4));
}

std::optional<std::int64_t> dos_mtime(std::uint64_t date, std::uint64_t time) {
    std::tm local{};
    local.tm_year = static_cast<int>(80 + (date >> 9));
    local.tm_mon = static_cast<int>((date >> 5) & 0x0F) - 1;
    local.tm_mday = static_cast<int>(date & 0x1F);
    local.tm_hour = static_cast<int>(time >> 11);
    local.tm_min = static_cast<int>((time >> 5) & 0x3F);
    local.tm_sec = static_cast<int>(time & 0x1F) * 2;
    local.tm_isdst = -1;
    const std::time_t t = std::mktime(&local);
    if (t == static_cast<std::time_t>(-1)) {
        return std::nullopt;
    }
    return static_cast<std::int64_t>(t);
}

// The fields of a central record that the ZIP64 extra field may hold instead, in its order.
struct Wide {
    std::uint64_t size;
    std::uint64_t compressed;
    std::uint64_t offset;
    std::uint64_t disk;
};

// Only the fields whose short value says so are there, each in turn; a field that says so
// and is missing makes the record unreadable. Without the extra field the values stand.
void widen(Wide& wide, const std::vector<unsigned char>& extra) {
    const auto field = extra_field(extra, kZip64Extra);
    if (!field) {
        return;
    }
    std::size_t at = 0;
    const auto take = [&](std::uint64_t& value, std::uint64_t in64, int bytes) {
        if (value != in64) {
            return;
        }
        if (at + static_cast<std::size_t>(bytes) > field->second) {
            throw damaged("оглавление");
        }
        value = get_le(field->first + at, bytes);
        at += static_cast<std::size_t>(bytes);
    };
    take(wide.size, kIn64, 8);
    take(wide.compressed, kIn64, 8);
    take(wide.offset, kIn64, 8);
    take(wide.disk, kIn64Short, 4);
}

// The end of the central directory as the end records give it.
struct Directory {
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
    std::uint64_t count = 0;
    std::uint64_t limit = 0; // where the end records start: the directory ends before it
    // The end record's 16 bits counted 65,535 entries or more, with no ZIP64 end record to
    // hold the count, as older minizip wrote it: the records themselves tell.
    bool count_saturated = false;
};

// A Unix mode is the high half of the external attributes of an entry made by Unix (3 in the
// high byte of "version made by"); only a regular file's, or bare permission bits, are taken.
// The low byte is the DOS attribute byte, whose bits 0x01, 0x02 and 0x04 mark a read-only, a
// hidden and a system file, whatever system made the entry.
void set_attributes(std::uint16_t made_by, std::uint32_t external, ZipEntryInfo& entry) {
    constexpr unsigned kUnix = 3;
    constexpr std::uint32_t kTypeBits = 0170000;
    constexpr std::uint32_t kRegular = 0100000;
    constexpr std::uint32_t kOwnerWrite = 0200;
    const std::uint32_t mode = external >> 16;
    if ((made_by >> 8) == kUnix && mode != 0 &&
        ((mode & kTypeBits) == kRegular || (mode & kTypeBits) == 0)) {
        entry.mode = mode & 0777;
    }
    entry.read_only = (external & 0x01) != 0 || (entry.mode && (*entry.mode & kOwnerWrite) == 0);
    entry.hidden = (external & 0x02) != 0;
    entry.system = (external & 0x04) != 0;
}

} // namespace

std::optional<std::string> zip_comment(const fs::path& path) {
    std::uintmax_t size = 0;
    fs::file_time_type mtime{};
    if (platform::size_and_mtime(path, size, mtime) || size < kEndRecordSize) {
        return std::nullopt;
    }
    std::error_code ec;
    platform::File file = platform::File::open_read(path, ec);
    const std::uint64_t start =
        size > kEndRecordSize + kLongestComment ? size - kEndRecordSize - kLongestComment : 0;
    if (!ec) {
        file.seek(start, ec);
    }
    std::vector<unsigned char> tail(static_cast<std::size_t>(size - start));
    std::size_t filled = 0;
    while (!ec && filled < tail.size()) {
        const std::size_t got = file.read(tail.data() + filled, tail.size() - filled, ec);
        if (got == 0) {
            break;
        }
        filled += got;
    }
    if (ec || filled != tail.size()) {
        return std::nullopt;
    }
    const auto at = end_record_in(tail);
    if (!at) {
        return std::nullopt;
    }
    return std::string(tail.begin() + static_cast<std::ptrdiff_t>(*at + kEndRecordSize),
                       tail.end());
}

// ---- Source ----------------------------------------------------------------------------

// The archive file, read where the reader says through a buffer: headers come a few dozen
// bytes at a time, mostly one after the other.
struct ZipReader::Source {
    // Copies the `n` bytes at `offset` into `out`; false when the file ends before them.
    // A read that fails throws.
    bool read_at(std::uint64_t offset, unsigned char* out, std::size_t n) {
        if (offset > size || n > size - offset) {
            return false;
        }
        if (n == 0) {
            return true;
        }
        if (offset >= buffer_start && offset - buffer_start <= buffer.size() &&
            n <= buffer.size() - (offset - buffer_start)) {
            std::memcpy(out, buffer.data() + (offset - buffer_start), n);
            return true;
        }
        if (n >= kBufferSize) {
            return read_raw(offset, out, n) == n;
        }
        buffer.resize(
            static_cast<std::size_t>(std::min<std::uint64_t>(kBufferSize, size - offset)));
        buffer.resize(read_raw(offset, buffer.data(), buffer.size()));
        buffer_start = offset;
        if (buffer.size() < n) {
            return false;
        }
        std::memcpy(out, buffer.data(), n);
        return true;
    }

    static constexpr std::size_t kBufferSize = std::size_t{64} * 1024;
    platform::File file;
    std::uint64_t size = 0;

  private:
    // Up to `n` bytes at `offset`; fewer only where the file ends.
    std::size_t read_raw(std::uint64_t offset, unsigned char* out, std::size_t n) {
        std::error_code ec;
        if (file_pos != offset) {
            file.seek(offset, ec);
            errors::throw_if(ec);
            file_pos = offset;
        }
        std::size_t filled = 0;
        while (filled < n) {
            const std::size_t got = file.read(out + filled, n - filled, ec);
            errors::throw_if(ec);
            if (got == 0) {
                break;
            }
            filled += got;
        }
        file_pos += filled;
        return filled;
    }

    std::vector<unsigned char> buffer; // the bytes at [buffer_start, + size)
    std::uint64_t buffer_start = 0;
    std::uint64_t file_pos = 0;
};

namespace {

// The end record, and the ZIP64 end record where a locator before it points to one.
Directory find_directory(ZipReader::Source& source) {
    const std::uint64_t start = source.size > kEndRecordSize + kLongestComment
                                    ? source.size - kEndRecordSize - kLongestComment
                                    : 0;
    std::vector<unsigned char> tail(static_cast<std::size_t>(source.size - start));
    const auto at =
        source.read_at(start, tail.data(), tail.size()) ? end_record_in(tail) : std::nullopt;
    if (!at) {
        throw damaged("нет оглавления");
    }
    const unsigned char* end = &tail[*at];
    const std::uint64_t end_offset = start + *at;
    Directory directory{get_le(end + 16, 4), get_le(end + 12, 4), get_le(end + 10, 2), end_offset,
                        get_le(end + 10, 2) == kIn64Short};
    bool one_disk =
        get_le(end + 4, 2) == 0 && get_le(end + 6, 2) == 0 && get_le(end + 8, 2) == directory.count;
    unsigned char locator[kZip64LocatorSize];
    if (end_offset >= kZip64LocatorSize &&
        source.read_at(end_offset - kZip64LocatorSize, locator, sizeof locator) &&
        get_le(locator, 4) == kZip64LocatorSignature) {
        const std::uint64_t locator_offset = end_offset - kZip64LocatorSize;
        const std::uint64_t record_offset = get_le(locator + 8, 8);
        unsigned char record[kZip64EndSize];
        if (locator_offset < kZip64EndSize || record_offset > locator_offset - kZip64EndSize ||
            !source.read_at(record_offset, record, sizeof record) ||
            get_le(record, 4) != kZip64EndSignature) {
            throw damaged("нет оглавления");
        }
        directory = {get_le(record + 48, 8), get_le(record + 40, 8), get_le(record + 32, 8),
                     record_offset, false};
        one_disk = get_le(locator + 4, 4) == 0 && get_le(locator + 16, 4) <= 1 &&
                   get_le(record + 16, 4) == 0 && get_le(record + 20, 4) == 0 &&
                   get_le(record + 24, 8) == directory.count;
    }
    if (directory.size > directory.limit || directory.offset > directory.limit - directory.size) {
        throw damaged("нет оглавления");
    }
    if (!one_disk) {
        throw damaged("оглавление");
    }
    return directory;
}

// What one thread needs to read entries, made once per thread and never cleared: the
// compressed and the inflated piece, and an inflate state that is reset for each entry.
class Scratch {
  public:
    Scratch() : in_(new unsigned char[kReadSize]), out_(new unsigned char[kReadSize]) {
        if (inflateInit2(&stream_, -MAX_WBITS) != Z_OK) {
            throw std::bad_alloc();
        }
    }
    ~Scratch() { inflateEnd(&stream_); }
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;

    static Scratch& of_this_thread() {
        thread_local Scratch scratch;
        return scratch;
    }
    unsigned char* in() { return in_.get(); }
    unsigned char* out() { return out_.get(); }
    z_stream& fresh_stream() {
        inflateReset(&stream_);
        stream_.next_in = nullptr;
        stream_.avail_in = 0; // what the last entry left unread is not this one's
        return stream_;
    }

  private:
    std::unique_ptr<unsigned char[]> in_;
    std::unique_ptr<unsigned char[]> out_;
    z_stream stream_{};
};

// An entry's compressed data as its central record bounds it, a piece at a time, read at its
// offset, so that threads may read several entries of one file at once.
class EntryData {
  public:
    EntryData(platform::File& file, std::uint64_t offset, std::uint64_t size, unsigned char* in)
        : file_(file), at_(offset), left_(size), in_(in) {}

    bool empty() const { return left_ == 0; }
    // The next piece of the compressed data, which must be there.
    std::pair<unsigned char*, std::size_t> next() {
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(left_, kReadSize));
        std::size_t filled = 0;
        while (filled < n) {
            std::error_code ec;
            const std::size_t got = file_.read_at(at_ + filled, in_ + filled, n - filled, ec);
            errors::throw_if(ec);
            if (got == 0) {
                throw damaged("данные файла");
            }
            filled += got;
        }
        at_ += n;
        left_ -= n;
        return {in_, n};
    }

  private:
    platform::File& file_;
    std::uint64_t at_;
    std::uint64_t left_;
    unsigned char* in_;
};

// Inflates all of `data` into the thread's scratch, handing each piece on; a stream that
// ends early, or never, is damaged.
template <class Out> void inflate_all(Scratch& scratch, EntryData& data, Out&& out) {
    z_stream& stream = scratch.fresh_stream();
    for (;;) {
        if (stream.avail_in == 0 && !data.empty()) {
            const auto piece = data.next();
            stream.next_in = piece.first;
            stream.avail_in = static_cast<uInt>(piece.second);
        }
        stream.next_out = scratch.out();
        stream.avail_out = static_cast<uInt>(kReadSize);
        const int result = inflate(&stream, Z_NO_FLUSH);
        if (result != Z_OK && result != Z_STREAM_END && result != Z_BUF_ERROR) {
            throw damaged("данные файла");
        }
        if (const std::size_t produced = kReadSize - stream.avail_out; produced > 0) {
            out(scratch.out(), produced);
        }
        if (result == Z_STREAM_END) {
            return;
        }
        if (result == Z_BUF_ERROR && stream.avail_in == 0 && data.empty()) {
            throw damaged("данные файла");
        }
    }
}

} // namespace

// ---- ZipReader -------------------------------------------------------------------------

ZipReader::ZipReader(const fs::path& path) : source_(std::make_unique<Source>()) {
    fs::file_time_type mtime{};
    errors::throw_if(platform::size_and_mtime(path, source_->size, mtime));
    std::error_code ec;
    source_->file = platform::File::open_read(path, ec);
    errors::throw_if(ec);
    read_directory();
}

ZipReader::~ZipReader() = default;

void ZipReader::read_directory() {
    const Directory directory = find_directory(*source_);
    const std::uint64_t end = directory.offset + directory.size;
    // Every record the directory holds is read, whatever the count says: an entry left out
    // would go with its archive.
    std::uint64_t at = directory.offset;
    while (at < end) {
        unsigned char record[kCentralHeaderSize];
        if (end - at < kCentralHeaderSize || !source_->read_at(at, record, sizeof record) ||
            get_le(record, 4) != kCentralHeaderSignature) {
            throw damaged("оглавление");
        }
        const auto name_size = static_cast<std::size_t>(get_le(record + 28, 2));
        const auto extra_size = static_cast<std::size_t>(get_le(record + 30, 2));
        const auto comment_size = static_cast<std::size_t>(get_le(record + 32, 2));
        if (end - at - kCentralHeaderSize < name_size + extra_size + comment_size) {
            throw damaged("оглавление");
        }
        ZipEntryInfo entry;
        entry.name.resize(name_size);
        std::vector<unsigned char> extra(extra_size);
        if (!source_->read_at(at + kCentralHeaderSize,
                              reinterpret_cast<unsigned char*>(entry.name.data()), name_size) ||
            !source_->read_at(at + kCentralHeaderSize + name_size, extra.data(), extra_size)) {
            throw damaged("оглавление");
        }
        Wide wide{get_le(record + 24, 4), get_le(record + 20, 4), get_le(record + 42, 4),
                  get_le(record + 34, 2)};
        widen(wide, extra);
        const auto flags = get_le(record + 8, 2);
        entry.utf8_name = (flags & 0x0800) != 0;
        entry.encrypted = (flags & 0x0001) != 0;
        entry.method = static_cast<std::uint16_t>(get_le(record + 10, 2));
        entry.crc = static_cast<std::uint32_t>(get_le(record + 16, 4));
        entry.size = wide.size;
        entry.mtime = extended_mtime(extra);
        if (!entry.mtime) {
            entry.mtime = dos_mtime(get_le(record + 14, 2), get_le(record + 12, 2));
        }
        set_attributes(static_cast<std::uint16_t>(get_le(record + 4, 2)),
                       static_cast<std::uint32_t>(get_le(record + 38, 4)), entry);
        entries_.push_back(std::move(entry));
        extents_.push_back({wide.offset, 0, wide.compressed, false});
        at += kCentralHeaderSize + name_size + extra_size + comment_size;
    }
    const bool counted = entries_.size() == directory.count ||
                         (directory.count_saturated && entries_.size() > directory.count);
    if (!counted) {
        throw damaged("оглавление");
    }
    read_local_headers(directory.offset);
}

// In the order of the file, each entry's local header, name, extra field and data must end
// where the next entry or the directory starts, or before: overlapping entries are how a
// small archive unpacks to many times its size. A local header without its signature fails
// its entry alone, when it is read.
void ZipReader::read_local_headers(std::uint64_t directory_offset) {
    std::vector<std::size_t> order(extents_.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(), [this](std::size_t a, std::size_t b) {
        return extents_[a].header < extents_[b].header;
    });
    std::uint64_t reached = 0; // where the entries so far end
    for (const std::size_t index : order) {
        Extent& extent = extents_[index];
        if (extent.header < reached || extent.header > directory_offset ||
            directory_offset - extent.header < kLocalHeaderSize) {
            throw damaged("записи перекрываются");
        }
        reached = extent.header + kLocalHeaderSize;
        unsigned char header[kLocalHeaderSize];
        if (!source_->read_at(extent.header, header, sizeof header) ||
            get_le(header, 4) != kLocalHeaderSignature) {
            continue;
        }
        extent.header_read = true;
        extent.data = reached + get_le(header + 26, 2) + get_le(header + 28, 2);
        if (extent.data > directory_offset || extent.compressed > directory_offset - extent.data) {
            throw damaged("записи перекрываются");
        }
        reached = extent.data + extent.compressed;
    }
}

void ZipReader::read_entry(std::size_t index, const Sink& sink) {
    const ZipEntryInfo& entry = entries_.at(index);
    const Extent& extent = extents_.at(index);
    if (entry.encrypted) {
        throw std::runtime_error("файл в архиве зашифрован");
    }
    if (entry.method != 0 && entry.method != Z_DEFLATED) {
        throw std::runtime_error("неизвестный способ сжатия " + std::to_string(entry.method));
    }
    if (!extent.header_read) {
        throw damaged("заголовок файла");
    }
    // Counted and checked here: the declared size bounds what is handed out, and a lie
    // about it shows as a wrong CRC or a short read.
    std::uint64_t total = 0;
    uLong crc = crc32(0L, Z_NULL, 0);
    const auto hand_out = [&](const unsigned char* data, std::size_t size) {
        if (size > entry.size - total) {
            throw damaged("контрольная сумма не совпадает");
        }
        crc = crc32(crc, data, static_cast<uInt>(size));
        total += size;
        sink(data, size);
        if (counter_) {
            counter_(size);
        }
    };
    Scratch& scratch = Scratch::of_this_thread();
    EntryData data(source_->file, extent.data, extent.compressed, scratch.in());
    if (entry.method == 0) {
        while (!data.empty()) {
            const auto piece = data.next();
            hand_out(piece.first, piece.second);
        }
    } else if (!data.empty()) { // an empty file with no Deflate stream at all, as some write
        inflate_all(scratch, data, hand_out);
    }
    if (total != entry.size || crc != entry.crc) {
        throw damaged("контрольная сумма не совпадает");
    }
}
