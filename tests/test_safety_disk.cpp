// Full disks and moves across file systems, on real tmpfs mounts made by the test.
#include "archive_mark.h"
#include "config.h"
#include "logic.h"
#include "safety_support.h"
#include "test_support.h"
#include "zip_builder.h"
#include "zip_reader.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <optional>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using namespace testing_support;

const std::string kDocs = "Документы";
const std::string kOther = "Прочее";

fs::path category_dir(const fs::path& folder, const std::string& category) {
    return folder / u8path(ARCHIVE_ROOT_NAME) / u8path(category);
}

struct Sample {
    std::string name;
    std::string content;
};

// Three incompressible old documents of one month: about 450 KiB to pack.
std::vector<Sample> january_documents() {
    std::mt19937_64 rng(7);
    return {{"отчёт.pdf", random_content(rng, 200 << 10, false)},
            {"смета.xlsx", random_content(rng, 150 << 10, false)},
            {"notes.txt", random_content(rng, 100 << 10, false)}};
}

void place(const fs::path& dir, const std::vector<Sample>& files) {
    for (const auto& file : files) {
        write_file(dir / u8path(file.name), file.content);
        set_mtime(dir / u8path(file.name), local_time_point(2024, 1, 15));
    }
}

// Size of the archive the engine writes for `files`, measured on a roomy disk.
std::uintmax_t packed_size(const std::vector<Sample>& files) {
    TempDir roomy;
    VellakoProcessor processor;
    processor.sort_files(utf8(roomy.path()));
    place(category_dir(roomy.path(), kDocs), files);
    processor.archive_old_files(utf8(roomy.path()));
    return fs::file_size(category_dir(roomy.path(), kDocs) / u8path("Январь 24.zip"));
}

// ---- Archiving on a full disk ------------------------------------------------------------

struct SpaceLeft {
    const char* name;
    // Free bytes left for the archive, given the size it needs.
    std::uintmax_t (*leave)(std::uintmax_t needed);
};

class ArchivingOnAFullDisk : public ::testing::TestWithParam<SpaceLeft> {
  protected:
    TempDir tmp;
    TmpfsMount volume{tmp.path() / "volume", std::uintmax_t{2} << 20};
    fs::path folder = volume.path();
};

