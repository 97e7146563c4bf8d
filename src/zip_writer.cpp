// The container is written here, as APPNOTE 6.3 lays it out: per entry a local header, the
// Deflate bytes straight from the pool's blocks, and, once the entry is complete, its CRC and
// sizes patched into that header (no data descriptor); then the central directory, the
// ZIP64 end records when the directory starts beyond 4 GiB or counts 65,535 entries or
// more, and the end record with our mark as its comment. The fields are those minizip 1.1
// wrote for this program before, byte for byte, so archives look the same to every reader.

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

namespace fs = std::filesystem;
namespace pd = parallel_deflate;

namespace {

// The ZIP format cannot stamp an entry before 1980.
constexpr int kFirstZipYear = 1980;
// Entries this large get the ZIP64 fields: room is made for them in the local header, which
// cannot grow once the data follows. The margin covers what Deflate adds to data it cannot
// compress, so an entry just under 4 GiB whose compressed form is over it still fits.
constexpr std::uintmax_t kZip64Size = 0xFF000000u;
// A size or offset this large is in the ZIP64 extra field; its own field says only that.
constexpr std::uint64_t kInZip64 = 0xFFFFFFFFu;
// The entry count that the end record cannot hold, which the ZIP64 end record then does.
constexpr std::uint64_t kManyEntries = 0xFFFF;
// Headers and small entries are gathered before one write to the file; a block's bytes
// from this size on are written from where the pool left them.
constexpr std::size_t kGatherSize = std::size_t{1024} * 1024;
constexpr std::size_t kWriteDirectly = std::size_t{64} * 1024;
// Version made by: in its high byte the system that the external attributes are meant for,
// in its low byte the format's version, 2.0, or 4.5 for an entry with ZIP64 fields.
constexpr std::uint8_t kMsDos = 0;
constexpr std::uint8_t kUnix = 3;
constexpr std::uint16_t kVersion20 = 20;
constexpr std::uint16_t kVersion45 = 45;
constexpr std::uint32_t kDosReadOnly = 0x01; // the DOS attribute byte, the low one
constexpr std::uint16_t kUtf8Names = 0x0800; // general-purpose bit 11
constexpr std::uint16_t kDeflated = 8;

constexpr std::uint32_t kLocalSignature = 0x04034b50;
constexpr std::uint32_t kCentralSignature = 0x02014b50;
constexpr std::uint32_t kZip64EndSignature = 0x06064b50;
constexpr std::uint32_t kZip64LocatorSignature = 0x07064b50;
constexpr std::uint32_t kEndSignature = 0x06054b50;
constexpr std::uint16_t kZip64FieldId = 0x0001;
constexpr std::size_t kLocalHeaderSize = 30;
// The ZIP64 extra field of a local header: its id, its size and both sizes, 8 bytes each.
constexpr std::size_t kLocalZip64FieldSize = 20;

using zip_bytes::put_le;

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

// The DOS time in the low half, the date in the high half; two-second steps. A year the
// date's 7 bits cannot hold spills over and is cut off, as minizip did.
std::uint32_t dos_date_time(const LocalDateTime& t) {
    const auto wide = [](int value) { return static_cast<std::uint64_t>(value); };
    const std::uint64_t date =
        wide(t.day) + 32 * wide(t.month) + 512 * wide(t.year - kFirstZipYear);
    const std::uint64_t time = wide(t.second) / 2 + 32 * wide(t.minute) + 2048 * wide(t.hour);
    return static_cast<std::uint32_t>((date << 16) | time);
}

std::uint64_t or_in_zip64(std::uint64_t value) {
    return std::min(value, kInZip64);
}

void put_bytes(std::vector<unsigned char>& out, const std::string& bytes) {
    out.insert(out.end(), bytes.begin(), bytes.end());
}

std::runtime_error changed_while_packing(const std::string& entry_name) {
    return std::runtime_error("файл " + text::displayable(entry_name) +
                              " изменился во время упаковки");
}

} // namespace

// The archive file, written front to back but for the local headers that get their sums
// once the entry is complete. Small pieces are gathered, large ones written as they are.
class ZipWriter::Output {
  public:
    explicit Output(platform::File file) : file_(std::move(file)) {
        gathered_.reserve(kGatherSize + kWriteDirectly);
    }

