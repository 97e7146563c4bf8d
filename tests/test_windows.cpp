// What only Windows does to the engine: files held open by other programs, names that differ
// only in case, read-only files, the profile folder as home, and wide-character names.
#include "archive_mark.h"
#include "config.h"
#include "file_ops.h"
#include "free_name.h"
#include "logic.h"
#include "platform.h"
#include "protected_folders.h"
#include "staged_file.h"
#include "test_support.h"
#include "text.h"
#include "zip_builder.h"
#include "zip_reader.h"
#include "zip_writer.h"

#include <gtest/gtest.h>

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <cstdlib>
#include <map>
#include <optional>
#include <tuple>
#include <windows.h>

using namespace testing_support;

namespace {

// A handle another program keeps on a file, with the sharing it allows us.
class HeldOpen {
  public:
    HeldOpen(const fs::path& path, DWORD share, DWORD access = GENERIC_READ | GENERIC_WRITE)
        : handle_(::CreateFileW(path.c_str(), access, share, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr)) {
        if (handle_ == INVALID_HANDLE_VALUE) {
            throw std::system_error(static_cast<int>(::GetLastError()), std::system_category());
        }
    }
    ~HeldOpen() { ::CloseHandle(handle_); }
    HANDLE handle() const { return handle_; }
    HeldOpen(const HeldOpen&) = delete;
    HeldOpen& operator=(const HeldOpen&) = delete;

  private:
    HANDLE handle_;
};

// A view of a file mapped into memory by another program, which stops its deletion.
class MappedView {
  public:
    explicit MappedView(const fs::path& path)
        : file_(path, FILE_SHARE_READ | FILE_SHARE_DELETE, GENERIC_READ) {
        mapping_ = ::CreateFileMappingW(file_.handle(), nullptr, PAGE_READONLY, 0, 0, nullptr);
        view_ = mapping_ != nullptr ? ::MapViewOfFile(mapping_, FILE_MAP_READ, 0, 0, 0) : nullptr;
        if (view_ == nullptr) {
            throw std::system_error(static_cast<int>(::GetLastError()), std::system_category());
        }
    }
    ~MappedView() {
        ::UnmapViewOfFile(view_);
        ::CloseHandle(mapping_);
    }
    MappedView(const MappedView&) = delete;
    MappedView& operator=(const MappedView&) = delete;

  private:
    HeldOpen file_;
    HANDLE mapping_ = nullptr;
    void* view_ = nullptr;
};

void set_read_only(const fs::path& path, bool read_only) {
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    ASSERT_NE(attributes, INVALID_FILE_ATTRIBUTES);
    const DWORD wanted = read_only ? (attributes | FILE_ATTRIBUTE_READONLY)
                                   : (attributes & ~DWORD{FILE_ATTRIBUTE_READONLY});
    ASSERT_TRUE(::SetFileAttributesW(path.c_str(), wanted));
}

// Modification time in the system's own 100 ns units, which std::filesystem rounds to seconds.
ULONGLONG write_time(const fs::path& path) {
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!::GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) {
        throw std::system_error(static_cast<int>(::GetLastError()), std::system_category());
    }
    return (ULONGLONG{data.ftLastWriteTime.dwHighDateTime} << 32) |
           data.ftLastWriteTime.dwLowDateTime;
}

// A time as the system counts it, in 100 ns units since 1601.
ULONGLONG system_ticks(std::chrono::sys_time<std::chrono::nanoseconds> t) {
    using ticks = std::chrono::duration<std::int64_t, std::ratio<1, 10'000'000>>;
    const auto since_1970 = std::chrono::duration_cast<ticks>(t.time_since_epoch()).count();
    return static_cast<ULONGLONG>(since_1970) + 116'444'736'000'000'000ULL;
}

// A file made and read through its "\\?\" path, as only such a path reaches CON or "trail.".
void write_long(const fs::path& path, const std::string& content, ULONGLONG time) {
    const HANDLE h = ::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                   FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << utf8(path);
    DWORD put = 0;
    EXPECT_TRUE(::WriteFile(h, content.data(), static_cast<DWORD>(content.size()), &put, nullptr));
    const FILETIME ft{static_cast<DWORD>(time), static_cast<DWORD>(time >> 32)};
    EXPECT_TRUE(::SetFileTime(h, nullptr, nullptr, &ft));
    ::CloseHandle(h);
}

std::string read_long(const fs::path& path) {
    const HANDLE h = ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                   OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        return "<cannot open>";
    }
    std::string content(4096, '\0');
    DWORD got = 0;
    ::ReadFile(h, content.data(), static_cast<DWORD>(content.size()), &got, nullptr);
    ::CloseHandle(h);
    content.resize(got);
    return content;
}

// Deletes the files of those names through the "\\?\" path, which the temporary folder's
// removal does not take: there "CON" opens the console.
class LongNamesGone {
  public:
    LongNamesGone(const fs::path& dir, std::vector<std::string> names)
        : folder_(platform::long_path_form(dir)), names_(std::move(names)) {}
    ~LongNamesGone() {
        for (const auto& name : names_) {
            ::DeleteFileW((folder_ / u8path(name)).c_str());
        }
    }
    LongNamesGone(const LongNamesGone&) = delete;
    LongNamesGone& operator=(const LongNamesGone&) = delete;

  private:
    fs::path folder_;
    std::vector<std::string> names_;
};

void set_write_time(const fs::path& path, ULONGLONG time) {
    const FILETIME ft{static_cast<DWORD>(time), static_cast<DWORD>(time >> 32)};
    const HANDLE h = ::CreateFileW(path.c_str(), FILE_WRITE_ATTRIBUTES, 0, nullptr, OPEN_EXISTING,
                                   FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(::SetFileTime(h, nullptr, nullptr, &ft));
    ::CloseHandle(h);
}

bool has_attribute(const fs::path& path, DWORD attribute) {
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & attribute) != 0;
}

bool is_read_only(const fs::path& path) {
    return has_attribute(path, FILE_ATTRIBUTE_READONLY);
}

bool is_hidden(const fs::path& path) {
    return has_attribute(path, FILE_ATTRIBUTE_HIDDEN);
}

// Read-only files would outlive the temporary folder's removal.
class WindowsFolder : public testing::Test {
  protected:
    ~WindowsFolder() override { clear_read_only(dir.path()); }

    static void clear_read_only(const fs::path& root) {
        std::error_code ec;
        for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end;
             it.increment(ec)) {
            const DWORD attributes = ::GetFileAttributesW(it->path().c_str());
            if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY)) {
                ::SetFileAttributesW(it->path().c_str(),
                                     attributes & ~DWORD{FILE_ATTRIBUTE_READONLY});
            }
        }
    }

    fs::path category(const std::string& name) const { return dir / "Архив" / u8path(name); }
    std::string target() const { return utf8(dir.path()); }

    TempDir dir;
    LogLines log;
    VellakoProcessor processor{log.sink()};
};

