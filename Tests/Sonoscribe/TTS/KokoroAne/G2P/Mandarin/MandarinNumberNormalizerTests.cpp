/*
 * Checks how Mandarin number normalization rewrites digits as Chinese numerals. normalize finds
 * dates, times, currencies, percentages, fractions and grouped or plain numbers in running text,
 * while cardinal, decimal and digitString each read a single value. The tables fix both the
 * readings and the edge behaviour, such as invalid dates read as written and values too large to
 * read.
 */
#include "Sonoscribe/TTS/KokoroAne/G2P/Mandarin/MandarinNumberNormalizer.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace sonoscribe {
namespace {

// Years of four or more digits are read digit by digit, while two-digit years are read as a
// cardinal, and 号 becomes 日. Out-of-range months, days and minutes are read as written rather than
// rejected. Only the first slash pair becomes a fraction, trailing fractional zeros vanish, and
// full-width digits stay untouched where a plain integer reading would apply.
TEST(KokoroMandarinNumbers, normalizeReadsEveryExpression) {
    const struct {
        const char* text;
        const char* expected;
    } cases[] = {
        {"2024年3月15号", "二零二四年三月十五日"},
        {"2024-03-15", "二零二四年三月十五日"},
        {"2024/3/5", "二零二四年三月五日"},
        {"2024年3月", "二零二四年三月"},
        {"1999年", "一九九九年"},
        {"24年", "二十四年"},
        {"2024-13-45", "二零二四年十三月四十五日"},
        {"25:99", "二十五点九十九分"},
        {"12:00", "十二点零分"},
        {"08:05:07", "八点五分七秒"},
        {"¥100", "一百元"},
        {"￥100", "一百元"},
        {"$3.50", "三点五美元"},
        {"€2", "二欧元"},
        {"£0.99", "零点九九英镑"},
        {"3.5%", "百分之三点五"},
        {"50%", "百分之五十"},
        {"3/4", "四分之三"},
        {"1/2/3", "二分之一/三"},
        {"1.2.3", "一点二.三"},
        {"3.000", "三"},
        {"3.05", "三点零五"},
        {"12024年1月1日", "一二零二四年一月一日"},
        {"123:45", "一二十三点四十五分"},
        {"07", "七"},
        // Thousands separators: a grouped number standing alone loses them; lists keep their commas.
        {"1,000", "一千"},
        {"1,234,567元", "一百二十三万四千五百六十七元"},
        {"¥1,000.50", "一千点五元"},
        {"1,2,3", "一,二,三"},
        {"1,0000", "一,零"},
        {"12,34", "十二,三十四"},
        // Beyond 10^16 digit by digit; beyond the 64-bit range unchanged; leading zeros never count.
        {"10000000000000000", "一零零零零零零零零零零零零零零零零"},
        {"99999999999999999999", "99999999999999999999"},
        {"000000000000000000000042", "四十二"},
        // Full-width digits: unchanged where the integer reading applies, digit by digit in decimals and years.
        {"１２", "１２"},
        {"１２.５", "一二点五"},
        {"２０２４年", "二零二四年"},
        {"没有数字", "没有数字"},
        {"", ""},
    };
    // Each failure prints its input, so the failing case is named.
    for (const auto& c : cases) {
        EXPECT_EQ(MandarinNumberNormalizer::normalize(c.text), c.expected) << c.text;
    }
}

// Cardinals group digits in fours under 万, 亿 and 兆 and write one 零 for a run of inner zeros. The 一
// before 十 is dropped only at the start (十万, but 一百一十). The int64 minimum lies beyond 10^16, so
// its magnitude is read digit by digit after 负.
TEST(KokoroMandarinNumbers, cardinalGroupsAndZeros) {
    const struct {
        std::int64_t value;
        const char* expected;
    } cases[] = {
        {0, "零"},
        {2, "二"},
        {10, "十"},
        {15, "十五"},
        {20000, "二万"},
        {100000, "十万"},
        {110, "一百一十"},
        {101, "一百零一"},
        {1010, "一千零一十"},
        {1001, "一千零一"},
        {1100, "一千一百"},
        {2000, "二千"},
        {10000, "一万"},
        {10015, "一万零一十五"},
        {100000001, "一亿零一"},
        {100010000, "一亿零一万"},
        {110000, "十一万"},
        {-15, "负十五"},
        {9999999999999999, "九千九百九十九兆九千九百九十九亿九千九百九十九万九千九百九十九"},
        {std::numeric_limits<std::int64_t>::min(), "负九二二三三七二零三六八五四七七五八零八"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(MandarinNumberNormalizer::cardinal(c.value), c.expected) << c.value;
    }
}

// decimal drops trailing fractional zeros and a bare point, reads an integer part beyond 64 bits
// digit by digit, and writes nothing before 点 when that part is missing. digitString reads every
// digit, sign and point one by one, full-width digits included, and drops anything else, such as
// x.
TEST(KokoroMandarinNumbers, decimalAndDigitStrings) {
    EXPECT_EQ(MandarinNumberNormalizer::decimal("0.5"), "零点五");
    EXPECT_EQ(MandarinNumberNormalizer::decimal("3.00"), "三");
    EXPECT_EQ(MandarinNumberNormalizer::decimal("3.0"), "三");
    EXPECT_EQ(MandarinNumberNormalizer::decimal("3."), "三");
    EXPECT_EQ(MandarinNumberNormalizer::decimal("12"), "十二");
    EXPECT_EQ(MandarinNumberNormalizer::decimal("99999999999999999999.5"), "九九九九九九九九九九九九九九九九九九九九点五");
    EXPECT_EQ(MandarinNumberNormalizer::decimal(".5"), "点五");
    EXPECT_EQ(MandarinNumberNormalizer::digitString("-3.1x４"), "负三点一四");
    EXPECT_EQ(MandarinNumberNormalizer::digitString(""), "");
}

}  // namespace
}  // namespace sonoscribe
