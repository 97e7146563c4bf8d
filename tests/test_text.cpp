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

struct Shown {
    const char* name;
    std::string input;
    std::string expected;
};

class TextDisplayable : public testing::TestWithParam<Shown> {};

TEST_P(TextDisplayable, KeepsPrintableTextAndMakesTheRestVisible) {
    const std::string shown = text::displayable(GetParam().input);
    EXPECT_EQ(shown, GetParam().expected);
    EXPECT_EQ(text::displayable(shown), shown); // a message is shown again as a whole
}

// Bytes that are not UTF-8 are written out one by one (a truncated sequence, an overlong
// encoding and an encoded surrogate alike), so that names differing only there differ in
// the log too; the bidirectional controls, which reorder a line, are written out as well.
INSTANTIATE_TEST_SUITE_P(
    Cases, TextDisplayable,
    testing::Values(
        Shown{"Printable", "Отчёт 2024 😀.pdf", "Отчёт 2024 😀.pdf"},
        Shown{"JoinedEmojiAndCombiningMark", "👨‍👩‍👧 cafe\u0301",
              "👨‍👩‍👧 cafe\u0301"},
        Shown{"LineFeed", "a\nb.txt", "a\u240Ab.txt"}, Shown{"Tab", "tab\there", "tab\u2409here"},
        Shown{"LineSeparator", "ls\u2028.txt", "ls\u2424.txt"},
        Shown{"Cp1251", "\xCF\xF0\xE8\xE2\xE5\xF2.txt", "\\xCF\\xF0\\xE8\\xE2\\xE5\\xF2.txt"},
        Shown{"InvalidAmongCyrillic", "обрыв\xd0.pdf", "обрыв\\xD0.pdf"},
        Shown{"Truncated", "\xd0", "\\xD0"}, Shown{"Overlong", "\xc0\xaf", "\\xC0\\xAF"},
        Shown{"EncodedSurrogate", "\xed\xa0\x80.txt", "\\xED\\xA0\\x80.txt"},
        Shown{"ReplacementCharacterItself", "\uFFFD.txt", "\uFFFD.txt"},
        Shown{"RightToLeftOverride", "invoice\u202Efdp.exe", "invoice\\u202Efdp.exe"},
        Shown{"EmbeddingsAndPop", "\u202A\u202B\u202C\u202D", "\\u202A\\u202B\\u202C\\u202D"},
        Shown{"Marks", "\u061C\u200E\u200F", "\\u061C\\u200E\\u200F"},
        Shown{"Isolates", "\u2066\u2067\u2068\u2069", "\\u2066\\u2067\\u2068\\u2069"},
        Shown{"NotBidiControls", "\u200D\u2065\u206A", "\u200D\u2065\u206A"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TextPath, RoundTripsCyrillicAndEmojiThroughUtf8) {
    const std::string name = "Архив/Изображения/фото 😀.jpg";
    const auto path = text::to_path(name);
    EXPECT_EQ(text::to_utf8(path), name);
    EXPECT_EQ(text::filename_utf8(path), "фото 😀.jpg");
}
