// Hostile input: names Linux allows but no one expects, and entries that are not files.
#include "config.h"
#include "logic.h"
#include "safety_support.h"
#include "test_support.h"
#include "text.h"
#include "zip_reader.h"

#include <fcntl.h>
#include <future>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

using namespace testing_support;

fs::path category_dir(const fs::path& folder, const std::string& category) {
    return folder / u8path(ARCHIVE_ROOT_NAME) / u8path(category);
}

std::string repeat(const std::string& piece, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) {
        out += piece;
    }
    return out;
}

struct HostileName {
    const char* what;
    std::string name;
    bool packed = false; // old whatever its place, so that it goes into an archive
};

// Every kind of name the log and the archive must survive. Bytes that are not UTF-8 are
// stored as they are, without the UTF-8 flag, which would make readers refuse the archive.
// The longest two use all 255 bytes a name may have, so their numbered forms cannot exist.
const std::vector<HostileName>& hostile_names() {
    static const std::vector<HostileName> names = {
        {"invalid bytes", "bad\xff\xfe name.txt", true},
        {"truncated sequence", "обрыв\xd0.pdf", true},
        {"lone continuation bytes", "\x80\x80.jpg", true},
        {"overlong slash", "\xc0\xaf.docx", true},
        {"encoded surrogate", "\xed\xa0\x80.txt", true},
        {"line feed", "two\nlines.txt"},
        {"carriage return and tab", "a\r\tb.pdf"},
        {"escape sequence", "\x1b[31mred.txt"},
        {"delete", "del\x7f.txt"},
        {"next line", "nel\xc2\x85.txt"},
        {"line separator", "ls\xe2\x80\xa8.txt"},
        {"paragraph separator", "ps\xe2\x80\xa9.txt"},
        {"right-to-left override", "invoice\u202Efdp.exe", true},
        {"isolates and marks", "\u2067\u200Fname\u2069\u061C.pdf"},
        {"only dots", "..."},
        {"only spaces", "   "},
        {"dots and spaces", " . . "},
        {"emoji", "фото 📷.JPG"},
        {"joined emoji", "👨‍👩‍👧.png"},
        {"combining mark", "cafe\xcc\x81.pdf"},
        {"combining mark in extension", "x.pdf\xcc\x81"},
        {"255 bytes", repeat("n", 251) + ".txt"},
        {"255 bytes of Cyrillic", repeat("Я", 125) + "a.txt"},
    };
    return names;
}

bool is_longest(const std::string& name) {
    return name.size() == 255;
}

struct Placed {
    std::string name;
    std::string category;
    std::string content;
    bool old = false;
    std::string taken_content; // the file already holding the name in its category folder
};

// `collide`: every name is already taken in its category folder by another file.
class HostileNames : public ::testing::TestWithParam<bool> {
  protected:
    void SetUp() override {
        const VellakoProcessor naming;
        std::mt19937_64 rng(29);
        for (const auto& category : CATEGORIES) {
            fs::create_directories(category_dir(folder(), category.name));
        }
        for (std::size_t i = 0; i < hostile_names().size(); ++i) {
            Placed file;
            file.name = hostile_names()[i].name;
            file.category = naming.get_file_category(file.name);
            file.content = random_content(rng, 100 + rng() % 4000, i % 2 == 0);
            file.old = i % 2 == 1 || hostile_names()[i].packed;
            write_file(folder() / u8path(file.name), file.content);
            if (file.old) {
                set_mtime(folder() / u8path(file.name), local_time_point(2024, 3, 10));
            }
            if (GetParam()) {
                file.taken_content = "already here: " + file.name;
                write_file(category_dir(folder(), file.category) / u8path(file.name),
                           file.taken_content);
            }
            files.push_back(std::move(file));
        }
    }
    const fs::path& folder() const { return tmp.path(); }

    TempDir tmp;
    std::vector<Placed> files;
};

// The archive entry holding `content`, searched in every ZIP of `dir`.
std::optional<ZipEntry> packed_entry(const fs::path& dir, const std::string& content) {
    for (const auto& entry : fs::directory_iterator(dir)) {
        if (entry.path().extension() != ".zip") {
            continue;
        }
        for (auto& e : read_zip(entry.path()).entries) {
            if (e.data == content) {
                return e;
            }
        }
    }
    return std::nullopt;
}

