#include "file_ops.h"
#include "free_name.h"
#include "moved_link.h"
#include "platform.h"
#include "staged_file.h"
#include "test_support.h"

#include <functional>
#include <gtest/gtest.h>
#include <optional>
#include <stdexcept>

using namespace testing_support;

namespace {

TEST(MoveFile, RenamesKeepingContentAndTime) {
    TempDir dir;
    write_file(dir / "from.txt", "payload");
    age_file(dir / "from.txt", 40);
    const auto mtime = fs::last_write_time(dir / "from.txt");
    EXPECT_EQ(file_ops::move_file(dir / "from.txt", dir.path(), "to.txt"), "to.txt");
    EXPECT_FALSE(fs::exists(dir / "from.txt"));
    EXPECT_EQ(read_file(dir / "to.txt"), "payload");
    EXPECT_EQ(fs::last_write_time(dir / "to.txt"), mtime);
}

TEST(MoveFile, ATakenNameIsNeverReplacedAndTheFreeOneIsTaken) {
    TempDir dir;
    write_file(dir / "from.txt", "mine");
    write_file(dir / "to.txt", "theirs");
    EXPECT_EQ(file_ops::move_file(dir / "from.txt", dir.path(), "to.txt"), "to(1).txt");
    EXPECT_EQ(read_file(dir / "to(1).txt"), "mine");
    EXPECT_EQ(read_file(dir / "to.txt"), "theirs");
}

TEST(MoveFile, VanishedSourceLeavesNothingBehind) {
    TempDir dir;
    EXPECT_THROW(file_ops::move_file(dir / "gone.txt", dir.path(), "to.txt"), std::system_error);
    EXPECT_TRUE(names_in(dir.path()).empty());
}

// The state a move cut between its link and its unlink leaves, and a copy beside it.
TEST(MoveFile, AFileAlreadyThereUnderASecondNameOnlyLosesItsFirst) {
    TempDir dir;
    fs::create_directory(dir / "to");
    write_file(dir / "linked.txt", "one file");
    fs::create_hard_link(dir / "linked.txt", dir / "to" / "linked.txt");
    write_file(dir / "copied.txt", "same bytes");
    write_file(dir / "to" / "copied.txt", "same bytes");

    EXPECT_EQ(file_ops::move_file(dir / "linked.txt", dir / "to", "linked.txt"), "linked.txt");
    EXPECT_EQ(file_ops::move_file(dir / "copied.txt", dir / "to", "copied.txt"), "copied(1).txt");
    EXPECT_EQ(names_in(dir / "to"),
              (std::set<std::string>{"linked.txt", "copied.txt", "copied(1).txt"}));
    EXPECT_EQ(read_file(dir / "to" / "linked.txt"), "one file");
    EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"to"});
}

TEST(SameFile, IsOneFileUnderTwoNamesNeverTwoEqualFiles) {
    TempDir dir;
    write_file(dir / "a", "x");
    write_file(dir / "copy", "x");
    fs::create_hard_link(dir / "a", dir / "b");
    std::error_code ec;
    EXPECT_TRUE(platform::same_file(dir / "a", dir / "b", ec));
    EXPECT_TRUE(platform::same_file(dir / "a", dir / "a", ec));
    EXPECT_FALSE(platform::same_file(dir / "a", dir / "copy", ec));
    EXPECT_FALSE(platform::same_file(dir / "a", dir / "missing", ec));
    EXPECT_FALSE(ec);
}

TEST(NameTaken, AnyEntryTakesItsName) {
    TempDir dir;
    write_file(dir / "file", "");
    fs::create_directory(dir / "folder");
    EXPECT_TRUE(free_name::name_taken(dir / "file"));
    EXPECT_TRUE(free_name::name_taken(dir / "folder"));
    EXPECT_FALSE(free_name::name_taken(dir / "missing"));
    EXPECT_FALSE(free_name::name_taken(dir / "missing" / "below"));
}

struct LinkMove {
    const char* target;
    const char* old_folder;
    const char* new_folder;
    const char* linked; // the one folder that is a link, if any
    std::optional<std::string> expected;
};

