// The way back: a restore puts into the folder what runs put away, from the folder alone,
// and trusts nothing an archive says.
#include "archive_mark.h"
#include "logic.h"
#include "platform.h"
#include "test_support.h"
#include "text.h"
#include "zip_builder.h"

#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <zlib.h>
#ifndef _WIN32
#include <sys/stat.h>
#endif

using namespace testing_support;

namespace {

using std::chrono::system_clock;

const std::string kMark(archive_mark::kComment);

// Every regular file under `dir`, by its path relative to it: content and time.
std::map<std::string, std::pair<std::string, fs::file_time_type>> snapshot(const fs::path& dir) {
    std::map<std::string, std::pair<std::string, fs::file_time_type>> files;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
        if (entry.is_regular_file()) {
            files[utf8(entry.path().lexically_relative(dir))] = {read_file(entry.path()),
                                                                 entry.last_write_time()};
        } else if (entry.is_directory()) {
            files[utf8(entry.path().lexically_relative(dir)) + "/"] = {};
        }
    }
    return files;
}

fs::file_time_type whole_seconds(fs::file_time_type t) {
    return std::chrono::floor<std::chrono::seconds>(t);
}

// The process's umask for a while; on Windows there is none.
class UmaskScope {
  public:
#ifndef _WIN32
    explicit UmaskScope(mode_t mask) : old_(::umask(mask)) {}
    ~UmaskScope() {
        ::umask(old_);
    }

  private:
    mode_t old_;
#else
    explicit UmaskScope(unsigned) {}
#endif
};

class Restore : public testing::Test {
  protected:
    void SetUp() override { fs::create_directory(folder); }

    fs::path category(const std::string& name) const {
        return folder / u8path("Архив") / u8path(name);
    }
    void run(bool archive) {
        VellakoProcessor processor;
        processor.process({utf8(folder)}, archive);
        ASSERT_EQ(processor.stats.errors, 0);
    }
    VellakoProcessor::Stats restore(VellakoProcessor::Mode mode = VellakoProcessor::Mode::run) {
        log.lines.clear();
        VellakoProcessor processor(log.sink(), mode);
        processor.restore({utf8(folder)});
        return processor.stats;
    }
    // A preview, which must leave the tree as it was and tell what the restore then does.
    struct PreviewAndRestore {
        VellakoProcessor::Stats previewed, restored;
    };
    PreviewAndRestore preview_then_restore() {
        const auto before = snapshot(dir.path());
        PreviewAndRestore both{restore(VellakoProcessor::Mode::preview), {}};
        const auto preview_lines = log.lines;
        EXPECT_EQ(snapshot(dir.path()), before);
        both.restored = restore();
        EXPECT_EQ(preview_lines, log.lines);
        return both;
    }
    // Files lying directly in the folder: content -> how many.
    std::map<std::string, int> contents_back() const {
        std::map<std::string, int> found;
        for (const auto& entry : fs::directory_iterator(folder)) {
            if (entry.is_regular_file()) {
                ++found[read_file(entry.path())];
            }
        }
        return found;
    }
    fs::path file_with(const std::string& content) const {
        for (const auto& entry : fs::directory_iterator(folder)) {
            if (entry.is_regular_file() && read_file(entry.path()) == content) {
                return entry.path();
            }
        }
        return {};
    }

    TempDir dir;
    fs::path folder = dir / "T";
    LogLines log;
};

struct Original {
    std::string name;
    std::string content;
    system_clock::time_point time;
    fs::file_time_type written{}; // as the file system keeps it
};

