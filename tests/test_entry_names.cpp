#include "entry_names.h"

#include <gtest/gtest.h>

namespace {

struct NamePair {
    const char* name;
    std::string first;
    std::string second;
    bool look_alike;
};

class LookAlikeNames : public testing::TestWithParam<NamePair> {};

TEST_P(LookAlikeNames, AreThoseEqualAfterNfcAndCaseFolding) {
    const NamePair& pair = GetParam();
    EXPECT_EQ(entry_names::look_alike_key(pair.first) == entry_names::look_alike_key(pair.second),
              pair.look_alike);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LookAlikeNames,
    testing::Values(NamePair{"NfcAndNfd", "\u0439.txt", "\u0438\u0306.txt", true},
                    NamePair{"AsciiCase", "Photo.JPG", "photo.jpg", true},
                    NamePair{"CyrillicCase", "ФОТО.jpg", "фото.JPG", true},
                    NamePair{"DecomposedCapital", "\u0419.txt", "\u0438\u0306.txt", true},
                    NamePair{"DottedCapitalI", "\u0130.txt", "i\u0307.txt", true},
                    NamePair{"KelvinAndOhmSigns", "\u212A\u2126", "k\u03C9", true},
                    NamePair{"AccentMatters", "caf\u00E9.txt", "cafe.txt", false},
                    NamePair{"ShortAndLongI", "\u0439.txt", "\u0438.txt", false},
                    // Bytes that are not UTF-8 are some code page's letters: only ASCII folds.
                    NamePair{"NotUtf8AsciiCase", "IMG\xCF.JPG", "img\xCF.jpg", true},
                    NamePair{"NotUtf8OtherBytes", "\xCF.txt", "\xEF.txt", false},
                    NamePair{"NotUtf8AndItsReplacement", "\xCF.txt", "\uFFFD.txt", false}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
