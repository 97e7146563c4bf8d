#include "platform.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <utility>

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>
#else
#include <csignal>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef __linux__
#include <malloc.h>
#include <sys/syscall.h>
#endif
#endif

namespace fs = std::filesystem;

namespace platform {

namespace {

std::error_code last_error() noexcept {
#ifdef _WIN32
    return {static_cast<int>(::GetLastError()), std::system_category()};
#else
    return {errno, std::generic_category()};
#endif
}

#ifdef _WIN32
std::optional<std::string> env_utf8(const wchar_t* name) {
    const wchar_t* value = _wgetenv(name);
    if (value == nullptr || *value == L'\0') {
        return std::nullopt;
    }
    const auto text = fs::path(value).u8string();
    return std::string(text.begin(), text.end());
}
#endif

} // namespace

std::optional<std::string> home_directory() {
#ifdef _WIN32
    if (auto profile = env_utf8(L"USERPROFILE")) {
        return profile;
    }
    auto drive = env_utf8(L"HOMEDRIVE");
    auto path = env_utf8(L"HOMEPATH");
    if (drive && path) {
        return *drive + *path;
    }
    return std::nullopt;
#else
    if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
        return std::string(home);
    }
    struct passwd entry {};
    struct passwd* found = nullptr;
    char buffer[4096];
    if (::getpwuid_r(::getuid(), &entry, buffer, sizeof buffer, &found) == 0 && found != nullptr &&
        found->pw_dir != nullptr && *found->pw_dir != '\0') {
        return std::string(found->pw_dir);
    }
    return std::nullopt;
#endif
}

std::error_code rename_no_replace(const fs::path& from, const fs::path& to) noexcept {
#ifdef _WIN32
    // Without MOVEFILE_REPLACE_EXISTING the call refuses an existing target.
    if (::MoveFileExW(from.c_str(), to.c_str(), 0)) {
        return {};
    }
    const DWORD error = ::GetLastError();
    if (error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS) {
        return std::make_error_code(std::errc::file_exists);
    }
    return {static_cast<int>(error), std::system_category()};
#else
#if defined(__linux__) && defined(SYS_renameat2)
    if (::syscall(SYS_renameat2, AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), 1u /*NOREPLACE*/) ==
        0) {
        return {};
    }
    if (errno != EINVAL && errno != ENOSYS) {
        return last_error();
    }
#endif
    // File systems without renameat2 support: a hard link fails on an existing target,
    // and only then is the old name dropped.
    if (::link(from.c_str(), to.c_str()) != 0) {
        return last_error();
    }
    if (::unlink(from.c_str()) != 0) {
        const auto ec = last_error();
        ::unlink(to.c_str());
        return ec;
    }
    return {};
#endif
}

std::error_code flush_directory(const fs::path& dir) noexcept {
#ifdef _WIN32
    // A folder opened with write access is flushed like a file. Where that is refused (no
    // right to open it so, or a file system that cannot flush one), NTFS still commits the
    // rename to its log before the deletions that follow it.
    const HANDLE h = ::CreateFileW(dir.c_str(), GENERIC_WRITE,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                   OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    DWORD error = ERROR_SUCCESS;
    if (h == INVALID_HANDLE_VALUE) {
        error = ::GetLastError();
    } else {
        if (!::FlushFileBuffers(h)) {
            error = ::GetLastError();
        }
        ::CloseHandle(h);
    }
    if (error == ERROR_SUCCESS || error == ERROR_ACCESS_DENIED || error == ERROR_INVALID_FUNCTION) {
        return {};
    }
    return {static_cast<int>(error), std::system_category()};
#else
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        return last_error();
    }
    const bool flushed = ::fsync(fd) == 0;
    const std::error_code ec = flushed ? std::error_code{} : last_error();
    ::close(fd);
    // EINVAL: a file system that has nothing to flush for a folder.
    if (ec == std::errc::invalid_argument) {
        return {};
    }
    return ec;
#endif
}