TEST(MovedLink, GetsTheWayBackUnlessItClimbsOutOfALinkedFolder) {
    const std::vector<LinkMove> cases = {
        {"docs/r.pdf", "T", "T/Архив/Документы", "", "../../docs/r.pdf"},
        {"../x/../r.pdf", "T", "T/Архив/Документы", "", "../../../x/../r.pdf"},
        {"r.pdf", "T/", "T/Архив/Документы/", "", "../../r.pdf"},
        {"r.pdf", ".", "Архив/Документы", "", "../../r.pdf"},
        {"r.pdf", "T", "T", "", "r.pdf"},
        {"r.pdf", "T/sub", "T/Архив/Документы", "T/sub", "../../sub/r.pdf"},
        {"r.pdf", "T", "T/Архив/Документы", "T/Архив", std::nullopt},
        {"r.pdf", "T", "T/Архив/Документы", "T/Архив/Документы", std::nullopt},
        {"r.pdf", "T", "/U/Архив", "", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.target) + " from " + c.old_folder + " to " + c.new_folder);
        const auto got =
            moved_link::new_target(u8path(c.target), u8path(c.old_folder), u8path(c.new_folder),
                                   [&](const fs::path& path) { return path == u8path(c.linked); });
        ASSERT_EQ(got.has_value(), c.expected.has_value());
        if (got) {
            EXPECT_EQ(*got, u8path(*c.expected)) << utf8(*got);
        }
    }
}

// The deletion that ends a move across file systems: only while the source is still the file
// that was copied. Each change below keeps the file's name; the last one also its size.
TEST(RemoveMovedSource, OnlyTheFileAsCopiedGoes) {
    TempDir dir;
    const fs::path source = dir / "report.log";
    const std::vector<std::pair<const char*, std::function<void()>>> changes = {
        {"appended", [&] { write_file(source, "line 1\nline 2\n"); }},
        {"replaced",
         [&] {
             write_file(dir / "new.log", "line 1\n");
             fs::last_write_time(dir / "new.log", fs::last_write_time(source));
             fs::rename(dir / "new.log", source);
         }},
    };
    for (const auto& [name, change] : changes) {
        SCOPED_TRACE(name);
        write_file(source, "line 1\n");
        platform::FileIdentity copied;
        ASSERT_FALSE(platform::identity_of(source, copied));
        change();
        bool changed = false;
        EXPECT_FALSE(platform::remove_moved_source(source, copied, changed));
        EXPECT_TRUE(changed);
        EXPECT_TRUE(fs::exists(source));
    }
    platform::FileIdentity copied;
    ASSERT_FALSE(platform::identity_of(source, copied));
    bool changed = false;
    EXPECT_FALSE(platform::remove_moved_source(source, copied, changed));
    EXPECT_FALSE(changed);
    EXPECT_FALSE(fs::exists(source));
}

TEST(EntryExists, FollowsLinksAndTreatsMissingAsAbsent) {
    TempDir dir;
    write_file(dir / "file", "");
    fs::create_directory(dir / "folder");
    EXPECT_TRUE(free_name::entry_exists(dir / "file"));
    EXPECT_TRUE(free_name::entry_exists(dir / "folder"));
    EXPECT_FALSE(free_name::entry_exists(dir / "missing"));
    EXPECT_FALSE(free_name::entry_exists(dir / "missing" / "below"));
}

// ---- Files written aside ---------------------------------------------------------------

const std::string kTemporary = ".vellako-0123456789abcdef.tmp";

TEST(TemporaryName, OnlyTheExactPatternMatches) {
    const fs::path folder = u8path("Архив") / u8path("Документы");
    EXPECT_TRUE(staged::is_temporary_name(u8path(kTemporary)));
    EXPECT_TRUE(staged::is_temporary_name(folder / u8path(kTemporary)));
    for (const std::string name :
         {"vellako-0123456789abcdef.tmp", ".vellako-0123456789abcde.tmp",
          ".vellako-0123456789abcdef0.tmp", ".vellako-0123456789ABCDEF.tmp",
          ".vellako-0123456789abcdeg.tmp", ".vellako-0123456789abcdef.TMP",
          ".vellako-0123456789abcdef.tmp.zip", "x.vellako-0123456789abcdef.tmp",
          ".Vellako-0123456789abcdef.tmp", ".vellako-0123456789abcdef"}) {
        EXPECT_FALSE(staged::is_temporary_name(folder / u8path(name))) << name;
    }
}

