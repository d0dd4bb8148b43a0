/*
 * Checks two vector helpers against hand-worked values. Each test passes small literal vectors and
 * compares the results either exactly or to float precision.
 */
#include "Sonoscribe/Diarizer/Offline/Utils/VDSPOperations.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace sonoscribe {
namespace {

TEST(VDSPOperationsTest, l2NormalizeScalesToUnitLength) {
    // This is a 3-4-5 triangle: the norm is 5, so the entries become 0.6 and 0.8. A zero vector
    // must come back as zeros rather than NaN from dividing by a zero norm.
    const auto unit = VDSPOperations::l2Normalize(std::vector<float>{3, 4});
    ASSERT_EQ(unit.size(), 2u);
    EXPECT_FLOAT_EQ(unit[0], 0.6f);
    EXPECT_FLOAT_EQ(unit[1], 0.8f);
    EXPECT_EQ(VDSPOperations::l2Normalize(std::vector<float>{0, 0}), (std::vector<float>{0, 0}));
    EXPECT_TRUE(VDSPOperations::l2Normalize(std::vector<float>{}).empty());
}

TEST(VDSPOperationsTest, logSumExpIsStable) {
    const float infinity = std::numeric_limits<float>::infinity();
    EXPECT_EQ(VDSPOperations::logSumExp(std::vector<float>{}), -infinity);
    EXPECT_FLOAT_EQ(VDSPOperations::logSumExp(std::vector<float>{0, 0}), std::log(2.0f));
    // Summing exp(1000) directly would overflow a float. The expected 1000 + log 2 is only
    // reachable if the maximum is taken out before exponentiating.
    EXPECT_FLOAT_EQ(VDSPOperations::logSumExp(std::vector<float>{1000, 1000}), 1000.0f + std::log(2.0f));
    EXPECT_FLOAT_EQ(VDSPOperations::logSumExp(std::vector<float>{-1000, 0}), 0.0f);
    EXPECT_EQ(VDSPOperations::logSumExp(std::vector<float>{-infinity, -infinity}), -infinity);
    EXPECT_EQ(VDSPOperations::logSumExp(std::vector<float>{1, infinity}), infinity);
}

}  // namespace
}  // namespace sonoscribe