std::error_code set_hidden(const fs::path& path, bool hidden) noexcept {
#ifdef _WIN32
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        return last_error();
    }
    DWORD wanted =
        hidden ? attributes | FILE_ATTRIBUTE_HIDDEN : attributes & ~DWORD{FILE_ATTRIBUTE_HIDDEN};
    // FILE_ATTRIBUTE_NORMAL is valid only alone.
    wanted &= ~DWORD{FILE_ATTRIBUTE_NORMAL};
    if (wanted == (attributes & ~DWORD{FILE_ATTRIBUTE_NORMAL})) {
        return {};
    }
    if (!::SetFileAttributesW(path.c_str(), wanted == 0 ? FILE_ATTRIBUTE_NORMAL : wanted)) {
        return last_error();
    }
    return {};
#else
    (void)path;
    (void)hidden;
    return {};
#endif
}

#ifdef _WIN32
namespace {

bool starts_with(const std::wstring& text, std::wstring_view prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

// Forms that the system takes as they are: extended-length and device paths.
bool is_verbatim(const std::wstring& text) {
    return starts_with(text, LR"(\\?\)") || starts_with(text, LR"(\\.\)");
}

// The absolute form of `text` as the system resolves it; empty when it cannot.
std::wstring full_path_name(const std::wstring& text) {
    std::wstring full(MAX_PATH, L'\0');
    for (;;) {
        const DWORD size =
            ::GetFullPathNameW(text.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
        if (size < full.size()) {
            full.resize(size);
            return full;
        }
        full.resize(size); // too small: `size` counts the terminating null too
    }
}

} // namespace
#endif

fs::path long_path_form(const fs::path& path) {
#ifdef _WIN32
    const std::wstring& text = path.native();
    if (text.empty() || is_verbatim(text)) {
        return path;
    }
    const std::wstring full = full_path_name(text);
    if (full.empty()) {
        return path; // the calls on it then fail with the system's own reason
    }
    if (is_verbatim(full)) {
        return fs::path(full);
    }
    if (starts_with(full, LR"(\\)")) {
        return fs::path(LR"(\\?\UNC\)" + full.substr(2));
    }
    return fs::path(LR"(\\?\)" + full);
#else
    return path;
#endif
}

namespace {

#ifdef _WIN32
bool is_missing_error(DWORD error) noexcept {
    switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
    case ERROR_BAD_PATHNAME:
    case ERROR_DIRECTORY:
        return true;
    default:
        return false;
    }
}

fs::file_type type_of(DWORD attributes) noexcept {
    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        return fs::file_type::symlink;
    }
    return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? fs::file_type::directory
                                                        : fs::file_type::regular;
}

// The attributes of what a reparse point leads to, found by opening it.
bool followed_attributes(const fs::path& path, DWORD& attributes) noexcept {
    const HANDLE h = ::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                   OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        return false;
    }
    BY_HANDLE_FILE_INFORMATION info{};
    const bool got = ::GetFileInformationByHandle(h, &info);
    const DWORD error = ::GetLastError();
    ::CloseHandle(h);
    ::SetLastError(error);
    attributes = info.dwFileAttributes;
    return got;
}

// Closes a search handle however the listing ends.
struct FindHandle {
    HANDLE handle;
    ~FindHandle() { ::FindClose(handle); }
};

bool is_dot_or_dot_dot(const wchar_t* name) noexcept {
    return name[0] == L'.' && (name[1] == L'\0' || (name[1] == L'.' && name[2] == L'\0'));
}
#else
// The type the listing already knows, without asking again: only an entry the listing did
// not type costs a call, as in std::filesystem. Special files are left to the caller.
fs::file_type listed_type(const fs::directory_entry& entry) noexcept {
    std::error_code ec;
    if (entry.is_symlink(ec)) {
        return fs::file_type::symlink;
    }
    if (!ec && entry.is_regular_file(ec)) {
        return fs::file_type::regular;
    }
    if (!ec && entry.is_directory(ec)) {
        return fs::file_type::directory;
    }
    return fs::file_type::unknown;
}
#endif

} // namespace

