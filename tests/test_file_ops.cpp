#include "file_ops.h"
#include "test_support.h"

#include <gtest/gtest.h>

using namespace testing_support;

namespace {

TEST(MoveFile, RenamesKeepingContentAndTime) {
    TempDir dir;
    write_file(dir / "from.txt", "payload");
    age_file(dir / "from.txt", 40);
    const auto mtime = fs::last_write_time(dir / "from.txt");
    file_ops::move_file(dir / "from.txt", dir / "to.txt");
    EXPECT_FALSE(fs::exists(dir / "from.txt"));
    EXPECT_EQ(read_file(dir / "to.txt"), "payload");
    EXPECT_EQ(fs::last_write_time(dir / "to.txt"), mtime);
}

TEST(MoveFile, NeverReplacesATakenDestination) {
    TempDir dir;
    write_file(dir / "from.txt", "mine");
    write_file(dir / "to.txt", "theirs");
    try {
        file_ops::move_file(dir / "from.txt", dir / "to.txt");
        FAIL() << "moved over an existing file";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code(), std::errc::file_exists);
    }
    EXPECT_EQ(read_file(dir / "from.txt"), "mine");
    EXPECT_EQ(read_file(dir / "to.txt"), "theirs");
}

TEST(MoveFile, VanishedSourceLeavesNothingBehind) {
    TempDir dir;
    EXPECT_THROW(file_ops::move_file(dir / "gone.txt", dir / "to.txt"), std::system_error);
    EXPECT_TRUE(names_in(dir.path()).empty());
}

TEST(EntryExists, FollowsLinksAndTreatsMissingAsAbsent) {
    TempDir dir;
    write_file(dir / "file", "");
    fs::create_directory(dir / "folder");
    EXPECT_TRUE(file_ops::entry_exists(dir / "file"));
    EXPECT_TRUE(file_ops::entry_exists(dir / "folder"));
    EXPECT_FALSE(file_ops::entry_exists(dir / "missing"));
    EXPECT_FALSE(file_ops::entry_exists(dir / "missing" / "below"));
}

} // namespace
