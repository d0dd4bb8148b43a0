/*
 * Checks Resampler, which turns PCMBuffers of any rate, channel count, layout or sample type into
 * 16 kHz mono float samples. make returns nullptr for a zero rate or zero channels. Each converter
 * keeps filter state between convert calls, so the tests feed whole streams of buffers. stereoSine
 * builds test input, and toneAmplitude measures one frequency in the output.
 */
#include "EngineCore/Capture/Resampler.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <span>
#include <vector>

#include "Platform/Audio/MonoMix.hpp"

namespace tallowin {
namespace {

using sonoscribe::AudioFormat;
using sonoscribe::PCMBuffer;

// A stereo sine: left = amplitude·sin, right = rightScale·left.
PCMBuffer stereoSine(const AudioFormat& format, std::uint32_t frames, std::uint64_t firstFrame, double hz,
                     float rightScale) {
    // Without setFrameLength the buffer holds zero frames, which the empty case at the end relies
    // on.
    PCMBuffer buffer(format, frames);
    buffer.setFrameLength(frames);
    for (std::uint32_t i = 0; i < frames; ++i) {
        // Using firstFrame + i as the sample index keeps the phase continuous across buffers fed
        // one after another.
        const auto value = static_cast<float>(
            0.5 * std::sin(2.0 * std::numbers::pi * hz * static_cast<double>(firstFrame + i) / format.sampleRate));
        // Indexing by stride lets one loop fill both planar and interleaved buffers.
        buffer.floatChannelData(0)[i * buffer.stride()] = value;
        buffer.floatChannelData(1)[i * buffer.stride()] = rightScale * value;
    }
    return buffer;
}

// Amplitude of the hz component of samples at 16 kHz.
double toneAmplitude(const std::vector<float>& samples, std::size_t from, double hz) {
    // Correlating with cos and sin at hz measures one DFT bin; 2·|sum|/count recovers a sine's
    // amplitude, so a 0.5 sine gives about 0.5. The rate is fixed at 16 kHz, so only resampler
    // output can be measured.
    double re = 0, im = 0;
    const std::size_t count = samples.size() - from;
    for (std::size_t i = from; i < samples.size(); ++i) {
        const double phase = 2.0 * std::numbers::pi * hz * static_cast<double>(i) / 16000.0;
        re += samples[i] * std::cos(phase);
        im += samples[i] * std::sin(phase);
    }
    return 2.0 * std::hypot(re, im) / static_cast<double>(count);
}

TEST(ResamplerTests, ConvertsAStreamOfStereoBuffersTo16kHzMono) {
    for (bool interleaved : {false, true}) {
        const auto format = AudioFormat::float32(48000, 2, interleaved);
        auto resampler = Resampler::make(format);
        // A second converter with its own state is fed the same audio premixed to mono, and its
        // output must equal the first converter's exactly.
        auto fromMono = Resampler::make(format);
        ASSERT_NE(resampler, nullptr);
        std::vector<float> out;
        std::vector<float> mono(960);
        // 50 buffers of 960 frames at 48 kHz make 48000 frames, ideally 16000 output samples.
        for (int b = 0; b < 50; ++b) {  // 1 s in 20 ms buffers
            const PCMBuffer buffer = stereoSine(format, 960, 960ull * b, 1000.0, 1.0f);
            const auto piece = resampler->convert(buffer);
            out.insert(out.end(), piece.begin(), piece.end());
            // A caller that mixed the buffer to mono itself gets exactly the same samples.
            sonoscribe::mixToMono(buffer, mono.data());
            ASSERT_EQ(fromMono->convert(std::span<const float>(mono)), piece);
        }
        // The filter holds back a few milliseconds; nothing else is lost.
        EXPECT_GT(out.size(), 16000u - 400);
        EXPECT_LE(out.size(), 16000u);
        // Skipping the first 800 samples (50 ms) leaves out the filter's start-up.
        EXPECT_NEAR(toneAmplitude(out, 800, 1000.0), 0.5, 0.01);
    }
}

// The right channel is the negated left one, so their mean and every output sample is zero. 20 ×
// 4410 frames at 44.1 kHz is 2 s, about 32000 samples out.
TEST(ResamplerTests, MixesChannelsByTheirMean) {
    const auto format = AudioFormat::float32(44100, 2, true);
    auto resampler = Resampler::make(format);
    ASSERT_NE(resampler, nullptr);
    std::vector<float> out;
    for (int b = 0; b < 20; ++b) {
        const auto piece = resampler->convert(stereoSine(format, 4410, 4410ull * b, 440.0, -1.0f));
        out.insert(out.end(), piece.begin(), piece.end());
    }
    ASSERT_GT(out.size(), 30000u);
    for (float s : out) {
        ASSERT_NEAR(s, 0.0f, 1e-5f);
    }
}

TEST(ResamplerTests, HandlesOtherFormatsAndBadInput) {
    // 16 kHz mono float passes through unchanged.
    const auto mono16k = AudioFormat::float32(16000, 1);
    auto same = Resampler::make(mono16k);
    ASSERT_NE(same, nullptr);
    PCMBuffer buffer(mono16k, 4);
    buffer.setFrameLength(4);
    // Passthrough still replaces NaN and infinity with 0.
    const float values[] = {0.1f, std::nanf(""), -0.5f, INFINITY};
    std::copy(values, values + 4, buffer.floatChannelData(0));
    EXPECT_EQ(same->convert(buffer), (std::vector<float>{0.1f, 0.0f, -0.5f, 0.0f}));

    // int16 input, a zero-frame buffer and a buffer of another format.
    const auto ints = AudioFormat::int16(8000, 1);
    // int16 samples are scaled so that 16384 gives about 0.5. 500 Hz over 800 frames at 8 kHz is
    // exactly 50 cycles, so repeating the buffer stays in phase.
    auto fromInts = Resampler::make(ints);
    ASSERT_NE(fromInts, nullptr);
    PCMBuffer intBuffer(ints, 800);
    intBuffer.setFrameLength(800);
    for (std::uint32_t i = 0; i < 800; ++i) {
        intBuffer.int16ChannelData(0)[i] = static_cast<std::int16_t>(16384 * std::sin(2 * std::numbers::pi * 500 * i / 8000.0));
    }
    std::vector<float> out;
    for (int b = 0; b < 10; ++b) {
        const auto piece = fromInts->convert(intBuffer);
        out.insert(out.end(), piece.begin(), piece.end());
    }
    EXPECT_NEAR(toneAmplitude(out, 4000, 500.0), 0.5, 0.01);
    // This buffer has room for 10 frames but a frame length of 0, so nothing comes out.
    PCMBuffer empty(ints, 10);
    EXPECT_TRUE(fromInts->convert(empty).empty());
    // A float 16 kHz buffer does not match this converter's int16 format and yields nothing.
    EXPECT_TRUE(fromInts->convert(buffer).empty());

    // A zero rate or zero channel count makes no converter.
    EXPECT_EQ(Resampler::make(AudioFormat::float32(0, 1)), nullptr);
    EXPECT_EQ(Resampler::make(AudioFormat::float32(48000, 0)), nullptr);
}

}  // namespace
}  // namespace tallowin