// ---- Files held open by other programs ---------------------------------------------------

struct Holder {
    const char* name;
    DWORD share;
};

class HeldFile : public WindowsFolder, public testing::WithParamInterface<Holder> {};

TEST_P(HeldFile, IsReportedLockedAmongTenAndMovedOnceReleased) {
    for (int i = 0; i < 10; ++i) {
        write_file(dir / ("файл " + std::to_string(i) + ".txt"), "content " + std::to_string(i));
    }
    std::optional<HeldOpen> holder(std::in_place, dir / "файл 3.txt", GetParam().share);

    EXPECT_TRUE(processor.sort_files(target()));

    EXPECT_EQ(log.count_prefix("📦 "), 9);
    EXPECT_TRUE(log.contains(
        "⚠️ Файл заблокирован: файл 3.txt (пропущен)"));
    EXPECT_EQ(log.count_prefix("⚠️ "), 1);
    EXPECT_EQ(processor.stats.sorted, 9);
    EXPECT_EQ(processor.stats.errors, 1);
    EXPECT_EQ(names_in(category("Документы")).size(), 9u);
    EXPECT_FALSE(names_in(category("Документы")).count("файл 3.txt"));

    holder.reset();
    EXPECT_EQ(read_file(dir / "файл 3.txt"), "content 3");
    EXPECT_TRUE(processor.sort_files(target()));
    EXPECT_EQ(read_file(category("Документы") / u8path("файл 3.txt")), "content 3");
}

INSTANTIATE_TEST_SUITE_P(Sharing, HeldFile,
                         testing::Values(Holder{"ReadAndWrite", FILE_SHARE_READ | FILE_SHARE_WRITE},
                                         Holder{"Nothing", 0},
                                         Holder{"EvenDeletion", FILE_SHARE_READ | FILE_SHARE_WRITE |
                                                                    FILE_SHARE_DELETE}),
                         [](const auto& info) { return std::string(info.param.name); });

struct RenameFailure {
    const char* name;
    std::error_code error;
    bool locked;
    bool copied;
};

std::error_code win32(DWORD code) {
    return {static_cast<int>(code), std::system_category()};
}

// Only a destination on another volume is copied; a file in use is the locked line at once.
TEST(WindowsErrors, EachRenameFailureTakesItsBranch) {
    const RenameFailure cases[] = {
        {"sharing violation", win32(ERROR_SHARING_VIOLATION), true, false},
        {"lock violation", win32(ERROR_LOCK_VIOLATION), true, false},
        {"access denied", win32(ERROR_ACCESS_DENIED), true, false},
        {"another volume", win32(ERROR_NOT_SAME_DEVICE), false, true},
        {"disk full", win32(ERROR_DISK_FULL), false, false},
        {"not found", win32(ERROR_FILE_NOT_FOUND), false, false},
        {"name taken", std::make_error_code(std::errc::file_exists), false, false},
        {"errno's permission denied", std::make_error_code(std::errc::permission_denied), true,
         false},
        {"errno's cross-device link", std::make_error_code(std::errc::cross_device_link), false,
         false},
        {"errno's busy", std::make_error_code(std::errc::device_or_resource_busy), false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(platform::is_locked_error(c.error), c.locked) << c.name;
        EXPECT_EQ(platform::copy_may_replace_rename(c.error), c.copied) << c.name;
    }
}

std::string utf8_of_wide(const wchar_t* wide, int length) {
    const int size = ::WideCharToMultiByte(CP_UTF8, 0, wide, length, nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(size), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, wide, length, out.data(), size, nullptr, nullptr);
    return out;
}

// The narrow call that std::system_category uses answers in the ANSI code page.
TEST(WindowsErrors, SystemTextsAreTheWideOnesInUtf8) {
    for (const DWORD code : {ERROR_FILE_NOT_FOUND, ERROR_ACCESS_DENIED, ERROR_SHARING_VIOLATION,
                             ERROR_DISK_FULL, ERROR_NOT_SAME_DEVICE}) {
        wchar_t* wide = nullptr;
        const DWORD length =
            ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                 FORMAT_MESSAGE_IGNORE_INSERTS,
                             nullptr, code, 0, reinterpret_cast<wchar_t*>(&wide), 0, nullptr);
        ASSERT_GT(length, 0u) << code;
        const std::string expected = utf8_of_wide(wide, static_cast<int>(length));
        ::LocalFree(wide);
        const std::string message = text::system_message(win32(code));
        EXPECT_EQ(message, expected) << code;
        EXPECT_EQ(text::valid_utf8(message), message) << code;
        EXPECT_EQ(text::error_text(win32(code)) + "\r\n", message) << code;
    }
}

// The C++ library's own failures are described by the Windows code that means the same, in
// the user's language; one with no such code keeps the library's text.
TEST(WindowsErrors, LibraryFailuresGetTheTextOfTheirWindowsCode) {
    const std::pair<std::errc, DWORD> cases[] = {
        {std::errc::file_exists, ERROR_FILE_EXISTS},
        {std::errc::not_a_directory, ERROR_DIRECTORY},
        {std::errc::filename_too_long, ERROR_FILENAME_EXCED_RANGE},
        {std::errc::no_such_file_or_directory, ERROR_FILE_NOT_FOUND},
        {std::errc::permission_denied, ERROR_ACCESS_DENIED},
    };
    for (const auto& [error, code] : cases) {
        const auto ec = std::make_error_code(error);
        EXPECT_EQ(text::system_message(ec), text::system_message(win32(code))) << ec.message();
    }
    const auto unmatched = std::make_error_code(std::errc::value_too_large);
    EXPECT_EQ(text::system_message(unmatched), unmatched.message());
}

// ---- Lower-casing beyond the system's case table ----------------------------------------

TEST(WindowsLowerCase, CoversTheCapitalsTheSystemTableLeavesOut) {
    EXPECT_EQ(text::to_lower("\u01C5\u01C8\u01CB\u01F2"), "\u01C6\u01C9\u01CC\u01F3");
    EXPECT_EQ(text::to_lower("\u03F4\u1E9E\u2126\u212A\u212B"), "\u03B8\u00DF\u03C9k\u00E5");
    EXPECT_EQ(text::to_lower("\u0130\u0130X"), "i\u0307i\u0307x");
    EXPECT_EQ(text::to_lower("ДОКУМЕНТ.PDF"), "документ.pdf");
}

// ---- Names that differ only in case -------------------------------------------------------

