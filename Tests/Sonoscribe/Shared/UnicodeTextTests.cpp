/*
 * Tests the UnicodeText helpers on UTF-8 strings, char32_t scalars and UTF-16 text. The areas
 * covered are grapheme and sentence splitting, conversion between encodings, normalisation and
 * case mapping, white-space trimming and collapsing, character-class predicates, and a regex that
 * reports UTF-16 ranges. Helpers that take a string judge one whole grapheme cluster, while those
 * that take a char32_t judge a single scalar. The conversion helpers replace invalid UTF-8 with
 * U+FFFD instead of failing.
 */
#include "Sonoscribe/Shared/UnicodeText.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

namespace sonoscribe {
namespace {

using Range = UnicodeText::Regex::Range;

TEST(SonoscribeUnicodeText, charactersAreGraphemeClusters) {
    // A base letter with its combining mark, a ZWJ emoji sequence and CR LF each form a single
    // cluster.
    EXPECT_EQ(UnicodeText::graphemeClusters("ni\u0301你\U0001F468\u200D\U0001F469\r\n"),
              (std::vector<std::string>{"n", "i\u0301", "你", "\U0001F468\u200D\U0001F469", "\r\n"}));
    EXPECT_TRUE(UnicodeText::graphemeClusters("").empty());
    EXPECT_EQ(UnicodeText::graphemeCount("四个汉字"), 4u);
    // The stray byte 0xFF becomes its own U+FFFD cluster, not an error.
    EXPECT_EQ(UnicodeText::graphemeClusters("a\xFF"), (std::vector<std::string>{"a", "\uFFFD"}));
}

TEST(SonoscribeUnicodeText, sentencesKeepTheirTrailingSpaceAndCoverTheText) {
    using Pieces = std::vector<std::string>;
    // Each sentence keeps its trailing spaces or line break, so joining the pieces gives back the
    // input. The last piece "Ok" has no terminator and is still kept.
    EXPECT_EQ(UnicodeText::sentences("Hi there. How are you?  Fine!\nOk", "en"),
              (Pieces{"Hi there. ", "How are you?  ", "Fine!\n", "Ok"}));
    // Full-width terminators split Chinese text even with no space after them.
    EXPECT_EQ(UnicodeText::sentences("你好。我很好！", "zh_Hans"), (Pieces{"你好。", "我很好！"}));
    EXPECT_TRUE(UnicodeText::sentences("", "en").empty());
}

TEST(SonoscribeUnicodeText, scalarsNormalisationAndCase) {
    EXPECT_EQ(UnicodeText::scalars("a你\U00020000"), (std::u32string{U'a', U'你', U'\U00020000'}));
    // A lone surrogate is not a scalar value, so it encodes as U+FFFD.
    EXPECT_EQ(UnicodeText::utf8(char32_t{0xD800}), "\uFFFD");
    EXPECT_EQ(UnicodeText::firstScalar("行长"), U'行');
    EXPECT_FALSE(UnicodeText::firstScalar("").has_value());
    EXPECT_TRUE(UnicodeText::isValidUTF8("ㄓ中1"));
    // A three-byte lead followed by only one continuation byte is invalid.
    EXPECT_FALSE(UnicodeText::isValidUTF8("\xE4\xB8"));
    EXPECT_EQ(UnicodeText::utf8(UnicodeText::utf16("ü\U0001F600")), "ü\U0001F600");
    // A character beyond the BMP takes a surrogate pair, which is two UTF-16 units.
    EXPECT_EQ(UnicodeText::utf16("\U0001F600").size(), 2u);

    EXPECT_EQ(UnicodeText::nfc("a\u0304"), "\u0101");
    EXPECT_TRUE(UnicodeText::canonicallyEquivalent("\u01DC", "u\u0308\u0300"));
    EXPECT_TRUE(UnicodeText::canonicallyEquivalent("\uF900", "\u8C48"));  // a compatibility ideograph
    // canonicallyEquivalent compares canonical forms only, so compatibility mappings are not
    // enough.
    EXPECT_FALSE(UnicodeText::canonicallyEquivalent("\uFF0C", ","));     // only a compatibility equivalent
    EXPECT_EQ(UnicodeText::lowercased("ZHÜ Ǜ"), "zhü ǜ");
}

TEST(SonoscribeUnicodeText, whiteSpaceClassesAndTrimming) {
    // The list spans ASCII controls, the ideographic space, the no-break space, the line separator
    // and NEL.
    for (const char32_t c : {U' ', U'\t', U'\n', U'\r', U'\u3000', U'\u00A0', U'\u2028', U'\u0085'}) {
        EXPECT_TRUE(UnicodeText::isWhiteSpace(c)) << static_cast<std::uint32_t>(c);
    }
    // Zero width space is a format character, not white space.
    EXPECT_FALSE(UnicodeText::isWhiteSpace(U'\u200B'));
    EXPECT_TRUE(UnicodeText::isHorizontalWhiteSpace(U'\t'));
    EXPECT_TRUE(UnicodeText::isHorizontalWhiteSpace(U'\u3000'));
    EXPECT_FALSE(UnicodeText::isHorizontalWhiteSpace(U'\n'));
    // Horizontal white space excludes both line-ending characters.
    EXPECT_FALSE(UnicodeText::isHorizontalWhiteSpace(U'\r'));
    // CR LF is one grapheme cluster and counts as one white-space character.
    EXPECT_TRUE(UnicodeText::isWhiteSpaceCharacter("\r\n"));
    EXPECT_FALSE(UnicodeText::isWhiteSpaceCharacter("x"));

    // Trimming stops at the first character the predicate rejects from each end, so the tab before
    // the final line feed survives.
    EXPECT_EQ(UnicodeText::trimmed(" \t\u3000a b\t\n", UnicodeText::isHorizontalWhiteSpace), "a b\t\n");
    EXPECT_EQ(UnicodeText::trimmed("\n a b \u2029", UnicodeText::isWhiteSpace), "a b");
    EXPECT_EQ(UnicodeText::trimmed(" \t ", UnicodeText::isWhiteSpace), "");

    // Every run of white space becomes one ASCII space, including CR LF followed by a line feed
    // and the ideographic space. Leading and trailing runs are collapsed to a space, not removed.
    EXPECT_EQ(UnicodeText::collapsedWhiteSpace("\n a \t\u3000b\r\n\nc "), " a b c ");
    // Runs of no-break spaces collapse too, and the accented letters around them are untouched.
    EXPECT_EQ(UnicodeText::collapsedWhiteSpace("caf\u00E9\u00A0\u00A0\u00FC"), "caf\u00E9 \u00FC");
    EXPECT_EQ(UnicodeText::collapsedWhiteSpace(""), "");
}

TEST(SonoscribeUnicodeText, wholeNumberValues) {
    const struct {
        const char* character;
        std::optional<std::int64_t> value;
    } cases[] = {{"7", 7}, {"\uFF17", 7}, {"\u0667", 7}, {"万", 10000}, {"\u00BD", std::nullopt},
                 {"a", std::nullopt}, {"", std::nullopt}, {"7\u0301", std::nullopt}};
    // A value is given only for a whole number. Full-width and Arabic-Indic digits and a CJK
    // numeral count. One half, letters, the empty string and a digit carrying a combining mark
    // give none.
    for (const auto& c : cases) {
        EXPECT_EQ(UnicodeText::wholeNumberValue(c.character), c.value) << c.character;
    }
}

TEST(SonoscribeUnicodeText, letterNumberAndEmojiClasses) {
    const struct {
        const char* character;
        bool letter;
        bool number;
    } cases[] = {{"a", true, false},      {"é", true, false}, {"é", true, false}, {"三", true, true},
                 {"7", false, true},      {"½", false, true}, {"٣", false, true},  {"'", false, false},
                 {"😀", false, false}, {"-", false, false}, {"", false, false}};
    // The CJK numeral is both a letter and a number. The emoji and the empty string are neither.
    for (const auto& c : cases) {
        EXPECT_EQ(UnicodeText::isLetterCharacter(c.character), c.letter) << c.character;
        EXPECT_EQ(UnicodeText::isNumberCharacter(c.character), c.number) << c.character;
    }
    // '#' and '7' have the Emoji property, but like '☺' they lack default emoji presentation.
    EXPECT_TRUE(UnicodeText::isEmoji(U'#') && UnicodeText::isEmoji(U'7') && UnicodeText::isEmoji(U'☺'));
    EXPECT_FALSE(UnicodeText::isEmojiPresentation(U'☺') || UnicodeText::isEmojiPresentation(U'#'));
    EXPECT_TRUE(UnicodeText::isEmojiPresentation(U'😀'));
    EXPECT_FALSE(UnicodeText::isEmoji(U'a') || UnicodeText::isEmoji(U'-'));
}

TEST(SonoscribeUnicodeText, upperCaseCharacters) {
    // A decomposed capital with a combining acute counts as uppercase, judged by its base letter.
    for (const char* character : {"J", "\u00C9", "E\u0301", "\u01C4"}) {
        EXPECT_TRUE(UnicodeText::isUppercaseCharacter(character)) << character;
    }
    // U+01C5 is a titlecase letter, so both this test and the lowercase test reject it. The empty
    // string is rejected as well.
    for (const char* character : {"j", "e\u0301", "1", ".", "\u01C5", ""}) {
        EXPECT_FALSE(UnicodeText::isUppercaseCharacter(character)) << character;
    }
}

TEST(SonoscribeUnicodeText, lowerCaseCharacters) {
    // ß and a decomposed small e with acute count as lowercase.
    for (const char* character : {"j", "\u00E9", "e\u0301", "\u00DF", "\u01C6"}) {
        EXPECT_TRUE(UnicodeText::isLowercaseCharacter(character)) << character;
    }
    for (const char* character : {"J", "E\u0301", "1", ".", "\u01C5", ""}) {
        EXPECT_FALSE(UnicodeText::isLowercaseCharacter(character)) << character;
    }
}

TEST(SonoscribeUnicodeText, regexFindsEveryMatchInUtf16Positions) {
    const UnicodeText::Regex regex(u"(\\d+)(?:\\.(\\d+))?");
    // "¥" is one UTF-16 unit, the emoji two, "３" a Unicode digit.
    const auto matches = regex.matches(u"¥12.5 \U0001F600 3４ x");
    ASSERT_EQ(matches.size(), 2u);
    // Ranges are UTF-16 offsets. "¥" is unit 0, so "12.5" spans 1 to 5, with group one at 1 to 3
    // and group two at 4 to 5.
    EXPECT_EQ(matches[0], (UnicodeText::Regex::Match{Range{1, 5}, Range{1, 3}, Range{4, 5}}));
    // After the space, the emoji at units 6 and 7, and another space, "3４" spans 9 to 11. The
    // optional fraction group took no part, so it is nullopt.
    EXPECT_EQ(matches[1], (UnicodeText::Regex::Match{Range{9, 11}, Range{9, 11}, std::nullopt}));
    EXPECT_TRUE(regex.matches(u"none").empty());

    const UnicodeText::Regex boundary(u"\\d{2}\\b");
    // \b after two digits rejects "12" because a letter follows it, so only the final "34"
    // matches.
    EXPECT_EQ(boundary.matches(u"12a 34").size(), 1u);
    // The second constructor argument turns on case-insensitive matching.
    EXPECT_EQ(UnicodeText::Regex(u"pinyin", true).matches(u"PinYin").size(), 1u);
    // A pattern that does not compile throws std::invalid_argument at construction.
    EXPECT_THROW(UnicodeText::Regex(u"(unclosed"), std::invalid_argument);
}

TEST(SonoscribeUnicodeText, fullCaseMappingsAndFolding) {
    EXPECT_EQ(UnicodeText::lowercased("\u0130"), "i\u0307");  // no Turkish rule: dotted capital I keeps its dot
    EXPECT_EQ(UnicodeText::lowercased("\u03A3\u0391\u03A3"), "\u03C3\u03B1\u03C2");  // final sigma
    EXPECT_EQ(UnicodeText::uppercased("stra\u00DFe"), "STRASSE");
    // Full case folding maps ß to "ss", so both spellings fold to the same text.
    EXPECT_EQ(UnicodeText::caseFolded("Stra\u00DFe"), UnicodeText::caseFolded("STRASSE"));
}

TEST(SonoscribeUnicodeText, normalisationFormsAndDiacritics) {
    using Form = UnicodeText::NormalizationForm;
    EXPECT_EQ(UnicodeText::normalized("cafe\u0301", Form::nfc), "caf\u00E9");
    EXPECT_EQ(UnicodeText::normalized("caf\u00E9", Form::nfd), "cafe\u0301");
    // NFKC also maps the no-break space to an ordinary space.
    EXPECT_EQ(UnicodeText::normalized("\uFF21\uFB01\u00A0", Form::nfkc), "Afi ");  // full-width A, ligature
    EXPECT_EQ(UnicodeText::normalized("\uFB01\u00E9", Form::nfkd), "fie\u0301");
    // Marks are stripped from letters that decompose, including both marks on ệ. ø has no
    // canonical decomposition, so it stays.
    EXPECT_EQ(UnicodeText::diacriticFolded("Caf\u00E9 na\u00EFve \u00F1 \u00F8 \u1EC7"), "Cafe naive n \u00F8 e");
    // Each invalid byte or truncated sequence becomes one U+FFFD, and the valid bytes around it
    // are kept.
    EXPECT_EQ(UnicodeText::validUTF8("a\xFF" "b\xE2\x96"), "a\uFFFDb\uFFFD");
}

TEST(SonoscribeUnicodeText, generalCategoriesAndProperties) {
    const struct {
        char32_t c;
        bool letter, number, digit, alphanumeric, control, punctuation, spaceSeparator;
    } cases[] = {
        {U' ', false, false, false, false, false, false, true},
        {U'\t', false, false, false, false, true, false, false},
        {0x200B, false, false, false, false, true, false, false},  // zero width space is Cf
        {0x00E9, true, false, false, true, false, false, false},
        {0x0301, false, false, false, true, false, false, false},  // a combining mark counts as alphanumeric
        {U'7', false, true, true, true, false, false, false},
        {0x00BD, false, true, false, true, false, false, false},  // one half: No
        {U'-', false, false, false, false, false, true, false},
        {0x1B, false, false, false, false, true, false, false},
    };
    for (const auto& c : cases) {
        // Failure messages show the scalar's numeric value.
        SCOPED_TRACE(static_cast<unsigned>(c.c));
        EXPECT_EQ(UnicodeText::isLetter(c.c), c.letter);
        EXPECT_EQ(UnicodeText::isNumber(c.c), c.number);
        EXPECT_EQ(UnicodeText::isDecimalDigit(c.c), c.digit);
        EXPECT_EQ(UnicodeText::isAlphanumeric(c.c), c.alphanumeric);
        EXPECT_EQ(UnicodeText::isControl(c.c), c.control);
        EXPECT_EQ(UnicodeText::isPunctuation(c.c), c.punctuation);
        EXPECT_EQ(UnicodeText::isSpaceSeparator(c.c), c.spaceSeparator);
    }
    EXPECT_TRUE(UnicodeText::isMark(0x0301));
    EXPECT_TRUE(UnicodeText::isSymbol(U'+'));
    EXPECT_TRUE(UnicodeText::isAlphabetic(0x4E2D));
    EXPECT_TRUE(UnicodeText::isUppercase(U'A'));
    EXPECT_TRUE(UnicodeText::isLowercase(U'a'));
    EXPECT_TRUE(UnicodeText::isEmojiPresentation(0x1F600));
    EXPECT_FALSE(UnicodeText::isEmojiPresentation(U'#'));
    EXPECT_TRUE(UnicodeText::isEmoji(U'#'));
}

}  // namespace
}  // namespace sonoscribe