// A writer as Staged wants one: it creates its file exclusively, and can fail after that.
struct TestWriter {
    explicit TestWriter(const fs::path& path) : path(path) {
        if (fs::exists(path)) {
            throw std::system_error(std::make_error_code(std::errc::file_exists));
        }
        write_file(path, "partial");
        if (fail_after_creating) {
            throw std::runtime_error("failed after creating");
        }
    }
    void finish(const std::string& content) const { write_file(path, content); }
    fs::path path;
    static inline bool fail_after_creating = false;
};

TEST(Staged, AFileIsHiddenUntilPublishedAndThenTakesTheFreeName) {
    TempDir dir;
    write_file(dir / "Март 24.zip", "an earlier archive");
    std::string name;
    {
        staged::Staged<TestWriter> file(dir.path());
        EXPECT_TRUE(staged::is_temporary_name(file.path()));
        EXPECT_EQ(file.path().parent_path(), dir.path());
        file->finish("whole");
        name = file.publish("Март 24.zip");
    }
    EXPECT_EQ(name, "Март 24(1).zip");
    EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"Март 24.zip", "Март 24(1).zip"}));
    EXPECT_EQ(read_file(dir / "Март 24(1).zip"), "whole");
    EXPECT_EQ(read_file(dir / "Март 24.zip"), "an earlier archive");
}

TEST(Staged, AFileNeverPublishedIsRemovedWhateverItsWriterLeft) {
    TempDir dir;
    write_file(dir / "keep.txt", "mine");
    {
        staged::Staged<TestWriter> file(dir.path());
        file->finish("half");
    }
    TestWriter::fail_after_creating = true;
    EXPECT_THROW(staged::Staged<TestWriter>{dir.path()}, std::runtime_error);
    TestWriter::fail_after_creating = false;
    EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"keep.txt"});
}

// A writer whose first name drawn is already taken, by a file that is not ours.
struct FirstNameTaken : TestWriter {
    explicit FirstNameTaken(const fs::path& path) : TestWriter(taken(path)) {}
    static fs::path taken(const fs::path& path) {
        if (first.empty()) {
            first = path;
            write_file(path, "not ours");
        }
        return path;
    }
    static inline fs::path first;
};

// That name is left as it is and another is drawn.
TEST(Staged, ATakenTemporaryNameIsLeftAndAnotherDrawn) {
    TempDir dir;
    {
        staged::Staged<FirstNameTaken> file(dir.path());
        EXPECT_NE(file.path(), FirstNameTaken::first);
    }
    EXPECT_EQ(names_in(dir.path()), std::set<std::string>{utf8(FirstNameTaken::first.filename())});
    EXPECT_EQ(read_file(FirstNameTaken::first), "not ours");
}

TEST(Sweep, RemovesOnlyRegularFilesWithOurExactNameThatNoWriterHolds) {
    TempDir dir;
    write_file(dir / kTemporary, "torn");
    write_file(dir / ".vellako-0123456789abcdef.tmp.txt", "user's");
    fs::create_directory(dir / ".vellako-fedcba9876543210.tmp");
    const fs::path live = dir / ".vellako-aaaaaaaaaaaaaaaa.tmp";
    std::error_code ec;
    platform::File writing = platform::File::create_new(live, ec);
    ASSERT_FALSE(ec);
    EXPECT_EQ(staged::sweep(dir.path()), std::vector<fs::path>{fs::path(kTemporary)});
    EXPECT_EQ(names_in(dir.path()),
              (std::set<std::string>{".vellako-0123456789abcdef.tmp.txt",
                                     ".vellako-fedcba9876543210.tmp", utf8(live.filename())}));
    writing.close(ec);
    EXPECT_EQ(staged::sweep(dir.path()), std::vector<fs::path>{live.filename()});
    staged::sweep(dir / "missing"); // nothing to list, nothing thrown
}

// A publish cut between the link and the unlink of its rename leaves the temporary as a second
// name of the archive: the sweep takes only that name.
TEST(Sweep, ATemporaryThatIsASecondNameOfAnArchiveTakesOnlyItsName) {
    TempDir dir;
    write_file(dir / "Март 24.zip", "archive");
    fs::create_hard_link(dir / "Март 24.zip", dir / kTemporary);
    staged::sweep(dir.path());
    EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"Март 24.zip"});
    EXPECT_EQ(read_file(dir / "Март 24.zip"), "archive");
}

} // namespace
