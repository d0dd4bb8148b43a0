/*
 * Tests that mixToMono writes the per-frame mean of all channels for planar and interleaved float
 * buffers and for int16 buffers, counting a NaN sample as zero.
 */
#include "Platform/Audio/MonoMix.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace sonoscribe {
namespace {

TEST(MonoMixTests, MeanOfAnyLayoutAndSampleType) {
    for (bool interleaved : {false, true}) {
        PCMBuffer buffer(AudioFormat::float32(48000, 4, interleaved), 3);
        buffer.setFrameLength(3);
        for (std::uint32_t c = 0; c < 4; ++c) {
            for (std::uint32_t i = 0; i < 3; ++i) {
                // Channel c at frame i holds c + i, so frame 0 averages 0 to 3 into 1.5 and frame
                // 1 averages 1 to 4 into 2.5.
                buffer.floatChannelData(c)[i * buffer.stride()] = static_cast<float>(c + i);
            }
        }
        buffer.floatChannelData(3)[2 * buffer.stride()] = std::nanf("");
        float out[3];
        mixToMono(buffer, out);
        EXPECT_FLOAT_EQ(out[0], 1.5f);
        EXPECT_FLOAT_EQ(out[1], 2.5f);
        EXPECT_FLOAT_EQ(out[2], (2.0f + 3.0f + 4.0f) / 4.0f);  // the non-finite sample counts as 0
    }
    PCMBuffer ints(AudioFormat::int16(16000, 2), 1);
    ints.setFrameLength(1);
    ints.int16ChannelData(0)[0] = 16384;
    ints.int16ChannelData(1)[0] = -8192;
    float out = 0;
    mixToMono(ints, &out);
    // int16 is scaled by 1/32768, so 0.5 and -0.25 average to 0.125.
    EXPECT_FLOAT_EQ(out, 0.125f);
}

}  // namespace
}  // namespace sonoscribe