TEST_F(WindowsFolder, ANameInOtherCaseIsTaken) {
    fs::create_directories(category("Изображения"));
    write_file(category("Изображения") / u8path("photo.jpg"), "old");
    write_file(category("Изображения") / u8path("Photo(1).JPG"), "older");
    write_file(dir / "PHOTO.jpg", "new");

    EXPECT_EQ(processor.get_unique_filename(utf8(category("Изображения")), "PHOTO.jpg"),
              "PHOTO(2).jpg");
    EXPECT_TRUE(processor.sort_files(target()));

    EXPECT_TRUE(log.contains("📦 PHOTO.jpg → Изображения/PHOTO(2).jpg (переименован)"));
    EXPECT_EQ(read_file(category("Изображения") / u8path("photo.jpg")), "old");
    EXPECT_EQ(read_file(category("Изображения") / u8path("PHOTO(2).jpg")), "new");
}

TEST_F(WindowsFolder, NoReplaceHoldsAcrossCase) {
    write_file(dir / "Отчёт.pdf", "theirs");
    write_file(dir / "source.pdf", "mine");
    EXPECT_EQ(platform::rename_no_replace(dir / "source.pdf", dir / "ОТЧЁТ.PDF"),
              std::errc::file_exists);
    write_file(dir / "Март 24.zip", "not an archive");
    try {
        ZipWriter zip(dir / "МАРТ 24.ZIP");
        FAIL() << "opened an existing archive under another case";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code(), std::errc::file_exists);
    }
    EXPECT_EQ(read_file(dir / "Отчёт.pdf"), "theirs");
    EXPECT_EQ(read_file(dir / "Март 24.zip"), "not an archive");
}

// ---- Wide-character names through sorting and archiving ----------------------------------

TEST_F(WindowsFolder, CyrillicAndEmojiNamesAreSortedAndPackedIntact) {
    const fs::path folder = dir / "Рабочий стол 🗂";
    fs::create_directory(folder);
    const std::string report = "Отчёт за март 😀.pdf";
    const std::string photo = "фото 🐱.JPG";
    write_file(folder / u8path(report), "отчёт");
    write_file(folder / u8path(photo), "кот");
    for (const auto& name : {report, photo}) {
        set_mtime(folder / u8path(name), local_time_point(2024, 3, 15, 10, 30, 20));
    }

    processor.process({utf8(folder)}, true);

    EXPECT_TRUE(log.contains("📦 " + report + " → Документы/"));
    EXPECT_TRUE(log.contains("📦 " + photo + " → Изображения/"));
    EXPECT_TRUE(log.contains("🗜️ Документы/Март 24.zip: 1 файлов"));
    const fs::path documents = folder / u8path("Архив") / u8path("Документы");
    EXPECT_EQ(names_in(documents), std::set<std::string>{"Март 24.zip"});
    const ZipArchive zip = read_zip(documents / u8path("Март 24.zip"));
    ASSERT_EQ(zip.entries.size(), 1u);
    EXPECT_EQ(zip.entries[0].name, report);
    EXPECT_TRUE(zip.entries[0].flags & 0x800) << "UTF-8 name flag";
    EXPECT_EQ(zip.entries[0].data, "отчёт");
    EXPECT_EQ(zip.entries[0].dos_date, dos_date(2024, 3, 15));
    EXPECT_EQ(zip.entries[0].dos_time, dos_time(10, 30, 20));
    const ZipArchive images =
        read_zip(folder / u8path("Архив") / u8path("Изображения") / u8path("Март 24.zip"));
    ASSERT_EQ(images.entries.size(), 1u);
    EXPECT_EQ(images.entries[0].name, photo);
}

// NTFS takes a name with an unpaired surrogate, which has no UTF-8 form: its conversion
// fails as std::filesystem's own does, and with it the step of its folder (docs/windows.md).
// Wine cannot create such a file, so only the conversion is tested.
TEST(WindowsNames, AnUnpairedSurrogateHasNoUtf8Form) {
    try {
        text::to_utf8(fs::path(L"a\xD800.txt"));
        FAIL() << "converted";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code(), std::errc::illegal_byte_sequence);
    }
}

// ---- The profile folder as home -----------------------------------------------------------

class ProfileEnvironment : public testing::Test {
  protected:
    ProfileEnvironment() {
        for (const wchar_t* name : kNames) {
            const wchar_t* value = _wgetenv(name);
            saved_.emplace_back(name, value ? std::optional<std::wstring>(value) : std::nullopt);
        }
    }
    ~ProfileEnvironment() override {
        for (const auto& [name, value] : saved_) {
            _wputenv_s(name, value ? value->c_str() : L"");
        }
    }
    // An empty value removes the variable.
    static void set(const wchar_t* name, const std::string& utf8_value) {
        _wputenv_s(name, u8path(utf8_value).wstring().c_str());
    }

    static constexpr const wchar_t* kNames[] = {L"USERPROFILE", L"HOMEDRIVE", L"HOMEPATH"};
    std::vector<std::pair<const wchar_t*, std::optional<std::wstring>>> saved_;
};

struct Profile {
    const char* name;
    std::string userprofile, homedrive, homepath, desktop;
};

class HomeDirectory : public ProfileEnvironment, public testing::WithParamInterface<Profile> {};

TEST_P(HomeDirectory, ComesFromTheProfileKeepingTheSeparatorsAsWritten) {
    set(L"USERPROFILE", GetParam().userprofile);
    set(L"HOMEDRIVE", GetParam().homedrive);
    set(L"HOMEPATH", GetParam().homepath);
    EXPECT_EQ(expand_home("~/Desktop"), GetParam().desktop);
}