// Two runs with archiving, the second bringing files of names the first already used: each
// original comes back once, with its content and its time (to the second where it was
// packed; odd seconds, which a DOS time cannot hold).
TEST_F(Restore, RoundTripGivesBackEveryOriginalOnceWithContentAndTime) {
    const auto recent = system_clock::now() - std::chrono::hours(30) + std::chrono::milliseconds(7);
    const std::vector<std::vector<Original>> rounds = {
        {{"report.pdf", "first report", local_time_point(2024, 3, 5, 10, 0, 3)},
         {"photo.jpg", "first photo", local_time_point(2024, 2, 10, 8, 1, 1)},
         {"notes.txt", "recent notes", recent},
         {"Отчёт за март.docx", "русский", local_time_point(2024, 3, 20, 23, 59, 59)},
         {"no extension", "other", local_time_point(2023, 12, 31, 0, 0, 1)}},
        {{"report.pdf", "second report", local_time_point(2024, 3, 7, 11, 0, 5)},
         {"photo.jpg", "second photo, recent", recent},
         {"notes.txt", "more recent notes", recent},
         {"Отчёт за март.docx", "русский 2", local_time_point(2024, 3, 21, 1, 2, 3)}},
    };
    std::vector<Original> all;
    for (const auto& round : rounds) {
        for (auto file : round) {
            write_file(folder / u8path(file.name), file.content);
            set_mtime(folder / u8path(file.name), file.time);
            file.written = fs::last_write_time(folder / u8path(file.name));
            all.push_back(file);
        }
        run(true);
    }
    ASSERT_TRUE(fs::exists(category("Документы") / u8path("Март 24(1).zip")));

    const auto stats = restore();

    EXPECT_EQ(stats.restored, static_cast<int>(all.size()));
    EXPECT_EQ(stats.errors, 0);
    EXPECT_EQ(log.count_prefix("↩️ "), static_cast<int>(all.size()));
    EXPECT_TRUE(log.contains("✅ Возвращено: " + std::to_string(all.size()) + " файлов"));
    std::map<std::string, int> expected;
    for (const auto& file : all) {
        ++expected[file.content];
    }
    EXPECT_EQ(contents_back(), expected);
    for (const auto& file : all) {
        SCOPED_TRACE(file.name);
        const fs::path back = file_with(file.content);
        ASSERT_FALSE(back.empty());
        EXPECT_EQ(fs::last_write_time(back),
                  file.time == recent ? file.written : whole_seconds(file.written));
    }
    EXPECT_FALSE(fs::exists(folder / u8path("Архив"))) << "emptied, so removed";
    // Nothing is left to do, and nothing is done.
    const auto before = snapshot(folder);
    const auto again = restore();
    EXPECT_EQ(again.restored, 0);
    EXPECT_TRUE(log.contains(
        "ℹ️ Папка Архив не найдена, возвращать нечего"));
    EXPECT_EQ(snapshot(folder), before);
}

// The user's own ZIP of a monthly name, a file put there by hand, a sub-folder and whatever
// else lies in Архив: the ZIP goes back as the file it is, the rest stays.
TEST_F(Restore, ForeignZipsHandPlacedFilesAndSubFolders) {
    run(false); // makes Архив and its six folders
    const fs::path users_zip = category("Архивы") / u8path("Март 24.zip");
    build_zip(users_zip, {{"inside.txt", "the user's", true}}, "my downloads");
    const std::string users_bytes = read_file(users_zip);
    write_file(category("Документы") / "hand.txt", "put by hand");
    write_file(folder / "hand.txt", "already in T");
    fs::create_directory(category("Документы") / "sub");
    write_file(category("Документы") / "sub" / "inner.txt", "stays");
    write_file(folder / u8path("Архив") / "readme.txt", "stays too");

    const auto stats = restore();

    EXPECT_EQ(stats.restored, 2);
    EXPECT_EQ(stats.errors, 0);
    EXPECT_TRUE(log.contains("↩️ Документы/hand.txt → hand(1).txt"));
    EXPECT_TRUE(log.contains("↩️ Архивы/Март 24.zip → Март 24.zip"));
    EXPECT_EQ(read_file(folder / u8path("Март 24.zip")), users_bytes);
    EXPECT_FALSE(fs::exists(folder / "inside.txt"));
    EXPECT_EQ(read_file(folder / "hand.txt"), "already in T");
    EXPECT_EQ(read_file(folder / "hand(1).txt"), "put by hand");
    EXPECT_EQ(read_file(category("Документы") / "sub" / "inner.txt"), "stays");
    // Emptied folders go; one with a sub-folder, and Архив with a file of its own, stay.
    EXPECT_EQ(names_in(folder / u8path("Архив")),
              (std::set<std::string>{"Документы", "readme.txt"}));
    EXPECT_EQ(names_in(category("Документы")), std::set<std::string>{"sub"});

    const auto before = snapshot(folder);
    EXPECT_EQ(restore().restored, 0);
    EXPECT_TRUE(log.contains("ℹ️ Файлов для возврата не найдено"));
    EXPECT_EQ(snapshot(folder), before);
}

