/*
 * Tests the agglomerative clustering front end. `cluster` turns embeddings and a cosine-similarity
 * threshold into dense labels, clamping and logging thresholds outside [-1, 1].
 * `convertThresholdToDistance` turns that similarity into the Euclidean distance at which the tree
 * is cut. `assignmentsFromDendrogram` and `remapClusterIds` cut a flat merge table and renumber
 * the result. Each case wraps its call in a `CapturedOutput` and restores it before reading the
 * error stream, so the expected log lines can be checked.
 */
#include "Sonoscribe/Diarizer/Offline/Clustering/AHCClustering.hpp"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Support/CapturedOutput.hpp"

namespace sonoscribe {
namespace {

using Labels = std::vector<std::int64_t>;
using tallowin::test::CapturedOutput;

// The distances below fit sqrt(2 - 2s) with s clamped to [-1, 1]. For example, 0.6 gives
// sqrt(0.8), 0 gives sqrt(2), -3 clamps to -1 and gives 2, and infinity clamps to 1 and gives 0.
// NaN gives infinity, so every vector merges.
TEST(AHCClusteringCut, ThresholdsCutTheSameTreeTopDown) {
    // a and b point the same way, c is near them, d and e are far from them and from each other.
    const std::vector<std::vector<double>> vectors{{1, 0}, {2, 0}, {0.9, 0.2}, {0, 1}, {-1, 0}};
    // One row per threshold, holding the labels it must produce and the clamping line it must log.
    struct Case {
        double threshold;
        Labels labels;
        const char* debugLine;  // nullptr: no clamping line
    };
    // A higher threshold demands more similarity and yields more clusters. At 1.2, clamped to 1,
    // only a and b, which share a direction, stay together. At -3 every vector joins one cluster.
    const Case cases[] = {
        {0.6, {0, 0, 0, 1, 2}, nullptr},
        {0.0, {0, 0, 0, 0, 1}, nullptr},
        {1.2, {0, 0, 1, 2, 3}, "Clustering threshold 1.2 outside cosine range; clamping to [-1, 1]"},
        {-3.0, {0, 0, 0, 0, 0}, "Clustering threshold -3.0 outside cosine range; clamping to [-1, 1]"},
        {std::numeric_limits<double>::quiet_NaN(), {0, 0, 0, 0, 0}, nullptr},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.threshold);
        // Capture starts before the call so the clamping line logged inside `cluster` is caught.
        CapturedOutput captured;
        captured.copySystemLog();
        EXPECT_EQ(AHCClustering().cluster(vectors, row.threshold), row.labels);
        captured.restore();
        const std::string log = captured.error();
        // The clamping text must appear exactly when a line is expected, so NaN passes without
        // being reported as out of range.
        EXPECT_EQ(log.find("outside cosine range") != std::string::npos, row.debugLine != nullptr) << log;
        if (row.debugLine != nullptr) {
            EXPECT_NE(log.find(row.debugLine), std::string::npos) << log;
        }
    }

    const AHCClustering clustering;
    EXPECT_NEAR(clustering.convertThresholdToDistance(0.6), std::sqrt(0.8), 1e-15);
    EXPECT_DOUBLE_EQ(clustering.convertThresholdToDistance(0.0), std::sqrt(2.0));
    EXPECT_EQ(clustering.convertThresholdToDistance(-3.0), 2.0);
    EXPECT_EQ(clustering.convertThresholdToDistance(std::numeric_limits<double>::infinity()), 0.0);
    EXPECT_EQ(clustering.convertThresholdToDistance(std::nan("")), std::numeric_limits<double>::infinity());
}

// Each merge is four doubles: left, right, distance, size. Merge k creates node n + k, so here
// merges create nodes 4, 5 and 6, and node 6 is the root at 3.0.
TEST(AHCClusteringCut, ASubtreeAtOrBelowTheThresholdIsOneClusterWhateverItHolds) {
    // Merges: (0, 1) at 1.0, (2, 4) at 0.5 (an inversion), (3, 5) at 3.0. Cut at 0.9: node 5 joins 0, 1 and 2
    // although merge 4 inside it lies above the threshold; observation 3 stays alone. Right children go first.
    const std::vector<double> table{0, 1, 1.0, 2, 2, 4, 0.5, 3, 3, 5, 3.0, 4};
    EXPECT_EQ(AHCClustering::assignmentsFromDendrogram(table, 4, 0.9), (Labels{0, 0, 0, 1}));
    // Renumbering follows first appearance. For example, 4 becomes 0, 2 becomes 1 and 7 becomes 2.
    EXPECT_EQ(AHCClustering::remapClusterIds({0, 0, 0, 1}), (Labels{0, 0, 0, 1}));
    EXPECT_EQ(AHCClustering::remapClusterIds({4, 2, 4, 7, 2}), (Labels{0, 1, 0, 2, 1}));
    // A table that points outside the tree labels what it cannot reach one by one, in index order.
    EXPECT_EQ(AHCClustering::assignmentsFromDendrogram(std::vector<double>{0, 9, 5.0, 2}, 2, 0.1), (Labels{0, 1}));
    // A single observation with no merges gets label 0, and zero observations give no labels.
    EXPECT_EQ(AHCClustering::assignmentsFromDendrogram({}, 1, 0.1), (Labels{0}));
    EXPECT_TRUE(AHCClustering::assignmentsFromDendrogram({}, 0, 0.1).empty());
}

// With no expected error line the error output must be entirely empty, not merely free of errors.
TEST(AHCClusteringCut, DegenerateInputNeverThrows) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char* name;
        std::vector<std::vector<double>> vectors;
        Labels labels;
        const char* errorLine;  // nullptr: none
    };
    // The NaN case reaches fastcluster, which reports status 5, and each vector then gets its own
    // label. Ragged rows are refused before linkage, with the same one-label-per-vector result.
    const Case cases[] = {
        {"no vectors", {}, {}, nullptr},
        {"one vector", {{3, 4}}, {0}, nullptr},
        {"empty vectors", {{}, {}, {}}, {0, 0, 0}, nullptr},
        {"zero vectors stay zero", {{0, 0}, {0, 0}, {1, 0}}, {0, 0, 1}, nullptr},
        {"a NaN value", {{1, 0}, {nan, 1}, {1, 0}}, {0, 1, 2}, "fastcluster failed with status 5"},
        {"ragged rows", {{1, 0}, {1, 0, 0}, {1, 0}}, {0, 1, 2}, "Embedding 1 has 3 values, expected 2"},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        CapturedOutput captured;
        EXPECT_EQ(AHCClustering().cluster(row.vectors, 0.6), row.labels);
        captured.restore();
        const std::string log = captured.error();
        if (row.errorLine == nullptr) {
            EXPECT_EQ(log, "");
        } else {
            EXPECT_NE(log.find(std::string("[ERROR] [Sonoscribe.OfflineAHC] ") + row.errorLine), std::string::npos)
                << log;
        }
    }
    // Rows come back flattened row-major at the given width and scaled to unit length, with a zero
    // row left as zeros.
    EXPECT_EQ(AHCClustering::normalizeFeatures({{0, 2}, {0, 0}}, 2), (std::vector<double>{0, 1, 0, 0}));
}

}  // namespace
}  // namespace sonoscribe
