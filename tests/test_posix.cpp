// Behaviour that only POSIX file systems can show: immutable files, symbolic links made by
// anyone, users without a home directory.
#include "archive_mark.h"
#include "logic.h"
#include "test_support.h"
#include "zip_builder.h"
#include "zip_reader.h"

#include <cstdio>
#include <cstdlib>
#include <gtest/gtest.h>

using namespace testing_support;

namespace {

int run(const std::string& command) {
    return std::system(command.c_str());
}

std::string quoted(const fs::path& path) {
    return "'" + utf8(path) + "'";
}

// Files made immutable with chattr, released again however the test ends.
class ImmutableFiles {
  public:
    void lock(const fs::path& path) {
        ASSERT_EQ(run("chattr +i " + quoted(path)), 0) << "chattr needs a file system with flags";
        locked_.push_back(path);
    }
    void release() {
        for (const auto& path : locked_) {
            run("chattr -i " + quoted(path) + " 2>/dev/null");
        }
        locked_.clear();
    }
    ~ImmutableFiles() { release(); }

  private:
    std::vector<fs::path> locked_;
};

class PosixSort : public testing::Test {
  protected:
    std::string target() const { return utf8(dir.path()); }
    fs::path category(const std::string& name) const { return dir / "Архив" / u8path(name); }

    TempDir dir;
    ImmutableFiles immutable; // declared after dir: released before the folder is removed
    LogLines log;
    VellakoProcessor processor{log.sink()};
};

TEST_F(PosixSort, LockedFileAmongTenStaysAndLeavesNoCopyBehind) {
    for (int i = 0; i < 10; ++i) {
        write_file(dir / ("doc" + std::to_string(i) + ".txt"), "content " + std::to_string(i));
    }
    immutable.lock(dir / "doc4.txt");

    for (int pass = 1; pass <= 2; ++pass) {
        SCOPED_TRACE(pass);
        log.lines.clear();
        EXPECT_TRUE(processor.sort_files(target()));
        EXPECT_EQ(log.count_prefix("📦 "), pass == 1 ? 9 : 0);
        EXPECT_TRUE(
            log.contains("⚠️ Файл заблокирован: doc4.txt (пропущен)"));
        EXPECT_EQ(processor.stats.errors, pass);
        // The copy made on the way was taken back: no doc4.txt, no doc4(1).txt.
        EXPECT_EQ(names_in(category("Документы")).size(), 9u);
        EXPECT_EQ(read_file(dir / "doc4.txt"), "content 4");
    }
    EXPECT_EQ(processor.stats.sorted, 9);
}

TEST_F(PosixSort, UndeletablePackedFileIsKeptCountedAndPackedAgainNextTime) {
    ASSERT_TRUE(processor.sort_files(target()));
    const fs::path file = category("Документы") / "old.txt";
    write_file(file, "kept");
    set_mtime(file, local_time_point(2024, 3, 10));
    immutable.lock(file);

    for (const std::string archive : {"Март 24.zip", "Март 24(1).zip"}) {
        SCOPED_TRACE(archive);
        log.lines.clear();
        EXPECT_TRUE(processor.archive_old_files(target()));
        EXPECT_EQ(log.count_prefix("⚠️ Не удалось удалить old.txt: "), 1);
        EXPECT_TRUE(log.contains("🗜️ Документы/" + archive + ": 1 файлов"));
        EXPECT_EQ(read_zip(category("Документы") / u8path(archive)).entries.at(0).data, "kept");
        EXPECT_EQ(read_file(file), "kept");
    }
    EXPECT_EQ(processor.stats.archived, 2);
    EXPECT_EQ(processor.stats.errors, 0);
    EXPECT_EQ(processor.stats.uncounted_failures, 2); // not in the summary, still a failure
}

TEST_F(PosixSort, LinksToFilesMoveAsLinksAndOthersAreLeftAlone) {
    TempDir elsewhere;
    write_file(elsewhere / "real.pdf", "real");
    fs::create_directory(elsewhere / "folder");
    fs::create_symlink(elsewhere / "real.pdf", dir / "link.pdf");
    fs::create_symlink(elsewhere / "folder", dir / "folder-link");
    fs::create_symlink(dir / "nowhere", dir / "dangling.txt");
    fs::create_symlink(dir / "loop-b", dir / "loop-a.txt");
    fs::create_symlink(dir / "loop-a.txt", dir / "loop-b");

    EXPECT_TRUE(processor.sort_files(target()));

    EXPECT_TRUE(log.contains("📋 Найдено файлов: 1"));
    EXPECT_TRUE(fs::is_symlink(category("Документы") / "link.pdf"));
    EXPECT_EQ(read_file(category("Документы") / "link.pdf"), "real");
    EXPECT_EQ(read_file(elsewhere / "real.pdf"), "real");
    EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"Архив", "folder-link", "dangling.txt",
                                                           "loop-a.txt", "loop-b"}));
}

