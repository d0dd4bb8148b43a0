#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace sonoscribe {

// A point in wall-clock time, kept to the microsecond: exactly what its ISO-8601 text carries, so a
// date written and read back compares equal.
using Date = std::chrono::sys_time<std::chrono::microseconds>;

// The current wall-clock time.
Date currentDate();

// Seconds from the platform's reference date, 2001-01-01T00:00:00Z, to `date` (negative before it).
double timeIntervalSinceReferenceDate(Date date);

// ISO-8601 UTC text with microseconds: "2025-01-02T03:04:05.123456Z".
std::string iso8601Text(Date date);

// Reads "YYYY-MM-DDTHH:MM:SS" with an optional fraction of 1 to 9 digits (kept to the microsecond) and
// "Z" or a "+HH:MM"/"-HH:MM" offset; none for any other text or an impossible date or time.
std::optional<Date> parseISO8601(std::string_view text);

}  // namespace sonoscribe
