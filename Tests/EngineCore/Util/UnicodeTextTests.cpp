/*
 * Tests for the UTF-8 helpers: trimmedWhitespace strips Unicode white space and line separators
 * from both ends only and turns each invalid byte into U+FFFD, isValidUtf8 checks encoding, and
 * holdsLetterOrDigit asks whether any character is a letter or number in any script.
 */
#include "EngineCore/Util/UnicodeText.hpp"

#include <gtest/gtest.h>

namespace tallowin {
namespace {

TEST(UnicodeTextTests, TrimsUnicodeWhiteSpaceAndLineEndsAtBothEndsOnly) {
    EXPECT_EQ(trimmedWhitespace(" \t\r\nhello  world\n"), "hello  world");
    EXPECT_EQ(trimmedWhitespace("\u3000\u00a0Grüße\u2028"), "Grüße");
    EXPECT_EQ(trimmedWhitespace(" \n "), "");
    EXPECT_EQ(trimmedWhitespace(""), "");
    // Broken bytes from a recogniser become U+FFFD so the text stays encodable.
    EXPECT_EQ(trimmedWhitespace(" ab\xff\xc3 "), "ab\uFFFD\uFFFD");
    EXPECT_TRUE(isValidUtf8("0.15.2 ünï"));
    // An overlong encoding of NUL is refused.
    EXPECT_FALSE(isValidUtf8("0.15\xc0\x80"));
}

TEST(UnicodeTextTests, LettersAndDigitsOfAnyScriptCount) {
    // Numbers count in any form, Roman numerals and fractions included, and one digit beside
    // punctuation is enough.
    for (const char* text : {"a", "Ж", "日本", "٣", "Ⅻ", "½", "हि", "?7"}) {
        EXPECT_TRUE(holdsLetterOrDigit(text)) << text;
    }
    for (const char* text : {"", "?!", "…", " - ", "♪♪", "\xff"}) {
        EXPECT_FALSE(holdsLetterOrDigit(text)) << text;
    }
}

}  // namespace
}  // namespace tallowin
