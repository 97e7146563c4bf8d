#include "config.h"
#include "text.h"

#include <gtest/gtest.h>
#include <set>

TEST(Config, MappingHoldsEveryExtensionOnceAndNeverTheCatchAll) {
    const auto mapping = get_category_mapping();
    EXPECT_EQ(mapping.size(), 36u);
    for (const auto& [extension, category] : mapping) {
        EXPECT_EQ(extension.front(), '.') << extension;
        EXPECT_EQ(extension, text::to_lower(extension));
        EXPECT_NE(category, "Прочее") << extension;
    }
    EXPECT_EQ(mapping.at(".7z"), "Архивы");
    EXPECT_EQ(mapping.at(".jpeg"), "Изображения");
    EXPECT_EQ(mapping.at(".ods"), "Документы");
    EXPECT_EQ(mapping.at(".m4a"), "Аудио");
    EXPECT_EQ(mapping.at(".flv"), "Видео");
}

TEST(Config, CategoriesInFolderOrderEndWithTheCatchAll) {
    std::vector<std::string> names;
    for (const auto& category : CATEGORIES) {
        names.push_back(category.name);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"Изображения", "Документы", "Архивы", "Видео",
                                               "Аудио", "Прочее"}));
    EXPECT_TRUE(CATEGORIES.back().extensions.empty());
    EXPECT_EQ(ARCHIVE_ROOT_NAME, "Архив");
    EXPECT_EQ(ARCHIVE_AGE_DAYS, 30);
}

TEST(Config, MonthNamesAreNominative) {
    ASSERT_EQ(MONTH_NAMES_RU.size(), 12u);
    EXPECT_EQ(MONTH_NAMES_RU.at(1), "Январь");
    EXPECT_EQ(MONTH_NAMES_RU.at(5), "Май");
    EXPECT_EQ(MONTH_NAMES_RU.at(12), "Декабрь");
}

TEST(Config, DefaultFoldersAppendToTheHomeDirectoryAsWritten) {
    const std::string desktop = expand_home("~/Desktop");
    const std::string downloads = expand_home("~/Downloads");
    const std::string desktop_suffix = "/Desktop";
    const std::string downloads_suffix = "/Downloads";
    ASSERT_GT(desktop.size(), desktop_suffix.size());
    EXPECT_EQ(desktop.substr(desktop.size() - desktop_suffix.size()), desktop_suffix);
    EXPECT_EQ(downloads.substr(downloads.size() - downloads_suffix.size()), downloads_suffix);
    EXPECT_EQ(desktop.substr(0, desktop.size() - desktop_suffix.size()),
              downloads.substr(0, downloads.size() - downloads_suffix.size()));
    EXPECT_NE(desktop.front(), '~');
    EXPECT_EQ(expand_home("/abs/~/x"), "/abs/~/x");
    // Computed once at start, as the system's folders then were.
    EXPECT_EQ(DEFAULT_DESKTOP(), default_folder("~/Desktop", platform::UserFolder::desktop));
    EXPECT_EQ(DEFAULT_DOWNLOADS(), default_folder("~/Downloads", platform::UserFolder::downloads));
}
