/*
 * Checks a gain timeline that keeps (gain, time) points in a fixed-capacity ring and reads a gain
 * at any time by linear interpolation. It reads unity when empty, before the oldest point, or for
 * a NaN time, and it holds the newest gain after the last point. Points that go back in time or
 * have a NaN time are dropped, equal times are kept, and a full ring overwrites its oldest point.
 */
#include "EngineCore/DSP/GainTimeline.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>

namespace tallowin {
namespace {

TEST(GainTimelineTests, EmptyTimelineIsUnity) {
    GainTimeline timeline(16);
    EXPECT_FALSE(timeline.readyThrough().has_value());
    EXPECT_EQ(timeline.gain(0.0), 1.0f);
    EXPECT_EQ(timeline.gain(-5.0), 1.0f);
    EXPECT_EQ(timeline.frameCount(), 0u);
    // A capacity of 1 is rejected.
    EXPECT_THROW(GainTimeline(1), std::invalid_argument);
}

TEST(GainTimelineTests, InterpolatesBetweenPointsAndHoldsTheNewest) {
    GainTimeline timeline(16);
    timeline.append(0.2f, 1.0);
    timeline.append(0.6f, 2.0);
    timeline.append(1.0f, 4.0);
    EXPECT_EQ(timeline.readyThrough(), 4.0);
    EXPECT_EQ(timeline.gain(0.5), 1.0f);  // before the oldest point
    EXPECT_FLOAT_EQ(timeline.gain(1.0), 0.2f);
    // 1.5 lies halfway from 1.0 (0.2) to 2.0 (0.6), so the gain is 0.2 + 0.5 × 0.4 = 0.4; 3.0 lies
    // halfway from 2.0 to 4.0, so the gain is 0.8.
    EXPECT_FLOAT_EQ(timeline.gain(1.5), 0.4f);
    EXPECT_FLOAT_EQ(timeline.gain(3.0), 0.8f);
    EXPECT_FLOAT_EQ(timeline.gain(4.0), 1.0f);
    EXPECT_FLOAT_EQ(timeline.gain(100.0), 1.0f);
    EXPECT_EQ(timeline.gain(std::nan("")), 1.0f);
}

TEST(GainTimelineTests, DropsOutOfOrderPointsAndKeepsEqualTimes) {
    GainTimeline timeline(16);
    timeline.append(0.5f, 2.0);
    timeline.append(0.1f, 1.0);
    timeline.append(0.1f, std::nan(""));
    // Only 0.5 at 2.0 remains, because time 1.0 is earlier and the NaN time is dropped.
    EXPECT_EQ(timeline.frameCount(), 1u);
    timeline.append(0.3f, 2.0);
    EXPECT_EQ(timeline.frameCount(), 2u);
    EXPECT_FLOAT_EQ(timeline.gain(2.0), 0.3f);
    timeline.append(0.9f, 3.0);
    // Halfway from 0.3 at 2.0 to 0.9 at 3.0 gives 0.6, so interpolation starts from the later of
    // the equal-time points.
    EXPECT_FLOAT_EQ(timeline.gain(2.5), 0.6f);
}

TEST(GainTimelineTests, FullRingOverwritesTheOldest) {
    GainTimeline timeline(4096);
    for (int i = 0; i < 4097; ++i) {
        timeline.append(0.5f, 0.016 * i);
    }
    EXPECT_EQ(timeline.frameCount(), 4096u);
    EXPECT_EQ(timeline.gain(0.0), 1.0f);    // the first point is gone
    EXPECT_EQ(timeline.gain(0.016), 0.5f);  // the new oldest
    // The newest point comes from i = 4096.
    EXPECT_DOUBLE_EQ(*timeline.readyThrough(), 0.016 * 4096);
    EXPECT_FLOAT_EQ(timeline.gain(0.016 * 2000.5), 0.5f);
}

}  // namespace
}  // namespace tallowin