// Names that could reach outside the folder, or that no file can have, are refused one by
// one; the other entries come back and the archive stays.
TEST_F(Restore, HostileEntryNamesAreRefusedAndNothingIsWrittenOutsideTheFolder) {
    run(false);
    struct Hostile {
        std::string name;
        const char* reason;
        bool utf8_flag = false;
    };
    const std::vector<Hostile> hostile = {
        {"../escape.txt", "имя содержит путь к папке"},
        {"sub/x.txt", "имя содержит путь к папке"},
        {"sub\\x.txt", "имя содержит путь к папке"},
        {"/abs-vellako-test.txt", "имя содержит путь к папке"},
        {"C:drive.txt", "имя содержит букву диска"},
        {"c:\\drive.txt", "имя содержит путь к папке"},
        {".", "недопустимое имя"},
        {"..", "недопустимое имя"},
        {std::string("nul\0byte.txt", 12), "имя содержит нулевой символ"},
        {"", "пустое имя"},
        {"bad \xff\xfe.txt", "имя в неизвестной кодировке", true},
        {"same.txt", "имя повторяется в архиве"}, // the second of two
        // Unpacked, it would be swept away by the next restore as a dead temporary.
        {".vellako-0123456789abcdef.tmp", "имя временного файла Vellako"},
    };
    std::vector<BuiltEntry> entries = {{"same.txt", "first same", true}, {"ok.txt", "fine", false}};
    for (const auto& h : hostile) {
        BuiltEntry entry{h.name, "hostile " + h.name, true};
        entry.utf8_flag = h.utf8_flag;
        entries.push_back(entry);
    }
    build_zip(category("Документы") / u8path("Март 24.zip"), entries, kMark);

    const auto stats = restore();

    for (const auto& h : hostile) {
        EXPECT_TRUE(log.contains(
            "⚠️ Ошибка при возврате Документы/Март 24.zip: " +
            text::displayable(h.name) + ": " + h.reason))
            << h.reason << ": " << testing::PrintToString(log.lines);
    }
    EXPECT_EQ(stats.errors, static_cast<int>(hostile.size()));
    EXPECT_EQ(stats.restored, 2);
    EXPECT_TRUE(log.contains(
        "⚠️ Архив оставлен на месте: Документы/Март 24.zip"));
    EXPECT_TRUE(fs::exists(category("Документы") / u8path("Март 24.zip")));
    EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"T"});
    EXPECT_EQ(names_in(folder), (std::set<std::string>{"Архив", "ok.txt", "same.txt"}));
    EXPECT_EQ(read_file(folder / "same.txt"), "first same");
    EXPECT_FALSE(fs::exists("/abs-vellako-test.txt"));
}

// A damaged archive, and entries whose data is not what they declare: reported, nothing of
// them under a real name, no temporary left, the archive kept; a sound entry still comes back.
TEST_F(Restore, DamagedArchivesAndLyingEntriesAreReportedAndKept) {
    run(false);
    const fs::path docs = category("Документы");
    // The mark is there, but the directory it points to is not.
    build_zip(docs / u8path("Май 24.zip"), {{"a.txt", "a"}}, kMark);
    std::string torn = read_file(docs / u8path("Май 24.zip"));
    torn.erase(10, 20);
    write_file(docs / u8path("Май 24.zip"), torn);
    BuiltEntry bad_crc{"bad-crc.txt", "data"};
    bad_crc.crc = 0x12345678;
    BuiltEntry longer{"longer.txt", "claims more than it has"};
    longer.size = 1000;
    BuiltEntry shorter{"shorter.txt", "claims less than it has", false};
    shorter.size = 4;
    build_zip(docs / u8path("Июнь 24.zip"), {bad_crc, longer, shorter, {"good.txt", "good"}},
              kMark);

    const auto stats = restore();

    EXPECT_EQ(log.count_prefix(
                  "⚠️ Ошибка при возврате Документы/Май 24.zip: "),
              1)
        << testing::PrintToString(log.lines);
    for (const std::string name : {"bad-crc.txt", "longer.txt", "shorter.txt"}) {
        EXPECT_EQ(
            log.count_prefix(
                "⚠️ Ошибка при возврате Документы/Июнь 24.zip: " +
                name + ": "),
            1)
            << name;
    }
    EXPECT_EQ(stats.errors, 4);
    EXPECT_EQ(stats.restored, 1);
    EXPECT_EQ(names_in(folder), (std::set<std::string>{"Архив", "good.txt"}));
    EXPECT_EQ(names_in(docs), (std::set<std::string>{"Май 24.zip", "Июнь 24.zip"}));
}

