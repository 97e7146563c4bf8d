/*
 * Tests how archive_old_files packs old files from the category folders under Архив into zip
 * archives, one per month of their modification time, and then deletes the packed files. Each test
 * writes files with chosen mtimes into a temporary directory, runs the processor, and checks four
 * things: the exact log lines, what is left in each folder, each zip's entries and the stats
 * counters. Archive names are a Russian month plus a two-digit year, such as "Март 24.zip". The
 * last test checks days_before and format_date on their own.
 */
#include "local_clock.h"
#include "logic.h"
#include "test_support.h"
#include "zip_reader.h"

#include <gtest/gtest.h>

using namespace testing_support;

namespace {

class ArchiveOldFiles : public testing::Test {
  protected:
    void SetUp() override {
        // sort_files must succeed on the target before any test runs. Its log lines are then
        // cleared so each test's expected log begins with the archiving output.
        ASSERT_TRUE(processor.sort_files(target()));
        log.lines.clear();
    }

    fs::path category(const std::string& name) const { return dir / "Архив" / u8path(name); }
    std::string target() const { return utf8(dir.path()); }
    fs::path put(const std::string& folder, const std::string& name,
                 std::chrono::system_clock::time_point when) {
        const fs::path file = category(folder) / u8path(name);
        // The content names the file, so entry_names can check that each zip entry holds the bytes
        // written under that same name.
        write_file(file, "content of " + name);
        set_mtime(file, when);
        return file;
    }
    static std::string cutoff_line() {
        // This is always the first log line of a run that finds Архив. For example, a cutoff of 5
        // March 2024 prints as 05.03.2024.
        return "📅 Архивирование файлов старше " + format_date(days_before(local_now(), 30));
    }
    std::vector<std::string> entry_names(const fs::path& zip_path) const {
        std::vector<std::string> names;
        for (const auto& entry : read_zip(zip_path).entries) {
            EXPECT_EQ(entry.data, "content of " + entry.name);
            names.push_back(entry.name);
        }
        return names;
    }