TEST_P(HostileNames, AreMovedOrReportedReadablyAndNothingIsLostOrOverwritten) {
    const bool collide = GetParam();
    LogLines log;
    VellakoProcessor processor(log.sink());
    processor.process({utf8(folder())}, true);

    for (const auto& line : log.lines) {
        EXPECT_TRUE(is_clean_log_line(line))
            << "broken log line: " << ::testing::PrintToString(line);
    }
    const std::string longest_error = ": File name too long";
    for (const auto& file : files) {
        SCOPED_TRACE(::testing::PrintToString(file.name));
        const std::string shown = text::displayable(file.name);
        const fs::path dir = category_dir(folder(), file.category);
        if (collide) {
            EXPECT_EQ(read_file(dir / u8path(file.name)), file.taken_content) << "overwritten";
        }
        if (collide && is_longest(file.name)) {
            EXPECT_TRUE(log.contains("⚠️ Ошибка при обработке " + shown +
                                     longest_error));
            EXPECT_EQ(read_file(folder() / u8path(file.name)), file.content);
            continue;
        }
        EXPECT_FALSE(fs::exists(fs::symlink_status(folder() / u8path(file.name))));
        // Where the content went: an archive entry when old, a file of the category when not.
        std::string final_name;
        if (file.old) {
            const auto entry = packed_entry(dir, file.content);
            ASSERT_TRUE(entry.has_value()) << "not archived";
            final_name = entry->name;
            for (const auto& name : names_in(dir)) {
                EXPECT_NE(read_file(dir / u8path(name)), file.content) << "packed, not deleted";
            }
        } else {
            for (const auto& name : names_in(dir)) {
                if (read_file(dir / u8path(name)) == file.content) {
                    final_name = name;
                }
            }
            ASSERT_FALSE(final_name.empty()) << "not moved";
        }
        const std::string moved = "📦 " + shown + " → " + file.category + "/";
        if (collide) {
            EXPECT_NE(final_name, file.name);
            EXPECT_TRUE(log.contains(moved + text::displayable(final_name) + " (переименован)"))
                << ::testing::PrintToString(log.lines);
        } else {
            EXPECT_EQ(final_name, file.name);
            EXPECT_TRUE(log.contains(moved)) << ::testing::PrintToString(log.lines);
        }
    }
    EXPECT_EQ(processor.stats.errors, collide ? 2 : 0);
    for (const auto& category : CATEGORIES) {
        for (const auto& entry : fs::directory_iterator(category_dir(folder(), category.name))) {
            if (entry.path().extension() != ".zip") {
                continue;
            }
            for (const auto& e : read_zip(entry.path()).entries) {
                const bool flagged_utf8 = (e.flags & 0x800) != 0;
                EXPECT_TRUE(!flagged_utf8 || is_valid_utf8(e.name))
                    << "flagged UTF-8 but is not: " << ::testing::PrintToString(e.name);
            }
        }
    }
}

// Russian names in code page 1251, as old Windows archives unpacked on Linux leave them, once
// became one name of U+FFFD each: their month's archive failed on every run. Each is packed
// under its own bytes, beside the same name in UTF-8, and the log tells them apart.
TEST(HostileNamesInOneArchive, NamesThatAreNotUtf8KeepTheirBytesInTheArchive) {
    TempDir tmp;
    VellakoProcessor processor;
    processor.sort_files(utf8(tmp.path()));
    const fs::path docs = category_dir(tmp.path(), "Документы");
    const std::string privet = "\xCF\xF0\xE8\xE2\xE5\xF2.txt"; // "Привет.txt"
    const std::string primer = "\xCF\xF0\xE8\xEC\xE5\xF0.txt"; // "Пример.txt"
    const std::vector<std::string> names = {privet, primer, "Привет.txt"};
    for (const std::string& name : names) {
        write_file(docs / u8path(name), "content of " + name);
        set_mtime(docs / u8path(name), local_time_point(2024, 3, 10));
    }
    LogLines log;
    processor.log_callback = log.sink();
    processor.archive_old_files(utf8(tmp.path()));

    EXPECT_TRUE(log.contains("🗜️ Документы/Март 24.zip: 3 файлов"))
        << ::testing::PrintToString(log.lines);
    EXPECT_EQ(processor.stats.errors, 0);
    EXPECT_EQ(names_in(docs), std::set<std::string>{"Март 24.zip"});
    std::map<std::string, std::string> packed;
    for (const auto& entry : read_zip(docs / u8path("Март 24.zip")).entries) {
        EXPECT_EQ((entry.flags & 0x800) != 0, entry.name == "Привет.txt") << entry.name;
        packed[entry.name] = entry.data;
    }
    EXPECT_EQ(packed,
              (std::map<std::string, std::string>{{privet, "content of " + privet},
                                                  {primer, "content of " + primer},
                                                  {"Привет.txt", "content of Привет.txt"}}));
}