TEST_P(ArchivingOnAFullDisk, FailsTheGroupKeepsItsFilesAndALaterRunPacksThem) {
    const auto files = january_documents();
    const auto needed = packed_size(files);
    VellakoProcessor setup;
    ASSERT_TRUE(setup.sort_files(utf8(folder)));
    const fs::path docs = category_dir(folder, kDocs);
    place(docs, files);
    fill_leaving(folder / "filler", GetParam().leave(needed));

    LogLines log;
    VellakoProcessor processor(log.sink());
    EXPECT_TRUE(processor.archive_old_files(utf8(folder)));

    const std::string failed =
        "⚠️ Ошибка при создании архива Январь 24.zip: ";
    EXPECT_TRUE(log.contains(failed + "No space left on device"))
        << "lines: " << ::testing::PrintToString(log.lines);
    EXPECT_EQ(processor.stats.errors, 1);
    EXPECT_EQ(processor.stats.archived, 0);
    // The group's files, and nothing it had begun to write, under any name.
    std::set<std::string> names;
    for (const auto& file : files) {
        EXPECT_EQ(read_file(docs / u8path(file.name)), file.content) << file.name;
        names.insert(file.name);
    }
    EXPECT_EQ(names_in(docs), names);

    // Space again: the archive takes the name the failed one would have had.
    fs::remove(folder / "filler");
    VellakoProcessor later;
    later.archive_old_files(utf8(folder));
    EXPECT_EQ(later.stats.archived, 3);
    const auto zip = read_zip(docs / u8path("Январь 24.zip"));
    ASSERT_EQ(zip.entries.size(), files.size());
    for (std::size_t i = 0; i < files.size(); ++i) {
        EXPECT_FALSE(fs::exists(docs / u8path(files[i].name)));
    }
    std::set<std::string> packed;
    for (const auto& entry : zip.entries) {
        packed.insert(entry.data);
    }
    for (const auto& file : files) {
        EXPECT_TRUE(packed.count(file.content)) << file.name;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Shortfalls, ArchivingOnAFullDisk,
    ::testing::Values(
        SpaceLeft{"NoSpaceAtAll", [](std::uintmax_t) { return std::uintmax_t{0}; }},
        SpaceLeft{"RunsOutMidEntry", [](std::uintmax_t needed) { return needed / 3; }},
        // The data fits but the last block with the central directory does not.
        SpaceLeft{"RunsOutAtClose", [](std::uintmax_t needed) { return needed - 4096; }}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Unpacking on a full disk -------------------------------------------------------------

// An archive of ours holding far more than the disk: declared sizes are not trusted, the
// writing stops where the disk does, and nothing of the entry is left under any name.
TEST(RestoringOnAFullDisk, AZipBombStopsAtTheDisksLimitAndKeepsItsArchive) {
    TempDir tmp;
    TmpfsMount volume{tmp.path() / "volume", std::uintmax_t{4} << 20};
    const fs::path folder = volume.path();
    VellakoProcessor setup;
    ASSERT_TRUE(setup.sort_files(utf8(folder)));
    const fs::path docs = category_dir(folder, kDocs);
    build_zip(docs / u8path("Март 24.zip"),
              {{"bomb.bin", std::string(std::size_t{256} << 20, '\0')}, {"small.txt", "small"}},
              std::string(archive_mark::kComment));
    const auto free_before = free_bytes(folder);

    LogLines log;
    VellakoProcessor processor(log.sink());
    EXPECT_TRUE(processor.restore_files(utf8(folder)));

    EXPECT_TRUE(log.contains(
        "⚠️ Ошибка при возврате Документы/Март 24.zip: bomb.bin: No space left on device"))
        << ::testing::PrintToString(log.lines);
    EXPECT_TRUE(log.contains(
        "⚠️ Архив оставлен на месте: Документы/Март 24.zip"));
    EXPECT_EQ(processor.stats.errors, 1);
    EXPECT_EQ(processor.stats.restored, 1);
    EXPECT_EQ(names_in(folder), (std::set<std::string>{"Архив", "small.txt"}));
    EXPECT_EQ(names_in(docs), std::set<std::string>{"Март 24.zip"});
    EXPECT_GE(free_bytes(folder) + (64 << 10), free_before);
}

// ---- Moves into an archive root on another file system -----------------------------------

class ArchiveRootElsewhere : public ::testing::Test {
  protected:
    void use_other_fs(std::uintmax_t size) {
        other.emplace(tmp.path() / "other-fs", size);
        fs::create_directories(folder);
        fs::create_directory_symlink(other->path(), folder / u8path(ARCHIVE_ROOT_NAME));
    }

    TempDir tmp;
    fs::path folder = tmp.path() / "folder";
    std::optional<TmpfsMount> other;
};

TEST_F(ArchiveRootElsewhere, CopyOutOfSpaceLeavesTheSourceAndNoPartialCopy) {
    use_other_fs(std::uintmax_t{1} << 20);
    std::mt19937_64 rng(11);
    const std::string big = random_content(rng, 3 << 20, false);
    const std::string small = random_content(rng, 10 << 10, false);
    write_file(folder / "big.iso", big);
    write_file(folder / "small.txt", small);

    LogLines log;
    VellakoProcessor processor(log.sink());
    EXPECT_TRUE(processor.sort_files(utf8(folder)));

    EXPECT_TRUE(log.contains(
        "⚠️ Ошибка при обработке big.iso: No space left on device"))
        << ::testing::PrintToString(log.lines);
    EXPECT_EQ(read_file(folder / "big.iso"), big);
    EXPECT_TRUE(names_in(category_dir(folder, kOther)).empty());
    EXPECT_EQ(read_file(category_dir(folder, kDocs) / "small.txt"), small);
    EXPECT_FALSE(fs::exists(folder / "small.txt"));
    EXPECT_EQ(processor.stats.sorted, 1);
    EXPECT_EQ(processor.stats.errors, 1);
}

TEST_F(ArchiveRootElsewhere, CopyKeepsContentModeAndTimeAndALockedFileLeavesNoCopy) {
    use_other_fs(std::uintmax_t{64} << 20);
    struct Case {
        const char* name;
        std::size_t size;
        fs::perms mode;
    };
    // Sizes around the copy buffer (256 KiB), and modes a copy must not widen or narrow.
    const std::vector<Case> cases = {
        {"empty.txt", 0, fs::perms(0644)},
        {"одна буква.txt", 1, fs::perms(0600)},
        {"script.sh", (256 << 10) + 1, fs::perms(0755)},
        {"readonly.pdf", 256 << 10, fs::perms(0444)},
        {"group.docx", 3 << 20, fs::perms(0640)},
        {"setuid.bin", 4096, fs::perms(04750)},
    };
    std::mt19937_64 rng(13);
    // Nanoseconds included: the copy must carry the time as the file system holds it.
    const auto when = fs::file_time_type::clock::from_sys(local_time_point(2023, 5, 6, 7, 8, 9)) +
                      std::chrono::nanoseconds(123456789);
    std::map<std::string, std::string> contents;
    for (const auto& c : cases) {
        const fs::path path = folder / u8path(c.name);
        contents[c.name] = random_content(rng, c.size, false);
        write_file(path, contents[c.name]);
        fs::permissions(path, c.mode);
        fs::last_write_time(path, when);
    }
    write_file(folder / "locked.txt", "cannot go");
    ImmutableFile lock(folder / "locked.txt");

    LogLines log;
    VellakoProcessor processor(log.sink());
    ASSERT_TRUE(processor.sort_files(utf8(folder)));

    VellakoProcessor naming;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path moved =
            category_dir(folder, naming.get_file_category(c.name)) / u8path(c.name);
        EXPECT_FALSE(fs::exists(folder / u8path(c.name)));
        ASSERT_TRUE(fs::exists(moved));
        EXPECT_EQ(read_file(moved), contents[c.name]);
        EXPECT_EQ(fs::status(moved).permissions(), c.mode);
        EXPECT_EQ(fs::last_write_time(moved), when);
    }
    EXPECT_TRUE(
        log.contains("⚠️ Файл заблокирован: locked.txt (пропущен)"));
    EXPECT_EQ(read_file(folder / "locked.txt"), "cannot go");
    EXPECT_FALSE(fs::exists(category_dir(folder, kDocs) / "locked.txt"));
    EXPECT_EQ(processor.stats.sorted, static_cast<int>(cases.size()));
    EXPECT_EQ(processor.stats.errors, 1);
}

// As mv does when run as root: the copy is the user's file still, not root's, and a change
// of owner does not cost it its set-user-ID bit.
TEST_F(ArchiveRootElsewhere, CopyMadeAsRootKeepsOwnerAndGroup) {
    use_other_fs(std::uintmax_t{4} << 20);
    ASSERT_EQ(::geteuid(), 0u) << "only root can give a file away";
    const struct passwd* nobody = ::getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    const fs::path file = folder / "private.txt";
    write_file(file, "nobody's");
    fs::permissions(file, fs::perms(04600));
    ASSERT_EQ(::chown(file.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    fs::permissions(file, fs::perms(04600));

    VellakoProcessor processor;
    ASSERT_TRUE(processor.sort_files(utf8(folder)));

    const fs::path moved = category_dir(folder, kDocs) / "private.txt";
    struct stat st {};
    ASSERT_EQ(::stat(moved.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, nobody->pw_uid);
    EXPECT_EQ(st.st_gid, nobody->pw_gid);
    EXPECT_EQ(st.st_mode & 07777, 04600u);
    EXPECT_EQ(read_file(moved), "nobody's");
    EXPECT_FALSE(fs::exists(file));
}

// Anyone else may not give a file away: the copy stays the mover's, and the move goes on.
TEST_F(ArchiveRootElsewhere, CopyMadeByAUserStaysTheirsAndTheMoveGoesOn) {
    use_other_fs(std::uintmax_t{4} << 20);
    const struct passwd* nobody = ::getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    for (const fs::path& shared : {tmp.path(), folder, other->path()}) {
        fs::permissions(shared, fs::perms::all);
    }
    const fs::path file = folder / "shared.txt";
    write_file(file, "nobody's, group root");
    ASSERT_EQ(::chown(file.c_str(), nobody->pw_uid, 0), 0);
    fs::permissions(file, fs::perms(0640));

    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const bool dropped = ::setgroups(0, nullptr) == 0 && ::setgid(nobody->pw_gid) == 0 &&
                             ::setuid(nobody->pw_uid) == 0;
        VellakoProcessor processor;
        const bool sorted = dropped && processor.sort_files(utf8(folder));
        ::_exit(sorted && processor.stats.sorted == 1 && processor.stats.errors == 0 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    const fs::path moved = category_dir(folder, kDocs) / "shared.txt";
    struct stat st {};
    ASSERT_EQ(::stat(moved.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, nobody->pw_uid);
    EXPECT_EQ(st.st_gid, nobody->pw_gid); // not root's group, which nobody is not in
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_FALSE(fs::exists(file));
}

} // namespace