// Entries whose data overlap (a zip bomb of 400 records of one local entry) refuse the whole
// archive before any of them is written, as unzip refuses it; its bytes stay as they were.
TEST_F(Restore, OverlappingEntriesRefuseTheArchiveBeforeAnythingIsWritten) {
    run(false);
    const std::string data(64 * 1024, 'x');
    std::vector<BuiltEntry> bomb = {{"0.bin", data, false}};
    for (int i = 1; i < 400; ++i) {
        BuiltEntry copy{std::to_string(i) + ".bin", data, false};
        copy.header_of = 0;
        bomb.push_back(copy);
    }
    const fs::path archive = category("Документы") / u8path("Март 24.zip");
    build_zip(archive, bomb, kMark);
    const std::string bytes = read_file(archive);

    const auto stats = restore();

    EXPECT_TRUE(log.contains(
        "⚠️ Ошибка при возврате Документы/Март 24.zip: архив повреждён (записи перекрываются), архив оставлен на месте"))
        << testing::PrintToString(log.lines);
    EXPECT_EQ(stats.errors, 1);
    EXPECT_EQ(stats.restored, 0);
    EXPECT_EQ(names_in(folder), std::set<std::string>{"Архив"});
    EXPECT_EQ(read_file(archive), bytes);
}

// ZIP64 archives of another writer (Go's test files, given our mark), whose sizes and offset
// are only in the central record's ZIP64 field: their entry comes back, and they go.
TEST_F(Restore, Zip64ArchivesOfAnotherWriterGoBack) {
    run(false);
    const fs::path testdata = VELLAKO_GO_ZIP_TESTDATA;
    copy_with_comment(testdata / "zip64.zip", category("Документы") / u8path("Март 24.zip"), kMark);
    copy_with_comment(testdata / "zip64-2.zip", category("Архивы") / u8path("Март 24.zip"), kMark);

    const auto stats = restore();

    EXPECT_EQ(stats.errors, 0) << testing::PrintToString(log.lines);
    EXPECT_EQ(read_file(folder / "README"), "This small file is in ZIP64 format.\n");
    EXPECT_EQ(fs::last_write_time(folder / "README"),
              fs::file_time_type::clock::from_sys(local_time_point(2012, 8, 10, 14, 33, 32)));
    EXPECT_FALSE(fs::exists(folder / u8path("Архив")));
}

std::uint32_t crc_of(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<char> buffer(1 << 20);
    uLong crc = crc32(0L, Z_NULL, 0);
    while (in.read(buffer.data(), static_cast<std::streamsize>(buffer.size())) || in.gcount() > 0) {
        crc = crc32(crc, reinterpret_cast<const Bytef*>(buffer.data()),
                    static_cast<uInt>(in.gcount()));
    }
    return static_cast<std::uint32_t>(crc);
}

// A 4.5 GiB video, sparse but for a few bytes at its ends and across 4 GiB, packed by a run:
// it comes back whole, to the last byte, with its time.
TEST_F(Restore, SlowAnEntryOver4GiBGoesBackWithItsBytesAndTime) {
    constexpr std::uint64_t kSize = std::uint64_t{9} << 29;
    const std::vector<std::pair<std::uint64_t, std::string>> marks = {
        {0, "head"}, {(std::uint64_t{4} << 30) - 3, "across 4 GiB"}, {kSize - 4, "tail"}};
    const fs::path film = folder / "film.mkv";
    write_file(film, "");
    fs::resize_file(film, kSize);
    {
        std::fstream out(film, std::ios::in | std::ios::out | std::ios::binary);
        for (const auto& [at, text] : marks) {
            out.seekp(static_cast<std::streamoff>(at));
            out << text;
        }
        ASSERT_TRUE(out.flush());
    }
    set_mtime(film, local_time_point(2024, 5, 10, 8, 30, 7));
    const auto written = fs::last_write_time(film);
    const std::uint32_t crc = crc_of(film);
    run(true);
    ASSERT_TRUE(fs::exists(category("Видео") / u8path("Май 24.zip")));
    ASSERT_FALSE(fs::exists(film));

    const auto stats = restore();

    EXPECT_EQ(stats.errors, 0) << testing::PrintToString(log.lines);
    EXPECT_EQ(stats.restored, 1);
    ASSERT_EQ(fs::file_size(film), kSize);
    std::ifstream in(film, std::ios::binary);
    for (const auto& [at, text] : marks) {
        std::string back(text.size(), '\0');
        in.seekg(static_cast<std::streamoff>(at));
        in.read(back.data(), static_cast<std::streamsize>(back.size()));
        EXPECT_EQ(back, text);
    }
    EXPECT_EQ(crc_of(film), crc);
    EXPECT_EQ(fs::last_write_time(film), written);
    EXPECT_FALSE(fs::exists(folder / u8path("Архив")));
}

