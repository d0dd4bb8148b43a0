/*
 * Checks the Gaussian noise stream and the Karras sigma schedule used by the diffusion sampler.
 * The noise test pins the first value and the generator state for seed 1. It also shows that seed
 * 0 behaves like zeroSeedReplacement, that drawing in blocks continues one stream, and that the
 * values look standard normal. The schedule test pins the sigma ladder for the shipped constants
 * and a small linear case.
 */
#include "Sonoscribe/TTS/StyleTTS2/Pipeline/Sampler/StyleTTS2NoiseSource.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "Sonoscribe/TTS/StyleTTS2/Pipeline/Sampler/StyleTTS2DiffusionSchedule.hpp"
#include "Sonoscribe/TTS/StyleTTS2/StyleTTS2Constants.hpp"

namespace sonoscribe {
namespace {

TEST(StyleTTS2NoiseSourceTest, seededStreamMatchesSplitMix64BoxMuller) {
    StyleTTS2NoiseSource one(1);
    EXPECT_NEAR(one.nextGaussian(), -0.02825f, 5e-5f);
    // Each value takes two SplitMix64 steps.
    EXPECT_EQ(one.state, 1 + 2 * 0x9E3779B97F4A7C15ull);

    StyleTTS2NoiseSource zero(0);
    StyleTTS2NoiseSource replacement(StyleTTS2NoiseSource::zeroSeedReplacement);
    // Seed 0 is swapped for zeroSeedReplacement, so both sources give the same 64 values.
    EXPECT_EQ(zero.nextGaussianArray(64), replacement.nextGaussianArray(64));

    StyleTTS2NoiseSource whole(42);
    StyleTTS2NoiseSource pieces(42);
    std::vector<float> joined;
    for (int block = 0; block < 5; ++block) {
        const std::vector<float> values = pieces.nextGaussianArray(256);
        joined.insert(joined.end(), values.begin(), values.end());
    }
    const std::vector<float> all = whole.nextGaussianArray(1280);
    // Five draws of 256 continue the stream exactly as one draw of 1280 does, so no value is held
    // back between calls.
    EXPECT_EQ(all, joined);
    EXPECT_TRUE(whole.nextGaussianArray(0).empty());

    // Roughly standard normal.
    double sum = 0;
    double squares = 0;
    for (const float value : all) {
        sum += value;
        squares += static_cast<double>(value) * value;
    }
    // The tolerances are loose on purpose: with 1280 samples the mean's standard error is about
    // 1/√1280 ≈ 0.028.
    EXPECT_NEAR(sum / 1280, 0.0, 0.1);
    EXPECT_NEAR(squares / 1280, 1.0, 0.15);
}

TEST(StyleTTS2DiffusionScheduleTest, karrasSigmasFallFromMaxToMinThenZero) {
    using C = StyleTTS2Constants;
    const std::vector<double> sigmas =
        StyleTTS2DiffusionSchedule::karrasSigmas(C::diffusionSteps, C::sigmaMin, C::sigmaMax, C::rhoSchedule);
    // Six sigmas for the constants' step count: a ramp from 3.0 down to 0.0001, then a closing
    // zero.
    const std::vector<double> expected{3.0, 0.557915, 0.0703622, 0.00475782, 0.0001, 0.0};
    ASSERT_EQ(sigmas.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_NEAR(sigmas[i], expected[i], expected[i] * 1e-5);
    // With rho 1 the ramp is linear: two steps go from 4 to 1, then the trailing 0 is appended.
    EXPECT_EQ(StyleTTS2DiffusionSchedule::karrasSigmas(2, 1, 4, 1), (std::vector<double>{4, 1, 0}));
    // A single step is rejected.
    EXPECT_THROW(StyleTTS2DiffusionSchedule::karrasSigmas(1, 0.1, 1, 7), std::invalid_argument);
}

}  // namespace
}  // namespace sonoscribe