INSTANTIATE_TEST_SUITE_P(Variables, HomeDirectory,
                         testing::Values(Profile{"Profile", "C:\\Users\\user", "D:", "\\x",
                                                 "C:\\Users\\user/Desktop"},
                                         Profile{"CyrillicProfile", "C:\\Users\\Пользователь", "",
                                                 "", "C:\\Users\\Пользователь/Desktop"},
                                         Profile{"DriveAndPath", "", "D:", "\\Profiles\\user",
                                                 "D:\\Profiles\\user/Desktop"},
                                         Profile{"DriveOnly", "", "D:", "", "~/Desktop"},
                                         Profile{"Nothing", "", "", "", "~/Desktop"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ProfileEnvironment, DefaultFoldersAreTheProfilesWithForwardSlashes) {
    const std::string profile = utf8(fs::path(_wgetenv(L"USERPROFILE")));
    EXPECT_EQ(DEFAULT_DESKTOP(), profile + "/Desktop");
    EXPECT_EQ(DEFAULT_DOWNLOADS(), profile + "/Downloads");
}

TEST_F(ProfileEnvironment, AMixedSeparatorFolderIsProcessedAndShownAsWritten) {
    TempDir home;
    fs::create_directory(home / "Desktop");
    write_file(home / "Desktop" / u8path("заметки.txt"), "x");
    set(L"USERPROFILE", utf8(home.path()));
    const std::string desktop = expand_home("~/Desktop");
    ASSERT_EQ(desktop, utf8(home.path()) + "/Desktop");

    LogLines log;
    VellakoProcessor processor{log.sink()};
    processor.process({desktop});

    EXPECT_TRUE(log.contains("\n📁 Обработка: " + desktop));
    EXPECT_TRUE(log.contains("📂 Сканирование: " + desktop));
    EXPECT_TRUE(log.contains("📦 заметки.txt → Документы/"));
    EXPECT_EQ(read_file(home / "Desktop" / u8path("Архив/Документы/заметки.txt")), "x");
}

// ---- Protected folders --------------------------------------------------------------------

// The prefix's own profile and system folders, in any case and with either separator. The
// temporary folder is exempt from LocalAppData, where Windows keeps it, as /tmp is allowed;
// Wine keeps it beside AppData, so TMP moves it there for the test.
TEST_F(ProfileEnvironment, TheSystemsAndTheProgramsFoldersAreRefused) {
    const std::string profile = utf8(fs::path(_wgetenv(L"USERPROFILE")));
    const std::string id = std::to_string(::GetCurrentProcessId());
    const fs::path local = u8path(profile) / "AppData" / "Local";
    const fs::path program_data = local / u8path("vellako-тест-" + id);
    const fs::path temp = local / ("Temp-" + id);
    const fs::path unix_tmp = "Z:\\tmp\\vellako-protected-" + id;
    for (const fs::path& folder : {program_data, temp / u8path("папка"), unix_tmp}) {
        fs::create_directories(folder);
    }
    const std::optional<std::wstring> tmp =
        _wgetenv(L"TMP") ? std::optional<std::wstring>(_wgetenv(L"TMP")) : std::nullopt;
    set(L"TMP", utf8(temp));

    const std::vector<std::string> refused = {profile,
                                              profile + "\\",
                                              profile + "/",
                                              profile + "\\Desktop\\..",
                                              "C:\\users",
                                              "C:\\",
                                              "c:/",
                                              "C:\\windows",
                                              "c:\\WINDOWS\\System32",
                                              "C:\\windows\\system32\\drivers",
                                              "C:\\windows\\нет такой",
                                              "C:\\Program Files",
                                              "C:\\Program Files (x86)",
                                              "C:\\ProgramData",
                                              "C:\\windows\\..\\programdata",
                                              profile + "\\AppData\\Roaming",
                                              utf8(local),
                                              utf8(program_data)};
    const std::vector<std::string> allowed = {
        profile + "\\Desktop", utf8(temp), utf8(temp / u8path("папка")),
        utf8(unix_tmp),        "Z:\\tmp",  "C:\\нет такой"};
    for (const auto& folder : refused) {
        EXPECT_TRUE(protected_folders::is_protected(folder)) << folder;
    }
    for (const auto& folder : allowed) {
        EXPECT_FALSE(protected_folders::is_protected(folder)) << folder;
    }
    _wputenv_s(L"TMP", tmp ? tmp->c_str() : L"");
    for (const fs::path& folder : {program_data, temp, unix_tmp}) {
        fs::remove_all(folder);
    }
}

// Test programs running beside this one list every profile's folders at each refusal, and
// a folder open in one of them cannot be removed for that moment.
void remove_when_let_go(const fs::path& folder) {
    std::error_code ec;
    for (int attempt = 0; attempt < 100; ++attempt) {
        fs::remove_all(folder, ec);
        if (!ec) {
            return;
        }
        ::Sleep(50);
    }
    ADD_FAILURE() << "cannot remove " << utf8(folder) << ": " << ec.value();
}

// Every profile that the system lists is refused as one's own is, its AppData and
// dot-folders whole, and so are the Default and Public profiles; their ordinary folders stay
// allowed. The second profile is one more ProfileList key, named as Windows writes them.
TEST_F(ProfileEnvironment, EveryProfileIsRefusedAsOnesOwnIs) {
    const fs::path profile = fs::path(_wgetenv(L"USERPROFILE"));
    const std::wstring id = std::to_wstring(::GetCurrentProcessId());
    const fs::path users = profile.parent_path();
    const fs::path other = users / (L"другой-" + id);
    const fs::path fallback = users / L"Default";
    const bool made_default = !fs::exists(fallback);
    for (const fs::path& folder :
         {other / "AppData/LocalLow/app", other / "Documents", other / ".config",
          fallback / "Documents", users / "Public/Documents", profile / "AppData/LocalLow"}) {
        fs::create_directories(folder);
    }
    const std::wstring key =
        LR"(SOFTWARE\Microsoft\Windows NT\CurrentVersion\ProfileList\S-1-5-21-0-0-0-)" + id;
    const std::wstring image = LR"(%SystemDrive%\users\)" + other.filename().wstring();
    ASSERT_EQ(::RegSetKeyValueW(HKEY_LOCAL_MACHINE, key.c_str(), L"ProfileImagePath", REG_EXPAND_SZ,
                                image.c_str(),
                                static_cast<DWORD>((image.size() + 1) * sizeof(wchar_t))),
              ERROR_SUCCESS);

    const std::vector<fs::path> refused = {other,
                                           other / "",
                                           other / "AppData",
                                           other / "AppData/LocalLow/app",
                                           other / ".config",
                                           fallback,
                                           users / "Public",
                                           profile / "AppData",
                                           profile / "AppData/LocalLow"};
    const std::vector<fs::path> allowed = {other / "Documents", fallback / "Documents",
                                           users / "Public/Documents"};
    for (const auto& folder : refused) {
        EXPECT_TRUE(protected_folders::is_protected(utf8(folder))) << utf8(folder);
    }
    for (const auto& folder : allowed) {
        EXPECT_FALSE(protected_folders::is_protected(utf8(folder))) << utf8(folder);
    }
    ::RegDeleteKeyW(HKEY_LOCAL_MACHINE, key.c_str());
    remove_when_let_go(other);
    if (made_default) {
        remove_when_let_go(fallback);
    }
}

// ---- File times ---------------------------------------------------------------------------

TEST_F(WindowsFolder, StampsKeepTheSystemsPrecision) {
    using namespace std::chrono;
    write_file(dir / "снимок.txt", "12345");
    const auto when = sys_days{year{2024} / 3 / 15} + hours{10} + nanoseconds{789'123'400};
    set_write_time(dir / "снимок.txt", system_ticks(when));

    std::uintmax_t size = 0;
    fs::file_time_type mtime{};
    ASSERT_FALSE(platform::size_and_mtime(dir / "снимок.txt", size, mtime));
    EXPECT_EQ(size, 5u);
    EXPECT_EQ(file_clock::to_sys(mtime), when);
    fs::create_directory(dir / "папка");
    EXPECT_EQ(platform::size_and_mtime(dir / "папка", size, mtime), std::errc::is_a_directory);
}

// Past what the clock type holds (2262): new, not old, and no line about its date.
TEST_F(WindowsFolder, AFileFromTheFarFutureIsNewWithoutAWord) {
    using namespace std::chrono;
    ASSERT_TRUE(processor.sort_files(target()));
    const fs::path distant = category("Документы") / "distant.txt";
    write_file(distant, "distant");
    const auto seconds_2400 = sys_seconds{sys_days{year{2400} / 6 / 1}}.time_since_epoch().count();
    set_write_time(distant, static_cast<ULONGLONG>(seconds_2400) * 10'000'000ULL +
                                116'444'736'000'000'000ULL);
    log.lines.clear();

    EXPECT_TRUE(processor.archive_old_files(target()));

    EXPECT_EQ(log.count_prefix("⚠️"), 0) << ::testing::PrintToString(log.lines);
    EXPECT_EQ(read_file(distant), "distant");
    EXPECT_EQ(processor.stats.uncounted_failures, 0);
}

// ---- Links ----------------------------------------------------------------------------------

// A relative symbolic link moved into its category folder is made anew with the way back.
TEST_F(WindowsFolder, ARelativeSymbolicLinkKeepsLeadingToItsFile) {
    fs::create_directory(dir / "docs");
    write_file(dir / "docs" / "report.pdf", "report");
    const std::error_code made =
        platform::create_file_symlink(u8path("docs\\report.pdf"), dir / "report.pdf");
    // Wine 8's CreateSymbolicLinkW is a stub that succeeds and makes nothing.
    if (made || ::GetFileAttributesW((dir / "report.pdf").c_str()) == INVALID_FILE_ATTRIBUTES) {
        GTEST_SKIP() << "no symbolic links here: " << made.message();
    }
    EXPECT_TRUE(processor.sort_files(target()));

    EXPECT_TRUE(log.contains("📦 report.pdf → Документы/")) << ::testing::PrintToString(log.lines);
    const fs::path moved = category("Документы") / "report.pdf";
    EXPECT_EQ(platform::relative_link_target(moved), u8path("..\\..\\docs\\report.pdf"));
    EXPECT_EQ(read_file(moved), "report");
    EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"Архив", "docs"}));
}