// What a restore cut short has put back counts as back: its own name or a numbered one with
// the same size, time and CRC. A file that differs in any of them is someone else's.
TEST_F(Restore, AnEntryAlreadyBackIsNotWrittenAgain) {
    run(false);
    const auto when = local_time_point(2024, 3, 5, 9, 8, 7);
    BuiltEntry x{"x.txt", "entry x"};
    x.unix_time = static_cast<std::uint32_t>(system_clock::to_time_t(when));
    BuiltEntry y{"y.txt", "entry y"};
    y.unix_time = x.unix_time;
    build_zip(category("Документы") / u8path("Март 24.zip"), {x, y}, kMark);
    write_file(folder / "x.txt", "the user's x");
    write_file(folder / "x(1).txt", "entry x");
    set_mtime(folder / "x(1).txt", when);
    write_file(folder / "y.txt", "entry y");
    set_mtime(folder / "y.txt", when + std::chrono::seconds(1));

    const auto stats = restore();

    EXPECT_EQ(stats.restored, 1); // the one found back was counted when it came back
    EXPECT_TRUE(log.contains(
        "ℹ️ Уже на месте: Документы/Март 24.zip: x.txt → x(1).txt"));
    EXPECT_TRUE(log.contains("↩️ Документы/Март 24.zip: y.txt → y(1).txt"));
    EXPECT_EQ(log.count_prefix("↩️ "), 1);
    EXPECT_EQ(names_in(folder), (std::set<std::string>{"x.txt", "x(1).txt", "y.txt", "y(1).txt"}));
    EXPECT_EQ(read_file(folder / "y(1).txt"), "entry y");
}

// An archive kept for one refused entry is met again by every restore: what is back stays
// as it is and is told as such, neither written nor counted again.
TEST_F(Restore, ARerunOverAKeptArchiveCountsOnlyWhatItPutsBack) {
    run(false);
    const fs::path archive = category("Документы") / u8path("Март 24.zip");
    BuiltEntry a{"a.txt", "entry a"};
    a.unix_time = 1700000001;
    BuiltEntry b{"b.txt", "entry b"};
    b.unix_time = 1700000002;
    build_zip(archive, {a, {"sub/evil.txt", "refused"}, b}, kMark);

    const auto first = restore();
    ASSERT_EQ(first.restored, 2);
    ASSERT_EQ(first.errors, 1);
    ASSERT_TRUE(fs::exists(archive));
    const auto before = snapshot(folder);
    const auto again = restore();

    EXPECT_EQ(again.restored, 0);
    EXPECT_EQ(again.errors, 1);
    EXPECT_EQ(log.count_prefix("↩️ "), 0) << testing::PrintToString(log.lines);
    EXPECT_TRUE(log.contains(
        "ℹ️ Уже на месте: Документы/Март 24.zip: a.txt → a.txt"));
    EXPECT_TRUE(log.contains(
        "ℹ️ Уже на месте: Документы/Март 24.zip: b.txt → b.txt"));
    EXPECT_TRUE(log.contains("✅ Возвращено: 0 файлов"));
    EXPECT_EQ(snapshot(folder), before);
}

