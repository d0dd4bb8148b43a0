/*
 * Checks InterpolationCoefficients, which map a sequence of input frames onto a given output
 * length through per-output lower and upper indices and weights, against hand-worked tables, and
 * checks that interpolate refuses an input shorter than the length it was built for.
 */
#include "Sonoscribe/Diarizer/Offline/Extraction/WeightInterpolation.hpp"

#include <gtest/gtest.h>

#include "Sonoscribe/Diarizer/Offline/Core/OfflineDiarizerTypes.hpp"

namespace sonoscribe {
namespace {

using WeightInterpolation::InterpolationCoefficients;

TEST(OfflineDiarizerInterpolation, WorkedValues) {
    struct Case {
        std::int64_t input, output;
        std::vector<std::int64_t> lower, upper;
        std::vector<float> lowerWeights, upperWeights;
        std::vector<float> from, to;
    };
    // Output i is lowerWeight · from[lower] + upperWeight · from[upper]. For 2 → 4, output 1 is
    // 0.75 · 4 + 0.25 · 8 = 5; 4 → 2 averages pairs, (1 + 3) / 2 = 2 and (5 + 9) / 2 = 7; 1 → 3
    // copies the value; and 3 → 3 gives the identity with zero upper weights.
    const Case cases[] = {
        {2, 4, {0, 0, 0, 1}, {1, 1, 1, 1}, {1, 0.75f, 0.25f, 1}, {0, 0.25f, 0.75f, 0}, {4, 8}, {4, 5, 7, 8}},
        {4, 2, {0, 2}, {1, 3}, {0.5f, 0.5f}, {0.5f, 0.5f}, {1, 3, 5, 9}, {2, 7}},
        {1, 3, {0, 0, 0}, {0, 0, 0}, {1, 1, 1}, {0, 0, 0}, {6}, {6, 6, 6}},
        {3, 3, {0, 1, 2}, {1, 2, 2}, {1, 1, 1}, {0, 0, 0}, {1, 2, 3}, {1, 2, 3}},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(std::to_string(row.input) + " to " + std::to_string(row.output));
        const InterpolationCoefficients coefficients(row.input, row.output);
        EXPECT_EQ(coefficients.lowerIndices, row.lower);
        EXPECT_EQ(coefficients.upperIndices, row.upper);
        EXPECT_EQ(coefficients.lowerWeights, row.lowerWeights);
        EXPECT_EQ(coefficients.upperWeights, row.upperWeights);
        EXPECT_EQ(coefficients.outputLength, row.output);
        EXPECT_EQ(coefficients.maxInputIndex, *std::max_element(row.upper.begin(), row.upper.end()));
        EXPECT_EQ(coefficients.interpolate(row.from), row.to);
        // An empty input yields an empty output instead of the length error.
        EXPECT_TRUE(coefficients.interpolate({}).empty());
    }
}

TEST(OfflineDiarizerInterpolation, RefusesAnInputShorterThanItsLength) {
    // 4 → 1 reads only inputs 1 and 2, yet a 3-value input is not what the coefficients were made for.
    const InterpolationCoefficients coefficients(4, 1);
    EXPECT_EQ(coefficients.maxInputIndex, 2);
    try {
        coefficients.interpolate(std::vector<float>{1, 2, 3});
        FAIL() << "interpolated a short input";
    } catch (const OfflineDiarizationError& error) {
        EXPECT_STREQ(error.what(), "Processing failed: Weight interpolation needs 4 frames, got 3");
    }
    // A longer input is accepted: 0.5 · 2 + 0.5 · 4 = 3.
    EXPECT_EQ(coefficients.interpolate(std::vector<float>{1, 2, 4, 8, 16}), (std::vector<float>{3}));
}

}  // namespace
}  // namespace sonoscribe