    // Where the next byte goes.
    std::uint64_t offset() const { return written_ + gathered_.size(); }

    void write(const unsigned char* data, std::size_t size) {
        if (size >= kWriteDirectly) {
            flush();
            write_to_file(data, size);
            written_ += size;
            return;
        }
        gathered_.insert(gathered_.end(), data, data + size);
        if (gathered_.size() >= kGatherSize) {
            flush();
        }
    }

    // Puts `bytes` at `at` again, over what was written there.
    void overwrite(std::uint64_t at, const std::vector<unsigned char>& bytes) {
        if (at >= written_) {
            std::copy(bytes.begin(), bytes.end(),
                      gathered_.begin() + static_cast<std::ptrdiff_t>(at - written_));
            return;
        }
        flush();
        std::error_code ec;
        file_.seek(at, ec);
        errors::throw_if(ec);
        write_to_file(bytes.data(), bytes.size());
        file_.seek(written_, ec);
        errors::throw_if(ec);
    }

    void flush() {
        if (!gathered_.empty()) {
            write_to_file(gathered_.data(), gathered_.size());
            written_ += gathered_.size();
            gathered_.clear();
        }
    }

    void flush_to_disk_and_close() {
        flush();
        std::error_code ec;
        file_.flush_to_disk(ec);
        errors::throw_if(ec);
        file_.close(ec);
        errors::throw_if(ec);
    }

    void close_as_it_is() noexcept {
        std::error_code ignored;
        file_.close(ignored);
    }

  private:
    void write_to_file(const unsigned char* data, std::size_t size) {
        std::error_code ec;
        file_.write_all(data, size, ec);
        errors::throw_if(ec);
    }

    platform::File file_;
    std::vector<unsigned char> gathered_; // the bytes at [written_, offset())
    std::uint64_t written_ = 0;           // bytes in the file
};

ZipWriter::ZipWriter(const fs::path& path, std::atomic<std::uint64_t>* compressed) {
    std::error_code ec;
    platform::File file = platform::File::create_new(path, ec);
    errors::throw_if(ec);
    out_ = std::make_unique<Output>(std::move(file));
    pool_ = std::make_unique<pd::Pool>(pd::thread_count(), compressed);
    writer_ = std::thread(&ZipWriter::write_blocks, this);
}