// Whatever an entry's external attributes say, a file comes back read-only exactly when they
// mark it so, and on Windows hidden likewise; on POSIX with the permission bits of a Unix entry, a
// regular file's or bare ones, and otherwise those of any new file.
TEST_F(Restore, ForeignAttributesGiveReadOnlyAndModeAsTheySay) {
    run(false);
    struct Case {
        const char* name;
        std::uint8_t made_by;
        std::uint32_t attributes;
        bool read_only;
        unsigned posix_mode; // with a umask of 022
        bool hidden = false; // on Windows
    };
    const std::vector<Case> cases = {
        {"dos-plain.txt", 0, 0x20, false, 0644},
        {"dos-readonly.txt", 0, 0x21, true, 0444},
        {"dos-hidden-system.txt", 0, 0x26, false, 0644, true},
        {"dos-all-three.txt", 0, 0x27, true, 0444, true},
        {"unix-private.txt", 3, 0100600u << 16, false, 0600},
        {"unix-readonly.txt", 3, 0100444u << 16, true, 0444},
        {"unix-bare-bits.txt", 3, 0750u << 16, false, 0750},
        {"unix-link.txt", 3, 0120777u << 16, false, 0644}, // a link's bits are no file's
        {"unix-no-mode.txt", 3, 0x01, true, 0444},
        {"ntfs-mode-bits.txt", 10, 0100777u << 16, false, 0644}, // not Unix: no mode
    };
    std::vector<BuiltEntry> entries;
    for (const auto& c : cases) {
        BuiltEntry entry{c.name, c.name};
        entry.made_by = c.made_by;
        entry.attributes = c.attributes;
        entries.push_back(entry);
    }
    build_zip(category("Документы") / u8path("Март 24.zip"), entries, kMark);
    const UmaskScope umask(022);

    const auto stats = restore();

    EXPECT_EQ(stats.restored, static_cast<int>(cases.size()));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::perms perms = fs::status(folder / c.name).permissions();
        EXPECT_EQ((perms & fs::perms::owner_write) == fs::perms::none, c.read_only);
#ifndef _WIN32
        EXPECT_EQ(perms, fs::perms(c.posix_mode));
#else
        EXPECT_EQ(platform::is_hidden(folder / c.name), c.hidden);
#endif
    }
}

#ifndef _WIN32
// A run packs each file's mode; the restore gives back its permission bits, less the umask
// as for any new file, and never set-user-ID, set-group-ID or sticky.
TEST_F(Restore, ModesComeBackLessTheUmaskAndWithoutSpecialBits) {
    struct Case {
        const char* name;
        unsigned packed;
        unsigned under_022;
        unsigned under_077;
    };
    const std::vector<Case> cases = {
        {"private.txt", 0600, 0600, 0600},    {"script.sh", 0755, 0755, 0700},
        {"setuid.bin", 04755, 0755, 0700},    {"setgid.bin", 02711, 0711, 0700},
        {"sticky.txt", 01777, 0755, 0700},    {"readonly.pdf", 0444, 0444, 0400},
        {"group.docx", 0640, 0640, 0600},     {"no-rights.txt", 0000, 0000, 0000},
        {"write-only.txt", 0200, 0200, 0200},
    };
    for (const unsigned mask : {022u, 077u}) {
        SCOPED_TRACE(mask);
        for (const auto& c : cases) {
            write_file(folder / c.name, c.name);
            set_mtime(folder / c.name, local_time_point(2024, 1, 15));
            fs::permissions(folder / c.name, fs::perms(c.packed));
        }
        run(true);
        const UmaskScope umask(static_cast<mode_t>(mask));

        const auto stats = restore();

        EXPECT_EQ(stats.restored, static_cast<int>(cases.size()));
        EXPECT_EQ(stats.errors, 0) << testing::PrintToString(log.lines);
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            EXPECT_EQ(read_file(folder / c.name), c.name);
            EXPECT_EQ(fs::status(folder / c.name).permissions(),
                      fs::perms(mask == 022 ? c.under_022 : c.under_077));
            fs::remove(folder / c.name);
        }
    }
}
#endif

TEST_F(Restore, TimesComeFromTheExtendedTimestampElseFromTheLocalDosTime) {
    run(false);
    BuiltEntry exact{"exact.txt", "e"};
    exact.unix_time = 1700000001;
    build_zip(category("Документы") / u8path("Март 24.zip"), {exact, {"dos.txt", "d"}}, kMark);
    restore();
    EXPECT_EQ(fs::last_write_time(folder / "exact.txt"),
              fs::file_time_type::clock::from_sys(system_clock::from_time_t(1700000001)));
    EXPECT_EQ(fs::last_write_time(folder / "dos.txt"),
              fs::file_time_type::clock::from_sys(local_time_point(2024, 3, 5, 12, 0, 0)));
}