void list_directory(const fs::path& dir, const std::function<void(const DirectoryEntry&)>& visit) {
#ifdef _WIN32
    const fs::path folder = long_path_form(dir);
    std::wstring pattern = folder.native();
    if (pattern.empty() || pattern.back() != L'\\') {
        pattern += L'\\';
    }
    pattern += L'*';
    WIN32_FIND_DATAW data{};
    const HANDLE h = ::FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &data,
                                        FindExSearchNameMatch, nullptr, FIND_FIRST_EX_LARGE_FETCH);
    if (h == INVALID_HANDLE_VALUE) {
        const auto ec = last_error();
        // A folder without even "." and "..", as a drive's root, has nothing to list.
        std::error_code ignored;
        if (ec.value() == ERROR_FILE_NOT_FOUND &&
            followed_type(folder, ignored) == fs::file_type::directory) {
            return;
        }
        throw std::system_error(ec);
    }
    const FindHandle search{h};
    do {
        if (!is_dot_or_dot_dot(data.cFileName)) {
            visit(DirectoryEntry{fs::path(data.cFileName), type_of(data.dwFileAttributes)});
        }
    } while (::FindNextFileW(h, &data));
    if (::GetLastError() != ERROR_NO_MORE_FILES) {
        throw std::system_error(last_error());
    }
#else
    for (const auto& entry : fs::directory_iterator(dir)) {
        visit(DirectoryEntry{entry.path().filename(), listed_type(entry)});
    }
#endif
}

fs::file_type followed_type(const fs::path& path, std::error_code& ec) noexcept {
#ifdef _WIN32
    DWORD attributes = ::GetFileAttributesW(path.c_str());
    const bool found =
        attributes != INVALID_FILE_ATTRIBUTES &&
        ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0 || followed_attributes(path, attributes));
    if (found) {
        ec.clear();
        return type_of(attributes & ~DWORD{FILE_ATTRIBUTE_REPARSE_POINT});
    }
    const DWORD error = ::GetLastError();
    if (error == ERROR_CANT_RESOLVE_FILENAME) {
        ec = std::make_error_code(std::errc::too_many_symbolic_link_levels);
        return fs::file_type::none;
    }
    ec = {static_cast<int>(error), std::system_category()};
    return is_missing_error(error) ? fs::file_type::not_found : fs::file_type::none;
#else
    return fs::status(path, ec).type();
#endif
}

std::error_code create_directory(const fs::path& dir) noexcept {
#ifdef _WIN32
    if (::CreateDirectoryW(dir.c_str(), nullptr)) {
        return {};
    }
    const auto ec = last_error();
    if (ec.value() != ERROR_ALREADY_EXISTS) {
        return ec;
    }
    std::error_code ignored;
    if (followed_type(dir, ignored) == fs::file_type::directory) {
        return {};
    }
    return std::make_error_code(std::errc::file_exists);
#else
    std::error_code ec;
    fs::create_directory(dir, ec);
    return ec;
#endif
}

std::error_code copy_permissions(const fs::path& from, const fs::path& to) noexcept {
#ifdef _WIN32
    const DWORD source = ::GetFileAttributesW(from.c_str());
    const DWORD target = ::GetFileAttributesW(to.c_str());
    if (source == INVALID_FILE_ATTRIBUTES || target == INVALID_FILE_ATTRIBUTES) {
        return last_error();
    }
    constexpr DWORD kReadOnly = FILE_ATTRIBUTE_READONLY;
    // FILE_ATTRIBUTE_NORMAL is valid only alone.
    const DWORD wanted =
        ((target & ~kReadOnly) | (source & kReadOnly)) & ~DWORD{FILE_ATTRIBUTE_NORMAL};
    if (!::SetFileAttributesW(to.c_str(), wanted == 0 ? FILE_ATTRIBUTE_NORMAL : wanted)) {
        return last_error();
    }
    return {};
#else
    std::error_code ec;
    const auto status = fs::status(from, ec);
    if (!ec) {
        fs::permissions(to, status.permissions(), ec);
    }
    return ec;
#endif
}

std::error_code delete_file(const fs::path& path) noexcept {
#ifdef _WIN32
    if (::DeleteFileW(path.c_str())) {
        return {};
    }
    const auto ec = last_error();
    if (ec.value() == ERROR_FILE_NOT_FOUND || ec.value() == ERROR_PATH_NOT_FOUND) {
        return {};
    }
    return ec;
#else
    std::error_code ec;
    fs::remove(path, ec);
    return ec;
#endif
}

std::error_code remove_file(const fs::path& path) noexcept {
#ifdef _WIN32
    if (::DeleteFileW(path.c_str())) {
        return {};
    }
    DWORD error = ::GetLastError();
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    if (error == ERROR_ACCESS_DENIED && attributes != INVALID_FILE_ATTRIBUTES &&
        (attributes & FILE_ATTRIBUTE_READONLY) != 0 &&
        ::SetFileAttributesW(path.c_str(), attributes & ~DWORD{FILE_ATTRIBUTE_READONLY})) {
        if (::DeleteFileW(path.c_str())) {
            return {};
        }
        error = ::GetLastError();
        ::SetFileAttributesW(path.c_str(), attributes);
    }
    if (error == ERROR_FILE_NOT_FOUND) {
        return {};
    }
    return {static_cast<int>(error), std::system_category()};
#else
    std::error_code ec;
    fs::remove(path, ec);
    return ec;
#endif
}

