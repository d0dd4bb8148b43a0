/*
 * Converts host-clock ticks to seconds relative to an anchor tick, using a seconds-per-tick factor
 * from the host default or a numerator/denominator timebase, and keeps the wall-clock epoch in
 * milliseconds taken at construction.
 */
#include "EngineCore/Util/SessionClock.hpp"

#include <cmath>
#include <ctime>
#include <stdexcept>

#include "Platform/Time/HostTime.hpp"

namespace tallowin {

namespace {

double secondsPerTickFor(std::uint32_t numer, std::uint32_t denom) {
    if (denom == 0) {
        // A zero denominator would give an infinite or NaN factor, so construction fails instead.
        throw std::invalid_argument("SessionClock: timebase denominator is 0");
    }
    // numer/denom is nanoseconds per tick; for example 125/3 gives about 41.67 ns, 4.167e-8 s.
    return static_cast<double>(numer) / static_cast<double>(denom) / 1'000'000'000.0;
}

double wallClockSeconds() {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

}  // namespace

SessionClock::SessionClock()
    : anchorHostTime_(hostTimeNow()),
      t0EpochMs_(std::llround(wallClockSeconds() * 1000.0)),
      secondsPerTick_(kHostTimeSecondsPerTick) {}

SessionClock::SessionClock(std::uint64_t anchorHostTime, std::int64_t t0EpochMs, std::uint32_t timebaseNumer,
                           std::uint32_t timebaseDenom)
    : anchorHostTime_(anchorHostTime),
      t0EpochMs_(t0EpochMs),
      secondsPerTick_(secondsPerTickFor(timebaseNumer, timebaseDenom)) {}

double SessionClock::seconds(std::uint64_t hostTime) const {
    // Unsigned subtraction runs in the order that cannot wrap, and the sign is applied afterwards.
    const double ticks = hostTime >= anchorHostTime_ ? static_cast<double>(hostTime - anchorHostTime_)
                                                     : -static_cast<double>(anchorHostTime_ - hostTime);
    return ticks * secondsPerTick_;
}

double SessionClock::now() const { return seconds(hostTimeNow()); }

}  // namespace tallowin