// Unfinished, the archive gets the entries written so far, the open one as far as it got,
// and no mark: it is not one of ours to restore.
ZipWriter::~ZipWriter() {
    stop_writing(true);
    pool_.reset();
    if (out_ == nullptr || finished_) {
        if (out_ != nullptr) {
            out_->close_as_it_is();
        }
        return;
    }
    try {
        if (entry_open_) {
            end_entry();
        }
        finish({});
    } catch (...) {
    }
    out_->close_as_it_is();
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
    {
        std::lock_guard lock(mutex_);
        entries_.push_back(std::move(entry));
    }
    broken_ = true;
    for (;;) {
        const bool last = block.last;
        const std::size_t keep = std::min(block.input.size(), pd::kWindowSize);
        pd::Bytes window;
        pd::append(window, block.input.data() + block.input.size() - keep, keep);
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
    const auto size = static_cast<std::size_t>(std::min<std::uintmax_t>(left, pd::kBlockSize));
    block.input = pool_->buffer(size);
    block.input.resize(size);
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

// Waits only while the pool holds as much as it may; the writing thread takes the blocks.
void ZipWriter::queue(pd::Block block) {
    pool_->wait_for_room();
    throw_write_failure();
    pool_->submit(std::move(block));
}

// The writing thread: the archive file is written while the next blocks are read. After a
// failure it only drains the pool, so that nobody waits for room.
void ZipWriter::write_blocks() {
    for (;;) {
        try {
            std::optional<pd::Block> block = pool_->take_next();
            if (!block) {
                return;
            }
            if (!write_failed_ && !abandoned_) {
                write_block(*block);
            }
            pool_->recycle(std::move(*block));
        } catch (...) {
            std::lock_guard lock(mutex_);
            if (!write_failed_) {
                write_failure_ = std::current_exception();
                write_failed_ = true;
            }
        }
    }
}

void ZipWriter::stop_writing(bool abandon) noexcept {
    if (writer_.joinable()) {
        abandoned_ = abandon;
        pool_->end_input();
        writer_.join();
    }
}

void ZipWriter::throw_write_failure() {
    if (write_failed_) {
        std::lock_guard lock(mutex_);
        std::rethrow_exception(write_failure_);
    }
}

const ZipWriter::Entry& ZipWriter::front_entry() const {
    std::lock_guard lock(mutex_);
    return entries_.front();
}

namespace {

// The local header; without `sums`, as it goes before the data: CRC and sizes zero, or the
// sizes left to its ZIP64 field. That field stays zero when the sizes fit their own.
std::vector<unsigned char> local_header(const std::string& name, std::uint16_t flags,
                                        std::uint32_t when, const std::string& time_field,
                                        bool zip64, const ZipWriter::Sums* sums) {
    const bool sizes_in_zip64 =
        zip64 && (sums == nullptr || sums->compressed >= kInZip64 || sums->size >= kInZip64);
    std::vector<unsigned char> h;
    h.reserve(kLocalHeaderSize + name.size() + time_field.size() + kLocalZip64FieldSize);
    put_le(h, kLocalSignature, 4);
    put_le(h, zip64 ? kVersion45 : kVersion20, 2);
    put_le(h, flags, 2);
    put_le(h, kDeflated, 2);
    put_le(h, when, 4);
    put_le(h, sums != nullptr ? sums->crc : 0, 4);
    put_le(h, sizes_in_zip64 ? kInZip64 : sums != nullptr ? sums->compressed : 0, 4);
    put_le(h, sizes_in_zip64 ? kInZip64 : sums != nullptr ? sums->size : 0, 4);
    put_le(h, name.size(), 2);
    put_le(h, time_field.size() + (zip64 ? kLocalZip64FieldSize : 0), 2);
    put_bytes(h, name);
    put_bytes(h, time_field);
    if (zip64) {
        const bool known = sums != nullptr && sizes_in_zip64;
        put_le(h, kZip64FieldId, 2);
        put_le(h, kLocalZip64FieldSize - 4, 2);
        put_le(h, known ? sums->size : 0, 8);
        put_le(h, known ? sums->compressed : 0, 8);
    }
    return h;
}

// The central record; the ZIP64 field holds, in this order, whichever of the size, the
// compressed size and the offset its own field cannot, and then the versions are 4.5.
void put_central_record(std::vector<unsigned char>& d, const std::string& name, std::uint16_t flags,
                        std::uint32_t when, const std::string& time_field, std::uint8_t host,
                        std::uint32_t attributes, const ZipWriter::Sums& sums,
                        std::uint64_t offset) {
    std::vector<unsigned char> zip64;
    for (const std::uint64_t value : {sums.size, sums.compressed, offset}) {
        if (value >= kInZip64) {
            put_le(zip64, value, 8);
        }
    }
    const std::uint16_t version = zip64.empty() ? kVersion20 : kVersion45;
    put_le(d, kCentralSignature, 4);
    put_le(d, (std::uint16_t{host} << 8) | version, 2);
    put_le(d, version, 2);
    put_le(d, flags, 2);
    put_le(d, kDeflated, 2);
    put_le(d, when, 4);
    put_le(d, sums.crc, 4);
    put_le(d, or_in_zip64(sums.compressed), 4);
    put_le(d, or_in_zip64(sums.size), 4);
    put_le(d, name.size(), 2);
    put_le(d, time_field.size() + (zip64.empty() ? 0 : 4 + zip64.size()), 2);
    put_le(d, 0, 2); // comment length
    put_le(d, 0, 2); // disk number
    put_le(d, 0, 2); // internal attributes: binary
    put_le(d, attributes, 4);
    put_le(d, or_in_zip64(offset), 4);
    put_bytes(d, name);
    put_bytes(d, time_field);
    if (!zip64.empty()) {
        put_le(d, kZip64FieldId, 2);
        put_le(d, zip64.size(), 2);
        d.insert(d.end(), zip64.begin(), zip64.end());
    }
}

// The records after the central directory: the ZIP64 end record and its locator when the
// directory starts beyond 4 GiB or its count does not fit, then the end record.
std::vector<unsigned char> end_records(std::uint64_t entries, std::uint64_t directory_offset,
                                       std::uint64_t directory_size, std::uint64_t end_offset,
                                       const std::string& comment) {
    std::vector<unsigned char> r;
    if (directory_offset >= kInZip64 || entries >= kManyEntries) {
        put_le(r, kZip64EndSignature, 4);
        put_le(r, 44, 8); // size of the rest of the record
        put_le(r, kVersion45, 2);
        put_le(r, kVersion45, 2);
        put_le(r, 0, 4); // this disk
        put_le(r, 0, 4); // the directory's disk
        put_le(r, entries, 8);
        put_le(r, entries, 8);
        put_le(r, directory_size, 8);
        put_le(r, directory_offset, 8);
        put_le(r, kZip64LocatorSignature, 4);
        put_le(r, 0, 4); // the disk of the ZIP64 end record
        put_le(r, end_offset, 8);
        put_le(r, 1, 4); // disks in all
    }
    put_le(r, kEndSignature, 4);
    put_le(r, 0, 2); // this disk
    put_le(r, 0, 2); // the directory's disk
    put_le(r, std::min(entries, kManyEntries), 2);
    put_le(r, std::min(entries, kManyEntries), 2);
    put_le(r, directory_size, 4);
    put_le(r, or_in_zip64(directory_offset), 4);
    put_le(r, comment.size(), 2);
    put_bytes(r, comment);
    return r;
}

std::uint16_t flags_of(const std::string& name) {
    return flagged_utf8(name) ? kUtf8Names : 0;
}

} // namespace

// A block's bytes go to the file as the pool left them; an entry's local header goes before
// its first block, complete when that block is also its last.
void ZipWriter::write_block(const pd::Block& block) {
    const Entry& entry = front_entry();
    if (block.first) {
        entry_open_ = true;
        entry_offset_ = out_->offset();
        header_final_ = block.last;
        entry_sums_ = {block.crc, block.output.size(), block.input_size};
        const auto header = local_header(
            entry.name, flags_of(entry.name), dos_date_time(entry.local), entry.time_field,
            entry.size >= kZip64Size, header_final_ ? &entry_sums_ : nullptr);
        out_->write(header.data(), header.size());
    } else {
        entry_sums_.crc = pd::crc_combine(entry_sums_.crc, block.crc, block.input_size);
        entry_sums_.compressed += block.output.size();
        entry_sums_.size += block.input_size;
    }
    out_->write(block.output.data(), block.output.size());
    if (block.last) {
        end_entry();
    }
}

// Fills in the local header's sums, unless it had them, and adds the entry's central record.
void ZipWriter::end_entry() {
    const Entry& entry = front_entry();
    const bool zip64 = entry.size >= kZip64Size;
    if (!zip64 && (entry_sums_.compressed >= kInZip64 || entry_sums_.size >= kInZip64)) {
        throw std::logic_error("ZIP entry over 4 GiB without room for its ZIP64 sizes");
    }
    const std::uint16_t flags = flags_of(entry.name);
    const std::uint32_t when = dos_date_time(entry.local);
    if (!header_final_) {
        out_->overwrite(entry_offset_, local_header(entry.name, flags, when, entry.time_field,
                                                    zip64, &entry_sums_));
    }
    put_central_record(directory_, entry.name, flags, when, entry.time_field, entry.host,
                       entry.attributes, entry_sums_, entry_offset_);
    entry_open_ = false;
    {
        std::lock_guard lock(mutex_);
        entries_.pop_front();
    }
    ++entry_count_;
}

void ZipWriter::finish(const std::string& comment) {
    finished_ = true;
    const std::uint64_t directory_offset = out_->offset();
    out_->write(directory_.data(), directory_.size());
    const auto records =
        end_records(entry_count_, directory_offset, directory_.size(), out_->offset(), comment);
    out_->write(records.data(), records.size());
    out_->flush();
}

void ZipWriter::close() {
    ensure_usable();
    broken_ = true;
    stop_writing(false);
    throw_write_failure();
    pool_.reset();
    finish(std::string(archive_mark::kComment));
    out_->flush_to_disk_and_close();
    out_.reset();
}
