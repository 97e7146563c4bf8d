#include "archive_reader.h"

#include "errors.h"

#include <algorithm>
#include <cstring>
#include <ctime>
#include <stdexcept>
#include <unzip.h>
#include <zlib.h>

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kEndRecordSize = 22;
constexpr std::size_t kLongestComment = 0xFFFF;
constexpr std::size_t kReadSize = 256 * 1024;
constexpr std::uint16_t kExtendedTimestamp = 0x5455;

std::uint32_t get_le(const unsigned char* at, int bytes) {
    std::uint32_t value = 0;
    for (int i = bytes - 1; i >= 0; --i) {
        value = (value << 8) | at[i];
    }
    return value;
}

std::runtime_error damaged(const std::string& what) {
    return std::runtime_error("архив повреждён (" + what + ")");
}

// The modification time of an Info-ZIP extended timestamp among the extra fields, if any.
std::optional<std::int64_t> extended_mtime(const std::vector<unsigned char>& extra) {
    for (std::size_t at = 0; at + 4 <= extra.size();) {
        const auto tag = get_le(&extra[at], 2);
        const std::size_t size = get_le(&extra[at + 2], 2);
        const std::size_t data = at + 4;
        if (data + size > extra.size()) {
            return std::nullopt;
        }
        if (tag == kExtendedTimestamp && size >= 5 && (extra[data] & 0x01) != 0) {
            return static_cast<std::int64_t>(get_le(&extra[data + 1], 4));
        }
        at = data + size;
    }
    return std::nullopt;
}

std::optional<std::int64_t> dos_mtime(const tm_unz& date) {
    std::tm local{};
    local.tm_year = static_cast<int>(date.tm_year) - 1900;
    local.tm_mon = static_cast<int>(date.tm_mon);
    local.tm_mday = static_cast<int>(date.tm_mday);
    local.tm_hour = static_cast<int>(date.tm_hour);
    local.tm_min = static_cast<int>(date.tm_min);
    local.tm_sec = static_cast<int>(date.tm_sec);
    local.tm_isdst = -1;
    const std::time_t t = std::mktime(&local);
    if (t == static_cast<std::time_t>(-1)) {
        return std::nullopt;
    }
    return static_cast<std::int64_t>(t);
}

// A Unix mode is the high half of the external attributes of an entry made by Unix (3 in the
// high byte of "version made by"); only a regular file's, or bare permission bits, are taken.
// The low byte is the DOS attribute byte, whose bit 0x01 marks a read-only file.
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
    // The end record is the one whose comment runs exactly to the end of the file.
    for (std::size_t at = tail.size() - kEndRecordSize + 1; at-- > 0;) {
        if (get_le(&tail[at], 4) == 0x06054b50 &&
            at + kEndRecordSize + get_le(&tail[at + 20], 2) == tail.size()) {
            return std::string(tail.begin() + static_cast<std::ptrdiff_t>(at + kEndRecordSize),
                               tail.end());
        }
    }
    return std::nullopt;
}

// ---- Source ----------------------------------------------------------------------------

// The archive as minizip reads it: a file read where minizip says, which may seek from its
// end, through a buffer: minizip reads headers a byte or a field at a time. A failure is
// kept for the caller to throw.
struct ZipReader::Source {
    std::size_t read(void* data, std::size_t size) {
        auto* out = static_cast<unsigned char*>(data);
        std::size_t filled = 0;
        while (!error && filled < size) {
            if (pos < buffer_start || pos >= buffer_start + buffer.size()) {
                if (size - filled >= kBufferSize) {
                    const std::size_t got = read_at(pos, out + filled, size - filled);
                    pos += got;
                    filled += got;
                    break;
                }
                buffer.resize(kBufferSize);
                buffer.resize(read_at(pos, buffer.data(), kBufferSize));
                buffer_start = pos;
                if (buffer.empty()) {
                    break;
                }
            }
            const auto at = static_cast<std::size_t>(pos - buffer_start);
            const std::size_t n = std::min(size - filled, buffer.size() - at);
            std::memcpy(out + filled, buffer.data() + at, n);
            pos += n;
            filled += n;
        }
        return error ? 0 : filled;
    }

    // Reads up to `size` bytes at `offset`; fewer only at the end of the file.
    std::size_t read_at(std::uint64_t offset, unsigned char* data, std::size_t size) {
        if (file_pos != offset) {
            file.seek(offset, error);
            file_pos = offset;
        }
        std::size_t filled = 0;
        while (!error && filled < size) {
            const std::size_t got = file.read(data + filled, size - filled, error);
            if (got == 0) {
                break;
            }
            filled += got;
        }
        file_pos += filled;
        return error ? 0 : filled;
    }

    static constexpr std::size_t kBufferSize = 64 * 1024;
    std::vector<unsigned char> buffer; // the bytes at [buffer_start, + size)
    std::uint64_t buffer_start = 0;
    platform::File file;
    std::uint64_t size = 0;
    std::uint64_t pos = 0;
    std::uint64_t file_pos = 0;
    std::error_code error;
};

