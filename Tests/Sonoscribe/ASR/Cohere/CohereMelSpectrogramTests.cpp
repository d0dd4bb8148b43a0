/*
 * Checks CohereMelSpectrogram, which turns 16 kHz audio into 128 log-mel bands. Each band is
 * normalised over the valid frames, and the frames beyond them are zero. The tests cover the
 * configuration and transform size, frame counts, agreement with a double-precision fixture,
 * constant bands, padOrTruncate, the Slaney filter bank, and refused configurations.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "Sonoscribe/ASR/Cohere/CohereMelSpectrogram.hpp"
#include "Support/TestAudio.hpp"

namespace sonoscribe {
namespace {

using Config = CohereMelSpectrogram::Config;

// The spectrogram is built once on first use and shared by every test, so its constructor runs a
// single time.
const CohereMelSpectrogram& cohereMel() {
    static const CohereMelSpectrogram mel(Config::cohere());
    return mel;
}

TEST(CohereMelSpectrogramTest, theModelsConfigurationGivesA512PointTransform) {
    const Config config = Config::cohere();
    EXPECT_EQ(config.sampleRate, 16000);
    EXPECT_EQ(config.winLength, 400);
    EXPECT_EQ(config.hopLength, 160);
    EXPECT_EQ(config.nMels, 128);
    EXPECT_EQ(config.fMax, 8000.0f);
    EXPECT_EQ(config.preemph, 0.97f);
    EXPECT_EQ(cohereMel().nFFT(), 512);
    EXPECT_EQ(CohereMelSpectrogram(Config{16000, 3, 160, 4, 0, 8000, 0, 2, 1e-6f, 1e-5f}).nFFT(), 4);
}

TEST(CohereMelSpectrogramTest, framesValidFramesAndPaddingTo3500) {
    struct Case {
        std::size_t samples;
        std::size_t frames;
        int validFrames;
    };
    for (const Case c :
         {Case{560000, 3501, 3500}, Case{16000, 101, 100}, Case{320, 3, 2}, Case{159, 1, 0}, Case{0, 1, 0}}) {
        SCOPED_TRACE(c.samples);
        const std::vector<float> audio = tallowin::test::sineWave(440, 16000, c.samples, 0.3f);
        CohereMelSpectrogram::Output output = cohereMel().compute(audio);
        ASSERT_EQ(output.mel.size(), 128u);
        for (const auto& row : output.mel) ASSERT_EQ(row.size(), c.frames);
        EXPECT_EQ(output.validFrames, c.validFrames);
        EXPECT_EQ(cohereMel().validFrameCount(static_cast<std::int64_t>(c.samples)), c.validFrames);
        for (const auto& row : output.mel) {
            // Frames past the valid count must be zero in every band.
            for (std::size_t t = static_cast<std::size_t>(c.validFrames); t < c.frames; ++t) ASSERT_EQ(row[t], 0.0f);
        }
        if (c.validFrames == 2) {
            // Two frames d apart: squared deviations divided by V - 1 = 1 give sigma |d|/sqrt(2), so ±0.7071.
            for (const auto& row : output.mel) {
                ASSERT_NEAR(std::abs(row[0]), std::sqrt(0.5f), 1e-3f);
                ASSERT_NEAR(row[0] + row[1], 0.0f, 1e-5f);
            }
        }

        const CohereMelSpectrogram::PaddedMel padded =
            CohereMelSpectrogram::padOrTruncate(std::move(output.mel), output.validFrames, 3500);
        // Padding to 3500 keeps the valid count as featureLength, since no case here exceeds 3500.
        EXPECT_EQ(padded.featureLength, c.validFrames);
        for (const auto& row : padded.mel) ASSERT_EQ(row.size(), 3500u);
    }
    EXPECT_EQ(cohereMel().validFrameCount(-5), 0);
}

// Reference values come from Fixtures/make_cohere_mel_reference.py (NumPy, float64).
TEST(CohereMelSpectrogramTest, shortClipMatchesTheDoublePrecisionReference) {
    std::ifstream in(std::string(TALLOWIN_TESTS_DIR) + "/Sonoscribe/ASR/Cohere/Fixtures/cohere_mel_reference.json");
    const nlohmann::json reference = nlohmann::json::parse(in);
    const auto audio = reference["audio"].get<std::vector<float>>();
    const auto expected = reference["mel"].get<std::vector<std::vector<double>>>();

    const CohereMelSpectrogram::Output output = cohereMel().compute(audio);
    EXPECT_EQ(output.validFrames, reference["validFrames"].get<int>());
    ASSERT_EQ(output.mel.size(), expected.size());
    double worst = 0;
    for (std::size_t m = 0; m < expected.size(); ++m) {
        ASSERT_EQ(output.mel[m].size(), expected[m].size());
        for (std::size_t t = 0; t < expected[m].size(); ++t) {
            // The worst absolute difference over every band and frame must stay under 1e-4.
            worst = std::max(worst, std::abs(output.mel[m][t] - expected[m][t]));
        }
    }
    EXPECT_LT(worst, 1e-4);
}

TEST(CohereMelSpectrogramTest, constantBandsNormaliseToZeroAndPreemphasisCanBeOff) {
    // Silence: every band holds ln(guard) in every valid frame, so sigma is 0 and the divisor is epsilon.
    const std::vector<float> silence(1600, 0.0f);
    for (const auto& row : cohereMel().compute(silence).mel) {
        for (const float value : row) ASSERT_EQ(value, 0.0f);
    }

    // A constant input has its energy at the lowest frequencies, which pre-emphasis all but removes. One valid
    // frame is not normalised, so the raw logarithms compare.
    Config plain = Config::cohere();
    plain.preemph = 0;
    const std::vector<float> constant(160, 0.5f);
    const auto withoutFilter = CohereMelSpectrogram(plain).compute(constant);
    const auto withFilter = cohereMel().compute(constant);
    ASSERT_EQ(withoutFilter.validFrames, 1);
    // Without the filter the lowest band must be more than 3 log units higher.
    EXPECT_GT(withoutFilter.mel[0][0], withFilter.mel[0][0] + 3.0f);
}

TEST(CohereMelSpectrogramTest, padOrTruncateCutsPadsAndKeepsAnEmptySpectrogram) {
    // An empty spectrogram stays empty and reports featureLength 0, whatever valid count is
    // passed.
    const auto empty = CohereMelSpectrogram::padOrTruncate({}, 7, 3500);
    EXPECT_TRUE(empty.mel.empty());
    EXPECT_EQ(empty.featureLength, 0);

    // Truncating to 2 columns caps featureLength at 2. Padding to 4 appends zeros and keeps
    // featureLength 1.
    const auto cut = CohereMelSpectrogram::padOrTruncate({{1, 2, 3, 4}, {5, 6, 7, 8}}, 4, 2);
    EXPECT_EQ(cut.mel, (std::vector<std::vector<float>>{{1, 2}, {5, 6}}));
    EXPECT_EQ(cut.featureLength, 2);
    const auto padded = CohereMelSpectrogram::padOrTruncate({{1, 2}, {3, 4}}, 1, 4);
    EXPECT_EQ(padded.mel, (std::vector<std::vector<float>>{{1, 2, 0, 0}, {3, 4, 0, 0}}));
    EXPECT_EQ(padded.featureLength, 1);
    // A negative target length throws invalid_argument.
    EXPECT_THROW(CohereMelSpectrogram::padOrTruncate({{1}}, 1, -1), std::invalid_argument);
}

TEST(CohereMelSpectrogramTest, slaneyBankHasAreaNormalisedTriangles) {
    const auto bank = CohereMelSpectrogram::slaneyMelFilter(16000, 512, 128, 0, 8000);
    ASSERT_EQ(bank.size(), 128u);
    // A 512-point transform gives 512 / 2 + 1 = 257 bins, each 16000 / 512 = 31.25 Hz wide.
    ASSERT_EQ(bank[0].size(), 257u);
    // The first band spans 0 to 46.8 Hz: of the 31.25 Hz bins only bin 1 (bin 0 sits on its left edge).
    EXPECT_EQ(bank[0][0], 0.0f);
    EXPECT_GT(bank[0][1], 0.0f);
    EXPECT_EQ(bank[0][2], 0.0f);
    for (const auto& row : bank) {
        for (const float w : row) ASSERT_GE(w, 0.0f);
    }
    // The top band reaches up to 8 kHz (the last bin), where its weight falls to (about) 0.
    EXPECT_NEAR(bank[127][256], 0.0f, 1e-6f);
    EXPECT_GT(bank[127][255], 0.0f);
}

TEST(CohereMelSpectrogramTest, unsoundConfigurationsAreRefused) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const Config base = Config::cohere();
    // Each of the eight copies breaks one field of the model's configuration, and constructing any
    // of them must throw invalid_argument. The broken fields are a zero rate, hop or mel count, a
    // 2-point transform, NaN or infinite float fields, and a window of 2^24 + 1 samples.
    std::vector<Config> bad(8, base);
    bad[0].sampleRate = 0;
    bad[1].hopLength = 0;
    bad[2].winLength = 2;  // an FFT of 2 points
    bad[3].nMels = 0;
    bad[4].fMax = nan;
    bad[5].magPower = std::numeric_limits<float>::infinity();
    bad[6].cmvnEpsilon = nan;
    bad[7].winLength = (1 << 24) + 1;
    for (std::size_t i = 0; i < bad.size(); ++i) {
        EXPECT_THROW(CohereMelSpectrogram{bad[i]}, std::invalid_argument) << i;
    }
}

}  // namespace
}  // namespace sonoscribe
