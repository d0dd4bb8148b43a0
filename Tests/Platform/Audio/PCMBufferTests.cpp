/*
 * Tests for PCMBuffer layouts and ownership: planar and interleaved buffers reach the same frames
 * through floatChannelData and stride, wrapping makes a non-owning view whose release callback
 * runs once, and copy makes an owning buffer.
 */
#include "Platform/Audio/PCMBuffer.hpp"

#include <gtest/gtest.h>

using namespace sonoscribe;

TEST(PCMBuffer, PlanarAndInterleavedAddressTheSameFrames) {
    PCMBuffer planar(AudioFormat::float32(48000, 2, false), 4);
    PCMBuffer interleaved(AudioFormat::float32(48000, 2, true), 4);
    planar.setFrameLength(4);
    interleaved.setFrameLength(9);  // clamped to the capacity
    EXPECT_EQ(interleaved.frameLength(), 4u);
    for (std::uint32_t i = 0; i < 4; ++i) {
        planar.floatChannelData(1)[i * planar.stride()] = static_cast<float>(i);
        interleaved.floatChannelData(1)[i * interleaved.stride()] = static_cast<float>(i);
    }
    for (std::uint32_t i = 0; i < 4; ++i) {
        EXPECT_EQ(planar.sample(1, i), interleaved.sample(1, i));
        // Channel 0 was never written, so this also checks that a new buffer starts at zero.
        EXPECT_EQ(interleaved.sample(0, i), 0.0f);
    }
    // A float buffer has no int16 data, and channel 2 of two is out of range; both give null.
    EXPECT_EQ(planar.int16ChannelData(0), nullptr);
    EXPECT_EQ(planar.floatChannelData(2), nullptr);
}

TEST(PCMBuffer, ViewReleasesOnceAndCopyOwns) {
    std::int16_t samples[3] = {16384, -32768, 0};
    int released = 0;
    {
        // The callback counts releases, so a move that released twice would show.
        PCMBuffer view = PCMBuffer::wrapping(AudioFormat::int16(16000, 1), 3, {samples}, [&] { ++released; });
        PCMBuffer moved = std::move(view);
        PCMBuffer owned = moved.copy();
        // Changing the source after the copy shows the copy holds its own samples: 16384 still
        // reads 0.5.
        samples[0] = 0;
        EXPECT_FALSE(moved.ownsMemory());
        EXPECT_TRUE(owned.ownsMemory());
        EXPECT_FLOAT_EQ(owned.sample(0, 0), 0.5f);
        EXPECT_FLOAT_EQ(owned.sample(0, 1), -1.0f);
    }
    // Leaving the scope releases the wrapped samples once for the view and the buffer it was moved
    // into.
    EXPECT_EQ(released, 1);
}
