/*
 * Checks the log-mel spectrogram: one frame per 160-sample hop with no padding frames, and 128 mel
 * rows. The tests cover the floor value for silence, the clamp to a fixed range below the maximum,
 * and the constant shift that comes from scaling the input. They compare the output with a stored
 * reference and check that scratch buffers keep nothing between calls. They also check the Hann
 * window and filterbank builders against their single-precision formulas.
 */
#include "Sonoscribe/ASR/Qwen3/WhisperMelSpectrogram.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <vector>

#include <nlohmann/json.hpp>

namespace sonoscribe {
namespace {

using Mel = std::vector<std::vector<float>>;

// Sine samples at a 16 kHz sample rate.
std::vector<float> tone(std::size_t count, double hertz, double amplitude) {
    std::vector<float> samples(count);
    for (std::size_t n = 0; n < count; ++n) {
        samples[n] = static_cast<float>(amplitude * std::sin(2 * M_PI * hertz * static_cast<double>(n) / 16000.0));
    }
    return samples;
}

// Largest value over every row of the spectrogram.
float maximumOf(const Mel& mel) {
    float maximum = -INFINITY;
    for (const auto& row : mel) maximum = std::max(maximum, *std::max_element(row.begin(), row.end()));
    return maximum;
}

TEST(Qwen3WhisperMelTest, oneFramePerHopWithoutPaddingFrames) {
    struct Case {
        std::size_t samples;
        std::size_t frames;
    };
    WhisperMelSpectrogram mel;
    // Frames equal samples / 160, rounded down: 159 samples give none and an empty result rather
    // than 128 empty rows, 16159 give 100 and 16160 give 101.
    for (const Case c : {Case{159, 0}, Case{160, 1}, Case{16000, 100}, Case{16159, 100}, Case{16160, 101}}) {
        SCOPED_TRACE(c.samples);
        const Mel result = mel.compute(tone(c.samples, 440, 0.5));
        if (c.frames == 0) {
            EXPECT_TRUE(result.empty());
            continue;
        }
        ASSERT_EQ(result.size(), 128U);
        for (const auto& row : result) EXPECT_EQ(row.size(), c.frames);
    }
}

TEST(Qwen3WhisperMelTest, silenceSitsAtTheFloorAndATonesQuietBinsAtTheRangeLimit) {
    WhisperMelSpectrogram mel;
    // Silence maps every value to -1.5.
    for (const auto& row : mel.compute(std::vector<float>(16000, 0.0F))) {
        for (float value : row) ASSERT_EQ(value, -1.5F);
    }
    const Mel toneMel = mel.compute(tone(16000, 1000, 0.5));
    const float top = maximumOf(toneMel);
    float lowest = INFINITY;
    for (const auto& row : toneMel) lowest = std::min(lowest, *std::min_element(row.begin(), row.end()));
    EXPECT_NEAR(top - lowest, 2.0F, 1e-5);  // eight decades below the maximum, divided by four
    std::size_t pinned = 0;
    for (const auto& row : toneMel) pinned += static_cast<std::size_t>(std::count(row.begin(), row.end(), lowest));
    EXPECT_GT(pinned, 100U);  // the bins far from the tone all sit exactly at the range limit
}

TEST(Qwen3WhisperMelTest, scalingTheInputShiftsEveryValueByHalfItsLogarithm) {
    WhisperMelSpectrogram mel;
    // Multiplying the input by 10 multiplies power by 100, which is 2 in log10 and 0.5 after the
    // division by four, so every value of `b` should sit 0.5 above `a`.
    std::vector<float> quiet = tone(8000, 700, 0.01);
    const std::vector<float> noise = tone(8000, 5100, 0.003);
    for (std::size_t n = 0; n < quiet.size(); ++n) quiet[n] += noise[n];
    std::vector<float> loud = quiet;
    for (float& sample : loud) sample *= 10.0F;
    const Mel a = mel.compute(quiet);
    const Mel b = mel.compute(loud);
    double worst = 0;
    for (std::size_t m = 0; m < a.size(); ++m) {
        for (std::size_t t = 0; t < a[m].size(); ++t) worst = std::max(worst, std::abs(b[m][t] - a[m][t] - 0.5));
    }
    EXPECT_LT(worst, 1e-4);
}

TEST(Qwen3WhisperMelTest, matchesTheNumPyReference) {
    // The fixture path is built from the `TALLOWIN_TESTS_DIR` macro, so the test finds its data
    // wherever it is run from.
    std::ifstream file(std::filesystem::path(TALLOWIN_TESTS_DIR) /
                       "Sonoscribe/ASR/Qwen3/Fixtures/whisper_mel_reference.json");
    const nlohmann::json reference = nlohmann::json::parse(file);
    const auto samples = reference.at("samples").get<std::vector<float>>();
    const auto expected = reference.at("mel").get<Mel>();
    WhisperMelSpectrogram mel;
    const Mel actual = mel.compute(samples);
    ASSERT_EQ(actual.size(), expected.size());
    double worst = 0;
    for (std::size_t m = 0; m < actual.size(); ++m) {
        ASSERT_EQ(actual[m].size(), expected[m].size());
        for (std::size_t t = 0; t < actual[m].size(); ++t) {
            worst = std::max(worst, static_cast<double>(std::abs(actual[m][t] - expected[m][t])));
        }
    }
    EXPECT_LT(worst, 1e-4);
    // A second call over other audio leaves nothing behind in the scratch buffers.
    mel.compute(tone(5000, 300, 0.9));
    EXPECT_EQ(mel.compute(samples), actual);
}

TEST(Qwen3WhisperMelTest, tableBuildersFollowTheSinglePrecisionFormulas) {
    // A length of zero gives an empty window.
    EXPECT_TRUE(WhisperMelSpectrogram::createPeriodicHannWindow(0).empty());
    const std::vector<float> window = WhisperMelSpectrogram::createPeriodicHannWindow(400);
    ASSERT_EQ(window.size(), 400U);
    EXPECT_EQ(window[0], 0.0F);
    // The periodic window divides by N rather than N - 1, and it uses the single-precision
    // constant shown so that the values compare exactly.
    EXPECT_EQ(window[100], 0.5F * (1.0F - std::cos(6.283185F * 100.0F / 400.0F)));
    // A 400-point transform has 400 / 2 + 1 = 201 bins, each 40 Hz wide at 16 kHz, which is the
    // row length checked below.
    const auto bank = WhisperMelSpectrogram::createMelFilterbank(400, 128, 16000, 0.0F, 8000.0F);
    ASSERT_EQ(bank.size(), 128U);
    for (const auto& row : bank) {
        ASSERT_EQ(row.size(), 201U);
        EXPECT_GE(*std::min_element(row.begin(), row.end()), 0.0F);
    }
    // The top band lies just below 8 kHz; the lowest bands are narrower than a frequency bin.
    EXPECT_GT(*std::max_element(bank[127].begin() + 190, bank[127].end()), 0.0F);
    // Bin 190 is 190 × 40 = 7600 Hz, so the top band has no weight below that.
    EXPECT_EQ(*std::max_element(bank[127].begin(), bank[127].begin() + 190), 0.0F);
}

}  // namespace
}  // namespace sonoscribe