INSTANTIATE_TEST_SUITE_P(Names, HostileNames, ::testing::Bool(), [](const auto& info) {
    return std::string(info.param ? "NamesTaken" : "NamesFree");
});

// ---- Entries that are not regular files ------------------------------------------------------

void make_socket(const fs::path& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string text = path.string();
    ASSERT_LT(text.size(), sizeof address.sun_path);
    std::copy(text.begin(), text.end(), address.sun_path);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(fd);
}

// FIFO, socket, device node and links that lead nowhere, under names that would be sorted
// and archived if they were files. Returns the FIFOs' paths.
std::vector<fs::path> make_specials(const fs::path& dir, const std::string& tag) {
    const fs::path fifo = dir / ("pipe " + tag + ".txt");
    EXPECT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    make_socket(dir / ("sock " + tag + ".txt"));
    EXPECT_EQ(::mknod((dir / ("null " + tag + ".txt")).c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
    fs::create_symlink("loop-b " + tag + ".txt", dir / ("loop-a " + tag + ".txt"));
    fs::create_symlink("loop-a " + tag + ".txt", dir / ("loop-b " + tag + ".txt"));
    fs::create_symlink("self " + tag + ".txt", dir / ("self " + tag + ".txt"));
    fs::create_symlink("nowhere", dir / ("dangling " + tag + ".txt"));
    fs::create_symlink(fifo.filename(), dir / ("to pipe " + tag + ".txt"));
    return {fifo};
}

std::map<std::string, fs::file_type> types_in(const fs::path& dir) {
    std::map<std::string, fs::file_type> types;
    for (const auto& entry : fs::directory_iterator(dir)) {
        types[utf8(entry.path().filename())] = entry.symlink_status().type();
    }
    return types;
}

// Runs the process on its own thread; should it block, a writer is opened on each FIFO to
// free it, and the test fails instead of hanging.
void process_within(VellakoProcessor& processor, const fs::path& folder,
                    const std::vector<fs::path>& fifos) {
    auto run = std::async(std::launch::async, [&] { processor.process({utf8(folder)}, true); });
    if (run.wait_for(std::chrono::seconds(30)) == std::future_status::ready) {
        return;
    }
    for (const auto& fifo : fifos) {
        const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
        if (fd >= 0) {
            ::close(fd);
        }
    }
    ADD_FAILURE() << "the run blocked on a special file";
}

TEST(SpecialFiles, AreNeverCollectedNorOpenedAndTheRunGoesOn) {
    TempDir tmp;
    const fs::path docs = category_dir(tmp.path(), "Документы");
    fs::create_directories(docs);
    auto fifos = make_specials(tmp.path(), "loose");
    const auto more = make_specials(docs, "sorted");
    fifos.insert(fifos.end(), more.begin(), more.end());
    write_file(tmp / "real.txt", "a real file");
    set_mtime(tmp / "real.txt", local_time_point(2024, 3, 10));
    auto loose_before = types_in(tmp.path());
    loose_before.erase("real.txt");
    loose_before.erase(ARCHIVE_ROOT_NAME);
    const auto sorted_before = types_in(docs);

    LogLines log;
    VellakoProcessor processor(log.sink());
    process_within(processor, tmp.path(), fifos);

    EXPECT_TRUE(log.contains("📋 Найдено файлов: 1")) << ::testing::PrintToString(log.lines);
    EXPECT_TRUE(log.contains("🗜️ Документы/Март 24.zip: 1 файлов"));
    EXPECT_EQ(processor.stats.errors, 0);
    auto loose_after = types_in(tmp.path());
    loose_after.erase(ARCHIVE_ROOT_NAME);
    EXPECT_EQ(loose_after, loose_before);
    auto sorted_after = types_in(docs);
    sorted_after.erase("Март 24.zip");
    EXPECT_EQ(sorted_after, sorted_before);
    const auto zip = read_zip(docs / u8path("Март 24.zip"));
    ASSERT_EQ(zip.entries.size(), 1u);
    EXPECT_EQ(zip.entries[0].data, "a real file");
}

} // namespace
