/*
 * Tests the array helpers that link the StyleTTS2 models. They round duration logits into frame
 * counts, build the token-to-frame alignment and expand features with it, shift by one frame,
 * transpose, and blend the two halves of the style. They also build multi-arrays and read them
 * back as floats. Every helper takes flat row-major vectors with their sizes passed beside them,
 * so most checks also show that mismatched, negative or oversized sizes are refused.
 */
#include "Sonoscribe/TTS/StyleTTS2/Pipeline/Synthesize/StyleTTS2GlueOps.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>
#include <stdexcept>

#include "Sonoscribe/TTS/StyleTTS2/Pipeline/Synthesize/StyleTTS2MultiArray.hpp"
#include "Sonoscribe/TTS/StyleTTS2/StyleTTS2Error.hpp"

namespace sonoscribe {
namespace {

using Glue = StyleTTS2GlueOps;
using Arrays = StyleTTS2MultiArray;
using ::testing::ElementsAre;
using Floats = std::vector<float>;

TEST(StyleTTS2GlueOpsTest, durationsAreRoundedLogisticSumsOfAtLeastOneFrame) {
    struct Case {
        std::vector<float> logits;
        std::vector<std::int64_t> shape;
        std::vector<std::int64_t> durations;
    };
    // A token's duration is the sum over C of the logistic of its logits, rounded, with a floor of
    // one. For example, three zero logits give 3 × 0.5 = 1.5, which becomes 2, and the first-batch
    // case gives 1 + 1 + 0.5 + 0.5 = 3.
    const std::vector<Case> cases{
        {{0, 0, 0}, {1, 1, 3}, {2}},                  // 1.5 rounds away from zero
        {{0, 0}, {1, 1, 2}, {1}},                     // 1.0
        {{-40, -40, -40}, {1, 1, 3}, {1}},            // rounds to 0, kept at 1
        {{40, 40, 40, 40, -40, -40}, {1, 2, 3}, {3, 1}},
        {{40, 40, 0, 0, 0, 0, 0, 0}, {2, 1, 4}, {3}},  // only the first batch counts
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Glue::roundDurations(*Arrays::makeFloat32(c.logits, c.shape)), c.durations);
    }

    // Read through the strides: a [1, 2, 2] view of the transposed storage.
    const auto storage = Arrays::makeFloat32(Floats{40, -40, 40, -40}, {4});
    // Strides {4, 1, 2} put element [0, t, c] at index t + 2c. Token 0 reads 40 and 40, which sums
    // to 2, while token 1 reads −40 twice, which rounds to 0 and is kept at 1.
    EXPECT_THAT(Glue::roundDurations(*MLMultiArray::view(storage, 0, {1, 2, 2}, {4, 1, 2})), ElementsAre(2, 1));

