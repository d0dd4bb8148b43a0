/*
 * Tests for SessionClock, which converts host ticks to seconds since an anchor tick, scaling by a
 * timebase numerator and denominator into nanoseconds, and keeps the wall-clock epoch milliseconds
 * paired with the anchor. The default constructor anchors at the current host time.
 */
#include "EngineCore/Util/SessionClock.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>

#include "Platform/Time/HostTime.hpp"

namespace tallowin {
namespace {

TEST(SessionClockTests, ConvertsHostTimesAroundTheAnchor) {
    // A 1/1 timebase makes one tick one nanosecond; ticks before the anchor give negative seconds.
    const SessionClock clock(1'000'000, 1'700'000'000'000, 1, 1);
    EXPECT_EQ(clock.seconds(1'000'000), 0.0);
    EXPECT_EQ(clock.seconds(999'999), -1e-9);
    // 2,500,000 ticks after the anchor are 2.5 ms.
    EXPECT_DOUBLE_EQ(clock.seconds(3'500'000), 0.0025);
    EXPECT_DOUBLE_EQ(clock.seconds(0), -0.001);
    EXPECT_EQ(clock.t0EpochMs(), 1'700'000'000'000);
    EXPECT_EQ(clock.anchorHostTime(), 1'000'000u);
}

TEST(SessionClockTests, AppliesTheTimebase) {
    const SessionClock clock(5, 0, 125, 3);
    // 24,000,000 ticks times 125/3 are 1e9 ns, one second.
    EXPECT_NEAR(clock.seconds(5 + 24'000'000), 1.0, 1e-12);
    EXPECT_NEAR(clock.seconds(4), -125.0 / 3.0 / 1e9, 1e-20);
    // A zero denominator is refused.
    EXPECT_THROW(SessionClock(0, 0, 1, 0), std::invalid_argument);
}

TEST(SessionClockTests, AnchorsAtConstruction) {
    const std::int64_t before = wallClockEpochMs();
    const SessionClock clock;
    const std::int64_t after = wallClockEpochMs();
    EXPECT_GE(clock.t0EpochMs(), before);
    EXPECT_LE(clock.t0EpochMs(), after + 1);
    const double now = clock.now();
    EXPECT_GE(now, 0.0);
    EXPECT_LT(now, 1.0);
    EXPECT_LT(clock.seconds(clock.anchorHostTime() - 1'000'000'000), -0.999);
}

}  // namespace
}  // namespace tallowin
