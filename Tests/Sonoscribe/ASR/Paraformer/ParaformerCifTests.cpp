/*
 * Checks ParaformerConfig::pickEncoderBucket and ParaformerCif::integrateAndFire. The second is
 * driven with one-hot rows, so each emitted vector reads as the weights given to each frame,
 * including the tail rule and input checks.
 */
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Sonoscribe/ASR/Paraformer/ParaformerCif.hpp"
#include "Sonoscribe/ASR/Paraformer/ParaformerConfig.hpp"

namespace sonoscribe {
namespace {

using Rows = std::vector<std::vector<float>>;

// Counts of 128 or fewer, including zero and negative counts, take the 128 bucket; larger counts
// take the next bucket up, and anything past 1800 is held at 1800.
TEST(ParaformerConfigBuckets, PickTheFirstBucketHoldingTheFramesAndTheLargestBeyond) {
    const std::pair<std::int64_t, std::int64_t> cases[] = {
        {-5, 128}, {0, 128}, {1, 128}, {128, 128}, {129, 256}, {512, 512}, {513, 1024}, {1800, 1800}, {1801, 1800},
    };
    for (const auto& [frames, bucket] : cases) {
        EXPECT_EQ(ParaformerConfig::pickEncoderBucket(frames), bucket) << frames << " frames";
    }
}

// One-hot rows h0, h1, h2, … of width 3 make every emitted vector read as the weights of the rows it sums.
Rows oneHotRows(std::size_t count) {
    Rows rows(count, std::vector<float>(3, 0.0f));
    for (std::size_t t = 0; t < count; ++t) rows[t][t % 3] = 1.0f;
    return rows;
}

TEST(ParaformerCif, EmitsOneWeightedSumPerWholeUnitOfAlphaWithTheTailFiringAtPointFiftyFive) {
    struct Case {
        const char* name;
        std::size_t rows;
        std::vector<float> alphas;
        Rows expected;  // weights of h0, h1, h2 per emitted vector
    };
    // Worked example: frame 0 adds 0.6. Frame 1 brings the sum to 1.2, so it fires using 0.4 of h1
    // and carries 0.2. Frame 2 adds 0.5 for a sum of 0.7, and this tail is at least 0.55, so it
    // fires as well. A heavy frame fires only once, and its excess carries to the tail. With 2.5
    // then 0.2, the second firing takes 1 - 1.5 = -0.5 of h1.
    const Case cases[] = {
        {"worked example", 3, {0.6f, 0.6f, 0.5f}, {{0.6f, 0.4f, 0}, {0, 0.2f, 0.5f}}},
        {"tail below one", 3, {0.6f, 0.6f, 0.3f}, {{0.6f, 0.4f, 0}}},
        {"heavy frame fires once, the rest at the tail", 1, {2.5f}, {{1, 0, 0}, {1.5f, 0, 0}}},
        {"negative share applied as it stands", 2, {2.5f, 0.2f}, {{1, 0, 0}, {1.5f, -0.5f, 0}, {0, 0.7f, 0}}},
        {"exactly one fires at that frame", 2, {0.5f, 0.5f}, {{0.5f, 0.5f, 0}}},
        {"below 0.55 in all", 2, {0.3f, 0.2f}, {}},
        {"zero weights never fire", 3, {0, 0, 0}, {}},
        {"alphas past the rows are ignored", 1, {0.5f, 5.0f}, {}},
        {"none", 0, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Rows fired = ParaformerCif::integrateAndFire(oneHotRows(c.rows), c.alphas);
        ASSERT_EQ(fired.size(), c.expected.size());
        for (std::size_t i = 0; i < fired.size(); ++i) {
            ASSERT_EQ(fired[i].size(), 3u);
            for (std::size_t j = 0; j < 3; ++j) EXPECT_NEAR(fired[i][j], c.expected[i][j], 1e-6) << i << ", " << j;
        }
    }
}

TEST(ParaformerCif, SumsWholeRowsOfTheEncoderWidth) {
    Rows rows(4, std::vector<float>(512));
    for (std::size_t t = 0; t < rows.size(); ++t) {
        for (std::size_t j = 0; j < 512; ++j) rows[t][j] = static_cast<float>(t + 1) * static_cast<float>(j);
    }
    // The four quarter weights reach exactly 1 at the last row, which gives 0.25 * (1 + 2 + 3 + 4)
    // = 2.5 times j.
    const Rows fired = ParaformerCif::integrateAndFire(rows, std::vector<float>{0.25f, 0.25f, 0.25f, 0.25f});
    ASSERT_EQ(fired.size(), 1u);
    for (std::size_t j = 0; j < 512; ++j) EXPECT_FLOAT_EQ(fired[0][j], 2.5f * static_cast<float>(j)) << j;
}

TEST(ParaformerCif, RefusesRowsOfUnequalWidthAndMissingAlphas) {
    // Rows narrower or wider than the first, and fewer alphas than rows, all throw
    // invalid_argument.
    EXPECT_THROW(ParaformerCif::integrateAndFire({{1, 2, 3}, {1, 2}}, std::vector<float>{0.5f, 0.5f}),
                 std::invalid_argument);
    EXPECT_THROW(ParaformerCif::integrateAndFire({{1, 2, 3}, {1, 2, 3, 4}}, std::vector<float>{0.5f, 0.5f}),
                 std::invalid_argument);
    EXPECT_THROW(ParaformerCif::integrateAndFire(oneHotRows(3), std::vector<float>{0.5f, 0.5f}),
                 std::invalid_argument);
}

}  // namespace
}  // namespace sonoscribe