    try {
        Glue::roundDurations(*Arrays::makeFloat32(std::vector<float>(12), {1, 12}));
        FAIL() << "rank 2 accepted";
    } catch (const StyleTTS2Error& error) {
        EXPECT_STREQ(error.what(), "StyleTTS2 duration_logits tensor shape mismatch: expected [1, T, C], got [1, 12]");
    }
    // A zero batch dimension leaves no first batch to read, so it is refused.
    EXPECT_THROW(Glue::roundDurations(*MLMultiArray::make({0, 2, 2}, MLMultiArrayDataType::float32)), StyleTTS2Error);
    try {
        // The infinity sits at token 1, and the error names both the stage and that token.
        Glue::roundDurations(*Arrays::makeFloat32(Floats{1, std::numeric_limits<float>::infinity(), 1}, {1, 3, 1}));
        FAIL() << "an infinite logit was accepted";
    } catch (const StyleTTS2Error& error) {
        EXPECT_EQ(error.kind(), StyleTTS2Error::Kind::inferenceFailed);
        EXPECT_EQ(error.text(), "duration_predictor");
        EXPECT_EQ(error.underlying(), "non-finite duration logit at token 1");
    }
}

TEST(StyleTTS2GlueOpsTest, alignmentExpandsAndShiftsTokenFeaturesToFrames) {
    const std::vector<std::int64_t> durations{2, 3};
    // The matrix is tokens × frames, row-major, and each token's row is 1 over its own run of
    // frames.
    const Glue::Alignment alignment = Glue::buildAlignmentMatrix(durations);
    EXPECT_EQ(alignment.totalFrames, 5);
    EXPECT_THAT(alignment.matrix, ElementsAre(1, 1, 0, 0, 0, 0, 0, 1, 1, 1));
    // A zero duration gives its token an all-zero row and no frames.
    EXPECT_EQ(Glue::buildAlignmentMatrix(std::vector<std::int64_t>{0, 1}).matrix, (std::vector<float>{0, 1}));

    // Two channels over the two tokens: (10, 20) and (1, 2).
    const std::vector<float> expanded = Glue::matmulAligned(Floats{10, 20, 1, 2}, 2, 2, alignment.matrix, 5);
    // Features are channels × tokens, so multiplying by the alignment repeats each token's value
    // over its frames: channel 0 becomes 10 twice, then 20 three times.
    EXPECT_THAT(expanded, ElementsAre(10, 10, 20, 20, 20, 1, 1, 2, 2, 2));
    // Each channel row moves one frame later: its first value is repeated and its last is dropped,
    // so the frame count stays the same.
    EXPECT_THAT(Glue::hifiganShift(expanded, 2, 5), ElementsAre(10, 10, 10, 20, 20, 1, 1, 1, 2, 2));
    EXPECT_THAT(Glue::hifiganShift(Floats{1, 2, 3, 4, 5, 6}, 2, 3), ElementsAre(1, 1, 2, 4, 4, 5));
    // A 2 × 3 row-major matrix becomes its 3 × 2 transpose.
    EXPECT_THAT(Glue::transposeLast2D(Floats{1, 2, 3, 4, 5, 6}, 2, 3), ElementsAre(1, 4, 2, 5, 3, 6));
    // With no tokens the product is still channels × frames, filled with zeros.
    EXPECT_TRUE(Glue::matmulAligned({}, 3, 0, {}, 4) == std::vector<float>(12, 0.0f));
    EXPECT_TRUE(Glue::hifiganShift({}, 0, 0).empty());
}

TEST(StyleTTS2GlueOpsTest, blendWeighsSampledAgainstReferenceStylePerHalf) {
    const Glue::BlendedStyle blended =
        Glue::blendStyle(std::vector<float>(256, 1.0f), std::vector<float>(256, 0.0f), 0.3f, 0.7f);
    EXPECT_EQ(blended.ref128, std::vector<float>(128, 0.3f));
    EXPECT_EQ(blended.s128, std::vector<float>(128, 0.7f));

    std::vector<float> sampled(256);
    std::vector<float> reference(256);
    for (std::size_t i = 0; i < 256; ++i) {
        sampled[i] = static_cast<float>(i);
        reference[i] = -static_cast<float>(i);
    }
    // Alpha 1 takes the first half wholly from sampled, and beta 0 takes the second half wholly
    // from reference.
    const Glue::BlendedStyle halves = Glue::blendStyle(sampled, reference, 1.0f, 0.0f);
    EXPECT_EQ(halves.ref128, std::vector<float>(sampled.begin(), sampled.begin() + 128));
    EXPECT_EQ(halves.s128, std::vector<float>(reference.begin() + 128, reference.end()));
}

TEST(StyleTTS2GlueOpsTest, sizesThatDoNotFitAreRefused) {
    const std::vector<float> six(6);
    const auto big = std::int64_t{1} << 31;
    EXPECT_THROW(Glue::buildAlignmentMatrix(std::vector<std::int64_t>{2, -1}), std::invalid_argument);
    // The features must hold channels × tokens values, and 2 × 2 is not 6.
    EXPECT_THROW(Glue::matmulAligned(six, 2, 2, six, 3), std::invalid_argument);
    // The alignment must hold tokens × frames values, and 2 × 3 is not 5.
    EXPECT_THROW(Glue::matmulAligned(six, 3, 2, std::vector<float>(5), 3), std::invalid_argument);
    // 2³¹ channels is refused even though no values are involved.
    EXPECT_THROW(Glue::matmulAligned({}, big, 0, {}, 1), std::invalid_argument);
    EXPECT_THROW(Glue::transposeLast2D(six, 4, 2), std::invalid_argument);
    EXPECT_THROW(Glue::transposeLast2D(six, -2, -3), std::invalid_argument);
    EXPECT_THROW(Glue::hifiganShift(six, 2, 4), std::invalid_argument);
    // Both styles must hold exactly 256 values.
    EXPECT_THROW(Glue::blendStyle(std::vector<float>(255), std::vector<float>(256), 0, 0), std::invalid_argument);
    EXPECT_THROW(Glue::blendStyle(std::vector<float>(256), std::vector<float>(257), 0, 0), std::invalid_argument);
}

TEST(StyleTTS2MultiArrayTest, arraysAreFilledInOrderAndReadBackAsFloats) {
    // Values fill the shape in row-major order, and extractFloats converts int32 elements to
    // floats, keeping the sign.
    const auto ids = Arrays::makeInt32(std::vector<std::int32_t>{3, -4, 5, 6}, {1, 2, 2});
    EXPECT_EQ(ids->dataType(), MLMultiArrayDataType::int32);
    EXPECT_EQ(Arrays::shape(*ids), (std::vector<std::int64_t>{1, 2, 2}));
    EXPECT_THAT(Arrays::extractFloats(*ids), ElementsAre(3, -4, 5, 6));

    const auto values = Arrays::makeFloat32(std::vector<float>{0.5f, 1.5f, 2.5f}, {3, 1});
    EXPECT_EQ(values->dataType(), MLMultiArrayDataType::float32);
    EXPECT_THAT(Arrays::extractFloats(*values), ElementsAre(0.5f, 1.5f, 2.5f));

    // float16 and float64 elements are converted as well, and 0.25 and −3 are exact in half
    // precision.
    const auto half = MLMultiArray::make({2}, MLMultiArrayDataType::float16);
    half->setValue(0, 0.25);
    half->setValue(1, -3);
    EXPECT_THAT(Arrays::extractFloats(*half), ElementsAre(0.25f, -3.0f));
    const auto wide = MLMultiArray::make({2}, MLMultiArrayDataType::float64);
    wide->setValue(1, 7.5);
    // Element 0 was never set and reads back as 0.
    EXPECT_THAT(Arrays::extractFloats(*wide), ElementsAre(0.0f, 7.5f));
    // A column of a 2 × 2 matrix, through its stride.
    EXPECT_THAT(Arrays::extractFloats(*MLMultiArray::view(values, 0, {2}, {2})), ElementsAre(0.5f, 2.5f));

    // The value count must equal the product of the shape (3 is not 2 × 2), and an empty shape and
    // a negative dimension are both refused.
    EXPECT_THROW(Arrays::makeFloat32(std::vector<float>(3), {2, 2}), std::invalid_argument);
    EXPECT_THROW(Arrays::makeInt32(std::vector<std::int32_t>(1), {}), std::invalid_argument);
    EXPECT_THROW(Arrays::makeFloat32({}, {-1}), std::invalid_argument);
}

}  // namespace
}  // namespace sonoscribe
