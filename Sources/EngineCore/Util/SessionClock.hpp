#pragma once

#include <cstdint>

namespace tallowin {

// Session time: seconds since the capture session was built. Immutable; copies are read from any thread.
class SessionClock {
public:
    // Anchors a new clock at the current host time.
    SessionClock();
    SessionClock(std::uint64_t anchorHostTime, std::int64_t t0EpochMs, std::uint32_t timebaseNumer,
                 std::uint32_t timebaseDenom);

    // Negative for host times before the anchor.
    double seconds(std::uint64_t hostTime) const;
    double now() const;

    std::uint64_t anchorHostTime() const { return anchorHostTime_; }
    std::int64_t t0EpochMs() const { return t0EpochMs_; }
    double secondsPerTick() const { return secondsPerTick_; }

private:
    std::uint64_t anchorHostTime_;
    std::int64_t t0EpochMs_;
    double secondsPerTick_;
};

}  // namespace tallowin