    TempDir dir;
    LogLines log;
    // The processor logs through log.sink(), so log must be declared above processor: members are
    // constructed in declaration order.
    VellakoProcessor processor{log.sink()};
};

TEST_F(ArchiveOldFiles, PacksEachMonthIntoItsOwnArchiveAndDeletesThePacked) {
    put("Изображения", "p.jpg", local_time_point(2024, 3, 5));
    put("Документы", "a.txt", local_time_point(2024, 3, 10));
    put("Документы", "c.txt", local_time_point(2024, 5, 1));
    put("Документы", "b.txt", local_time_point(2024, 3, 20));
    put("Документы", "recent.txt", std::chrono::system_clock::now());

    // Months are taken in the order in which they first occur in the listing.
    std::vector<std::string> march, groups;
    // The expected log order depends on the file system's listing order, so it is rebuilt here.
    // For example, the listing b, c, recent, a gives March first, then May.
    for (const auto& name : listing_order(category("Документы"))) {
        if (name == "a.txt" || name == "b.txt") {
            march.push_back(name);
        }
        // recent.txt also gets a group string here, but the next condition drops it because it is
        // too new to be packed.
        const std::string group = name == "c.txt" ? "Май 24.zip: 1" : "Март 24.zip: 2";
        if (name != "recent.txt" &&
            std::find(groups.begin(), groups.end(), group) == groups.end()) {
            groups.push_back(group);
        }
    }

    EXPECT_TRUE(processor.archive_old_files(target()));

    // The single Изображения archive line is expected before any Документы line.
    std::vector<std::string> expected = {
        cutoff_line(), "🗜️ Изображения/Март 24.zip: 1 файлов"};
    for (const auto& group : groups) {
        expected.push_back("🗜️ Документы/" + group + " файлов");
    }
    // The total counts every packed file across all folders: 1 picture plus 3 documents makes 4,
    // and recent.txt is not counted.
    expected.push_back("✅ Архивирование завершено: 4 файлов");
    EXPECT_EQ(log.lines, expected);
    EXPECT_EQ(names_in(category("Документы")),
              (std::set<std::string>{"Март 24.zip", "Май 24.zip", "recent.txt"}));
    EXPECT_EQ(entry_names(category("Документы") / u8path("Март 24.zip")), march);
    EXPECT_EQ(entry_names(category("Документы") / u8path("Май 24.zip")),
              std::vector<std::string>{"c.txt"});
    EXPECT_EQ(entry_names(category("Изображения") / u8path("Март 24.zip")),
              std::vector<std::string>{"p.jpg"});
    EXPECT_EQ(processor.stats.archived, 4);
    EXPECT_EQ(processor.stats.errors, 0);
}

TEST_F(ArchiveOldFiles, OnlyFilesStrictlyOlderThanThirtyDaysArePacked) {
    using namespace std::chrono;
    // Thirty days are written as 720 hours. The 2-second and 60-second margins allow for time
    // passing between put and the processor's own reading of the clock.
    const auto thirty_days = hours(24 * 30);
    put("Прочее", "older", system_clock::now() - thirty_days - seconds(2));
    put("Прочее", "newer", system_clock::now() - thirty_days + seconds(60));
    EXPECT_TRUE(processor.archive_old_files(target()));
    EXPECT_EQ(processor.stats.archived, 1);
    const auto left = names_in(category("Прочее"));
    EXPECT_EQ(left.count("newer"), 1u);
    EXPECT_EQ(left.count("older"), 0u);
}

TEST_F(ArchiveOldFiles, TakenArchiveNameGetsTheNextNumber) {
    const fs::path existing = category("Документы") / u8path("Январь 24.zip");
    // The name this run would use is already taken, so the new archive gets "(1)" and the existing
    // file keeps its content.
    write_file(existing, "an earlier run's archive");
    put("Документы", "a.txt", local_time_point(2024, 1, 15));
    EXPECT_TRUE(processor.archive_old_files(target()));
    EXPECT_TRUE(log.contains("🗜️ Документы/Январь 24(1).zip: 1 файлов"));
    EXPECT_EQ(read_file(existing), "an earlier run's archive");
    EXPECT_EQ(entry_names(category("Документы") / u8path("Январь 24(1).zip")),
              std::vector<std::string>{"a.txt"});
}

TEST_F(ArchiveOldFiles, AnEarlierArchiveIsPackedIntoTheMonthItWasWritten) {
    // An old zip is packed like any other file: it goes into the month of its mtime (April), not
    // the month in its name (March), and the original is then deleted.
    put("Архивы", "Март 24.zip", local_time_point(2024, 4, 2));
    // The year 2000 gives the two-digit year "00".
    put("Документы", "y2k.txt", local_time_point(2000, 1, 15));
    EXPECT_TRUE(processor.archive_old_files(target()));
    EXPECT_EQ(names_in(category("Архивы")), std::set<std::string>{"Апрель 24.zip"});
    EXPECT_EQ(entry_names(category("Архивы") / u8path("Апрель 24.zip")),
              std::vector<std::string>{"Март 24.zip"});
    EXPECT_EQ(names_in(category("Документы")), std::set<std::string>{"Январь 00.zip"});
}

TEST_F(ArchiveOldFiles, NothingOldMeansNoArchiveAndOneLine) {
    put("Видео", "fresh.mkv", std::chrono::system_clock::now());
    // An empty subfolder is not treated as an old file, so the run logs only the cutoff and the
    // "nothing found" line.
    fs::create_directory(category("Аудио") / u8path("альбом"));
    EXPECT_TRUE(processor.archive_old_files(target()));
    EXPECT_EQ(
        log.lines,
        (std::vector<std::string>{
            cutoff_line(),
            "ℹ️ Старых файлов для архивирования не найдено"}));
    EXPECT_EQ(names_in(category("Видео")), std::set<std::string>{"fresh.mkv"});
}

TEST_F(ArchiveOldFiles, AFileBefore1980FailsItsGroupOnlyAndIsKept) {
    // ZIP's DOS timestamps cannot hold dates before 1980, so this file's June 1979 group fails.
    // The February group still succeeds.
    const fs::path ancient = put("Документы", "ancient.txt", local_time_point(1979, 6, 1));
    put("Документы", "ok.txt", local_time_point(2024, 2, 1));
    EXPECT_TRUE(processor.archive_old_files(target()));

    EXPECT_EQ(log.count_prefix(
                  "⚠️ Ошибка при создании архива Июнь 79.zip: "),
              1);
    EXPECT_TRUE(log.contains("🗜️ Документы/Февраль 24.zip: 1 файлов"));
    EXPECT_EQ(read_file(ancient), "content of ancient.txt");
    // Nothing of the failed archive, under its name or any other.
    EXPECT_EQ(names_in(category("Документы")),
              (std::set<std::string>{"ancient.txt", "Февраль 24.zip"}));
    // Each side is counted: one error for the failed group and one archived file for ok.txt.
    EXPECT_EQ(processor.stats.errors, 1);
    EXPECT_EQ(processor.stats.archived, 1);
}

// libarchive turns NFD into NFC, and Windows's and macOS's file systems ignore case: two
// such names in one archive give back one file. The second goes to the month's next
// archive, whichever of the two the listing gives first.
TEST_F(ArchiveOldFiles, LookAlikeNamesGoToTheMonthsNextArchive) {
    const std::vector<std::pair<std::string, std::vector<std::string>>> folders = {
        {"Документы", {"\u0439.txt", "\u0438\u0306.txt", "другой.txt"}}, // й in NFC and NFD
#ifndef _WIN32
        {"Изображения", {"Photo.JPG", "photo.jpg"}}, // Windows cannot hold both
#endif
    };
    for (const auto& [folder, names] : folders) {
        for (const auto& name : names) {
            put(folder, name, local_time_point(2026, 8, 14));
        }
    }
    EXPECT_TRUE(processor.archive_old_files(target()));

    for (const auto& [folder, names] : folders) {
        SCOPED_TRACE(folder);
        // One twin of each look-alike pair goes to the "(1)" archive. Документы has 3 names, so
        // its first archive holds 2 files.
        const std::size_t first_count = names.size() - 1;
        EXPECT_TRUE(log.contains("🗜️ " + folder +
                                 "/Август 26.zip: " + std::to_string(first_count) + " файлов"));
        EXPECT_TRUE(log.contains("🗜️ " + folder + "/Август 26(1).zip: 1 файлов"));
        EXPECT_EQ(names_in(category(folder)),
                  (std::set<std::string>{"Август 26.zip", "Август 26(1).zip"}));
        const auto first = entry_names(category(folder) / u8path("Август 26.zip"));
        const auto second = entry_names(category(folder) / u8path("Август 26(1).zip"));
        EXPECT_EQ(first.size(), first_count);
        ASSERT_EQ(second.size(), 1u);
        // Exactly one of the two twins is in the first archive, whichever the listing gives first.
        EXPECT_EQ(std::count(first.begin(), first.end(), names[0]) +
                      std::count(first.begin(), first.end(), names[1]),
                  1);
        // Both archives together hold every name exactly once, so no file is lost or packed twice.
        std::set<std::string> packed(first.begin(), first.end());
        packed.insert(second[0]);
        EXPECT_EQ(packed, std::set<std::string>(names.begin(), names.end()));
    }
    EXPECT_EQ(processor.stats.errors, 0);
    EXPECT_EQ(processor.stats.uncounted_failures, 0); // no twin's deletion taken for a failure
}

TEST_F(ArchiveOldFiles, MissingArchiveRootSkipsArchiving) {
    // This directory has no Архив folder. SetUp ran sort_files only on dir, so the log holds just
    // the skip line, with no cutoff line, and nothing is created.
    TempDir empty;
    EXPECT_TRUE(processor.archive_old_files(utf8(empty.path())));
    EXPECT_EQ(
        log.lines,
        std::vector<std::string>{
            "ℹ️ Папка Архив не найдена, архивирование пропущено"});
    EXPECT_TRUE(names_in(empty.path()).empty());
}

TEST(LocalClock, CutoffKeepsTheTimeOfDayAndComparesStrictly) {
    const LocalDateTime now{2024, 3, 1, 12, 34, 56, 789};
    // 2024 is a leap year: 29 February days take 1 March back to 1 February, and one more day
    // gives 31 January. The time of day is kept.
    const LocalDateTime cutoff = days_before(now, 30);
    EXPECT_EQ(cutoff, (LocalDateTime{2024, 1, 31, 12, 34, 56, 789}));
    // This one crosses a year: 10 days back from 10 January is 31 December, and 20 more give 11
    // December 2024.
    EXPECT_EQ(days_before(LocalDateTime{2025, 1, 10, 0, 0, 0, 0}, 30),
              (LocalDateTime{2024, 12, 11, 0, 0, 0, 0}));
    // The comparison is strict: the cutoff is not less than itself, but one second earlier is.
    EXPECT_FALSE(cutoff < cutoff);
    EXPECT_TRUE((LocalDateTime{2024, 1, 31, 12, 34, 55, 789}) < cutoff);
    // A date with only year, month and day set formats as zero-padded day.month.year.
    EXPECT_EQ(format_date(LocalDateTime{2024, 3, 5}), "05.03.2024");
}

} // namespace
