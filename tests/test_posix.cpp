// Behaviour that only POSIX file systems can show: immutable files, symbolic links made by
// anyone, users without a home directory.
#include "archive_mark.h"
#include "logic.h"
#include "test_support.h"
#include "zip_builder.h"
#include "zip_reader.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <grp.h>
#include <gtest/gtest.h>
#include <map>
#include <sys/stat.h>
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

// A link that leads nowhere, or to itself, still takes its name: the file takes the next.
TEST_F(PosixSort, DanglingOrLoopingLinkInTheWayTakesItsNameAndTheFileTheNext) {
    fs::create_directories(category("Документы"));
    fs::create_symlink(dir / "nowhere", category("Документы") / "a.txt");
    fs::create_symlink("b.txt", category("Документы") / "b.txt");
    write_file(dir / "a.txt", "mine");
    write_file(dir / "b.txt", "also mine");

    EXPECT_EQ(processor.get_unique_filename(utf8(category("Документы")), "a.txt"), "a(1).txt");
    EXPECT_TRUE(processor.sort_files(target()));

    EXPECT_TRUE(log.contains("📦 a.txt → Документы/a(1).txt (переименован)"));
    EXPECT_TRUE(log.contains("📦 b.txt → Документы/b(1).txt (переименован)"));
    EXPECT_EQ(read_file(category("Документы") / "a(1).txt"), "mine");
    EXPECT_EQ(read_file(category("Документы") / "b(1).txt"), "also mine");
    EXPECT_EQ(fs::read_symlink(category("Документы") / "a.txt"), dir / "nowhere");
    EXPECT_EQ(fs::read_symlink(category("Документы") / "b.txt"), "b.txt");
    EXPECT_EQ(processor.stats.errors, 0);
}

// A relative link is read from its own folder: moved, it gets the way back to the old one.
// Absolute ones are renamed as they are; a relative one whose way back climbs out of a
// linked folder would lead elsewhere and stays.
TEST_F(PosixSort, RelativeLinksKeepLeadingToTheirFileOrStayWhereTheyAre) {
    TempDir elsewhere;
    fs::create_directory(dir / "docs");
    write_file(dir / "docs" / "report.pdf", "report");
    write_file(elsewhere / "real.txt", "real");
    fs::create_symlink("docs/report.pdf", dir / "report.pdf");
    fs::create_symlink(elsewhere / "real.txt", dir / "absolute.txt");
    fs::create_directories(category("Документы"));
    write_file(category("Документы") / "report.pdf", "an earlier report");

    EXPECT_TRUE(processor.sort_files(target()));

    const fs::path moved = category("Документы") / "report(1).pdf";
    EXPECT_TRUE(log.contains("📦 report.pdf → Документы/report(1).pdf (переименован)"));
    EXPECT_EQ(fs::read_symlink(moved), "../../docs/report.pdf");
    EXPECT_EQ(read_file(moved), "report");
    EXPECT_EQ(fs::read_symlink(category("Документы") / "absolute.txt"), elsewhere / "real.txt");
    EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"Архив", "docs"}));
    EXPECT_EQ(processor.stats.sorted, 2);

    // The archive folder a link to a folder elsewhere: ".." from its category folders leads
    // there, not back here.
    TempDir other;
    fs::rename(dir / "Архив", other / "Архив");
    fs::create_directory_symlink(other / "Архив", dir / "Архив");
    fs::create_symlink("docs/report.pdf", dir / "again.pdf");
    log.lines.clear();
    EXPECT_TRUE(processor.sort_files(target()));
    EXPECT_TRUE(log.contains(
        "⚠️ Ссылка оставлена на месте: again.pdf (на новом месте она указывала бы не туда)"))
        << ::testing::PrintToString(log.lines);
    EXPECT_EQ(fs::read_symlink(dir / "again.pdf"), "docs/report.pdf");
    EXPECT_EQ(names_in(category("Документы")).count("again.pdf"), 0u);
    EXPECT_EQ(processor.stats.errors, 1);
}

// The state a move cut right after the link of its link + unlink leaves: one file under its
// old and its new name. The next run only drops the old name, also when the new one was a
// numbered name; a file that merely has the name still gets its number.
TEST_F(PosixSort, AFileAlreadyInItsFolderUnderASecondNameLosesOnlyTheLooseName) {
    fs::create_directories(category("Документы"));
    write_file(dir / "report.pdf", "report");
    fs::create_hard_link(dir / "report.pdf", category("Документы") / "report.pdf");
    write_file(category("Документы") / "notes.txt", "other notes");
    write_file(dir / "notes.txt", "notes");
    fs::create_hard_link(dir / "notes.txt", category("Документы") / "notes(1).txt");
    write_file(category("Документы") / "plan.txt", "one plan");
    write_file(dir / "plan.txt", "another plan");
    for (const char* name : {"report.pdf", "notes.txt"}) {
        set_mtime(dir / name, local_time_point(2024, 3, 10));
    }

    EXPECT_TRUE(processor.sort_files(target()));
    EXPECT_TRUE(processor.archive_old_files(target()));

    EXPECT_TRUE(log.contains("📦 report.pdf → Документы/"));
    EXPECT_TRUE(log.contains("📦 notes.txt → Документы/notes(1).txt (переименован)"));
    EXPECT_TRUE(log.contains("📦 plan.txt → Документы/plan(1).txt (переименован)"));
    EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"Архив"});
    // Each content once: the old ones in the month's archive, nothing under a third name.
    const auto zip = read_zip(category("Документы") / u8path("Март 24.zip"));
    std::multiset<std::string> packed;
    for (const auto& entry : zip.entries) {
        packed.insert(entry.data);
    }
    EXPECT_EQ(packed, (std::multiset<std::string>{"report", "notes"}));
    EXPECT_EQ(names_in(category("Документы")),
              (std::set<std::string>{"notes.txt", "plan.txt", "plan(1).txt", "Март 24.zip"}));
    EXPECT_EQ(processor.stats.sorted, 3);
    EXPECT_EQ(processor.stats.archived, 2);
    EXPECT_EQ(processor.stats.errors, 0);
}