// ---- Read-only files ----------------------------------------------------------------------

TEST_F(WindowsFolder, AReadOnlyFileIsMovedKeepingTheAttribute) {
    write_file(dir / "договор.pdf", "signed");
    set_read_only(dir / "договор.pdf", true);

    EXPECT_TRUE(processor.sort_files(target()));

    EXPECT_TRUE(log.contains("📦 договор.pdf → Документы/"));
    EXPECT_EQ(processor.stats.errors, 0);
    EXPECT_FALSE(fs::exists(dir / "договор.pdf"));
    EXPECT_TRUE(is_read_only(category("Документы") / u8path("договор.pdf")));
}

// The user owns a read-only file as any other: once packed it goes, and the next run finds
// nothing left to pack.
TEST_F(WindowsFolder, AReadOnlyPackedFileIsDeletedAndNotPackedAgain) {
    fs::create_directories(category("Документы"));
    const fs::path file = category("Документы") / u8path("устав.txt");
    write_file(file, "устав");
    set_mtime(file, local_time_point(2024, 1, 10));
    set_read_only(file, true);

    EXPECT_TRUE(processor.archive_old_files(target()));
    VellakoProcessor second{log.sink()};
    EXPECT_TRUE(second.archive_old_files(target()));

    EXPECT_EQ(log.count_prefix("⚠️ "), 0);
    EXPECT_EQ(log.count_prefix("🗜️ "), 1);
    EXPECT_EQ(processor.stats.archived, 1);
    EXPECT_EQ(second.stats.archived, 0);
    EXPECT_EQ(names_in(category("Документы")), std::set<std::string>{"Январь 24.zip"});
    EXPECT_EQ(read_zip(category("Документы") / u8path("Январь 24.zip")).entries.at(0).data,
              "устав");
}

// A read-only file that still cannot be deleted, as while a program has a view of it
// mapped, keeps its attribute and gets the line of a failed deletion.
TEST_F(WindowsFolder, AReadOnlyPackedFileThatCannotBeDeletedKeepsItsAttribute) {
    fs::create_directories(category("Документы"));
    const fs::path file = category("Документы") / u8path("устав.txt");
    write_file(file, "устав");
    set_mtime(file, local_time_point(2024, 1, 10));
    set_read_only(file, true);
    {
        const MappedView viewer(file);
        EXPECT_TRUE(processor.archive_old_files(target()));
    }
    EXPECT_EQ(log.count_prefix("⚠️ Не удалось удалить устав.txt: " +
                               text::error_text(win32(ERROR_ACCESS_DENIED))),
              1);
    EXPECT_TRUE(log.contains("🗜️ Документы/Январь 24.zip: 1 файлов"));
    EXPECT_TRUE(is_read_only(file));
    EXPECT_EQ(read_file(file), "устав");
}

// Windows has no modes: entries are made by MS-DOS, whose attribute byte marks the
// read-only one.
TEST_F(WindowsFolder, AReadOnlyFileIsPackedReadOnly) {
    write_file(dir / "устав.txt", "устав");
    write_file(dir / "план.txt", "план");
    set_read_only(dir / "устав.txt", true);
    {
        ZipWriter zip(dir / "out.zip");
        for (const char* name : {"устав.txt", "план.txt"}) {
            FileStamp stamp;
            stamp.size = fs::file_size(dir / name);
            stamp.local = LocalDateTime{2024, 1, 10};
            zip.add_file(dir / name, name, stamp);
        }
        zip.close();
    }
    const ZipArchive zip = read_zip(dir / "out.zip");
    ASSERT_EQ(zip.entries.size(), 2u);
    EXPECT_EQ(zip.entries[0].made_by >> 8, 0);
    EXPECT_EQ(zip.entries[0].attributes, 0x01u);
    EXPECT_EQ(zip.entries[1].made_by >> 8, 0);
    EXPECT_EQ(zip.entries[1].attributes, 0u);
}

