#include "Sonoscribe/Diarizer/Offline/Clustering/KMeansClustering.hpp"

#include <cmath>
#include <set>
#include <vector>

#include <gtest/gtest.h>

namespace sonoscribe {
namespace {

using Rows = std::vector<std::vector<double>>;
using Labels = std::vector<std::int64_t>;

TEST(KMeansSeededRNG, FollowsTheLinearCongruentialSequence) {
    KMeansClustering::SeededRNG zero(0);
    EXPECT_EQ(zero.next(), 1442695040888963407ULL);
    EXPECT_EQ(zero.next(), 1442695040888963407ULL * 6364136223846793005ULL + 1442695040888963407ULL);

    KMeansClustering::SeededRNG shuffler(0);
    std::vector<std::size_t> indices{0, 1, 2, 3, 4};
    shuffler.shuffle(indices);
    EXPECT_EQ(indices, (std::vector<std::size_t>{0, 1, 3, 2, 4}));

    // Bounded draws take the high word of the 128-bit product (values from the same generator in Python).
    KMeansClustering::SeededRNG bounded(12345);
    EXPECT_EQ(bounded.next(3), 0u);
    EXPECT_EQ(bounded.next(7), 1u);
    EXPECT_EQ(bounded.next(1000003), 885626u);
    EXPECT_EQ(bounded.next((1ULL << 63) + 5), 7708317054593928642ULL);
}

TEST(KMeansClustering, SeparatesGroupsAndTakesTheEarlyReturns) {
    // Two directions, the rows scaled differently: clustering works on the normalised rows.
    const Rows rows{{3, 0.1}, {0.1, 2}, {1, 0}, {0, 5}, {4, 0.3}};
    const auto result = KMeansClustering::clusterWithCentroids(rows, 2, 100, 7);
    ASSERT_EQ(result.clusters.size(), 5u);
    EXPECT_EQ(result.clusters[0], result.clusters[2]);
    EXPECT_EQ(result.clusters[0], result.clusters[4]);
    EXPECT_EQ(result.clusters[1], result.clusters[3]);
    EXPECT_NE(result.clusters[0], result.clusters[1]);
    ASSERT_EQ(result.centroids.size(), 2u);
    const auto& first = result.centroids[static_cast<std::size_t>(result.clusters[1])];
    const double norm = std::hypot(0.1, 2);
    EXPECT_NEAR(first[0], (0.1 / norm + 0) / 2, 1e-12);  // the mean of the normalised rows, not renormalised
    EXPECT_NEAR(first[1], (2 / norm + 1) / 2, 1e-12);
    EXPECT_EQ(KMeansClustering::clusterWithCentroids(rows, 2, 100, 7).clusters, result.clusters);

    // No iterations: all zeros and the initial centroids, which seed 0 draws from normalised rows 0 and 1.
    const auto initial = KMeansClustering::clusterWithCentroids(rows, 2, 0, 0);
    EXPECT_EQ(initial.clusters, Labels(5, 0));
    EXPECT_EQ(initial.centroids, KMeansClustering::normalizeEmbeddings({rows[0], rows[1]}));

    const auto own = KMeansClustering::clusterWithCentroids(rows, 5, 100);
    EXPECT_EQ(own.clusters, (Labels{0, 1, 2, 3, 4}));
    EXPECT_EQ(own.centroids, rows);
    const auto none = KMeansClustering::clusterWithCentroids(rows, 0, 100);
    EXPECT_EQ(none.clusters, Labels(5, 0));
    EXPECT_TRUE(none.centroids.empty());
    EXPECT_TRUE(KMeansClustering::clusterWithCentroids({}, 2, 100).clusters.empty());
    EXPECT_EQ(KMeansClustering::clusterWithCentroids({{}, {}}, 1, 100).clusters, Labels(2, 0));

    // Unseeded runs draw fresh seeds.
    std::set<std::uint64_t> seeds;
    for (int i = 0; i < 4; ++i) seeds.insert(KMeansClustering::systemRandomSeed());
    EXPECT_GT(seeds.size(), 1u);
}

TEST(KMeansClustering, AssignmentAndUpdateRules) {
    // Equal distances go to the lower index; a centroid of another length never wins.
    EXPECT_EQ(KMeansClustering::assignToCentroids({{0, 0}, {1, 1}}, {{1, 0, 0}, {1, 0}, {0, 1}}), (Labels{1, 1}));
    // A cluster without rows takes a random row, drawn in cluster order; a ragged row is not summed.
    KMeansClustering::SeededRNG rng(0);
    const Rows rows{{1, 0}, {0, 1}, {1, 1, 1}};
    const Rows centroids = KMeansClustering::updateCentroids(rows, {0, 0, 1}, 3, 2, rng);
    KMeansClustering::SeededRNG draws(0);
    ASSERT_EQ(centroids.size(), 3u);
    EXPECT_EQ(centroids[0], (std::vector<double>{0.5, 0.5}));
    EXPECT_EQ(centroids[1], rows[draws.next(3)]);
    EXPECT_EQ(centroids[2], rows[draws.next(3)]);
}

}  // namespace
}  // namespace sonoscribe
