/*
 * Converts between Date, a point in system-clock time kept to the microsecond, and the ISO-8601
 * text this code writes and reads, plus seconds since the 2001 reference date. Parsing moves one
 * cursor through the text using two helpers, readDigits and expect, and each advances the cursor
 * only on success, so any mismatch ends the parse with none. Writing always emits UTC with six
 * fraction digits, which the parser reads back to the same microsecond.
 */
#include "Platform/Foundation/Date.hpp"

#include <cstdint>
#include <cstdio>

namespace sonoscribe {

namespace {

using namespace std::chrono;

// Reads `count` ASCII digits at `position`, advancing it; none when a character is not a digit.
std::optional<int> readDigits(std::string_view text, std::size_t& position, std::size_t count) {
    // The size check comes first, so a short text fails instead of reading past its end; on any
    // failure the position is left where it was.
    if (text.size() - position < count) return std::nullopt;
    int value = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const char c = text[position + i];
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
    }
    position += count;
    return value;
}

bool expect(std::string_view text, std::size_t& position, char c) {
    if (position >= text.size() || text[position] != c) return false;
    ++position;
    return true;
}

}  // namespace

// Truncated to whole microseconds so the value matches what iso8601Text writes and parseISO8601
// reads back.
Date currentDate() { return floor<microseconds>(system_clock::now()); }

double timeIntervalSinceReferenceDate(Date date) {
    constexpr sys_days reference{year{2001} / January / 1};
    return duration<double>(date - reference).count();
}

std::string iso8601Text(Date date) {
    const auto day = floor<days>(date);
    const year_month_day ymd{day};
    // Flooring to days, rather than truncating, keeps the time of day non-negative for dates
    // before 1970, so hh_mm_ss gets fields in range.
    const hh_mm_ss<microseconds> time{date - day};
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02d.%06lldZ", static_cast<int>(ymd.year()),
                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                  static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                  static_cast<int>(time.seconds().count()), static_cast<long long>(time.subseconds().count()));
    return text;
}

std::optional<Date> parseISO8601(std::string_view text) {
    std::size_t at = 0;
    const auto yearValue = readDigits(text, at, 4);
    if (!yearValue || !expect(text, at, '-')) return std::nullopt;
    const auto monthValue = readDigits(text, at, 2);
    if (!monthValue || !expect(text, at, '-')) return std::nullopt;
    const auto dayValue = readDigits(text, at, 2);
    if (!dayValue || !expect(text, at, 'T')) return std::nullopt;
    const auto hourValue = readDigits(text, at, 2);
    if (!hourValue || !expect(text, at, ':')) return std::nullopt;
    const auto minuteValue = readDigits(text, at, 2);
    if (!minuteValue || !expect(text, at, ':')) return std::nullopt;
    const auto secondValue = readDigits(text, at, 2);
    if (!secondValue) return std::nullopt;

    const year_month_day ymd{year{*yearValue}, month{static_cast<unsigned>(*monthValue)},
                             day{static_cast<unsigned>(*dayValue)}};
    // ymd.ok() rejects days a month lacks, such as 2023-02-29; a leap second (60) is refused as
    // well.
    if (!ymd.ok() || *hourValue > 23 || *minuteValue > 59 || *secondValue > 59) return std::nullopt;

    std::int64_t fraction = 0;  // microseconds
    if (at < text.size() && text[at] == '.') {
        ++at;
        std::size_t digits = 0;
        // Each digit is worth a tenth of the one before: ".25" gives 2×100000 + 5×10000 = 250000
        // µs. After six digits the scale reaches zero, so a seventh to ninth digit is read but
        // adds nothing.
        std::int64_t scale = 100000;
        while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
            fraction += (text[at] - '0') * scale;
            scale /= 10;
            ++at;
            ++digits;
        }
        if (digits == 0 || digits > 9) return std::nullopt;
    }

    minutes offset{0};
    if (at < text.size() && text[at] == 'Z') {
        ++at;
    } else if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
        const bool ahead = text[at] == '+';
        ++at;
        const auto offsetHours = readDigits(text, at, 2);
        if (!offsetHours || !expect(text, at, ':')) return std::nullopt;
        const auto offsetMinutes = readDigits(text, at, 2);
        if (!offsetMinutes || *offsetHours > 23 || *offsetMinutes > 59) return std::nullopt;
        offset = hours{*offsetHours} + minutes{*offsetMinutes};
        // A positive offset means local time is ahead of UTC, so it is subtracted at the end:
        // 12:00+02:00 becomes 10:00Z.
        if (!ahead) offset = -offset;
    } else {
        return std::nullopt;
    }
    // Any trailing text, even a blank, makes the whole text invalid.
    if (at != text.size()) return std::nullopt;

    return Date{sys_days{ymd}} + hours{*hourValue} + minutes{*minuteValue} + seconds{*secondValue} +
           microseconds{fraction} - offset;
}

}  // namespace sonoscribe
