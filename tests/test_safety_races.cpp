// Someone else changes the folder while a run is under way. The engine logs on the calling
// thread, so a sink that acts on a given line strikes at an exact point of the run.
#include "config.h"
#include "logic.h"
#include "safety_support.h"
#include "test_support.h"

#include <gtest/gtest.h>
#include <optional>
#include <sys/stat.h>

namespace {

using namespace testing_support;

fs::path archive_root(const fs::path& folder) {
    return folder / u8path(ARCHIVE_ROOT_NAME);
}

// Sink that keeps every line and runs `strike` once, on the first line starting `trigger`.
struct Interference {
    Interference(std::string trigger, std::function<void()> strike)
        : trigger(std::move(trigger)), strike(std::move(strike)) {}

    std::string trigger;
    std::function<void()> strike;
    LogLines log;
    bool struck = false;

    std::function<void(const std::string&)> sink() {
        return [this](const std::string& line) {
            log.lines.push_back(line);
            if (!struck && line.rfind(trigger, 0) == 0) {
                struck = true;
                strike();
            }
        };
    }
};

std::map<std::size_t, std::string> seed_files(const fs::path& dir,
                                              const std::vector<std::string>& names, bool old) {
    std::mt19937_64 rng(names.size());
    std::map<std::size_t, std::string> by_hash;
    for (const auto& name : names) {
        const std::string content = random_content(rng, 2000 + rng() % 5000, true);
        write_file(dir / u8path(name), content);
        if (old) {
            age_file(dir / u8path(name), 70);
        }
        by_hash[content_hash(content)] = name;
    }
    return by_hash;
}

void expect_all_found(const fs::path& where, const std::map<std::size_t, std::string>& files) {
    const auto found = gather_contents(where);
    for (const auto& [hash, name] : files) {
        EXPECT_TRUE(found.has(hash)) << "lost: " << name;
    }
}

// ---- Between the listing and the move ------------------------------------------------------

struct Swap {
    const char* name;
    bool root_elsewhere; // every move then copies
    bool fifo;           // a FIFO takes the file's place, else the file just goes
    const char* line;
};

class ChangedAfterListing : public ::testing::TestWithParam<Swap> {
  protected:
    TempDir tmp;
    std::optional<TmpfsMount> other;
};

TEST_P(ChangedAfterListing, ThatFileGetsItsLineAndTheOthersMove) {
    const Swap& swap = GetParam();
    const fs::path folder = tmp.path() / "folder";
    fs::create_directories(folder);
    if (swap.root_elsewhere) {
        other.emplace(tmp.path() / "other-fs", std::uintmax_t{16} << 20);
        fs::create_directory_symlink(other->path(), archive_root(folder));
    }
    std::vector<std::string> names = {"gone.txt"};
    for (int i = 0; i < 9; ++i) {
        names.push_back("file " + std::to_string(i) + ".txt");
    }
    auto files = seed_files(folder, names, false);
    Interference meddler{"📋 Найдено файлов", [&] {
                             fs::remove(folder / "gone.txt");
                             if (swap.fifo) {
                                 ASSERT_EQ(::mkfifo((folder / "gone.txt").c_str(), 0644), 0);
                             }
                         }};
    std::erase_if(files, [](const auto& f) { return f.second == "gone.txt"; });

    VellakoProcessor processor(meddler.sink());
    processor.process({utf8(folder)}, false);

    ASSERT_TRUE(meddler.struck);
    EXPECT_TRUE(meddler.log.contains(swap.line)) << ::testing::PrintToString(meddler.log.lines);
    EXPECT_EQ(processor.stats.sorted, 9);
    EXPECT_EQ(processor.stats.errors, 1);
    EXPECT_TRUE(meddler.log.contains("⚠️ Ошибок: 1"));
    expect_all_found(archive_root(folder), files);
    if (swap.fifo) {
        EXPECT_TRUE(fs::is_fifo(fs::symlink_status(folder / "gone.txt")));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Swaps, ChangedAfterListing,
    ::testing::Values(
        Swap{"DeletedSameFileSystem", false, false,
             "⚠️ Ошибка при обработке gone.txt: No such file or directory"},
        Swap{"DeletedRootElsewhere", true, false,
             "⚠️ Ошибка при обработке gone.txt: No such file or directory"},
        // The copy fallback must not open the FIFO in a way that blocks the run.
        Swap{"FifoInItsPlaceRootElsewhere", true, true,
             "⚠️ Ошибка при обработке gone.txt: Invalid argument"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Between sorting and archiving ---------------------------------------------------------

struct Breakage {
    const char* name;
    void (*strike)(const fs::path& folder); // keeps what it moves away under `folder`
    const char* line;
    bool images_archived; // the category before the broken one still gets its archive
};

void category_becomes_file(const fs::path& folder) {
    const fs::path docs = archive_root(folder) / u8path("Документы");
    fs::rename(docs, folder / "documents kept");
    write_file(docs, "not a folder");
}

void root_becomes_file(const fs::path& folder) {
    fs::rename(archive_root(folder), folder / "root kept");
    write_file(archive_root(folder), "not a folder");
}

void root_goes(const fs::path& folder) {
    fs::rename(archive_root(folder), folder / "root kept");
}

class BrokenBeforeArchiving : public ::testing::TestWithParam<Breakage> {};

TEST_P(BrokenBeforeArchiving, ThatFolderGetsItsLineAndTheNextFolderIsArchived) {
    const Breakage& breakage = GetParam();
    TempDir first, second;
    const auto first_files =
        seed_files(first.path(), {"photo.jpg", "letter.docx", "song.mp3"}, true);
    const auto second_files = seed_files(second.path(), {"scan.png", "memo.pdf"}, true);
    Interference meddler{"✅ Сортировка завершена", [&] { breakage.strike(first.path()); }};

    VellakoProcessor processor(meddler.sink());
    processor.process({utf8(first.path()), utf8(second.path())}, true);

    const auto& lines = meddler.log.lines;
    EXPECT_EQ(meddler.log.count_prefix(breakage.line), 1) << ::testing::PrintToString(lines);
    // One archive line for the second folder's images, one more when the first folder's
    // images were archived before the breakage stopped it.
    EXPECT_EQ(meddler.log.count_prefix("🗜️ Изображения/"),
              breakage.images_archived ? 2 : 1)
        << ::testing::PrintToString(lines);
    // The second folder is archived as if nothing had happened.
    EXPECT_TRUE(names_in(second.path()) == std::set<std::string>{ARCHIVE_ROOT_NAME});
    int second_archives = 0;
    for (const auto& category : {"Изображения", "Документы"}) {
        for (const auto& name : names_in(archive_root(second.path()) / u8path(category))) {
            second_archives += name.ends_with(".zip") ? 1 : 0;
        }
    }
    EXPECT_EQ(second_archives, 2);
    EXPECT_EQ(processor.stats.errors, 0);
    expect_all_found(first.path(), first_files);
    expect_all_found(second.path(), second_files);
}

INSTANTIATE_TEST_SUITE_P(
    Breakages, BrokenBeforeArchiving,
    ::testing::Values(Breakage{"CategoryFolderBecomesAFile", category_becomes_file,
                               "❌ Критическая ошибка при архивировании: Not a directory", true},
                      // Its category folders then test as absent, so there is nothing to archive.
                      Breakage{"ArchiveRootBecomesAFile", root_becomes_file,
                               "ℹ️ Старых файлов для архивирования не "
                               "найдено",
                               false},
                      Breakage{"ArchiveRootGoes", root_goes,
                               "ℹ️ Папка Архив не найдена, архивирование "
                               "пропущено",
                               false}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
