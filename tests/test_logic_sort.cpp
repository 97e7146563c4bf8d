#include "logic.h"
#include "test_support.h"
#include "text.h"

#include <gtest/gtest.h>

using namespace testing_support;

namespace {

const std::vector<std::string> kCategories = {"Изображения", "Документы", "Архивы",
                                              "Видео",       "Аудио",     "Прочее"};

class SortFiles : public testing::Test {
  protected:
    fs::path archive() const { return dir / "Архив"; }
    fs::path category(const std::string& name) const { return archive() / u8path(name); }
    std::string target() const { return utf8(dir.path()); }

    TempDir dir;
    LogLines log;
    VellakoProcessor processor{log.sink()};
};

TEST_F(SortFiles, MissingFolderOrAFileIsReportedAndNothingIsCreated) {
    const std::string missing = utf8(dir / "нет такой");
    EXPECT_FALSE(processor.sort_files(missing));
    write_file(dir / "file.txt", "x");
    const std::string file = utf8(dir / "file.txt");
    EXPECT_FALSE(processor.sort_files(file));

    EXPECT_EQ(log.lines, (std::vector<std::string>{"❌ Директория не найдена: " + missing,
                                                   "❌ Директория не найдена: " + file}));
    EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"file.txt"});
    EXPECT_EQ(processor.stats.errors, 0);
}

TEST_F(SortFiles, FolderWithOnlySubfoldersGetsTheLayoutAndNothingMoves) {
    fs::create_directory(dir / "Проекты");
    EXPECT_TRUE(processor.sort_files(target()));
    EXPECT_EQ(names_in(archive()), std::set<std::string>(kCategories.begin(), kCategories.end()));
    EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"Архив", "Проекты"}));
    EXPECT_EQ(log.lines,
              (std::vector<std::string>{
                  "📂 Сканирование: " + target(),
                  "ℹ️ Файлов для сортировки не найдено"}));
}

TEST_F(SortFiles, MovesEachFileIntoItsCategoryKeepingContentAndTime) {
    const std::map<std::string, std::string> files = {
        {"фото.JPG", "Изображения"}, {"отчёт.pdf", "Документы"}, {"backup.tar.gz", "Архивы"},
        {"clip.mkv", "Видео"},       {"song.mp3", "Аудио"},      {"setup.exe", "Прочее"},
        {"desktop.ini", "Прочее"},   {"README", "Прочее"},
    };
    for (const auto& [name, folder] : files) {
        write_file(dir / name, "content of " + name);
        age_file(dir / name, 3);
    }
    const auto mtime = fs::last_write_time(dir / "отчёт.pdf");
    const auto order = listing_order(dir.path());

    EXPECT_TRUE(processor.sort_files(target()));

    std::vector<std::string> expected = {"📂 Сканирование: " + target(), "📋 Найдено файлов: 8"};
    for (const auto& name : order) {
        expected.push_back("📦 " + name + " → " + files.at(name) + "/");
    }
    expected.push_back("✅ Сортировка завершена: 8 файлов");
    EXPECT_EQ(log.lines, expected);
    for (const auto& [name, folder] : files) {
        EXPECT_EQ(read_file(category(folder) / u8path(name)), "content of " + name);
    }
    EXPECT_EQ(fs::last_write_time(category("Документы") / u8path("отчёт.pdf")), mtime);
    EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"Архив"});
    EXPECT_EQ(processor.stats.sorted, 8);
    EXPECT_EQ(processor.stats.errors, 0);
}

TEST_F(SortFiles, TakenNameGetsANumberAndBothFilesSurvive) {
    fs::create_directories(category("Изображения"));
    write_file(category("Изображения") / "photo.jpg", "old");
    write_file(dir / "photo.jpg", "new");

    EXPECT_TRUE(processor.sort_files(target()));

    EXPECT_TRUE(log.contains("📦 photo.jpg → Изображения/photo(1).jpg (переименован)"));
    EXPECT_EQ(read_file(category("Изображения") / "photo.jpg"), "old");
    EXPECT_EQ(read_file(category("Изображения") / "photo(1).jpg"), "new");
}

TEST_F(SortFiles, SecondPassFindsNothingLeft) {
    write_file(dir / "a.txt", "a");
    ASSERT_TRUE(processor.sort_files(target()));
    log.lines.clear();
    EXPECT_TRUE(processor.sort_files(target()));
    EXPECT_EQ(log.lines,
              (std::vector<std::string>{
                  "📂 Сканирование: " + target(),
                  "ℹ️ Файлов для сортировки не найдено"}));
    EXPECT_EQ(names_in(category("Документы")), std::set<std::string>{"a.txt"});
}

TEST_F(SortFiles, RunningTotalCarriesAcrossFolders) {
    TempDir second;
    write_file(dir / "a.txt", "a");
    write_file(second / "b.txt", "b");
    write_file(second / "c.txt", "c");
    ASSERT_TRUE(processor.sort_files(target()));
    ASSERT_TRUE(processor.sort_files(utf8(second.path())));
    EXPECT_EQ(log.lines.back(), "✅ Сортировка завершена: 3 файлов");
}

struct BlockedLayout {
    const char* name;
    // A regular file standing where a folder must be made, named as the line names it.
    std::string blocker;
};

class SortFilesBlocked : public SortFiles, public testing::WithParamInterface<BlockedLayout> {};

TEST_P(SortFilesBlocked, FileWhereAFolderMustGoStopsTheStepBeforeAnyMove) {
    const fs::path blocker = dir / GetParam().blocker;
    fs::create_directories(blocker.parent_path());
    write_file(blocker, "not a folder");
    write_file(dir / "a.txt", "a");

    EXPECT_FALSE(processor.sort_files(target()));

    const std::string in_the_way = text::error_text(std::make_error_code(std::errc::file_exists));
    EXPECT_EQ(log.lines, std::vector<std::string>{"❌ Критическая ошибка: " + GetParam().blocker +
                                                  ": " + in_the_way});
    EXPECT_EQ(read_file(dir / "a.txt"), "a");
    EXPECT_EQ(read_file(blocker), "not a folder");
    EXPECT_EQ(processor.stats.errors, 0);
}

INSTANTIATE_TEST_SUITE_P(Layouts, SortFilesBlocked,
                         testing::Values(BlockedLayout{"ArchiveRoot", "Архив"},
                                         BlockedLayout{"CategoryFolder", "Архив/Видео"}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
