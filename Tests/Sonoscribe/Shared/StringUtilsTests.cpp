/*
 * Tests for StringUtils::levenshteinDistance, over text and over any sequence of comparable
 * elements, and for StringUtils::integerValue, which parses signed decimal 64-bit integers.
 */
#include "Sonoscribe/Shared/StringUtils.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <utility>

namespace sonoscribe {
namespace {

TEST(StringUtilsTest, distanceCountsUserPerceivedCharacters) {
    const struct {
        const char* a;
        const char* b;
        std::size_t distance;
    } cases[] = {
        {"flaw", "lawn", 2},
        {"", "abc", 3},
        {"héllo", "", 5},
        {"caf\u00e9", "cafe\u0301", 0},                       // canonical equivalence
        {"\U0001F468\u200D\U0001F469\u200D\U0001F467", "", 1},  // one family emoji
        {"ab", "ba", 2},                                      // no transposition
        {"kitten", "sitting", 3},
        {"na\u00efve", "naive", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " / " + c.b);
        EXPECT_EQ(StringUtils::levenshteinDistance(std::string_view(c.a), std::string_view(c.b)), c.distance);
        EXPECT_EQ(StringUtils::levenshteinDistance(std::string_view(c.b), std::string_view(c.a)), c.distance);
    }
}

TEST(StringUtilsTest, distanceOverAnyComparableElements) {
    const std::vector<int> a{1, 2, 3, 4};
    const std::vector<int> b{1, 3, 4, 5};
    // Dropping the 2 and adding the 5 are two edits.
    EXPECT_EQ(StringUtils::levenshteinDistance(a, b), 2u);
    EXPECT_EQ(StringUtils::levenshteinDistance(a, std::vector<int>{}), 4u);
}

TEST(StringUtilsTest, integerValueTakesSignedDecimalsWithin64Bits) {
    // Only an optional single sign followed by ASCII digits is accepted. Surrounding spaces,
    // points and separators are refused, and leading zeros are allowed. INT64_MIN parses even
    // though its magnitude is one past INT64_MAX, while that same magnitude without a sign
    // overflows.
    const std::pair<const char*, std::optional<std::int64_t>> cases[] = {
        {"0", 0},
        {"+7", 7},
        {"-42", -42},
        {"007", 7},
        {"9223372036854775807", INT64_MAX},
        {"-9223372036854775808", INT64_MIN},
        {"9223372036854775808", std::nullopt},
        {"", std::nullopt},
        {"+", std::nullopt},
        {"-", std::nullopt},
        {"+-1", std::nullopt},
        {" 1", std::nullopt},
        {"1 ", std::nullopt},
        {"1.5", std::nullopt},
        {"1,000", std::nullopt},
        {"\xd9\xa3", std::nullopt},  // ARABIC-INDIC DIGIT THREE: ASCII digits only
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(StringUtils::integerValue(text), expected) << '"' << text << '"';
    }
}

}  // namespace
}  // namespace sonoscribe
