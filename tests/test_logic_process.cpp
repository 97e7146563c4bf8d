#include "local_clock.h"
#include "logic.h"
#include "platform.h"
#include "test_support.h"

#include <functional>
#include <gtest/gtest.h>

using namespace testing_support;

namespace {

const std::string kRule(50, '=');

std::vector<std::string> header() {
    return {kRule, "🚀 Запуск Vellako", kRule};
}

TEST(Process, EmptyListLogsOnlyTheFrameWithZeros) {
    for (const bool archiving : {false, true}) {
        LogLines log;
        VellakoProcessor processor(log.sink());
        processor.process({}, archiving);
        auto expected = header();
        expected.insert(expected.end(), {"\n" + kRule, "✅ Успешно отсортировано: 0 файлов"});
        if (archiving) {
            expected.push_back("🗜️ Заархивировано: 0 файлов");
        }
        expected.push_back(kRule);
        EXPECT_EQ(log.lines, expected) << "archiving " << archiving;
    }
}

TEST(Process, RunsFoldersInOrderSkippingAMissingOneAndTotalsTheRun) {
    TempDir first, second;
    write_file(first / "a.txt", "a");
    age_file(first / "a.txt", 60); // moved and archived in the same run
    write_file(second / "b.jpg", "b");
    const std::string missing = utf8(first / "нет");
    LogLines log;
    VellakoProcessor processor(log.sink());
    processor.stats.errors = 7; // a run starts from zero

    processor.process({utf8(first.path()), missing, utf8(second.path())}, true);

    const std::string cutoff =
        "📅 Архивирование файлов старше " + format_date(days_before(local_now(), 30));
    auto expected = header();
    expected.insert(expected.end(), {
                                        "\n📁 Обработка: " + utf8(first.path()),
                                        "📂 Сканирование: " + utf8(first.path()),
                                        "📋 Найдено файлов: 1",
                                        "📦 a.txt → Документы/",
                                        "✅ Сортировка завершена: 1 файлов",
                                        cutoff,
                                    });
    ASSERT_GE(log.lines.size(), expected.size() + 2);
    EXPECT_EQ(std::vector<std::string>(log.lines.begin(), log.lines.begin() + expected.size()),
              expected);
    EXPECT_EQ(log.lines[expected.size()].rfind("🗜️ Документы/", 0), 0u);
    expected.insert(expected.end(), {
                                        log.lines[expected.size()],
                                        "✅ Архивирование завершено: 1 файлов",
                                        "\n📁 Обработка: " + missing,
                                        "❌ Директория не найдена: " + missing,
                                        "\n📁 Обработка: " + utf8(second.path()),
                                        "📂 Сканирование: " + utf8(second.path()),
                                        "📋 Найдено файлов: 1",
                                        "📦 b.jpg → Изображения/",
                                        "✅ Сортировка завершена: 2 файлов",
                                        cutoff,
                                        "✅ Архивирование завершено: 1 файлов",
                                        "\n" + kRule,
                                        "✅ Успешно отсортировано: 2 файлов",
                                        "🗜️ Заархивировано: 1 файлов",
                                        kRule,
                                    });
    EXPECT_EQ(log.lines, expected);
    EXPECT_EQ(processor.stats.errors, 0);
}

// Temporaries are looked for only in the category folders, where the engine writes them, and
// go only when no program holds them. In the folder itself such a name is a file of the user's:
// sorted, under a name that no sweep takes for a temporary. Names that only look alike are
// ordinary files everywhere.
TEST(Process, OnlyDeadTemporariesInCategoryFoldersGo) {
    const std::string temporary = ".vellako-00112233445566ff.tmp";
    const std::string live = ".vellako-aaaaaaaaaaaaaaaa.tmp";
    const std::string lookalike = ".vellako-00112233445566ff.tmp.txt";
    TempDir dir;
    const fs::path docs = dir / "Архив" / u8path("Документы");
    const fs::path other = dir / "Архив" / u8path("Прочее");
    fs::create_directories(docs);
    fs::create_directories(other);
    write_file(dir / temporary, "the user's, in the folder itself");
    write_file(dir / lookalike, "the user's");
    fs::create_directory(dir / ".vellako-ffeeddccbbaa9988.tmp");
    for (const auto& [folder, name] : {std::pair{docs, temporary}, std::pair{other, temporary},
                                       std::pair{other, std::string(".vellako-1.tmp")}}) {
        write_file(folder / u8path(name), "old");
        set_mtime(folder / u8path(name), local_time_point(2024, 1, 15));
    }
    std::error_code ec;
    const platform::File writing = platform::File::create_new(docs / u8path(live), ec);
    ASSERT_FALSE(ec);
    LogLines log;
    VellakoProcessor processor(log.sink());

    processor.process({utf8(dir.path())}, true);

    const std::string prefix =
        "ℹ️ Удалён временный файл прерванного запуска: ";
    EXPECT_EQ(log.count_prefix(prefix), 2) << ::testing::PrintToString(log.lines);
    EXPECT_TRUE(log.contains(prefix + "Документы/" + temporary));
    EXPECT_TRUE(log.contains(prefix + "Прочее/" + temporary));
    EXPECT_TRUE(log.contains("📋 Найдено файлов: 2"));
    EXPECT_TRUE(log.contains("📦 " + temporary +
                             " → Прочее/.vellako-00112233445566ff(1).tmp (переименован)"));
    EXPECT_EQ(names_in(dir.path()),
              (std::set<std::string>{"Архив", ".vellako-ffeeddccbbaa9988.tmp"}));
    EXPECT_EQ(names_in(docs), (std::set<std::string>{lookalike, live}));
    EXPECT_EQ(names_in(other),
              (std::set<std::string>{".vellako-00112233445566ff(1).tmp", "Январь 24.zip"}));
    EXPECT_EQ(processor.stats.sorted, 2);
    EXPECT_EQ(processor.stats.archived, 1);
    EXPECT_EQ(processor.stats.errors, 0);

    // The user's file, sorted, is one like any other on the next run; the live one is still
    // neither packed nor removed.
    VellakoProcessor again(log.sink());
    again.process({utf8(dir.path())}, true);
    EXPECT_TRUE(fs::exists(other / ".vellako-00112233445566ff(1).tmp"));
    EXPECT_TRUE(fs::exists(docs / u8path(live)));
}

TEST(Process, FailedSortSkipsArchivingAndARepeatedFolderRunsAgain) {
    TempDir blocked, fine;
    write_file(blocked / "Архив", "a file where the archive folder should be");
    write_file(fine / "ancient.txt", "from 1979");
    set_mtime(fine / "ancient.txt", local_time_point(1979, 6, 1));
    LogLines log;
    VellakoProcessor processor(log.sink());

    processor.process({utf8(blocked.path()), utf8(fine.path()), utf8(fine.path())}, true);

    EXPECT_EQ(log.count_prefix("❌ Критическая ошибка: "), 1);
    EXPECT_EQ(log.count_prefix("📅"), 2); // the blocked folder is not archived
    EXPECT_EQ(log.count_prefix("📂 Сканирование: " + utf8(fine.path())), 2);
    EXPECT_EQ(
        log.count_prefix("⚠️ Ошибка при создании архива Июнь 79"),
        2);
    const std::vector<std::string> summary(log.lines.end() - 5, log.lines.end());
    EXPECT_EQ(summary,
              (std::vector<std::string>{"\n" + kRule, "✅ Успешно отсортировано: 1 файлов",
                                        "🗜️ Заархивировано: 0 файлов",
                                        "⚠️ Ошибок: 2", kRule}));
    EXPECT_EQ(read_file(fine / "Архив" / u8path("Документы") / "ancient.txt"), "from 1979");
}

// Whether anything failed, for callers with no one to read the log (an exit status): the
// summary's count leaves missing folders and stopped steps out.
TEST(Process, AnyFailureTellsACleanRunFromEveryKindOfFailure) {
    struct Case {
        const char* what;
        std::function<std::string(const TempDir&)> make; // returns the folder to process
        bool failed;
        int errors;
    };
    const std::vector<Case> cases = {
        {"a folder with files",
         [](const TempDir& d) {
             write_file(d / "a.txt", "a");
             return utf8(d.path());
         },
         false, 0},
        {"an empty folder", [](const TempDir& d) { return utf8(d.path()); }, false, 0},
        {"a missing folder", [](const TempDir& d) { return utf8(d / "нет"); }, true, 0},
        {"a file given as a folder",
         [](const TempDir& d) {
             write_file(d / "file.txt", "f");
             return utf8(d / "file.txt");
         },
         true, 0},
        {"a step stopped on a critical failure",
         [](const TempDir& d) {
             write_file(d / "Архив", "a file where the archive folder should be");
             return utf8(d.path());
         },
         true, 0},
        {"an archive group that fails",
         [](const TempDir& d) {
             write_file(d / "ancient.txt", "from 1979");
             set_mtime(d / "ancient.txt", local_time_point(1979, 6, 1));
             return utf8(d.path());
         },
         true, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const std::string folder = c.make(dir);
        VellakoProcessor processor;
        processor.process({folder}, true);
        EXPECT_EQ(processor.stats.any_failure(), c.failed);
        EXPECT_EQ(processor.stats.errors, c.errors);
        // A later clean run starts from a clean slate.
        TempDir clean;
        processor.process({utf8(clean.path())}, true);
        EXPECT_FALSE(processor.stats.any_failure());
    }
}

TEST(Process, AFailingSinkEndsTheRunAndReachesTheCaller) {
    TempDir dir;
    write_file(dir / "a.txt", "a");
    int calls = 0;
    VellakoProcessor processor([&](const std::string&) {
        if (++calls == 2) {
            throw std::runtime_error("sink broke");
        }
    });
    EXPECT_THROW(processor.process({utf8(dir.path())}), std::runtime_error);
    EXPECT_EQ(read_file(dir / "a.txt"), "a");
}

} // namespace