std::error_code copy_modification_time(const fs::path& from, const fs::path& to) noexcept {
#ifdef _WIN32
    WIN32_FILE_ATTRIBUTE_DATA source{};
    if (!::GetFileAttributesExW(from.c_str(), GetFileExInfoStandard, &source)) {
        return last_error();
    }
    const HANDLE h = ::CreateFileW(to.c_str(), FILE_WRITE_ATTRIBUTES,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                   OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        return last_error();
    }
    const bool set = ::SetFileTime(h, nullptr, nullptr, &source.ftLastWriteTime);
    const std::error_code ec = set ? std::error_code{} : last_error();
    ::CloseHandle(h);
    return ec;
#else
    std::error_code ec;
    const auto mtime = fs::last_write_time(from, ec);
    if (!ec) {
        fs::last_write_time(to, mtime, ec);
    }
    return ec;
#endif
}

bool is_locked_error(const std::error_code& ec) noexcept {
#ifdef _WIN32
    if (ec.category() == std::system_category()) {
        switch (ec.value()) {
        case ERROR_ACCESS_DENIED:
        case ERROR_SHARING_VIOLATION:
        case ERROR_LOCK_VIOLATION:
            return true;
        default:
            break;
        }
    }
#endif
    return ec == std::errc::permission_denied || ec == std::errc::operation_not_permitted;
}

std::optional<std::tm> local_time(std::time_t t) noexcept {
    std::tm tm{};
#ifdef _WIN32
    if (::localtime_s(&tm, &t) != 0) {
        return std::nullopt;
    }
#else
    if (::localtime_r(&t, &tm) == nullptr) {
        return std::nullopt;
    }
#endif
    return tm;
}

std::vector<std::string> command_line_arguments(int argc, char** argv) {
    std::vector<std::string> arguments;
#ifdef _WIN32
    (void)argc;
    (void)argv;
    int count = 0;
    wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
    if (wide == nullptr) {
        throw std::system_error(last_error());
    }
    for (int i = 1; i < count; ++i) {
        const auto text = fs::path(wide[i]).u8string();
        arguments.emplace_back(text.begin(), text.end());
    }
    ::LocalFree(wide);
#else
    arguments.assign(argv + std::min(argc, 1), argv + argc);
#endif
    return arguments;
}

#ifdef _WIN32
namespace {

std::error_code write_console(HANDLE console, std::string_view utf8) noexcept {
    if (utf8.empty()) {
        return {};
    }
    const int size = static_cast<int>(utf8.size());
    std::wstring wide(static_cast<std::size_t>(size), L'\0'); // never more units than bytes
    const int units = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, wide.data(), size);
    if (units == 0) {
        return last_error();
    }
    for (int done = 0; done < units;) {
        DWORD written = 0;
        if (!::WriteConsoleW(console, wide.data() + done, static_cast<DWORD>(units - done),
                             &written, nullptr)) {
            return last_error();
        }
        done += static_cast<int>(written);
    }
    return {};
}

} // namespace
#endif

std::error_code write_std(StdStream stream, std::string_view utf8) noexcept {
#ifdef _WIN32
    const HANDLE handle =
        ::GetStdHandle(stream == StdStream::output ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
    if (handle == INVALID_HANDLE_VALUE) {
        return last_error();
    }
    if (handle == nullptr) {
        return {};
    }
    DWORD mode = 0;
    if (::GetConsoleMode(handle, &mode)) {
        return write_console(handle, utf8);
    }
    while (!utf8.empty()) {
        DWORD written = 0;
        if (!::WriteFile(handle, utf8.data(), static_cast<DWORD>(utf8.size()), &written, nullptr)) {
            return last_error();
        }
        utf8.remove_prefix(written);
    }
#else
    const int fd = stream == StdStream::output ? STDOUT_FILENO : STDERR_FILENO;
    while (!utf8.empty()) {
        const ssize_t written = ::write(fd, utf8.data(), utf8.size());
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return last_error();
        }
        utf8.remove_prefix(static_cast<std::size_t>(written));
    }
#endif
    return {};
}