// The preview asks the same questions and logs the same lines, and changes nothing.
TEST_F(Restore, PreviewShowsTheRestoresLinesAndChangesNothing) {
    for (const std::string name : {"a.txt", "b.jpg", "c.mp3"}) {
        write_file(folder / name, "old " + name);
        set_mtime(folder / name, local_time_point(2024, 1, 15));
    }
    run(true);
    write_file(folder / "a.txt", "new a");
    write_file(folder / "b.jpg", "new b");
    run(false);
    write_file(folder / "b.jpg", "taken in T");
    fs::create_directory(category("Видео") / "kept");

    const auto [previewed, restored] = preview_then_restore();

    EXPECT_EQ(previewed.restored, 5);
    EXPECT_EQ(restored.restored, 5);
}

// The preview reads the archives through the same questions as the restore: a torn archive,
// a foreign one, an entry that lies about its data and entries found back or only alike
// (same size and time, another CRC) are told the same in both, and the preview writes nothing.
TEST_F(Restore, PreviewReadsEachArchiveAsTheRestoreDoesAndWritesNothing) {
    run(false);
    const fs::path docs = category("Документы");
    build_zip(docs / "torn.zip", {{"a.txt", "a"}}, kMark);
    std::string torn = read_file(docs / "torn.zip");
    torn.erase(10, 20);
    write_file(docs / "torn.zip", torn);
    build_zip(docs / "foreign.zip", {{"f.txt", "f"}}, "not ours");
    const auto when = local_time_point(2024, 3, 5, 9, 8, 7);
    BuiltEntry back{"back.txt", "entry back"};
    back.unix_time = static_cast<std::uint32_t>(system_clock::to_time_t(when));
    BuiltEntry alike{"alike.txt", "entry alike"};
    alike.unix_time = back.unix_time;
    BuiltEntry lying{"lying.txt", "data"};
    lying.crc = 0x12345678;
    build_zip(docs / "ours.zip", {back, alike, lying, {"good.txt", "good"}}, kMark);
    write_file(folder / "back.txt", "entry back");
    set_mtime(folder / "back.txt", when);
    write_file(folder / "alike.txt", "other alike");
    set_mtime(folder / "alike.txt", when);

    const auto [previewed, restored] = preview_then_restore();

    EXPECT_TRUE(log.contains(
        "ℹ️ Уже на месте: Документы/ours.zip: back.txt → back.txt"))
        << testing::PrintToString(log.lines);
    EXPECT_TRUE(log.contains("↩️ Документы/ours.zip: alike.txt → alike(1).txt"));
    EXPECT_TRUE(log.contains("↩️ Документы/foreign.zip → foreign.zip"));
    EXPECT_EQ(log.count_prefix(
                  "⚠️ Ошибка при возврате Документы/torn.zip: "),
              1);
    EXPECT_EQ(
        log.count_prefix(
            "⚠️ Ошибка при возврате Документы/ours.zip: lying.txt: "),
        1);
    EXPECT_EQ(previewed.errors, 2);
    EXPECT_EQ(restored.errors, 2);
    EXPECT_EQ(previewed.restored, restored.restored);
}

// A name over the file system's limit fails in the preview with the line and the count of
// the restore; a name at the limit comes back. On POSIX the limit counts bytes, so 128
// Cyrillic letters are over it.
TEST_F(Restore, ANameOverTheLimitFailsInThePreviewAsInTheRestore) {
    const std::string longest = std::string(251, 'a') + ".txt";
    std::vector<BuiltEntry> entries = {{longest, "fits"}, {std::string(252, 'b') + ".txt", "over"}};
#ifndef _WIN32
    std::string cyrillic;
    for (int i = 0; i < 128; ++i) {
        cyrillic += "я";
    }
    entries.push_back({cyrillic, "over in bytes"});
#endif
    fs::create_directories(category("Документы"));
    build_zip(category("Документы") / u8path("Март 24.zip"), entries, kMark);

    const auto [previewed, restored] = preview_then_restore();

    EXPECT_EQ(previewed.errors, static_cast<int>(entries.size()) - 1);
    EXPECT_EQ(restored.errors, previewed.errors);
    EXPECT_EQ(restored.restored, 1);
    EXPECT_EQ(contents_back(), (std::map<std::string, int>{{"fits", 1}}));
    EXPECT_TRUE(fs::exists(category("Документы") / u8path("Март 24.zip")));
}

} // namespace