namespace {

ZipReader::Source* source_of(voidpf opaque) {
    return static_cast<ZipReader::Source*>(opaque);
}

voidpf ZCALLBACK source_open(voidpf opaque, const void*, int) {
    return opaque;
}

uLong ZCALLBACK source_read(voidpf opaque, voidpf, void* data, uLong size) {
    return static_cast<uLong>(source_of(opaque)->read(data, size));
}

uLong ZCALLBACK source_write(voidpf, voidpf, const void*, uLong) {
    return 0;
}

ZPOS64_T ZCALLBACK source_tell(voidpf opaque, voidpf) {
    return source_of(opaque)->pos;
}

long ZCALLBACK source_seek(voidpf opaque, voidpf, ZPOS64_T offset, int origin) {
    ZipReader::Source& source = *source_of(opaque);
    std::uint64_t base = 0;
    if (origin == ZLIB_FILEFUNC_SEEK_CUR) {
        base = source.pos;
    } else if (origin == ZLIB_FILEFUNC_SEEK_END) {
        base = source.size;
    }
    const std::uint64_t to = base + offset; // minizip seeks back from the end by wrapping
    if (to > source.size) {
        return -1;
    }
    source.pos = to;
    return 0;
}

int ZCALLBACK source_close(voidpf, voidpf) {
    return 0;
}

int ZCALLBACK source_error(voidpf opaque, voidpf) {
    return source_of(opaque)->error ? 1 : 0;
}

} // namespace

// ---- ZipReader -------------------------------------------------------------------------

ZipReader::ZipReader(const fs::path& path) : source_(std::make_unique<Source>()) {
    fs::file_time_type mtime{};
    errors::throw_if(platform::size_and_mtime(path, source_->size, mtime));
    std::error_code ec;
    source_->file = platform::File::open_read(path, ec);
    errors::throw_if(ec);
    zlib_filefunc64_def functions{};
    functions.zopen64_file = source_open;
    functions.zread_file = source_read;
    functions.zwrite_file = source_write;
    functions.ztell64_file = source_tell;
    functions.zseek64_file = source_seek;
    functions.zclose_file = source_close;
    functions.zerror_file = source_error;
    functions.opaque = source_.get();
    unzip_ = unzOpen2_64("", &functions);
    errors::throw_if(source_->error);
    if (unzip_ == nullptr) {
        throw damaged("нет оглавления");
    }
    for (int result = unzGoToFirstFile(unzip_); result != UNZ_END_OF_LIST_OF_FILE;
         result = unzGoToNextFile(unzip_)) {
        errors::throw_if(source_->error);
        if (result != UNZ_OK) {
            throw damaged("оглавление");
        }
        unz_file_info64 info{};
        if (unzGetCurrentFileInfo64(unzip_, &info, nullptr, 0, nullptr, 0, nullptr, 0) != UNZ_OK) {
            throw damaged("оглавление");
        }
        std::string name(info.size_filename, '\0');
        std::vector<unsigned char> extra(info.size_file_extra);
        if (unzGetCurrentFileInfo64(unzip_, &info, name.data(), static_cast<uLong>(name.size()),
                                    extra.data(), static_cast<uLong>(extra.size()), nullptr,
                                    0) != UNZ_OK) {
            throw damaged("оглавление");
        }
        ZipEntryInfo entry;
        entry.name = std::move(name);
        entry.utf8_name = (info.flag & 0x0800) != 0;
        entry.encrypted = (info.flag & 0x0001) != 0;
        entry.method = static_cast<std::uint16_t>(info.compression_method);
        entry.crc = static_cast<std::uint32_t>(info.crc);
        entry.size = info.uncompressed_size;
        entry.mtime = extended_mtime(extra);
        if (!entry.mtime) {
            entry.mtime = dos_mtime(info.tmu_date);
        }
        set_attributes(static_cast<std::uint16_t>(info.version),
                       static_cast<std::uint32_t>(info.external_fa), entry);
        unz64_file_pos position{};
        unzGetFilePos64(unzip_, &position);
        positions_.emplace_back(position.pos_in_zip_directory, position.num_of_file);
        entries_.push_back(std::move(entry));
    }
    errors::throw_if(source_->error);
}

ZipReader::~ZipReader() {
    if (unzip_ != nullptr) {
        unzClose(unzip_);
    }
}

void ZipReader::read_entry(std::size_t index, const Sink& sink) {
    const ZipEntryInfo& entry = entries_.at(index);
    if (entry.encrypted) {
        throw std::runtime_error("файл в архиве зашифрован");
    }
    if (entry.method != 0 && entry.method != Z_DEFLATED) {
        throw std::runtime_error("неизвестный способ сжатия " + std::to_string(entry.method));
    }
    unz64_file_pos position{positions_.at(index).first, positions_.at(index).second};
    if (unzGoToFilePos64(unzip_, &position) != UNZ_OK || unzOpenCurrentFile(unzip_) != UNZ_OK) {
        errors::throw_if(source_->error);
        throw damaged("заголовок файла");
    }
    // Counted and checked here, whatever minizip does: the declared size only bounds what
    // it hands out, and a lie about it shows as a wrong CRC or a short read.
    std::vector<unsigned char> buffer(kReadSize);
    std::uint64_t total = 0;
    uLong crc = crc32(0L, Z_NULL, 0);
    for (;;) {
        const int got = unzReadCurrentFile(unzip_, buffer.data(), static_cast<unsigned>(kReadSize));
        if (got < 0) {
            unzCloseCurrentFile(unzip_);
            errors::throw_if(source_->error);
            throw damaged("данные файла");
        }
        if (got == 0) {
            break;
        }
        crc = crc32(crc, buffer.data(), static_cast<uInt>(got));
        total += static_cast<std::uint64_t>(got);
        try {
            sink(buffer.data(), static_cast<std::size_t>(got));
            if (counter_) {
                counter_(static_cast<std::size_t>(got));
            }
        } catch (...) {
            unzCloseCurrentFile(unzip_);
            throw;
        }
    }
    const int closed = unzCloseCurrentFile(unzip_);
    if (closed != UNZ_OK || total != entry.size || crc != entry.crc) {
        throw damaged("контрольная сумма не совпадает");
    }
}
