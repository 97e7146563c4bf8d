#include "zip_writer.h"

#include "text.h"

#include <archive.h>
#include <archive_entry.h>
#include <stdexcept>

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kReadBufferSize = 256 * 1024;
constexpr int kBlockSize = 64 * 1024;

// The ZIP format cannot stamp an entry before 1980; libarchive would quietly clamp it.
constexpr int kFirstZipYear = 1980;

struct EntryDeleter {
    void operator()(archive_entry* entry) const { archive_entry_free(entry); }
};

std::time_t to_time_t(fs::file_time_type t, long& nanoseconds) {
    const auto sys = std::chrono::file_clock::to_sys(t);
    const auto since_epoch = sys.time_since_epoch();
    auto seconds = std::chrono::floor<std::chrono::seconds>(since_epoch);
    nanoseconds = static_cast<long>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch - seconds).count());
    return static_cast<std::time_t>(seconds.count());
}

} // namespace

ZipWriter::ZipWriter(const fs::path& path) : buffer_(kReadBufferSize) {
    std::error_code ec;
    file_ = platform::File::create_new(path, ec);
    if (ec) {
        throw std::system_error(ec);
    }
    archive_ = archive_write_new();
    if (archive_ == nullptr) {
        throw std::runtime_error("libarchive: out of memory");
    }
    // hdrcharset is set explicitly: left to itself libarchive follows the locale and, under
    // a non-UTF-8 locale, would not mark Cyrillic names as UTF-8 (general-purpose bit 11).
    if (archive_write_set_format_zip(archive_) != ARCHIVE_OK ||
        archive_write_zip_set_compression_deflate(archive_) != ARCHIVE_OK ||
        archive_write_set_format_option(archive_, "zip", "hdrcharset", "UTF-8") != ARCHIVE_OK ||
        archive_write_set_bytes_per_block(archive_, kBlockSize) != ARCHIVE_OK ||
        archive_write_set_bytes_in_last_block(archive_, 1) != ARCHIVE_OK ||
        archive_write_open2(archive_, this, nullptr, &ZipWriter::write_callback, nullptr,
                            nullptr) != ARCHIVE_OK) {
        fail("libarchive");
    }
}

ZipWriter::~ZipWriter() {
    if (archive_ != nullptr) {
        archive_write_close(archive_);
        archive_write_free(archive_);
    }
    std::error_code ignored;
    file_.close(ignored);
}

std::ptrdiff_t ZipWriter::write_callback(archive*, void* self, const void* buffer,
                                         std::size_t size) {
    auto* writer = static_cast<ZipWriter*>(self);
    // A failed write is kept for the caller to throw, and what follows it is dropped. Told of
    // it, libarchive would turn fatal, and then it never frees the open entry's compressor.
    if (!writer->write_error_) {
        writer->file_.write_all(buffer, size, writer->write_error_);
    }
    return static_cast<std::ptrdiff_t>(size);
}

void ZipWriter::fail(const char* what) {
    if (write_error_) {
        throw std::system_error(write_error_);
    }
    const char* message = archive_ != nullptr ? archive_error_string(archive_) : nullptr;
    throw std::runtime_error(message != nullptr ? message : what);
}

void ZipWriter::add_file(const fs::path& source, const std::string& entry_name,
                         const FileStamp& stamp) {
    if (stamp.local.year < kFirstZipYear) {
        throw std::runtime_error("дата изменения файла " + text::displayable(entry_name) +
                                 " раньше 1980 года, формат ZIP её не поддерживает");
    }
    std::error_code ec;
    platform::File input = platform::File::open_read(source, ec);
    if (ec) {
        throw std::system_error(ec);
    }

    // Readers refuse a whole archive over one name flagged as UTF-8 that is not, so bad bytes
    // are stored as U+FFFD. Two names may then become one, and an archive holding a name
    // twice would lose a file on extraction: that fails the archive instead.
    const std::string stored_name = text::valid_utf8(entry_name);
    if (!entry_names_.insert(stored_name).second) {
        throw std::runtime_error("имя " + text::displayable(stored_name) + " уже есть в архиве");
    }
    std::unique_ptr<archive_entry, EntryDeleter> entry(archive_entry_new());
#ifdef _WIN32
    archive_entry_copy_pathname_w(entry.get(), text::to_path(stored_name).wstring().c_str());
#else
    archive_entry_set_pathname_utf8(entry.get(), stored_name.c_str());
#endif
    archive_entry_set_filetype(entry.get(), AE_IFREG);
    archive_entry_set_perm(entry.get(), 0644);
    archive_entry_set_size(entry.get(), static_cast<la_int64_t>(stamp.size));
    long nanoseconds = 0;
    const std::time_t seconds = to_time_t(stamp.mtime, nanoseconds);
    archive_entry_set_mtime(entry.get(), seconds, nanoseconds);
    if (archive_write_header(archive_, entry.get()) != ARCHIVE_OK || write_error_) {
        fail("archive_write_header");
    }

    std::uintmax_t total = 0;
    for (;;) {
        const std::size_t got = input.read(buffer_.data(), buffer_.size(), ec);
        if (ec) {
            throw std::system_error(ec);
        }
        if (got == 0) {
            break;
        }
        total += got;
        if (total > stamp.size) {
            break;
        }
        if (archive_write_data(archive_, buffer_.data(), got) < 0 || write_error_) {
            fail("archive_write_data");
        }
    }
    if (total != stamp.size) {
        throw std::runtime_error("файл " + text::displayable(entry_name) +
                                 " изменился во время упаковки");
    }
    if (archive_write_finish_entry(archive_) != ARCHIVE_OK || write_error_) {
        fail("archive_write_finish_entry");
    }
}

void ZipWriter::close() {
    const int closed = archive_write_close(archive_);
    if (closed != ARCHIVE_OK || write_error_) {
        fail("archive_write_close");
    }
    archive_write_free(archive_);
    archive_ = nullptr;
    std::error_code ec;
    file_.flush_to_disk(ec);
    if (ec) {
        throw std::system_error(ec);
    }
    file_.close(ec);
    if (ec) {
        throw std::system_error(ec);
    }
}
