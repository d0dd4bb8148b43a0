/*
 * Checks MemoryBudget's byte arithmetic. bytesOf multiplies a shape's dimensions by the element
 * size and pins any product past the int64 range at its maximum. A budget sums named shares and
 * refuses through excess() only once the total passes limitBytes, naming the total, the limit and
 * the name holding the most bytes.
 */
#include "Platform/Foundation/MemoryBudget.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace sonoscribe {
namespace {

constexpr std::int64_t kLimit = MemoryBudget::limitBytes;
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

TEST(MemoryBudget, SizesOfShapesSaturateInsteadOfWrapping) {
    struct Case {
        std::vector<std::int64_t> shape;
        std::int64_t elementBytes;
        std::int64_t bytes;
    };
    // A zero or negative dimension or element size gives 0, and an empty shape counts as one
    // element. Both saturating rows come to 2^66 (2^62 × 4 × 4 and 2^40 × 2^24 × 4), past 2^63 −
    // 1.
    const Case cases[] = {
        {{2, 3, 4}, 4, 96},
        {{}, 2, 2},  // a scalar
        {{5, 0, 7}, 4, 0},
        {{5, -1}, 4, 0},
        {{std::int64_t{1} << 62, 4}, 4, kMax},       // wraps past 2^64 unchecked
        {{std::int64_t{1} << 40, 1 << 24}, 4, kMax},  // wraps to exactly 0 unchecked
        {{3, 3}, -4, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(MemoryBudget::bytesOf(c.shape, c.elementBytes), c.bytes) << c.shape.size() << " dimensions";
    }
}

TEST(MemoryBudget, RefusesOnlyBeyondTheLimitNamingTheLargestShare) {
    MemoryBudget atLimit;
    atLimit.add("b", kLimit / 2);
    atLimit.add("a", kLimit / 4);
    // A repeated name adds to its existing share, so b ends with three quarters of the limit and a
    // with one quarter.
    atLimit.add("b", kLimit / 4);
    EXPECT_EQ(atLimit.bytes(), kLimit);
    // A total exactly at the limit is not excess.
    EXPECT_EQ(atLimit.excess(), std::nullopt);

    MemoryBudget over = atLimit;
    over.add("a", 1);
    EXPECT_EQ(over.excess(), "would take " + std::to_string(kLimit + 1) + " bytes, beyond the budget of " +
                                 std::to_string(kLimit) + "; those sized by b alone take " +
                                 std::to_string(kLimit / 4 * 3));

    // Shares that overflow 64 bits together stay beyond the budget, and say so without a wrapped figure.
    MemoryBudget huge;
    huge.add("x", {std::int64_t{1} << 62}, 4);
    huge.add("y", kMax);
    huge.add("x", -5);  // counts as nothing
    EXPECT_EQ(huge.bytes(), kMax);
    // The saturated total and x's saturated share are both shown as more than kMax − 1 rather than
    // as a figure.
    EXPECT_EQ(huge.excess(), "would take more than " + std::to_string(kMax - 1) + " bytes, beyond the budget of " +
                                 std::to_string(kLimit) + "; those sized by x alone take more than " +
                                 std::to_string(kMax - 1));
}

}  // namespace
}  // namespace sonoscribe
