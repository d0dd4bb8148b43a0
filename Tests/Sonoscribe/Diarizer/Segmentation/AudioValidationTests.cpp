/*
 * Checks audio and embedding validation. Constant-amplitude buffers, timed at 16,000 samples per
 * second, must give the expected validity, duration and issue messages in the order they are
 * added. Embeddings must be rejected when empty, non-finite or below a norm floor.
 */
#include "Sonoscribe/Diarizer/Segmentation/AudioValidation.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

using namespace sonoscribe;

TEST(AudioValidation, AudioIssuesInTheOrderFound) {
    struct Case {
        std::size_t count;
        float amplitude;
        bool valid;
        float duration;
        std::vector<std::string> issues;
    };
    const std::string tooShort = "Audio too short (minimum 1 second)";
    const std::string quiet = "Audio too quiet or silent";
    // Empty input raises all three issues: too short first, quiet last. 15,999 samples fall one
    // short of the one-second minimum. An amplitude of 0.005 or NaN counts as too quiet.
    for (const Case& c : {Case{0, 0.5f, false, 0.0f, {tooShort, "No audio data", quiet}},
                          Case{16000, 0.5f, true, 1.0f, {}},
                          Case{15999, 0.5f, false, 15999.0f / 16000.0f, {tooShort}},
                          Case{32000, 0.005f, false, 2.0f, {quiet}},
                          Case{32000, std::numeric_limits<float>::quiet_NaN(), false, 2.0f, {quiet}}}) {
        SCOPED_TRACE(std::to_string(c.count) + " samples of " + std::to_string(c.amplitude));
        const std::vector<float> samples(c.count, c.amplitude);
        const AudioValidationResult result = AudioValidation::validateAudio(samples);
        EXPECT_EQ(result.isValid, c.valid);
        EXPECT_FLOAT_EQ(result.durationSeconds, c.duration);
        EXPECT_EQ(result.issues, c.issues);
    }
}

TEST(AudioValidation, EmbeddingMustBeFiniteAndAboveTheNormFloor) {
    EXPECT_FALSE(AudioValidation::validateEmbedding(std::vector<float>{}));
    // The norm of (0.05, 0.05) is about 0.071 and that of (0.1, 0.1) about 0.141, so the accepted
    // floor lies between them.
    EXPECT_FALSE(AudioValidation::validateEmbedding(std::vector<float>{0.05f, 0.05f}));
    EXPECT_TRUE(AudioValidation::validateEmbedding(std::vector<float>{0.1f, 0.1f}));
    EXPECT_FALSE(AudioValidation::validateEmbedding(std::vector<float>{0.5f, std::nanf("")}));
    EXPECT_FALSE(AudioValidation::validateEmbedding(std::vector<float>{std::numeric_limits<float>::infinity()}));
    EXPECT_EQ(AudioValidation::calculateRMSEnergy({}), 0.0f);
}
