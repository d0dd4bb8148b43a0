#include "Sonoscribe/Shared/UnicodeText.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

namespace sonoscribe {
namespace {

using Range = UnicodeText::Regex::Range;

TEST(SonoscribeUnicodeText, charactersAreGraphemeClusters) {
    EXPECT_EQ(UnicodeText::graphemeClusters("ni\u0301你\U0001F468\u200D\U0001F469\r\n"),
              (std::vector<std::string>{"n", "i\u0301", "你", "\U0001F468\u200D\U0001F469", "\r\n"}));
    EXPECT_TRUE(UnicodeText::graphemeClusters("").empty());
    EXPECT_EQ(UnicodeText::graphemeCount("四个汉字"), 4u);
    EXPECT_EQ(UnicodeText::graphemeClusters("a\xFF"), (std::vector<std::string>{"a", "\uFFFD"}));
}

TEST(SonoscribeUnicodeText, scalarsNormalisationAndCase) {
    EXPECT_EQ(UnicodeText::scalars("a你\U00020000"), (std::u32string{U'a', U'你', U'\U00020000'}));
    EXPECT_EQ(UnicodeText::utf8(char32_t{0xD800}), "\uFFFD");
    EXPECT_EQ(UnicodeText::firstScalar("行长"), U'行');
    EXPECT_FALSE(UnicodeText::firstScalar("").has_value());
    EXPECT_TRUE(UnicodeText::isValidUTF8("ㄓ中1"));
    EXPECT_FALSE(UnicodeText::isValidUTF8("\xE4\xB8"));
    EXPECT_EQ(UnicodeText::utf8(UnicodeText::utf16("ü\U0001F600")), "ü\U0001F600");
    EXPECT_EQ(UnicodeText::utf16("\U0001F600").size(), 2u);

    EXPECT_EQ(UnicodeText::nfc("a\u0304"), "\u0101");
    EXPECT_TRUE(UnicodeText::canonicallyEquivalent("\u01DC", "u\u0308\u0300"));
    EXPECT_TRUE(UnicodeText::canonicallyEquivalent("\uF900", "\u8C48"));  // a compatibility ideograph
    EXPECT_FALSE(UnicodeText::canonicallyEquivalent("\uFF0C", ","));     // only a compatibility equivalent
    EXPECT_EQ(UnicodeText::lowercased("ZHÜ Ǜ"), "zhü ǜ");
}

TEST(SonoscribeUnicodeText, whiteSpaceClassesAndTrimming) {
    for (const char32_t c : {U' ', U'\t', U'\n', U'\r', U'\u3000', U'\u00A0', U'\u2028', U'\u0085'}) {
        EXPECT_TRUE(UnicodeText::isWhiteSpace(c)) << static_cast<std::uint32_t>(c);
    }
    EXPECT_FALSE(UnicodeText::isWhiteSpace(U'\u200B'));
    EXPECT_TRUE(UnicodeText::isHorizontalWhiteSpace(U'\t'));
    EXPECT_TRUE(UnicodeText::isHorizontalWhiteSpace(U'\u3000'));
    EXPECT_FALSE(UnicodeText::isHorizontalWhiteSpace(U'\n'));
    EXPECT_FALSE(UnicodeText::isHorizontalWhiteSpace(U'\r'));
    EXPECT_TRUE(UnicodeText::isWhiteSpaceCharacter("\r\n"));
    EXPECT_FALSE(UnicodeText::isWhiteSpaceCharacter("x"));

    EXPECT_EQ(UnicodeText::trimmed(" \t\u3000a b\t\n", UnicodeText::isHorizontalWhiteSpace), "a b\t\n");
    EXPECT_EQ(UnicodeText::trimmed("\n a b \u2029", UnicodeText::isWhiteSpace), "a b");
    EXPECT_EQ(UnicodeText::trimmed(" \t ", UnicodeText::isWhiteSpace), "");
}

TEST(SonoscribeUnicodeText, wholeNumberValues) {
    const struct {
        const char* character;
        std::optional<std::int64_t> value;
    } cases[] = {{"7", 7}, {"\uFF17", 7}, {"\u0667", 7}, {"万", 10000}, {"\u00BD", std::nullopt},
                 {"a", std::nullopt}, {"", std::nullopt}, {"7\u0301", std::nullopt}};
    for (const auto& c : cases) {
        EXPECT_EQ(UnicodeText::wholeNumberValue(c.character), c.value) << c.character;
    }
}

TEST(SonoscribeUnicodeText, regexFindsEveryMatchInUtf16Positions) {
    const UnicodeText::Regex regex(u"(\\d+)(?:\\.(\\d+))?");
    // "¥" is one UTF-16 unit, the emoji two, "３" a Unicode digit.
    const auto matches = regex.matches(u"¥12.5 \U0001F600 3４ x");
    ASSERT_EQ(matches.size(), 2u);
    EXPECT_EQ(matches[0], (UnicodeText::Regex::Match{Range{1, 5}, Range{1, 3}, Range{4, 5}}));
    EXPECT_EQ(matches[1], (UnicodeText::Regex::Match{Range{9, 11}, Range{9, 11}, std::nullopt}));
    EXPECT_TRUE(regex.matches(u"none").empty());

    const UnicodeText::Regex boundary(u"\\d{2}\\b");
    EXPECT_EQ(boundary.matches(u"12a 34").size(), 1u);
    EXPECT_EQ(UnicodeText::Regex(u"pinyin", true).matches(u"PinYin").size(), 1u);
    EXPECT_THROW(UnicodeText::Regex(u"(unclosed"), std::invalid_argument);
}

}  // namespace
}  // namespace sonoscribe
