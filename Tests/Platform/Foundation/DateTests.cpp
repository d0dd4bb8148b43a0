/*
 * Tests the Date text helpers. iso8601Text writes UTC with exactly six fractional digits and a Z.
 * parseISO8601 reads that back and also accepts ±hh:mm offsets and one to nine fractional digits,
 * truncating below microseconds: .123456789 becomes 123456 µs. timeIntervalSinceReferenceDate
 * counts seconds from 2001-01-01T00:00:00Z. Malformed text or impossible calendar values give
 * nullopt.
 */
#include "Platform/Foundation/Date.hpp"

#include <gtest/gtest.h>

namespace sonoscribe {
namespace {

using namespace std::chrono;

TEST(FoundationDateTest, writesUtcWithMicrosecondsAndReadsItBack) {
    const Date date = Date{sys_days{2025y / 1 / 2}} + 3h + 4min + 5s + 123456us;
    EXPECT_EQ(iso8601Text(date), "2025-01-02T03:04:05.123456Z");
    EXPECT_EQ(parseISO8601("2025-01-02T03:04:05.123456Z"), date);
    EXPECT_EQ(iso8601Text(Date{}), "1970-01-01T00:00:00.000000Z");
    // One microsecond before the epoch prints as the previous day at .999999. Negative times are
    // therefore split by flooring, not by truncation toward zero.
    EXPECT_EQ(iso8601Text(Date{} - 1us), "1969-12-31T23:59:59.999999Z");

    const Date now = currentDate();
    // Equality after the round trip means currentDate carries nothing finer than a microsecond.
    EXPECT_EQ(parseISO8601(iso8601Text(now)), now);
}

TEST(FoundationDateTest, readsOffsetsAndShortOrLongFractions) {
    const Date base = Date{sys_days{2024y / 2 / 29}} + 23h + 30min;
    const std::pair<const char*, Date> cases[] = {
        {"2024-02-29T23:30:00Z", base},
        {"2024-02-29T23:30:00.5Z", base + 500ms},
        {"2024-02-29T23:30:00.123456789Z", base + 123456us},
        {"2024-03-01T01:30:00+02:00", base},
        {"2024-02-29T20:00:00-03:30", base},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(parseISO8601(text), expected) << text;
    }
}

TEST(FoundationDateTest, countsSecondsFromTheReferenceDate) {
    EXPECT_EQ(timeIntervalSinceReferenceDate(*parseISO8601("2001-01-01T00:00:00Z")), 0.0);
    // One day is 86400 s; adding 1.5 s gives 86401.5.
    EXPECT_EQ(timeIntervalSinceReferenceDate(*parseISO8601("2001-01-02T00:00:01.5Z")), 86401.5);
    EXPECT_EQ(timeIntervalSinceReferenceDate(*parseISO8601("2000-12-31T23:59:59Z")), -1.0);
}

TEST(FoundationDateTest, refusesMalformedTextsAndImpossibleDates) {
    // Refused texts include a missing zone, a space instead of T, February 29 in 2023, hour 24,
    // minute or second 60, and an empty fraction. So are ten fractional digits, trailing text, an
    // offset without a colon, a two-digit year, and a letter inside the fraction.
    for (const char* text : {"", "2025-01-02", "2025-01-02T03:04:05", "2025-01-02 03:04:05Z",
                             "2025-13-02T03:04:05Z", "2023-02-29T03:04:05Z", "2025-01-02T24:00:00Z",
                             "2025-01-02T03:60:00Z", "2025-01-02T03:04:60Z", "2025-01-02T03:04:05.Z",
                             "2025-01-02T03:04:05.1234567890Z", "2025-01-02T03:04:05Zjunk",
                             "2025-01-02T03:04:05+0200", "25-01-02T03:04:05Z", "2025-01-02T03:04:05.12a4Z"}) {
        EXPECT_FALSE(parseISO8601(text).has_value()) << text;
    }
}

}  // namespace
}  // namespace sonoscribe
