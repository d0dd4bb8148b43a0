/*
 * Checks the rotary position tables against the formula they come from. Each row holds 128 cosines
 * and 128 sines, built from 64 inverse frequencies that repeat in both halves. The tests cover the
 * frequencies themselves and the rows at positions 0 and 7. They check that rows taken from a
 * whole range, from a range running past 512 positions, from `fill` and from `compute` all match
 * the formula. They also check that a copied object hands out the same frequency storage as the
 * original.
 */
#include "Sonoscribe/ASR/Qwen3/Qwen3RoPE.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace sonoscribe {
namespace {

// Row p as the formula gives it, without the tables.
Qwen3RoPE::Rows formulaRow(const Qwen3RoPE& rope, std::int64_t p) {
    // Index j and index j + 64 hold the same value because the 64 frequencies are laid out twice
    // across the 128 columns.
    Qwen3RoPE::Rows row{std::vector<float>(128), std::vector<float>(128)};
    for (std::size_t j = 0; j < 64; ++j) {
        const float angle = rope.invFreq()[j] * static_cast<float>(p);
        row.first[j] = row.first[j + 64] = std::cos(angle);
        row.second[j] = row.second[j + 64] = std::sin(angle);
    }
    return row;
}

// `computeRange` packs its rows end to end, 128 floats each, so row 3 is elements 384 to 511 of
// each vector.
Qwen3RoPE::Rows slice(const Qwen3RoPE::Rows& rows, std::size_t index) {
    const auto begin = static_cast<std::ptrdiff_t>(index * 128);
    return {{rows.first.begin() + begin, rows.first.begin() + begin + 128},
            {rows.second.begin() + begin, rows.second.begin() + begin + 128}};
}

TEST(Qwen3RoPETest, frequenciesAndTheFirstRows) {
    const Qwen3RoPE rope;
    // Frequency j is 1 / 1000000^(2j/128): j = 0 gives exactly 1, j = 32 gives an exponent of 0.5
    // and j = 63 an exponent of 126/128.
    EXPECT_EQ(rope.invFreq()[0], 1.0F);
    EXPECT_FLOAT_EQ(rope.invFreq()[32], 1.0F / std::pow(1000000.0F, 0.5F));
    EXPECT_FLOAT_EQ(rope.invFreq()[63], 1.0F / std::pow(1000000.0F, 126.0F / 128.0F));
    const auto [cos0, sin0] = rope.compute(0);
    EXPECT_EQ(cos0, std::vector<float>(128, 1.0F));
    EXPECT_EQ(sin0, std::vector<float>(128, 0.0F));
    const auto [cos7, sin7] = rope.compute(7);
    // Frequency 0 is exactly 1, so the angle at position 7 is exactly 7 and an exact comparison
    // holds.
    EXPECT_EQ(cos7[0], std::cos(7.0F));
    EXPECT_EQ(cos7[64], std::cos(7.0F));
    EXPECT_EQ(sin7[0], std::sin(7.0F));
    EXPECT_EQ(sin7[64], std::sin(7.0F));
}

TEST(Qwen3RoPETest, tableAndOnDemandRowsAgree) {
    const Qwen3RoPE rope;
    const Qwen3RoPE::Rows whole = rope.computeRange(0, 512);
    ASSERT_EQ(whole.first.size(), 512U * 128U);
    for (std::int64_t p : {0, 1, 255, 511}) EXPECT_EQ(slice(whole, static_cast<std::size_t>(p)), formulaRow(rope, p));

    // Positions 500 to 511 also fall inside the 512-row range built above, so the first 12 rows
    // can be compared with it too.
    const Qwen3RoPE::Rows crossing = rope.computeRange(500, 20);  // past the table: every row computed
    ASSERT_EQ(crossing.first.size(), 20U * 128U);
    for (std::size_t i = 0; i < 20; ++i) {
        EXPECT_EQ(slice(crossing, i), formulaRow(rope, 500 + static_cast<std::int64_t>(i)));
        if (i < 12) {
            EXPECT_EQ(slice(crossing, i), slice(whole, 500 + i));
        }
    }
    // A count of zero gives empty vectors.
    EXPECT_TRUE(rope.computeRange(3, 0).first.empty());

    std::vector<float> cosines(128);
    std::vector<float> sines(128);
    // 511 is the last row of the 512-row range; 512 and 700 lie beyond it.
    for (std::int64_t p : {511, 512, 700}) {
        rope.fill(p, cosines.data(), sines.data());
        EXPECT_EQ(Qwen3RoPE::Rows(cosines, sines), formulaRow(rope, p));
        EXPECT_EQ(rope.compute(p), formulaRow(rope, p));
    }
}

TEST(Qwen3RoPETest, copiesShareTheTables) {
    const Qwen3RoPE rope;
    const Qwen3RoPE copy = rope;
    EXPECT_EQ(copy.computeRange(10, 3), rope.computeRange(10, 3));
    // Equal addresses show that the copy reads the very same frequency storage as the original and
    // holds no copy of its own.
    EXPECT_EQ(&copy.invFreq(), &rope.invFreq());
}

}  // namespace
}  // namespace sonoscribe
