// Behaviour that only POSIX file systems can show: immutable files, symbolic links made by
// anyone, users without a home directory.
#include "logic.h"
#include "test_support.h"
#include "zip_reader.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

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

// The log of `work` run in a child process as an ordinary user (nobody), who cannot read a
// file that root keeps to itself.
std::vector<std::string> log_as_nobody(const std::function<void(VellakoProcessor&)>& work) {
    int lines[2];
    if (::pipe(lines) != 0) {
        throw std::runtime_error("pipe");
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(lines[0]);
        if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
            ::setresuid(65534, 65534, 65534) != 0) {
            ::_exit(2);
        }
        VellakoProcessor processor([&](const std::string& line) {
            [[maybe_unused]] auto put = ::write(lines[1], line.c_str(), line.size() + 1);
        });
        work(processor);
        ::_exit(0);
    }
    ::close(lines[1]);
    std::string all;
    char buffer[4096];
    for (ssize_t got; (got = ::read(lines[0], buffer, sizeof buffer)) > 0;) {
        all.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(lines[0]);
    int status = -1;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    std::vector<std::string> log;
    for (std::size_t at = 0, end; (end = all.find('\0', at)) != std::string::npos; at = end + 1) {
        log.push_back(all.substr(at, end - at));
    }
    return log;
}

// Every group of the folder fails: each failure names the file that failed it where one did,
// and the step ends by saying how many failed, not that nothing was old.
TEST_F(PosixSort, WhenEveryGroupFailsTheStepSaysSoAndNamesTheFile) {
    ASSERT_TRUE(processor.sort_files(target()));
    for (const auto& entry : fs::recursive_directory_iterator(dir.path())) {
        fs::permissions(entry.path(), fs::perms::all);
    }
    fs::permissions(dir.path(), fs::perms::all);
    const fs::path docs = category("Документы");
    write_file(docs / "report.pdf", "root's only");
    write_file(docs / "memo.pdf", "anyone's");
    fs::permissions(docs / "report.pdf", fs::perms::owner_read | fs::perms::owner_write);
    for (const auto& name : {"report.pdf", "memo.pdf"}) {
        set_mtime(docs / name, local_time_point(2024, 1, 15));
    }
    write_file(category("Прочее") / "old.bin", "from 1975");
    set_mtime(category("Прочее") / "old.bin", local_time_point(1975, 6, 1));

    const auto lines = log_as_nobody([&](VellakoProcessor& p) { p.archive_old_files(target()); });

    ASSERT_FALSE(lines.empty());
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "⚠️ Ошибка при создании архива Январь 24.zip: "
                        "файл "
                        "report.pdf: Permission denied"),
              lines.end())
        << ::testing::PrintToString(lines);
    EXPECT_EQ(lines.back(), "⚠️ Ничего не заархивировано: не удалось создать архивов: "
                            "2");
    EXPECT_TRUE(fs::exists(docs / "report.pdf"));
    EXPECT_TRUE(fs::exists(docs / "memo.pdf"));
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
