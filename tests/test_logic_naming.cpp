#include "logic.h"
#include "platform.h"
#include "test_support.h"

#include <gtest/gtest.h>

using namespace testing_support;

struct CategoryCase {
    const char* name;
    std::string filename;
    std::string category;
};

class FileCategory : public testing::TestWithParam<CategoryCase> {};

TEST_P(FileCategory, FollowsTheLastExtensionInAnyCase) {
    const VellakoProcessor processor;
    EXPECT_EQ(processor.get_file_category(GetParam().filename), GetParam().category);
}

INSTANTIATE_TEST_SUITE_P(Table, FileCategory,
                         testing::Values(CategoryCase{"UpperJpg", "photo.JPG", "Изображения"},
                                         CategoryCase{"TitleJpg", "photo.Jpg", "Изображения"},
                                         CategoryCase{"LowerJpg", "photo.jpg", "Изображения"},
                                         CategoryCase{"Exe", "setup.exe", "Прочее"},
                                         CategoryCase{"Lnk", "Ярлык.lnk", "Прочее"},
                                         CategoryCase{"Ini", "desktop.ini", "Прочее"},
                                         CategoryCase{"TarGz", "archive.tar.gz", "Архивы"},
                                         CategoryCase{"SevenZip", "x.7z", "Архивы"},
                                         CategoryCase{"NoExtension", "README", "Прочее"},
                                         CategoryCase{"DotFile", ".bashrc", "Прочее"},
                                         CategoryCase{"TrailingDot", "file.", "Прочее"},
                                         CategoryCase{"DotFileWithExtension", ".hidden.pdf",
                                                      "Документы"},
                                         CategoryCase{"KelvinSign", "video.M\u212AV", "Видео"},
                                         CategoryCase{"DottedCapitalI", "clip.AV\u0130", "Прочее"},
                                         CategoryCase{"CyrillicName", "Отчёт.DOCX", "Документы"}),
                         [](const auto& info) { return std::string(info.param.name); });

class UniqueName : public testing::Test {
  protected:
    // Names made exactly as given, joined to the folder's extended-length form: the engine
    // takes them so, while Windows would drop the dot of "notes." from an ordinary path.
    ~UniqueName() override {
        for (const auto& name : taken_) {
            platform::remove_file(exact(name));
        }
    }
    fs::path exact(const std::string& name) const {
        return platform::long_path_form(dir.path()) / u8path(name);
    }
    void take(const std::string& name) {
        write_file(exact(name), "taken");
        taken_.push_back(name);
    }
    std::string unique(const std::string& name) const {
        return processor.get_unique_filename(utf8(dir.path()), name);
    }
    TempDir dir;
    VellakoProcessor processor;
    std::vector<std::string> taken_;
};

TEST_F(UniqueName, FreeNameIsReturnedUnchangedEvenBesideNumberedOnes) {
    take("report(1).pdf");
    EXPECT_EQ(unique("report.pdf"), "report.pdf");
}

TEST_F(UniqueName, TakenNamesCountUpBeforeTheExtension) {
    take("report.pdf");
    EXPECT_EQ(unique("report.pdf"), "report(1).pdf");
    take("report(1).pdf");
    EXPECT_EQ(unique("report.pdf"), "report(2).pdf");
}

TEST_F(UniqueName, KeepsTheExtensionAsWrittenAndSplitsAtTheLastDot) {
    for (const std::string name : {"IMG.JPG", "backup.tar.gz", ".env", "Январь 24.zip", "notes."}) {
        take(name);
    }
    EXPECT_EQ(unique("IMG.JPG"), "IMG(1).JPG");
    EXPECT_EQ(unique("backup.tar.gz"), "backup.tar(1).gz");
    EXPECT_EQ(unique(".env"), ".env(1)");
    EXPECT_EQ(unique("Январь 24.zip"), "Январь 24(1).zip");
    EXPECT_EQ(unique("notes."), "notes.(1)");
}

TEST_F(UniqueName, AFolderTakesTheNameToo) {
    fs::create_directory(dir / "photo.jpg");
    EXPECT_EQ(unique("photo.jpg"), "photo(1).jpg");
}

TEST(ProcessorLog, PassesLinesToTheSinkAndDropsThemWithoutOne) {
    LogLines log;
    VellakoProcessor with_sink(log.sink());
    with_sink.log("строка");
    EXPECT_EQ(log.lines, std::vector<std::string>{"строка"});

    VellakoProcessor without_sink;
    EXPECT_NO_THROW(without_sink.log("никуда"));
    EXPECT_EQ(without_sink.stats.sorted, 0);
    EXPECT_EQ(without_sink.stats.archived, 0);
    EXPECT_EQ(without_sink.stats.errors, 0);
    EXPECT_EQ(without_sink.category_mapping.size(), 36u);
}
