#include "safety_support.h"

#include "test_support.h"
#include "zip_reader.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <iconv.h>
#include <linux/fs.h>
#include <optional>
#include <stdexcept>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <vector>

namespace testing_support {

namespace {

std::runtime_error os_error(const std::string& what, const fs::path& path) {
    return std::runtime_error(what + " " + path.string() + ": " + std::strerror(errno));
}

void change_flags(const fs::path& path, bool immutable) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        throw os_error("open", path);
    }
    int flags = 0;
    int rc = ::ioctl(fd, FS_IOC_GETFLAGS, &flags);
    if (rc == 0) {
        flags = immutable ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
        rc = ::ioctl(fd, FS_IOC_SETFLAGS, &flags);
    }
    const int saved = errno;
    ::close(fd);
    if (rc != 0) {
        errno = saved;
        throw os_error("chattr", path);
    }
}

bool looks_like_zip(const fs::path& path) {
    const auto ext = path.extension().string();
    return ext == ".zip" || ext == ".ZIP";
}

} // namespace

TmpfsMount::TmpfsMount(const fs::path& where, std::uintmax_t size_bytes) : where_(where) {
    fs::create_directories(where_);
    const std::string options = "size=" + std::to_string(size_bytes) + ",mode=0755";
    if (::mount("tmpfs", where_.c_str(), "tmpfs", 0, options.c_str()) != 0) {
        throw os_error("mount tmpfs on", where_);
    }
}

TmpfsMount::~TmpfsMount() {
    // Lazy, so a file the engine still holds open cannot keep the mount behind.
    ::umount2(where_.c_str(), MNT_DETACH);
}

ImmutableFile::ImmutableFile(const fs::path& path) : path_(path) {
    change_flags(path_, true);
}

ImmutableFile::~ImmutableFile() {
    try {
        change_flags(path_, false);
    } catch (...) {
        // The file may have gone with its mount; nothing is left to undo then.
    }
}

std::uintmax_t free_bytes(const fs::path& dir) {
    struct statvfs st {};
    if (::statvfs(dir.c_str(), &st) != 0) {
        throw os_error("statvfs", dir);
    }
    return static_cast<std::uintmax_t>(st.f_bavail) * st.f_frsize;
}

void fill_leaving(const fs::path& filler, std::uintmax_t leave) {
    const auto available = free_bytes(filler.parent_path());
    if (available < leave) {
        throw std::runtime_error("fill_leaving: less free space than asked to leave");
    }
    write_file(filler, std::string(available - leave, 'f'));
}

std::string random_content(std::mt19937_64& rng, std::size_t size, bool compressible) {
    std::string content(size, '\0');
    std::uniform_int_distribution<int> byte(0, 255);
    std::uniform_int_distribution<int> letter('a', 'h');
    for (auto& c : content) {
        c = static_cast<char>(compressible ? letter(rng) : byte(rng));
    }
    return content;
}

std::size_t content_hash(std::string_view content) {
    return std::hash<std::string_view>{}(content);
}

FoundContents gather_contents(const fs::path& dir) {
    FoundContents found;
    const auto options = fs::directory_options::follow_directory_symlink;
    for (const auto& entry : fs::recursive_directory_iterator(dir, options)) {
        std::error_code ec;
        if (!entry.is_regular_file(ec) || entry.is_symlink(ec)) {
            continue;
        }
        ++found.loose[content_hash(read_file(entry.path()))];
        if (!looks_like_zip(entry.path())) {
            continue;
        }
        try {
            const ZipArchive zip = read_zip(entry.path());
            for (const auto& e : zip.entries) {
                ++found.zipped[content_hash(e.data)];
            }
            ++found.zips_read;
        } catch (const std::runtime_error&) {
            // Torn by a kill, or not an archive at all.
        }
    }
    return found;
}

namespace {

// Code points of `text`, or nothing when it is not valid UTF-8.
std::optional<std::vector<std::uint32_t>> decode(const std::string& text) {
    iconv_t cd = ::iconv_open("UTF-32LE", "UTF-8");
    if (cd == reinterpret_cast<iconv_t>(-1)) {
        throw std::runtime_error("iconv_open failed");
    }
    std::vector<char> out(text.size() * 4 + 4);
    char* in_ptr = const_cast<char*>(text.data());
    std::size_t in_left = text.size();
    char* out_ptr = out.data();
    std::size_t out_left = out.size();
    const std::size_t rc = ::iconv(cd, &in_ptr, &in_left, &out_ptr, &out_left);
    ::iconv_close(cd);
    if (rc == static_cast<std::size_t>(-1) || in_left != 0) {
        return std::nullopt;
    }
    std::vector<std::uint32_t> code_points((out.size() - out_left) / 4);
    std::memcpy(code_points.data(), out.data(), code_points.size() * 4);
    return code_points;
}

} // namespace

bool is_valid_utf8(const std::string& text) {
    return decode(text).has_value();
}

bool is_clean_log_line(const std::string& line) {
    const auto code_points = decode(line);
    if (!code_points) {
        return false;
    }
    for (std::size_t i = 0; i < code_points->size(); ++i) {
        const std::uint32_t cp = (*code_points)[i];
        // Besides C0 and DEL: NEL and the Unicode line and paragraph separators, which a
        // text view also breaks lines at, and the bidi controls, which reorder the line.
        const bool breaks = cp < 0x20 || cp == 0x7F || cp == 0x85 || cp == 0x2028 || cp == 0x2029;
        const bool reorders = cp == 0x061C || cp == 0x200E || cp == 0x200F ||
                              (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069);
        if ((breaks || reorders) && !(i == 0 && cp == '\n')) {
            return false;
        }
    }
    return true;
}

} // namespace testing_support