void ignore_broken_pipe() noexcept {
#ifndef _WIN32
    std::signal(SIGPIPE, SIG_IGN);
#endif
}

void keep_freed_heap() noexcept {
#if defined(__GLIBC__)
    ::mallopt(M_TRIM_THRESHOLD, 256 * 1024 * 1024);
    ::mallopt(M_MMAP_THRESHOLD, 16 * 1024 * 1024);
#endif
}

std::error_code size_and_mtime(const fs::path& path, std::uintmax_t& size,
                               fs::file_time_type& mtime) noexcept {
#ifdef _WIN32
    // Opened, so that links are followed as stat follows them; std::filesystem on mingw would
    // round the time to the second, the handle keeps the system's 100 ns.
    const HANDLE h = ::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                   OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        return last_error();
    }
    BY_HANDLE_FILE_INFORMATION info{};
    const bool got = ::GetFileInformationByHandle(h, &info);
    const std::error_code ec = got ? std::error_code{} : last_error();
    ::CloseHandle(h);
    if (ec) {
        return ec;
    }
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        return std::make_error_code(std::errc::is_a_directory);
    }
    using namespace std::chrono;
    using ticks = duration<std::int64_t, std::ratio<1, 10'000'000>>;
    constexpr std::int64_t kTicksFrom1601To1970 = 116'444'736'000'000'000;
    const std::int64_t written =
        static_cast<std::int64_t>((std::uint64_t{info.ftLastWriteTime.dwHighDateTime} << 32) |
                                  info.ftLastWriteTime.dwLowDateTime) -
        kTicksFrom1601To1970;
    // The same limit as std::filesystem::last_write_time: nanoseconds since 1970 in 64 bits.
    if (written >= duration_cast<ticks>(nanoseconds::max()).count() ||
        written <= duration_cast<ticks>(nanoseconds::min()).count()) {
        return std::make_error_code(std::errc::value_too_large);
    }
    size = (std::uintmax_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow;
    mtime = file_clock::from_sys(sys_time<nanoseconds>(duration_cast<nanoseconds>(ticks{written})));
    return {};
#else
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        return last_error();
    }
    if (S_ISDIR(st.st_mode)) {
        return std::make_error_code(std::errc::is_a_directory);
    }
    if (!S_ISREG(st.st_mode)) {
        return std::make_error_code(std::errc::not_supported);
    }
    using namespace std::chrono;
    // The same limit as std::filesystem::last_write_time: nanoseconds since 1970 in 64 bits.
    constexpr auto limit = duration_cast<seconds>(nanoseconds::max()).count();
    if (st.st_mtim.tv_sec >= limit || st.st_mtim.tv_sec <= -limit) {
        return std::make_error_code(std::errc::value_too_large);
    }
    size = static_cast<std::uintmax_t>(st.st_size);
    mtime = file_clock::from_sys(sys_seconds{seconds{st.st_mtim.tv_sec}} +
                                 nanoseconds{st.st_mtim.tv_nsec});
    return {};
#endif
}

// ---- File ------------------------------------------------------------------------------

namespace {

constexpr std::size_t kWritebackStep = 8 * 1024 * 1024;

} // namespace

File::File(File&& other) noexcept {
    *this = std::move(other);
}

File& File::operator=(File&& other) noexcept {
    if (this != &other) {
        std::error_code ignored;
        close(ignored);
#ifdef _WIN32
        handle_ = std::exchange(other.handle_, nullptr);
#else
        fd_ = std::exchange(other.fd_, -1);
#endif
        unhinted_ = std::exchange(other.unhinted_, 0);
    }
    return *this;
}

File::~File() {
    std::error_code ignored;
    close(ignored);
}

bool File::is_open() const noexcept {
#ifdef _WIN32
    return handle_ != nullptr;
#else
    return fd_ >= 0;
#endif
}

File File::open_read(const fs::path& path, std::error_code& ec) noexcept {
    File file;
#ifdef _WIN32
    HANDLE h = ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                             nullptr, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        ec = last_error();
        return file;
    }
    file.handle_ = h;
