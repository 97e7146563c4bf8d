// Downloads still under way are left where the browser or client will rename them.
#include "logic.h"
#include "partial_download.h"
#include "test_support.h"

#include <gtest/gtest.h>

using namespace testing_support;

namespace {

constexpr double kMoreThanADay = 25.0 / 24;

std::string upper(std::string_view text) {
    std::string result(text);
    for (char& c : result) {
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
        }
    }
    return result;
}

class PartialDownloads : public testing::Test {
  protected:
    // A file `days` old; fresh ones are written now.
    void file(const std::string& name, double days = 0) {
        write_file(dir / name, name);
        if (days > 0) {
            age_file(dir / name, days);
        }
    }
    std::set<std::string> left_in_place() const {
        auto names = names_in(dir.path());
        names.erase("Архив");
        return names;
    }

    TempDir dir;
    LogLines log;
    VellakoProcessor processor{log.sink()};
};

TEST_F(PartialDownloads, FreshOnesStayAsLockedFilesAndAbandonedOnesAreSorted) {
    std::set<std::string> expected_left;
    int count = 0;
    for (const auto suffix : partial_download::SUFFIXES) {
        const std::string lower = "загрузка " + std::to_string(++count) + ".iso";
        file(lower + std::string(suffix));
        file(upper(lower) + "-2" + upper(suffix));
        file("брошено " + std::to_string(count) + std::string(suffix), kMoreThanADay);
        expected_left.insert({lower + std::string(suffix), upper(lower) + "-2" + upper(suffix)});
    }
    // Firefox: an empty placeholder under the final name beside the partial file.
    write_file(dir / "фильм.mkv", "");
    file("фильм.mkv.part");
    write_file(dir / "SETUP.EXE", "");
    file("SETUP.EXE.PART");
    expected_left.insert({"фильм.mkv", "фильм.mkv.part", "SETUP.EXE", "SETUP.EXE.PART"});
    // The same, abandoned two days ago: both go.
    write_file(dir / "старый.mkv", "");
    age_file(dir / "старый.mkv", 2);
    file("старый.mkv.part", 2);
    // Names that only contain a suffix, or are nothing but one.
    file("notes.part.txt");
    file("отчёт.crdownload.pdf");
    file(".part");
    file("отчёт.pdf");

    EXPECT_TRUE(processor.sort_files(utf8(dir.path())));

    EXPECT_EQ(left_in_place(), expected_left);
    for (const auto& name : expected_left) {
        EXPECT_TRUE(
            log.contains("⚠️ Файл заблокирован: " + name + " (пропущен)"))
            << name;
    }
    const int total = 3 * count + 10;
    const int left = static_cast<int>(expected_left.size());
    EXPECT_TRUE(log.contains("📋 Найдено файлов: " + std::to_string(total)));
    EXPECT_EQ(log.count_prefix("⚠️ "), left);
    EXPECT_EQ(processor.stats.errors, left);
    EXPECT_EQ(processor.stats.sorted, total - left);
    EXPECT_EQ(read_file(dir / "Архив/Видео/старый.mkv"), "");
    EXPECT_EQ(read_file(dir / "Архив/Прочее/старый.mkv.part"), "старый.mkv.part");
    EXPECT_EQ(read_file(dir / "Архив/Документы/notes.part.txt"), "notes.part.txt");
    EXPECT_EQ(read_file(dir / "Архив/Документы/отчёт.crdownload.pdf"), "отчёт.crdownload.pdf");
    EXPECT_EQ(read_file(dir / "Архив/Прочее/.part"), ".part");
}

} // namespace