// A folder's desktop.ini is hidden and system: packed, its entry keeps both in the DOS
// attribute byte, and it comes back with them, as a file only moved does.
TEST_F(WindowsFolder, AttributesComeBackFromTheArchiveAndFromAMove) {
    constexpr DWORD kKept = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM;
    const std::vector<std::tuple<std::string, DWORD, bool>> files = {
        {"desktop.ini", FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM, true},
        {"скрытый.txt", FILE_ATTRIBUTE_HIDDEN, true},
        {"устав.txt", FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN, true},
        {"план.txt", 0, true},
        {"свежий.ini", FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM, false}};
    for (const auto& [name, attributes, old] : files) {
        write_file(dir.path() / u8path(name), name);
        if (old) {
            set_mtime(dir.path() / u8path(name), local_time_point(2024, 3, 15));
        }
        ASSERT_TRUE(::SetFileAttributesW((dir.path() / u8path(name)).c_str(),
                                         attributes != 0 ? attributes : FILE_ATTRIBUTE_NORMAL));
    }
    processor.process({target()}, true);
    ASSERT_EQ(processor.stats.archived, 4);

    std::map<std::string, std::uint32_t> packed;
    for (const auto& item : fs::recursive_directory_iterator(dir / "Архив")) {
        if (item.path().extension() == ".zip") {
            for (const auto& entry : read_zip(item.path()).entries) {
                EXPECT_EQ(entry.made_by >> 8, 0) << entry.name;
                packed[entry.name] = entry.attributes;
            }
        }
    }
    processor.restore({target()});

    EXPECT_EQ(processor.stats.errors, 0);
    for (const auto& [name, attributes, old] : files) {
        if (old) {
            EXPECT_EQ(packed[name], attributes) << name;
        }
        const DWORD now = ::GetFileAttributesW((dir.path() / u8path(name)).c_str());
        ASSERT_NE(now, INVALID_FILE_ATTRIBUTES) << name;
        EXPECT_EQ(now & kKept, attributes) << name;
        EXPECT_EQ(read_file(dir.path() / u8path(name)), name);
    }
}

// Same size, same time: only the writer's handle tells that the file may change after it was
// read, and that makes its group fail before anything is deleted.
TEST_F(WindowsFolder, APackedFileOpenForWritingFailsItsGroupAndNothingIsDeleted) {
    fs::create_directories(category("Документы"));
    for (const char* name : {"план.txt", "журнал.txt"}) {
        write_file(category("Документы") / u8path(name), name);
        set_mtime(category("Документы") / u8path(name), local_time_point(2024, 1, 10));
    }
    {
        const HeldOpen writer(category("Документы") / u8path("журнал.txt"),
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              GENERIC_WRITE);
        EXPECT_TRUE(processor.archive_old_files(target()));
    }
    EXPECT_EQ(log.count_prefix(
                  "⚠️ Ошибка при создании архива Январь 24.zip: "),
              1);
    EXPECT_EQ(processor.stats.errors, 1);
    EXPECT_EQ(processor.stats.archived, 0);
    EXPECT_EQ(names_in(category("Документы")), (std::set<std::string>{"план.txt", "журнал.txt"}));
}

// Whether the name of a file deleted while a reader that allows deletion has it open is
// still found. Windows removes the name at once (POSIX semantics) or refuses every open of
// it until the reader lets go, and either counts as gone; Wine keeps the file as it was.
bool finds_a_name_pending_deletion(const fs::path& dir) {
    const fs::path probe = dir / "pending";
    write_file(probe, "");
    const HeldOpen reader(probe, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                          GENERIC_READ);
    return ::DeleteFileW(probe.c_str()) && platform::still_there(probe);
}

// A reader that allows deletion does not stop the packing; the file goes once it lets go.
TEST_F(WindowsFolder, APackedFileHeldByAReaderThatAllowsDeletionIsPackedAndDeleted) {
    const bool found_while_pending = finds_a_name_pending_deletion(dir.path());
    fs::create_directories(category("Документы"));
    const fs::path file = category("Документы") / u8path("письмо.txt");
    write_file(file, "письмо");
    set_mtime(file, local_time_point(2024, 1, 10));
    {
        const HeldOpen reader(file, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              GENERIC_READ);
        EXPECT_TRUE(processor.archive_old_files(target()));
    }
    EXPECT_TRUE(log.contains("🗜️ Документы/Январь 24.zip: 1 файлов"));
    EXPECT_EQ(log.count_prefix("⚠️ "), found_while_pending ? 1 : 0);
    const std::string stayed = "письмо.txt: файл остался на месте";
    EXPECT_EQ(log.contains("⚠️ Не удалось удалить " + stayed),
              found_while_pending);
    EXPECT_EQ(names_in(category("Документы")), std::set<std::string>{"Январь 24.zip"});
    EXPECT_EQ(read_zip(category("Документы") / u8path("Январь 24.zip")).entries.at(0).data,
              "письмо");
}

// ---- Files written aside -----------------------------------------------------------------

// The archive is hidden while it is written under its temporary name, held open without
// sharing, and shown once it has its own.
TEST_F(WindowsFolder, AnArchiveIsHiddenWhileWrittenAndShownInPlace) {
    write_file(dir / "a.txt", "content of a.txt");
    FileStamp stamp;
    ASSERT_FALSE(platform::size_and_mtime(dir / "a.txt", stamp.size, stamp.mtime));
    stamp.local = to_local(stamp.mtime).value();
    {
        staged::Staged<ZipWriter> zip(dir.path());
        EXPECT_TRUE(is_hidden(zip.path()));
        zip->add_file(dir / "a.txt", "a.txt", stamp);
        zip->close();
        EXPECT_EQ(zip.publish("Март 24.zip"), "Март 24.zip");
    }
    EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"a.txt", "Март 24.zip"}));
    EXPECT_FALSE(is_hidden(dir / "Март 24.zip"));
    EXPECT_EQ(read_zip(dir / "Март 24.zip").entries.at(0).data, "content of a.txt");
}

TEST_F(WindowsFolder, AStaleTemporaryGoesEvenWhenHiddenAndReadOnly) {
    ASSERT_TRUE(processor.sort_files(target()));
    const fs::path stale = category("Прочее") / u8path(".vellako-0123456789abcdef.tmp");
    write_file(stale, "torn");
    ASSERT_TRUE(
        ::SetFileAttributesW(stale.c_str(), FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_READONLY));
    EXPECT_TRUE(processor.sort_files(target()));
    EXPECT_TRUE(names_in(category("Прочее")).empty());
}

// A move between volumes copies and then deletes. Under Wine, Z:\dev\shm is a tmpfs, so
// renames from the temporary folder to it fail with ERROR_NOT_SAME_DEVICE.
class OtherVolume : public WindowsFolder {
  protected:
    void SetUp() override {
        const char* other = std::getenv("VELLAKO_TEST_OTHER_VOLUME");
        if (other == nullptr || *other == '\0') {
            GTEST_SKIP() << "VELLAKO_TEST_OTHER_VOLUME names no folder on another volume";
        }
        far_.emplace(u8path(other) / u8path("vellako-" + std::to_string(::GetCurrentProcessId())));
        fs::create_directories(*far_);
        write_file(dir / "probe", "");
        const auto probe = platform::rename_no_replace(dir / "probe", *far_ / u8path("probe"));
        ASSERT_EQ(probe.value(), ERROR_NOT_SAME_DEVICE) << probe.message();
    }
    void TearDown() override {
        if (far_) {
            clear_read_only(*far_);
            fs::remove_all(*far_);
        }
    }
    std::optional<fs::path> far_;
};

