/*
 * Tests for decimalText, floatDecimalText and fixedDecimalText, which format numbers as decimal
 * text.
 */
#include <gtest/gtest.h>

#include <limits>

#include "Sonoscribe/Shared/DecimalText.hpp"

namespace sonoscribe {
namespace {

TEST(DecimalTextTest, fixedDecimalsRoundAsPrintfDoesAndKeepEveryIntegralDigit) {
    const struct {
        double value;
        int decimals;
        const char* text;
    } cases[] = {
        {1.0449, 2, "1.04"}, {0.5, 1, "0.5"}, {2.5, 0, "2"}, {-0.004, 2, "-0.00"}, {12.0, -3, "12"},
        {std::numeric_limits<double>::infinity(), 2, "inf"},
    };
    for (const auto& c : cases) EXPECT_EQ(fixedDecimalText(c.value, c.decimals), c.text) << c.value;
    // 1e300 prints all 301 integral digits, then a point and two decimals: 304 characters.
    EXPECT_EQ(fixedDecimalText(1e300, 2).size(), 301u + 3u);
}

TEST(DecimalTextTest, shortestTextsAlwaysShowAFraction) {
    // The shortest texts get ".0" when the value is integral. A float prints as its own shortest
    // text, 3.9, not as the double it widens to.
    EXPECT_EQ(decimalText(48000.0), "48000.0");
    EXPECT_EQ(floatDecimalText(3.9f), "3.9");
    EXPECT_EQ(floatDecimalText(std::numeric_limits<float>::infinity()), "inf");
}

}  // namespace
}  // namespace sonoscribe
