/*
 * Groups speaker embeddings by agglomerative clustering. cluster() checks that all rows share one
 * length and scales each row to unit length into one flat row-major buffer. It then has
 * fastcluster build a centroid-linkage merge table, turns the cosine threshold into a Euclidean
 * cut height, and cuts the tree top-down. The cut yields labels in traversal order, which
 * remapClusterIds renumbers by first appearance over the embeddings' order. Input the linkage
 * cannot take, such as ragged rows or a failing linkage call, gives one cluster per embedding
 * instead of an exception.
 */
#include "Sonoscribe/Diarizer/Offline/Clustering/AHCClustering.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <numeric>
#include <string>

#include "FastClusterWrapper/FastClusterWrapper.hpp"
#include "Sonoscribe/Shared/DecimalText.hpp"

namespace sonoscribe {

namespace {

// Labels 0, 1, ..., count - 1: the fallback in which no two embeddings share a cluster.
std::vector<std::int64_t> eachItsOwn(std::size_t count) {
    std::vector<std::int64_t> labels(count);
    std::iota(labels.begin(), labels.end(), 0);
    return labels;
}

}  // namespace

AHCClustering::AHCClustering() : logger_("OfflineAHC") {}

std::vector<std::int64_t> AHCClustering::cluster(const std::vector<std::vector<double>>& embeddingFeatures,
                                                 double threshold) const {
    const std::size_t n = embeddingFeatures.size();
    if (n == 0) {
        return {};
    }
    // Every row is checked against the first row's length, and the first mismatch ends the check.
    const std::size_t dimension = embeddingFeatures.front().size();
    for (std::size_t i = 1; i < n; ++i) {
        if (embeddingFeatures[i].size() != dimension) {
            logger_.error("Embedding " + std::to_string(i) + " has " + std::to_string(embeddingFeatures[i].size()) +
                          " values, expected " + std::to_string(dimension) + "; every embedding is its own cluster");
            return eachItsOwn(n);
        }
    }
    // Rows with no values carry no distance, so all of them form a single cluster labelled 0; this
    // test comes before n == 1, which gives the same answer.
    if (dimension == 0) {
        return std::vector<std::int64_t>(n, 0);
    }
    if (n == 1) {
        return {0};
    }

    const std::vector<double> normalized = normalizeFeatures(embeddingFeatures, dimension);
    // The linkage writes one row of 4 values per merge, n - 1 merges in all.
    // assignmentsFromDendrogram reads the first three values of each row as left child, right
    // child and merge height.
    std::vector<double> table(4 * (n - 1), 0.0);
    const std::uint32_t status =
        fastcluster_compute_centroid_linkage(normalized.data(), n, dimension, table.data(), table.size());
    if (status != 0) {
        logger_.error("fastcluster failed with status " + std::to_string(status));
        return eachItsOwn(n);
    }
    // For example, a threshold of 0.5 becomes a cut height of sqrt(2 - 1) = 1.0.
    const double distance = convertThresholdToDistance(threshold);
    return remapClusterIds(assignmentsFromDendrogram(table, static_cast<std::int64_t>(n), distance));
}

std::vector<double> AHCClustering::normalizeFeatures(const std::vector<std::vector<double>>& features,
                                                     std::size_t dimension) {
    std::vector<double> flat(features.size() * dimension, 0.0);
    for (std::size_t i = 0; i < features.size(); ++i) {
        const std::vector<double>& row = features[i];
        const std::size_t count = std::min(dimension, row.size());
        double squared = 0.0;
        for (std::size_t d = 0; d < count; ++d) {
            squared += row[d] * row[d];
        }
        // Otherwise the row is copied as it is: a zero row stays zero, and a NaN reaches the linkage.
        const double scale = squared > 0.0 ? 1.0 / std::sqrt(squared) : 1.0;
        for (std::size_t d = 0; d < count; ++d) {
            flat[i * dimension + d] = row[d] * scale;
        }
    }
    return flat;
}

double AHCClustering::convertThresholdToDistance(double threshold) const {
    if (std::isnan(threshold)) {
        return std::numeric_limits<double>::infinity();
    }
    if (std::abs(threshold) > 1.0) {
        logger_.debug("Clustering threshold " + decimalText(threshold) + " outside cosine range; clamping to [-1, 1]");
    }
    // A threshold of 1 or more asks for identical directions, so only merges at height 0 or below
    // are joined.
    if (threshold >= 1.0) {
        return 0.0;
    }
    // The linkage runs on unit vectors, whose Euclidean distance is sqrt(2 − 2 cos).
    return std::sqrt(std::max(0.0, 2.0 - 2.0 * std::max(threshold, -1.0)));
}

std::vector<std::int64_t> AHCClustering::assignmentsFromDendrogram(std::span<const double> table, std::int64_t count,
                                                                   double distanceThreshold) {
    if (count < 1) {
        return {};
    }
    if (count == 1) {
        return {0};
    }
    const auto n = static_cast<std::size_t>(count);
    // Leaves are nodes 0..n-1 and merge row k creates node n + k, so the root is node 2n - 2.
    const std::size_t nodes = 2 * n - 1;
    std::vector<std::int64_t> left(nodes, -1);
    std::vector<std::int64_t> right(nodes, -1);
    std::vector<double> height(nodes, 0.0);
    const auto child = [&](double value) -> std::int64_t {
        // Only nodes that exist in the tree; anything else (NaN included) is no child.
        return value >= 0.0 && value < static_cast<double>(nodes) ? static_cast<std::int64_t>(value) : -1;
    };
    // The loop stops early on a short table; nodes it does not reach keep no children and height
    // 0.
    for (std::size_t k = 0; k < n - 1 && 4 * k + 3 < table.size(); ++k) {
        left[n + k] = child(table[4 * k]);
        right[n + k] = child(table[4 * k + 1]);
        height[n + k] = table[4 * k + 2];
    }

    std::vector<std::int64_t> labels(n, -1);
    std::int64_t nextLabel = 0;
    // Depth-first from the root. Each popped node is a leaf that gets its own label, a node low
    // enough to be one cluster, or a node too high whose children are visited. Example: n = 3 with
    // merges (0, 1, 0.3) and (2, 3, 1.2), cut at 1.0. Root 4 is too high, so node 3 becomes label
    // 0 covering leaves 0 and 1, and leaf 2 gets label 1.
    std::vector<std::int64_t> stack{static_cast<std::int64_t>(nodes - 1)};
    std::vector<std::int64_t> below;
    while (!stack.empty()) {
        const std::int64_t node = stack.back();
        stack.pop_back();
        // A missing child (-1) passes the index check below and is dropped here.
        if (node < 0) {
            continue;
        }
        const auto index = static_cast<std::size_t>(node);
        if (index < n) {
            if (labels[index] < 0) {
                labels[index] = nextLabel++;
            }
            continue;
        }
        if (height[index] <= distanceThreshold) {
            // The whole subtree is one cluster, whatever lies above the threshold inside it.
            below.assign(1, node);
            while (!below.empty()) {
                const auto x = static_cast<std::size_t>(below.back());
                below.pop_back();
                if (x < n) {
                    labels[x] = nextLabel;
                } else {
                    // A well-formed table only points at earlier nodes; anything else would loop.
                    for (const std::int64_t next : {left[x], right[x]}) {
                        if (next >= 0 && static_cast<std::size_t>(next) < x) {
                            below.push_back(next);
                        }
                    }
                }
            }
            ++nextLabel;
            continue;
        }
        for (const std::int64_t next : {left[index], right[index]}) {
            // Only children numbered below their parent are followed; -1 always qualifies and is
            // dropped when popped.
            if (next < node) {
                stack.push_back(next);
            }
        }
    }
    // Leaves the traversal never reached, for instance under a child number that was skipped, each
    // get a fresh label.
    for (std::int64_t& label : labels) {
        if (label < 0) {
            label = nextLabel++;
        }
    }
    return labels;
}

// try_emplace stores the map's current size only for a label not seen yet; otherwise it returns
// the stored number. So labels 5, 2, 5, 7 become 0, 1, 0, 2, and label numbers spent on subtrees
// with no leaves leave no gaps.
std::vector<std::int64_t> AHCClustering::remapClusterIds(const std::vector<std::int64_t>& labels) {
    std::map<std::int64_t, std::int64_t> renumbered;
    std::vector<std::int64_t> result;
    result.reserve(labels.size());
    for (const std::int64_t label : labels) {
        result.push_back(renumbered.try_emplace(label, static_cast<std::int64_t>(renumbered.size())).first->second);
    }
    return result;
}

}  // namespace sonoscribe
