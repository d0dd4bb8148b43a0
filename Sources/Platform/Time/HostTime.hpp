#pragma once

#include <cstdint>
#include <ctime>

namespace tallowin {

// Host time: CLOCK_MONOTONIC in nanoseconds. The timebase is 1/1, so one tick is one nanosecond.
inline constexpr double kHostTimeSecondsPerTick = 1e-9;

inline std::uint64_t hostTimeNow() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * 1'000'000'000ull + static_cast<std::uint64_t>(now.tv_nsec);
}

// Wall clock in milliseconds since the Unix epoch.
inline std::int64_t wallClockEpochMs() {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1'000'000;
}

}  // namespace tallowin
