/*
 * Checks AudioPostProcessor's filters against closed-form values and against the RMS levels of
 * sine waves. It covers the rumble filter, the high-frequency smoothing and the de-essing shelf.
 * It also checks that applyTtsPostProcessing runs rumble removal, then de-essing, then smoothing,
 * and that a 0 dB gain with the flag off leaves only rumble removal.
 */
#include "Sonoscribe/TTS/Shared/AudioPostProcessor.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

using namespace sonoscribe;

namespace {

// 6.2831853 is 2π, so each sample is sin(2π·f·i/rate).
std::vector<float> sine(float frequency, float sampleRate, std::size_t count) {
    std::vector<float> samples(count);
    for (std::size_t i = 0; i < count; ++i) {
        samples[i] = std::sin(6.2831853f * frequency * static_cast<float>(i) / sampleRate);
    }
    return samples;
}

// Starting at from skips the filter's start-up transient; a full-scale sine has an RMS of about
// 0.7071.
float rms(const std::vector<float>& samples, std::size_t from) {
    double sum = 0;
    for (std::size_t i = from; i < samples.size(); ++i) {
        sum += static_cast<double>(samples[i]) * samples[i];
    }
    return static_cast<float>(std::sqrt(sum / static_cast<double>(samples.size() - from)));
}

}  // namespace

TEST(AudioPostProcessor, RumbleFilterRemovesAConstantAfterTheFirstSample) {
    std::vector<float> samples{0.5f, 0.5f, 0.5f};
    AudioPostProcessor::removeRumble(samples, 24000, 80);
    // The first sample passes unchanged and a constant is removed from the second sample on; a
    // single sample is left as it is.
    EXPECT_EQ(samples, (std::vector<float>{0.5f, 0.0f, 0.0f}));

    std::vector<float> single{0.7f};
    AudioPostProcessor::removeRumble(single, 24000, 80);
    EXPECT_EQ(single[0], 0.7f);

    // 20 Hz is cut hard, 1 kHz passes.
    std::vector<float> low = sine(20, 24000, 24000);
    std::vector<float> mid = sine(1000, 24000, 24000);
    AudioPostProcessor::removeRumble(low, 24000, 80);
    AudioPostProcessor::removeRumble(mid, 24000, 80);
    // The 20 Hz sine must keep less than 0.3 of its original RMS.
    EXPECT_LT(rms(low, 2400), 0.3f * 0.7071f);
    EXPECT_NEAR(rms(mid, 2400), 0.7071f, 0.01f);
}

TEST(AudioPostProcessor, SmoothingAndShelf) {
    std::vector<float> step{0.0f, 1.0f};
    AudioPostProcessor::smoothHighFrequencies(step, 24000, 10000);
    const float dt = 1.0f / 24000.0f;
    const float rc = 1.0f / (6.283185f * 10000.0f);
    EXPECT_EQ(step[0], 0.0f);
    // A first-order low-pass with rc = 1/(2π·10000) gives alpha = dt/(dt+rc); at 24000 Hz, dt ≈
    // 4.17e-5 and rc ≈ 1.59e-5, so the step's second sample becomes about 0.724.
    EXPECT_FLOAT_EQ(step[1], dt / (dt + rc));

    std::vector<float> two{0.3f, -0.3f};
    AudioPostProcessor::deEss(two, 24000, 6000, -6);
    // Two samples are left unchanged by deEss.
    EXPECT_EQ(two, (std::vector<float>{0.3f, -0.3f}));

    std::vector<float> flat = sine(7000, 24000, 2400);
    const std::vector<float> original = flat;
    AudioPostProcessor::deEss(flat, 24000, 6000, 0);  // a 0 dB shelf passes the signal
    for (std::size_t i = 0; i < flat.size(); ++i) {
        EXPECT_NEAR(flat[i], original[i], 1e-4f);
    }

    std::vector<float> hiss = sine(10000, 24000, 24000);
    std::vector<float> voice = sine(500, 24000, 24000);
    AudioPostProcessor::deEss(hiss, 24000, 6000, -12);
    AudioPostProcessor::deEss(voice, 24000, 6000, -12);
    // -12 dB scales the 10 kHz sine's RMS by 10^(-12/20) ≈ 0.251, to about 0.177, while 500 Hz
    // keeps about 0.7071.
    EXPECT_NEAR(rms(hiss, 2400), 0.7071f * std::pow(10.0f, -12.0f / 20.0f), 0.03f);
    EXPECT_NEAR(rms(voice, 2400), 0.7071f, 0.02f);
}

TEST(AudioPostProcessor, ChainOnlyRemovesRumbleWithoutDeEssOrSmoothing) {
    std::vector<float> chained = sine(7000, 24000, 4800);
    std::vector<float> rumbleOnly = chained;
    AudioPostProcessor::applyTtsPostProcessing(chained, 24000, 0, false);
    AudioPostProcessor::removeRumble(rumbleOnly, 24000, 80);
    // Exact equality shows the chain runs only removeRumble with an 80 Hz cutoff when the gain is
    // 0 and the flag is false.
    EXPECT_EQ(chained, rumbleOnly);

    std::vector<float> full = sine(7000, 24000, 4800);
    AudioPostProcessor::applyTtsPostProcessing(full, 24000, -6, true);
    AudioPostProcessor::deEss(rumbleOnly, 24000, 6000, -6);
    AudioPostProcessor::smoothHighFrequencies(rumbleOnly, 24000, 10000);
    // Applying the steps one by one in this order must reproduce the full chain bit for bit.
    EXPECT_EQ(full, rumbleOnly);
}