#else
    // O_NONBLOCK keeps a FIFO swapped in for the file from blocking the open.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        ec = last_error();
        return file;
    }
    file.fd_ = fd;
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        ec = last_error();
        return File{};
    }
    if (!S_ISREG(st.st_mode)) {
        ec = std::make_error_code(std::errc::invalid_argument);
        return File{};
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
#endif
    ec.clear();
    return file;
}

File File::create_new(const fs::path& path, std::error_code& ec) noexcept {
    File file;
#ifdef _WIN32
    HANDLE h = ::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        const DWORD error = ::GetLastError();
        ec = (error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS)
                 ? std::make_error_code(std::errc::file_exists)
                 : std::error_code(static_cast<int>(error), std::system_category());
        return file;
    }
    file.handle_ = h;
#else
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0666);
    if (fd < 0) {
        ec = last_error();
        return file;
    }
    file.fd_ = fd;
#endif
    ec.clear();
    return file;
}

std::size_t File::read(void* buffer, std::size_t size, std::error_code& ec) noexcept {
#ifdef _WIN32
    DWORD got = 0;
    const DWORD want = size > 0x40000000u ? 0x40000000u : static_cast<DWORD>(size);
    if (!::ReadFile(static_cast<HANDLE>(handle_), buffer, want, &got, nullptr)) {
        ec = last_error();
        return 0;
    }
    ec.clear();
    return got;
#else
    for (;;) {
        const ssize_t got = ::read(fd_, buffer, size);
        if (got >= 0) {
            ec.clear();
            return static_cast<std::size_t>(got);
        }
        if (errno != EINTR) {
            ec = last_error();
            return 0;
        }
    }
#endif
}

void File::write_all(const void* buffer, std::size_t size, std::error_code& ec) noexcept {
    const auto* bytes = static_cast<const unsigned char*>(buffer);
    while (size > 0) {
#ifdef _WIN32
        DWORD put = 0;
        const DWORD want = size > 0x40000000u ? 0x40000000u : static_cast<DWORD>(size);
        if (!::WriteFile(static_cast<HANDLE>(handle_), bytes, want, &put, nullptr)) {
            ec = last_error();
            return;
        }
#else
        const ssize_t put = ::write(fd_, bytes, size);
        if (put < 0) {
            if (errno == EINTR) {
                continue;
            }
            ec = last_error();
            return;
        }
#endif
        bytes += put;
        size -= static_cast<std::size_t>(put);
        unhinted_ += static_cast<std::size_t>(put);
    }
    // A large archive or copy then goes to the disk while the rest is still being made,
    // instead of all at once in the closing flush_to_disk.
    if (unhinted_ >= kWritebackStep) {
        start_writeback();
        unhinted_ = 0;
    }
    ec.clear();
}

void File::start_writeback() noexcept {
#if defined(__linux__)
    ::sync_file_range(fd_, 0, 0, SYNC_FILE_RANGE_WRITE);
#elif defined(_WIN32)
    // Nothing to do: the cache manager's lazy writer already writes dirty pages early.
#endif
}

void File::seek(std::uint64_t offset, std::error_code& ec) noexcept {
#ifdef _WIN32
    LARGE_INTEGER to{};
    to.QuadPart = static_cast<LONGLONG>(offset);
    if (!::SetFilePointerEx(static_cast<HANDLE>(handle_), to, nullptr, FILE_BEGIN)) {
        ec = last_error();
        return;
    }
#else
    if (::lseek(fd_, static_cast<off_t>(offset), SEEK_SET) < 0) {
        ec = last_error();
        return;
    }
#endif
    ec.clear();
}

void File::flush_to_disk(std::error_code& ec) noexcept {
#ifdef _WIN32
    if (!::FlushFileBuffers(static_cast<HANDLE>(handle_))) {
        ec = last_error();
        return;
    }
#else
    if (::fsync(fd_) != 0) {
        ec = last_error();
        return;
    }
#endif
    ec.clear();
}

void File::close(std::error_code& ec) noexcept {
    ec.clear();
#ifdef _WIN32
    if (handle_ != nullptr) {
        if (!::CloseHandle(static_cast<HANDLE>(handle_))) {
            ec = last_error();
        }
        handle_ = nullptr;
    }
#else
    if (fd_ >= 0) {
        if (::close(fd_) != 0 && errno != EINTR) {
            ec = last_error();
        }
        fd_ = -1;
    }
#endif
}

} // namespace platform
