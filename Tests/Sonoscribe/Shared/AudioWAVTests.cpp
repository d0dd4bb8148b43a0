/*
 * Tests for AudioWAV::data, which writes a 44-byte RIFF/WAVE header for mono 16-bit PCM at a given
 * rate, then the samples. The samples are scaled so that the largest finite magnitude becomes
 * 32767.
 */
#include "Sonoscribe/Shared/AudioWAV.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

using namespace sonoscribe;

namespace {

// Reads a little-endian 32-bit field, as the WAV header stores it.
std::uint32_t u32At(const std::vector<std::uint8_t>& bytes, std::size_t offset) {
    return static_cast<std::uint32_t>(bytes[offset]) | static_cast<std::uint32_t>(bytes[offset + 1]) << 8 |
           static_cast<std::uint32_t>(bytes[offset + 2]) << 16 | static_cast<std::uint32_t>(bytes[offset + 3]) << 24;
}

std::uint16_t u16At(const std::vector<std::uint8_t>& bytes, std::size_t offset) {
    return static_cast<std::uint16_t>(bytes[offset] | bytes[offset + 1] << 8);
}

// Reads the 16-bit samples after the 44-byte header. A trailing odd byte is ignored.
std::vector<std::int16_t> samplesOf(const std::vector<std::uint8_t>& bytes) {
    std::vector<std::int16_t> samples;
    for (std::size_t offset = 44; offset + 1 < bytes.size(); offset += 2) {
        samples.push_back(static_cast<std::int16_t>(u16At(bytes, offset)));
    }
    return samples;
}

}  // namespace

TEST(AudioWAV, EmptyInputIsTheBareHeader) {
    const std::vector<std::uint8_t> bytes = AudioWAV::data({}, 24000);
    ASSERT_EQ(bytes.size(), 44u);
    EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 4), "RIFF");
    // The RIFF size is the file size minus 8, so an empty file gives 36.
    EXPECT_EQ(u32At(bytes, 4), 36u);
    EXPECT_EQ(std::string(bytes.begin() + 8, bytes.begin() + 16), "WAVEfmt ");
    // The fmt chunk is 16 bytes: format 1 (PCM), 1 channel, the rate, and a byte rate of 24000 × 2
    // = 48000. Block align is 2 and there are 16 bits per sample.
    EXPECT_EQ(u32At(bytes, 16), 16u);
    EXPECT_EQ(u16At(bytes, 20), 1u);
    EXPECT_EQ(u16At(bytes, 22), 1u);
    EXPECT_EQ(u32At(bytes, 24), 24000u);
    EXPECT_EQ(u32At(bytes, 28), 48000u);
    EXPECT_EQ(u16At(bytes, 32), 2u);
    EXPECT_EQ(u16At(bytes, 34), 16u);
    EXPECT_EQ(std::string(bytes.begin() + 36, bytes.begin() + 40), "data");
    EXPECT_EQ(u32At(bytes, 40), 0u);
}

TEST(AudioWAV, PeakNormalisedSamples) {
    struct Case {
        std::vector<float> input;
        std::vector<std::int16_t> stored;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // The peak maps to 32767. In the first case, -0.25 is half of 0.5, giving -16383.5, which is
    // stored as -16383. In the second case, the peak is 0.002, so 0.001 stores 16383.
    for (const Case& c : {Case{{0.5f, -0.25f}, {32767, -16383}},
                          Case{{0.001f, -0.002f}, {16383, -32767}},  // quiet input still reaches full scale
                          Case{{0.0f, 0.0f, 0.0f}, {0, 0, 0}},
                          Case{{nan, 0.5f, inf, -inf}, {0, 32767, 0, 0}}}) {
        const std::vector<std::uint8_t> bytes = AudioWAV::data(c.input, 16000);
        ASSERT_EQ(bytes.size(), 44 + 2 * c.input.size());
        EXPECT_EQ(u32At(bytes, 4), 36 + 2 * c.input.size());
        EXPECT_EQ(u32At(bytes, 28), 32000u);
        EXPECT_EQ(u32At(bytes, 40), 2 * c.input.size());
        EXPECT_EQ(samplesOf(bytes), c.stored);
    }
}

TEST(AudioWAV, RefusesRatesAHeaderCannotHold) {
    // Negative, NaN, and rates above what a 32-bit field holds are refused. A fractional rate is
    // truncated, so 22050.7 is written as 22050.
    EXPECT_THROW(AudioWAV::data({}, -1), std::invalid_argument);
    EXPECT_THROW(AudioWAV::data({}, std::nan("")), std::invalid_argument);
    EXPECT_THROW(AudioWAV::data({}, 3e9), std::invalid_argument);
    EXPECT_EQ(u32At(AudioWAV::data({}, 22050.7), 24), 22050u);
}
