#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "Sonoscribe/Shared/AppLogger.hpp"

namespace sonoscribe {

// The warm start of the offline clustering: centroid-linkage agglomerative clustering of L2-normalised
// embeddings, cut top-down at the Euclidean distance that a cosine-similarity threshold stands for.
class AHCClustering {
public:
    AHCClustering();

    // One label per vector, numbered 0, 1, 2, ... in order of first appearance. Never throws: when the linkage
    // cannot be built (a NaN value, ragged rows) every vector is its own cluster, with an error log.
    std::vector<std::int64_t> cluster(const std::vector<std::vector<double>>& embeddingFeatures,
                                      double threshold) const;

    // The steps of cluster().
    // Rows scaled to unit length, flattened row-major; a zero row stays zero and a NaN stays NaN. Every row holds
    // `dimension` values.
    static std::vector<double> normalizeFeatures(const std::vector<std::vector<double>>& features,
                                                 std::size_t dimension);
    // sqrt(2 - 2t) for a cosine t clamped to [-1, 1] (logged when outside); NaN gives infinity, t >= 1 gives 0.
    double convertThresholdToDistance(double threshold) const;
    // Labels from cutting the merge table (n - 1 rows of 4) top-down at the first node of each root path whose
    // height is at most `distanceThreshold`. Child numbers outside the tree are skipped.
    static std::vector<std::int64_t> assignmentsFromDendrogram(std::span<const double> table, std::int64_t count,
                                                               double distanceThreshold);
    // Renumbers labels by first appearance.
    static std::vector<std::int64_t> remapClusterIds(const std::vector<std::int64_t>& labels);

private:
    AppLogger logger_;
};

}  // namespace sonoscribe