// Past what the clock type holds (2262): new, not old, and no line about its date.
TEST_F(PosixSort, AFileFromTheFarFutureIsNewWithoutAWord) {
    ASSERT_TRUE(processor.sort_files(target()));
    write_file(category("Документы") / "far.txt", "far");
    write_file(category("Документы") / "old.txt", "old");
    set_mtime(category("Документы") / "old.txt", local_time_point(2024, 3, 10));
    ASSERT_EQ(run("touch -d '2400-06-01 12:00' " + quoted(category("Документы") / "far.txt")), 0);
    log.lines.clear();

    EXPECT_TRUE(processor.archive_old_files(target()));

    EXPECT_EQ(log.count_prefix("⚠️"), 0) << ::testing::PrintToString(log.lines);
    EXPECT_TRUE(log.contains("🗜️ Документы/Март 24.zip: 1 файлов"));
    EXPECT_EQ(read_file(category("Документы") / "far.txt"), "far");
    EXPECT_EQ(processor.stats.uncounted_failures, 0);
}

// Every entry under `root` with what it is: a link's target, a file's bytes and time.
std::map<std::string, std::string> tree(const fs::path& root) {
    std::map<std::string, std::string> entries;
    for (const auto& item : fs::recursive_directory_iterator(root)) {
        std::string& shown = entries[utf8(item.path().lexically_relative(root))];
        if (item.is_symlink()) {
            shown = "-> " + utf8(fs::read_symlink(item.path()));
        } else if (item.is_regular_file()) {
            struct stat st {};
            ::stat(item.path().c_str(), &st); // std::filesystem refuses times past 2262
            shown = read_file(item.path()) + " @" + std::to_string(st.st_mtim.tv_sec);
        }
    }
    return entries;
}

// The preview tells of links, second names and far-future times what the run then does.
TEST(PosixPreview, AgreesWithTheRunOnLinksSecondNamesAndFarFutureTimes) {
    TempDir root;
    const fs::path d = root / "d";
    const fs::path docs = d / "Архив" / u8path("Документы");
    fs::create_directories(docs);
    fs::create_directories(root / "e");
    fs::create_directories(root / "elsewhere" / "Архив");
    fs::create_directory_symlink(root / "elsewhere" / "Архив", root / "e" / "Архив");
    write_file(root / "report.pdf", "report");
    fs::create_symlink("../report.pdf", d / "report.pdf");
    fs::create_symlink("../report.pdf", root / "e" / "report.pdf");
    fs::create_symlink(d / "nowhere", docs / "a.txt");
    write_file(d / "a.txt", "a");
    write_file(d / "b.txt", "b");
    fs::create_hard_link(d / "b.txt", docs / "b.txt");
    write_file(docs / "far.txt", "far");
    ASSERT_EQ(run("touch -d '2400-06-01 12:00' " + quoted(docs / "far.txt")), 0);
    set_mtime(d / "b.txt", local_time_point(2024, 3, 10));
    const auto before = tree(root.path());

    const auto lines = [&](VellakoProcessor::Mode mode) {
        LogLines log;
        VellakoProcessor processor(log.sink(), mode);
        processor.process({utf8(d), utf8(root / "e")}, true);
        return log.lines;
    };
    const auto preview = lines(VellakoProcessor::Mode::preview);
    EXPECT_EQ(tree(root.path()), before);
    const auto done = lines(VellakoProcessor::Mode::run);
    EXPECT_EQ(preview, done);
    EXPECT_NE(tree(root.path()), before);
    EXPECT_TRUE(
        std::count(
            done.begin(), done.end(),
            "⚠️ Ссылка оставлена на месте: report.pdf (на новом месте она указывала бы не туда)") ==
        1)
        << ::testing::PrintToString(done);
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
    EXPECT_NE(
        std::find(
            lines.begin(), lines.end(),
            "⚠️ Ошибка при создании архива Январь 24.zip: файл report.pdf: Permission denied"),
        lines.end())
        << ::testing::PrintToString(lines);
    EXPECT_EQ(
        lines.back(),
        "⚠️ Ничего не заархивировано: не удалось создать архивов: 2");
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
