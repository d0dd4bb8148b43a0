/*
 * Tests for RingBuffer, a fixed-capacity float queue: append adds samples and overwrites the
 * oldest when full while counting what it drops, advance discards from the front, popWindow copies
 * a window and then advances, drainAll returns and removes every held sample, and blockMeanSquares
 * and windowMeanSquare measure energy over held samples. Several tests move the head off index
 * zero before writing so that wrapped storage is covered. A zero capacity or an advance larger
 * than the popped window stops the process.
 */
#include "EngineCore/Util/RingBuffer.hpp"

#include <gtest/gtest.h>

#include <numeric>
#include <vector>

namespace tallowin {
namespace {

// Returns count consecutive values starting at first; ramp(3, 6) is 6, 7, 8.
std::vector<float> ramp(int count, float first = 1) {
    std::vector<float> values(static_cast<std::size_t>(count));
    std::iota(values.begin(), values.end(), first);
    return values;
}

TEST(RingBufferTests, AppendingExactlyCapacityFillsWithoutDropping) {
    RingBuffer ring(8);
    ring.append(ramp(8));
    EXPECT_EQ(ring.availableSamples(), 8);
    EXPECT_EQ(ring.droppedSamples(), 0);
    EXPECT_EQ(ring.drainAll(), ramp(8));
}

TEST(RingBufferTests, AppendingMoreThanCapacityKeepsTheLastSamples) {
    RingBuffer ring(20);
    ring.append(ramp(10, 100));
    // 35 samples into 20 slots: the 10 held and the first 5 new ones are dropped, leaving 6 to 25.
    ring.append(ramp(25));
    EXPECT_EQ(ring.droppedSamples(), 15);
    EXPECT_EQ(ring.drainAll(), ramp(20, 6));
}

TEST(RingBufferTests, AppendingToAFullRingOverwritesTheOldestInOrder) {
    RingBuffer ring(8);
    ring.append(ramp(6));
    ring.advance(2);       // head moves off index 0 so the write wraps
    ring.append(ramp(4, 7));  // full: 3 ... 10
    // Three more into the full ring of 3 to 10 drop 3, 4 and 5.
    ring.append(ramp(3, 11));
    EXPECT_EQ(ring.droppedSamples(), 3);
    EXPECT_EQ(ring.drainAll(), ramp(8, 6));
    ring.append(ramp(0));
    EXPECT_EQ(ring.availableSamples(), 0);
}

TEST(RingBufferTests, PopWindowCopiesAndAdvances) {
    RingBuffer ring(6);
    ring.append(ramp(5));
    ring.advance(3);
    ring.append(ramp(3, 6));  // holds 4 5 6 7 8, wrapped

    // Asking for 6 when 5 are held returns nothing and leaves the ring unchanged.
    EXPECT_FALSE(ring.popWindow(6, 6).has_value());
    EXPECT_EQ(ring.availableSamples(), 5);

    const auto empty = ring.popWindow(0, 0);
    ASSERT_TRUE(empty.has_value());
    EXPECT_TRUE(empty->empty());

    // Copies the four oldest (4 to 7) but advances only two, so 6, 7 and 8 remain.
    EXPECT_EQ(ring.popWindow(4, 2), ramp(4, 4));
    EXPECT_EQ(ring.drainAll(), ramp(3, 6));
}

TEST(RingBufferTests, AdvancingPastTheHeldSamplesEmptiesTheRing) {
    RingBuffer ring(4);
    ring.append(ramp(3));
    ring.advance(10);
    EXPECT_EQ(ring.availableSamples(), 0);
    // A negative advance has no visible effect here: the ring stays empty and accepts new samples.
    ring.advance(-1);
    ring.append(ramp(2, 9));
    EXPECT_EQ(ring.drainAll(), ramp(2, 9));
}

TEST(RingBufferTests, BlockEnergiesDoNotDependOnWhereTheRingWraps) {
    const std::vector<float> samples = {0.5f, -0.25f, 1.0f, 0.0f, 0.75f, -0.5f};
    RingBuffer straight(6);
    straight.append(samples);
    RingBuffer wrapped(7);
    wrapped.append(ramp(4));
    wrapped.advance(4);  // the next write starts at index 4 and wraps after three samples
    wrapped.append(samples);

    // Mean squares of blocks of three: (0.25 + 0.0625 + 1) / 3 and (0 + 0.5625 + 0.25) / 3; the
    // six-sample window is their average.
    const std::vector<float> expected = {(0.25f + 0.0625f + 1.0f) / 3, (0.0f + 0.5625f + 0.25f) / 3};
    for (RingBuffer* ring : {&straight, &wrapped}) {
        // Arguments are block size, start offset and the largest number of blocks to return.
        const auto blocks = ring->blockMeanSquares(3, 0, 10);
        ASSERT_EQ(blocks.size(), 2u);
        EXPECT_FLOAT_EQ(blocks[0], expected[0]);
        EXPECT_FLOAT_EQ(blocks[1], expected[1]);
        EXPECT_FLOAT_EQ(ring->windowMeanSquare(6).value(), (expected[0] + expected[1]) / 2);
    }
}

TEST(RingBufferTests, BlockEnergiesCoverOnlyCompleteHeldBlocks) {
    RingBuffer ring(16);
    ring.append(std::vector<float>(10, 0.5f));
    EXPECT_EQ(ring.blockMeanSquares(4, 0, 10).size(), 2u);  // the partial last block is left out
    // Starting at offset 4 leaves six held samples, which make one complete block.
    EXPECT_EQ(ring.blockMeanSquares(4, 4, 10).size(), 1u);
    EXPECT_EQ(ring.blockMeanSquares(4, 0, 1).size(), 1u);
    // Offset 12 lies past the ten held samples; a zero block size, a negative offset or a zero
    // count also yield nothing.
    EXPECT_TRUE(ring.blockMeanSquares(4, 12, 10).empty());
    EXPECT_TRUE(ring.blockMeanSquares(0, 0, 10).empty());
    EXPECT_TRUE(ring.blockMeanSquares(4, -1, 10).empty());
    EXPECT_TRUE(ring.blockMeanSquares(4, 0, 0).empty());
    // A window longer than the held samples, or an empty one, has no mean square.
    EXPECT_FALSE(ring.windowMeanSquare(11).has_value());
    EXPECT_FALSE(ring.windowMeanSquare(0).has_value());
}

TEST(RingBufferDeathTests, BrokenContractsStopTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The threadsafe style re-runs the test binary for each death check.
    EXPECT_DEATH(RingBuffer(0), "capacity");
    RingBuffer ring(4);
    // Advancing further than the window being copied aborts even though the ring is empty.
    EXPECT_DEATH((void)ring.popWindow(2, 3), "advance");
}

}  // namespace
}  // namespace tallowin