// A dangling link counts as a free name, but the move still never replaces it.
TEST_F(PosixSort, DanglingLinkInTheWayIsNeverReplaced) {
    fs::create_directories(category("Документы"));
    fs::create_symlink(dir / "nowhere", category("Документы") / "a.txt");
    write_file(dir / "a.txt", "mine");

    EXPECT_EQ(processor.get_unique_filename(utf8(category("Документы")), "a.txt"), "a.txt");
    EXPECT_TRUE(processor.sort_files(target()));

    EXPECT_EQ(log.count_prefix("⚠️ Ошибка при обработке a.txt: "), 1);
    EXPECT_EQ(read_file(dir / "a.txt"), "mine");
    EXPECT_TRUE(fs::is_symlink(category("Документы") / "a.txt"));
    EXPECT_EQ(processor.stats.errors, 1);
}

// A name stored without the UTF-8 flag comes back as its bytes; a dangling link in the way is
// never replaced; a link in a category folder goes back as the link.
TEST_F(PosixSort, RestoreGivesBackRawNamesAndNeverReplacesADanglingLink) {
    ASSERT_TRUE(processor.sort_files(target()));
    const std::string latin1 = "caf\xe9.txt";
    build_zip(category("Документы") / u8path("Март 24.zip"),
              {{latin1, "bytes"}, {"taken.txt", "entry"}}, std::string(archive_mark::kComment));
    fs::create_symlink(dir / "nowhere", dir / "taken.txt");
    TempDir elsewhere;
    write_file(elsewhere / "real.pdf", "real");
    fs::create_symlink(elsewhere / "real.pdf", category("Документы") / "link.pdf");

    processor.restore({target()});

    EXPECT_EQ(processor.stats.restored, 3);
    EXPECT_EQ(processor.stats.errors, 0);
    EXPECT_EQ(read_file(dir.path() / fs::path(latin1)), "bytes");
    EXPECT_TRUE(fs::is_symlink(dir / "taken.txt"));
    EXPECT_EQ(read_file(dir / "taken(1).txt"), "entry");
    EXPECT_TRUE(fs::is_symlink(dir / "link.pdf"));
    EXPECT_EQ(read_file(dir / "link.pdf"), "real");
    EXPECT_FALSE(fs::exists(dir / "Архив"));
}

// What a fresh process started through `prefix` computes as its default folders.
std::string defaults_under(const std::string& prefix) {
    const std::string command = prefix + " " + VELLAKO_PRINT_DEFAULTS;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return "popen failed";
    }
    char buffer[256] = {};
    std::string output;
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) {
        output += buffer;
    }
    const int status = ::pclose(pipe);
    return status == 0 ? output : "exit status " + std::to_string(status);
}

TEST(PosixDefaults, WithoutAnyHomeTheFoldersStayUnexpanded) {
    // A user id with no account entry and no HOME: nothing names a home directory.
    EXPECT_EQ(defaults_under("env -u HOME setpriv --reuid=54321 --regid=54321 --clear-groups"),
              "~/Desktop\n~/Downloads\n");
}

TEST(PosixDefaults, HomeComesFromTheEnvironmentFirst) {
    EXPECT_EQ(defaults_under("env HOME=/home/тест"), "/home/тест/Desktop\n/home/тест/Downloads\n");
}

} // namespace