TEST_F(OtherVolume, AReadOnlyFileIsCopiedWithItsAttributeAndExactTimeAndItsSourceRemoved) {
    write_file(dir / "скан.pdf", "scan");
    set_mtime(dir / "скан.pdf", local_time_point(2024, 2, 3, 4, 5, 6));
    set_write_time(dir / "скан.pdf", write_time(dir / "скан.pdf") + 7'891'234); // ,789 s
    set_read_only(dir / "скан.pdf", true);
    const ULONGLONG mtime = write_time(dir / "скан.pdf");

    EXPECT_EQ(file_ops::move_file(dir / "скан.pdf", *far_, "скан.pdf"), "скан.pdf");

    EXPECT_FALSE(fs::exists(dir / "скан.pdf"));
    EXPECT_EQ(names_in(*far_), std::set<std::string>{"скан.pdf"});
    EXPECT_EQ(read_file(*far_ / u8path("скан.pdf")), "scan");
    EXPECT_TRUE(is_read_only(*far_ / u8path("скан.pdf")));
    EXPECT_FALSE(is_hidden(*far_ / u8path("скан.pdf")));
    EXPECT_EQ(write_time(*far_ / u8path("скан.pdf")), mtime);
}

// The system's copy keeps hidden and system, which the temporary's own hiding must not undo.
TEST_F(OtherVolume, AHiddenSystemFileKeepsItsAttributesAndTimes) {
    write_file(dir / "desktop.ini", "[.ShellClassInfo]");
    set_write_time(dir / "desktop.ini", write_time(dir / "desktop.ini") - 864'000'000'000); // a day
    ASSERT_TRUE(::SetFileAttributesW((dir / "desktop.ini").c_str(),
                                     FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM));
    const ULONGLONG mtime = write_time(dir / "desktop.ini");

    EXPECT_EQ(file_ops::move_file(dir / "desktop.ini", *far_, "desktop.ini"), "desktop.ini");

    const fs::path copy = *far_ / u8path("desktop.ini");
    EXPECT_FALSE(fs::exists(dir / "desktop.ini"));
    EXPECT_EQ(read_file(copy), "[.ShellClassInfo]");
    EXPECT_TRUE(is_hidden(copy));
    EXPECT_TRUE(has_attribute(copy, FILE_ATTRIBUTE_SYSTEM));
    EXPECT_EQ(write_time(copy), mtime);
}

// A file that another program holds is locked at once: no copy is made to be removed again.
TEST_F(OtherVolume, AHeldFileIsNeitherCopiedNorMoved) {
    write_file(dir / "открыт.pdf", "busy");
    set_read_only(dir / "открыт.pdf", true);
    {
        // Read access only: the file is read-only.
        const HeldOpen holder(dir / "открыт.pdf", FILE_SHARE_READ, GENERIC_READ);
        try {
            file_ops::move_file(dir / "открыт.pdf", *far_, "открыт.pdf");
            ADD_FAILURE() << "moved a file that another program holds";
        } catch (const std::system_error& e) {
            EXPECT_TRUE(platform::is_locked_error(e.code())) << e.code().message();
        }
    }

    EXPECT_EQ(read_file(dir / "открыт.pdf"), "busy");
    EXPECT_TRUE(is_read_only(dir / "открыт.pdf"));
    EXPECT_TRUE(names_in(*far_).empty());
}

} // namespace

// ---- Paths longer than MAX_PATH -----------------------------------------------------------

struct LongForm {
    const char* name;
    std::wstring path, expected;
};

