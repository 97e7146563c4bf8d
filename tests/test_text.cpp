#include "text.h"

#include <gtest/gtest.h>

struct LowerCase {
    const char* name;
    std::string input;
    std::string expected;
};

class TextLower : public testing::TestWithParam<LowerCase> {};

TEST_P(TextLower, IsFullUnicodeLowerCasing) {
    EXPECT_EQ(text::to_lower(GetParam().input), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, TextLower,
                         testing::Values(LowerCase{"Ascii", ".JPG", ".jpg"},
                                         LowerCase{"Mixed", ".JpEg", ".jpeg"},
                                         LowerCase{"Cyrillic", ".ДОК", ".док"},
                                         LowerCase{"KelvinSign", ".M\u212AV", ".mkv"},
                                         LowerCase{"DottedCapitalI", ".AV\u0130", ".avi\u0307"},
                                         LowerCase{"Empty", "", ""}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(TextDisplayable, KeepsPrintableTextAndNeutralisesTheRest) {
    EXPECT_EQ(text::displayable("Отчёт 2024 😀.pdf"), "Отчёт 2024 😀.pdf");
    EXPECT_EQ(text::displayable("a\nb.txt"), "a\u240Ab.txt");
    EXPECT_EQ(text::displayable("tab\there"), "tab\u2409here");
    EXPECT_EQ(text::displayable(std::string("bad\xff\xfe.txt")), "bad\uFFFD\uFFFD.txt");
    // A truncated sequence and an overlong encoding are both invalid.
    EXPECT_EQ(text::displayable(std::string("\xd0")), "\uFFFD");
    EXPECT_EQ(text::displayable(std::string("\xc0\xaf")), "\uFFFD\uFFFD");
}

TEST(TextPath, RoundTripsCyrillicAndEmojiThroughUtf8) {
    const std::string name = "Архив/Изображения/фото 😀.jpg";
    const auto path = text::to_path(name);
    EXPECT_EQ(text::to_utf8(path), name);
    EXPECT_EQ(text::filename_utf8(path), "фото 😀.jpg");
}
