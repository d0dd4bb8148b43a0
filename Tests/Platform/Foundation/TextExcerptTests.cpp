/*
 * Checks two excerpt helpers. textExcerpt keeps text up to the byte limit whole; longer text is
 * cut back to a UTF-8 character boundary and gets an ellipsis and its full length in bytes.
 * jsonErrorExcerpt makes the same cut only to the quoted input inside a JSON parser message and
 * leaves the surrounding words alone.
 */
#include "Platform/Foundation/TextExcerpt.hpp"

#include <gtest/gtest.h>

#include <string>

namespace sonoscribe {
namespace {

TEST(TextExcerpt, CutsLongTextBeforeAPartialCharacterAndGivesItsLength) {
    struct Case {
        std::string text;
        std::string excerpt;
    };
    const std::string ellipsis = "\u2026";
    // With a 10-byte limit, 8 a's plus ж is exactly 10 bytes and stays whole. In 8 a's, €, b (12
    // bytes) byte 10 falls inside €, so the cut drops back to 8 bytes. Four € signs keep three,
    // which is 9 bytes.
    const Case cases[] = {
        {"", ""},
        {std::string(10, 'a'), std::string(10, 'a')},
        {std::string(11, 'a'), std::string(10, 'a') + ellipsis + " (11 bytes)"},
        // "ж" takes two bytes and "€" three: a cut inside either keeps none of its bytes.
        {std::string(8, 'a') + "\u0436", std::string(8, 'a') + "\u0436"},
        {std::string(9, 'a') + "\u0436" + "b", std::string(9, 'a') + ellipsis + " (12 bytes)"},
        {std::string(8, 'a') + "\u20ac" + "b", std::string(8, 'a') + ellipsis + " (12 bytes)"},
        {"\u20ac\u20ac\u20ac\u20ac", "\u20ac\u20ac\u20ac" + ellipsis + " (12 bytes)"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(textExcerpt(c.text, 10), c.excerpt) << c.text;
    }
}

TEST(TextExcerpt, JsonErrorsKeepTheirWordsAndCutOnlyTheQuotedInput) {
    struct Case {
        std::string what;
        std::string excerpt;
    };
    const std::string cut = std::string(10, 'x') + "\u2026 (50 bytes)";
    const Case cases[] = {
        {"syntax error; last read: '" + std::string(50, 'x') + "'; expected end of input",
         "syntax error; last read: '" + cut + "'; expected end of input"},
        {"invalid string: missing closing quote; last read: '" + std::string(50, 'x') + "'",
         "invalid string: missing closing quote; last read: '" + cut + "'"},
        {"number overflow parsing '" + std::string(50, 'x') + "'", "number overflow parsing '" + cut + "'"},
        {"syntax error; last read: 'ab'", "syntax error; last read: 'ab'"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(jsonErrorExcerpt(c.what, 10), c.excerpt);
    }
}

}  // namespace
}  // namespace sonoscribe