TEST(LongPathForm, IsTheAbsoluteExtendedLengthForm) {
    const std::wstring cwd = fs::current_path().native();
    const LongForm cases[] = {
        {"drive path", LR"(C:\Users\user\Рабочий стол)", LR"(\\?\C:\Users\user\Рабочий стол)"},
        {"forward slashes and dots", LR"(C:/a/./b/../c)", LR"(\\?\C:\a\c)"},
        {"already extended", LR"(\\?\C:\a\..\b)", LR"(\\?\C:\a\..\b)"},
        {"share", LR"(\\server\share\папка)", LR"(\\?\UNC\server\share\папка)"},
        {"relative", LR"(папка\файл.txt)", LR"(\\?\)" + cwd + LR"(\папка\файл.txt)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(platform::long_path_form(fs::path(c.path)).native(), c.expected);
    }
}

// Windows 10 lifts the 260-character limit only for programs that declare themselves long-path
// aware; the engine's own calls must not bring it back. mingw's directory_iterator does: past
// 260 characters it lists the current folder, so the fixture builds and removes its tree with
// the engine's own calls, and the checks never list a folder.
class LongPath : public WindowsFolder {
  protected:
    void SetUp() override {
        deep = dir.path();
        while (deep.native().size() <= 300) {
            deep /= u8path("папка с очень длинным именем для проверки пути");
            ASSERT_FALSE(platform::create_directory(platform::long_path_form(deep)));
        }
    }
    void TearDown() override { remove_tree(platform::long_path_form(dir.path())); }

    static void remove_tree(const fs::path& folder) {
        platform::list_directory(folder, [&](const platform::DirectoryEntry& entry) {
            const fs::path path = folder / entry.name;
            if (entry.type == fs::file_type::directory) {
                remove_tree(path);
                ASSERT_TRUE(::RemoveDirectoryW(path.c_str())) << ::GetLastError();
            } else {
                ASSERT_FALSE(platform::remove_file(path));
            }
        });
    }

    fs::path deep;
};

TEST_F(LongPath, AFolderPastMaxPathIsSortedAndArchived) {
    write_file(deep / u8path("отчёт.pdf"), "отчёт");
    write_file(deep / u8path("старое фото.jpg"), "jpeg");
    set_mtime(deep / u8path("старое фото.jpg"), local_time_point(2024, 3, 15));

    processor.process({utf8(deep)}, true);

    EXPECT_EQ(processor.stats.sorted, 2);
    EXPECT_EQ(processor.stats.archived, 1);
    EXPECT_EQ(processor.stats.errors, 0);
    EXPECT_EQ(processor.stats.uncounted_failures, 0);
    EXPECT_EQ(read_file(deep / u8path("Архив/Документы/отчёт.pdf")), "отчёт");
    const fs::path zip = deep / u8path("Архив/Изображения/Март 24.zip");
    ASSERT_GT(zip.native().size(), 260u);
    const ZipArchive archive = read_zip(zip);
    ASSERT_EQ(archive.entries.size(), 1u);
    EXPECT_EQ(archive.entries[0].name, "старое фото.jpg");
    EXPECT_EQ(archive.entries[0].data, "jpeg");
    EXPECT_FALSE(free_name::entry_exists(deep / u8path("Архив/Изображения/старое фото.jpg")));
}

// The listing the engine sorts from: only what is in the folder, typed, whatever its length.
TEST_F(LongPath, AListingPastMaxPathHasOnlyTheFoldersEntriesTyped) {
    write_file(deep / u8path("файл.txt"), "x");
    ASSERT_FALSE(platform::create_directory(deep / u8path("пустая")));
    std::map<std::string, fs::file_type> listed;
    platform::list_directory(deep, [&](const platform::DirectoryEntry& entry) {
        listed.emplace(utf8(entry.name), entry.type);
    });
    EXPECT_EQ(listed, (std::map<std::string, fs::file_type>{{"файл.txt", fs::file_type::regular},
                                                            {"пустая", fs::file_type::directory}}));

    int in_empty = 0;
    platform::list_directory(deep / u8path("пустая"),
                             [&](const platform::DirectoryEntry&) { ++in_empty; });
    EXPECT_EQ(in_empty, 0);
    EXPECT_THROW(platform::list_directory(deep / u8path("нет такой"),
                                          [](const platform::DirectoryEntry&) {}),
                 std::system_error);
}

// ---- Restoring -----------------------------------------------------------------------------

TEST_F(LongPath, AFolderPastMaxPathIsRestored) {
    write_file(deep / u8path("отчёт.pdf"), "отчёт");
    write_file(deep / u8path("старое фото.jpg"), "jpeg");
    set_mtime(deep / u8path("старое фото.jpg"), local_time_point(2024, 3, 15, 10, 20, 31));
    processor.process({utf8(deep)}, true);
    ASSERT_EQ(processor.stats.archived, 1);

    processor.restore({utf8(deep)});

    EXPECT_EQ(processor.stats.restored, 2);
    EXPECT_EQ(processor.stats.errors, 0);
    EXPECT_EQ(read_file(deep / u8path("отчёт.pdf")), "отчёт");
    EXPECT_EQ(read_file(deep / u8path("старое фото.jpg")), "jpeg");
    EXPECT_EQ(fs::last_write_time(deep / u8path("старое фото.jpg")),
              fs::file_time_type::clock::from_sys(local_time_point(2024, 3, 15, 10, 20, 31)));
    EXPECT_FALSE(free_name::entry_exists(deep / u8path("Архив")));
}

// Names that no Windows path can hold are refused; nothing else is touched. Device names and
// trailing dots or spaces come back under their own names, through the "\\?\" path.
TEST_F(WindowsFolder, NamesNoPathCanHoldAreRefusedAndDeviceNamesRestored) {
    processor.sort_files(target());
    std::vector<BuiltEntry> entries = {{"ok.txt", "fine"}};
    const std::vector<std::pair<std::string, std::string>> refused = {
        {"stream:x.txt", "имя зарезервировано системой"},
        {"what?.txt", "имя зарезервировано системой"},
        {"a<b>.txt", "имя зарезервировано системой"},
        {"bell\x07.txt", "имя зарезервировано системой"},
        {"\x8e\xe2\xe7\xa5\xe2.txt", "имя в неизвестной кодировке"}, // CP866, no UTF-8 flag
    };
    const std::vector<std::string> restored = {"CON", "nul.txt",   "Com1.log", "LPT9",
                                               "aux", "trailing.", "trailing "};
    const LongNamesGone gone{dir.path(), restored};
    for (const auto& [name, reason] : refused) {
        entries.emplace_back(name, "refused");
    }
    for (const auto& name : restored) {
        entries.emplace_back(name, name);
    }
    BuiltEntry timed{"timed.txt", "t"};
    timed.unix_time = 1700000001;
    entries.push_back(timed);
    build_zip(category("Документы") / u8path("Март 24.zip"), entries,
              std::string(archive_mark::kComment));

    processor.restore({target()});

    for (const auto& [name, reason] : refused) {
        EXPECT_TRUE(log.contains(
            "⚠️ Ошибка при возврате Документы/Март 24.zip: " +
            text::displayable(name) + ": " + reason))
            << name;
    }
    EXPECT_EQ(processor.stats.errors, static_cast<int>(refused.size()));
    std::set<std::string> expected = {"Архив", "ok.txt", "timed.txt"};
    expected.insert(restored.begin(), restored.end());
    EXPECT_EQ(names_in(dir.path()), expected);
    const fs::path folder = platform::long_path_form(dir.path());
    for (const auto& name : restored) {
        EXPECT_EQ(read_long(folder / u8path(name)), name) << name;
    }
    EXPECT_EQ(write_time(dir / "timed.txt"),
              system_ticks(std::chrono::sys_seconds(std::chrono::seconds(1700000001))));
    EXPECT_TRUE(fs::exists(category("Документы") / u8path("Март 24.zip")));
}

// A run reaches such names through the "\\?\" path and packs them; the restore gives them
// back there, under the same names.
TEST_F(WindowsFolder, DeviceNamesAndTrailingDotsThatARunPacksComeBack) {
    const std::vector<std::string> names = {"CON",     "aux",    "COM1",  "LPT1.log",
                                            "nul.txt", "trail.", "space "};
    const fs::path folder = platform::long_path_form(dir.path());
    const ULONGLONG january =
        system_ticks(std::chrono::sys_days{std::chrono::year{2024} / std::chrono::January / 15});
    const LongNamesGone gone{dir.path(), names};
    for (const auto& name : names) {
        write_long(folder / u8path(name), name, january);
    }
    processor.process({target()}, true);
    EXPECT_EQ(processor.stats.archived, static_cast<int>(names.size()));
    EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"Архив"});

    processor.restore({target()});

    EXPECT_EQ(processor.stats.errors, 0);
    EXPECT_EQ(processor.stats.restored, static_cast<int>(names.size()));
    for (const auto& name : names) {
        EXPECT_EQ(read_long(folder / u8path(name)), name) << name;
    }
}

// A file of the folder that another program has open is never replaced, and one in a category
// folder held that way stays where it is, reported as locked.
TEST_F(WindowsFolder, FilesInUseAreNeitherReplacedNorMoved) {
    processor.sort_files(target());
    write_file(dir / "report.pdf", "open in a viewer");
    HeldOpen viewer(dir / "report.pdf", 0);
    build_zip(category("Документы") / u8path("Март 24.zip"), {{"report.pdf", "packed report"}},
              std::string(archive_mark::kComment));
    write_file(category("Документы") / "draft.docx", "being edited");
    HeldOpen editor(category("Документы") / "draft.docx", 0);

    processor.restore({target()});

    EXPECT_TRUE(
        log.contains("↩️ Документы/Март 24.zip: report.pdf → report(1).pdf"));
    EXPECT_TRUE(log.contains(
        "⚠️ Файл заблокирован: Документы/draft.docx (пропущен)"));
    EXPECT_EQ(read_file(dir / "report(1).pdf"), "packed report");
    EXPECT_EQ(processor.stats.restored, 1);
    EXPECT_EQ(processor.stats.errors, 1);
    EXPECT_EQ(names_in(category("Документы")), std::set<std::string>{"draft.docx"});
}
