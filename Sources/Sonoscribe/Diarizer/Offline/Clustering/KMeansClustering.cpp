/*
 * Clusters embeddings into a fixed number of groups by Lloyd-style k-means on unit-length rows,
 * with its own seeded generator so that a given seed reproduces the result. clusterWithCentroids
 * handles the degenerate sizes directly. Otherwise it normalises the rows, picks k distinct rows
 * as starting centroids through a shuffle, and alternates nearest-centroid assignment with
 * recomputing centroid means. This stops when the labels stop changing or the iteration limit is
 * reached. The shuffle and the reseeding of empty clusters share the generator's state, so the
 * sequence of draws fixes the outcome.
 */
#include "Sonoscribe/Diarizer/Offline/Clustering/KMeansClustering.hpp"

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <system_error>
#include <utility>

#include "Platform/Foundation/SystemRandom.hpp"
#include "Sonoscribe/Shared/AppLogger.hpp"

namespace sonoscribe {

namespace {

// Built on first use and shared by every call.
const AppLogger& logger() {
    static const AppLogger instance("KMeansClustering");
    return instance;
}

// The full 128-bit product of two 64-bit words.
void multiplyFullWidth(std::uint64_t a, std::uint64_t b, std::uint64_t& high, std::uint64_t& low) {
    // Schoolbook multiplication on 32-bit halves. middle gathers the carry out of the low half
    // plus the low halves of the two cross products, at most about 3 * 2^32, so it cannot
    // overflow, and its top bits are carried into high.
    const std::uint64_t aLow = a & 0xffffffffu;
    const std::uint64_t aHigh = a >> 32;
    const std::uint64_t bLow = b & 0xffffffffu;
    const std::uint64_t bHigh = b >> 32;
    const std::uint64_t lowLow = aLow * bLow;
    const std::uint64_t highLow = aHigh * bLow;
    const std::uint64_t lowHigh = aLow * bHigh;
    const std::uint64_t middle = (lowLow >> 32) + (highLow & 0xffffffffu) + (lowHigh & 0xffffffffu);
    low = (middle << 32) | (lowLow & 0xffffffffu);
    high = aHigh * bHigh + (highLow >> 32) + (lowHigh >> 32) + (middle >> 32);
}

}  // namespace

std::uint64_t KMeansClustering::SeededRNG::next() {
    // Advances modulo 2^64 through unsigned wraparound and returns the whole new state, so the
    // first value is already one step past the seed.
    state_ = state_ * 6364136223846793005ULL + 1442695040888963407ULL;
    return state_;
}

std::uint64_t KMeansClustering::SeededRNG::next(std::uint64_t upperBound) {
    std::uint64_t high = 0;
    std::uint64_t low = 0;
    // The high word of a 64-bit draw times upperBound lies in [0, upperBound); the low word tells
    // whether this draw is one of the few that would bias it.
    multiplyFullWidth(next(), upperBound, high, low);
    if (low < upperBound) {
        // This is 2^64 mod upperBound, written with unsigned wraparound, and draws whose low word
        // falls below it are redrawn. For upperBound 3 it is 1, so only a low word of 0 is
        // rejected. Testing low < upperBound first skips the division for most draws, since this
        // threshold is always below upperBound.
        const std::uint64_t threshold = (0 - upperBound) % upperBound;
        while (low < threshold) {
            multiplyFullWidth(next(), upperBound, high, low);
        }
    }
    return high;
}

void KMeansClustering::SeededRNG::shuffle(std::vector<std::size_t>& values) {
    std::size_t remaining = values.size();
    std::size_t position = 0;
    while (remaining > 1) {
        // Picks one of the remaining tail elements, the current slot included, for this slot; with
        // 3 values the offsets come from next(3) and then next(2).
        const auto offset = static_cast<std::size_t>(next(remaining));
        --remaining;
        std::swap(values[position], values[position + offset]);
        ++position;
    }
}

std::uint64_t KMeansClustering::systemRandomSeed() {
    try {
        return sonoscribe::systemRandomSeed();
    } catch (const std::system_error&) {
        // No getrandom (a very old kernel): the standard library's device still gives a fresh seed.
        std::random_device device;
        // Two draws are combined into the upper and lower halves of the 64-bit seed.
        return (static_cast<std::uint64_t>(device()) << 32) ^ device();
    }
}

KMeansClustering::Result KMeansClustering::clusterWithCentroids(const std::vector<std::vector<double>>& embeddings,
                                                                std::int64_t numClusters, std::int64_t maxIterations,
                                                                std::optional<std::uint64_t> seed) {
    const std::size_t n = embeddings.size();
    if (n == 0) {
        return {};
    }
    const std::size_t dimension = embeddings.front().size();
    if (dimension == 0 || numClusters <= 0) {
        // Rows without values, or a non-positive k, give a single cluster 0 and no centroids.
        return {std::vector<std::int64_t>(n, 0), {}};
    }
    // With at least as many clusters as embeddings each row gets its own label, and the centroids
    // are the rows as given, not normalised.
    if (static_cast<std::uint64_t>(numClusters) >= n) {
        Result result{std::vector<std::int64_t>(n), embeddings};
        for (std::size_t i = 0; i < n; ++i) {
            result.clusters[i] = static_cast<std::int64_t>(i);
        }
        return result;
    }

    // Without a seed, the result can differ from call to call.
    SeededRNG rng(seed ? *seed : systemRandomSeed());
    const std::vector<std::vector<double>> normalized = normalizeEmbeddings(embeddings);
    std::vector<std::vector<double>> centroids = initializeCentroids(normalized, numClusters, rng);
    // Labels start at all zero, so the first pass stops at once only when every row already lies
    // nearest centroid 0.
    std::vector<std::int64_t> labels(n, 0);
    for (std::int64_t iteration = 0; iteration < maxIterations; ++iteration) {
        std::vector<std::int64_t> assigned = assignToCentroids(normalized, centroids);
        // On convergence the centroids returned are the ones the labels were assigned against.
        if (assigned == labels) {
            return {std::move(assigned), std::move(centroids)};
        }
        centroids = updateCentroids(normalized, assigned, numClusters, dimension, rng);
        // Logs on every iteration from the 82nd on.
        if (iteration > 80) {
            logger().warning("K-Means slow convergence at iteration " + std::to_string(iteration + 1));
        }
        labels = std::move(assigned);
    }
    // The limit was reached, or maxIterations <= 0, which returns all labels 0 with the initial
    // centroids. Otherwise the returned centroids are the means of the returned labels.
    return {std::move(labels), std::move(centroids)};
}

std::vector<std::vector<double>> KMeansClustering::normalizeEmbeddings(
    const std::vector<std::vector<double>>& embeddings) {
    std::vector<std::vector<double>> normalized = embeddings;
    for (std::vector<double>& row : normalized) {
        double squared = 0.0;
        for (const double value : row) {
            squared += value * value;
        }
        const double norm = std::sqrt(squared);
        if (norm > 1e-10) {  // a zero row stays zero rather than becoming NaN
            for (double& value : row) {
                value /= norm;
            }
        }
    }
    return normalized;
}

std::vector<std::vector<double>> KMeansClustering::initializeCentroids(const std::vector<std::vector<double>>& from,
                                                                       std::int64_t k, SeededRNG& rng) {
    std::vector<std::size_t> order(from.size());
    for (std::size_t i = 0; i < order.size(); ++i) {
        order[i] = i;
    }
    rng.shuffle(order);
    std::vector<std::vector<double>> centroids;
    // The caller guarantees k < n here, so the first k shuffled indices give k distinct rows.
    for (std::size_t i = 0; i < order.size() && static_cast<std::int64_t>(i) < k; ++i) {
        centroids.push_back(from[order[i]]);
    }
    return centroids;
}

std::vector<std::int64_t> KMeansClustering::assignToCentroids(const std::vector<std::vector<double>>& embeddings,
                                                              const std::vector<std::vector<double>>& centroids) {
    std::vector<std::int64_t> labels(embeddings.size(), 0);
    for (std::size_t i = 0; i < embeddings.size(); ++i) {
        const std::vector<double>& row = embeddings[i];
        // A row whose length matches no centroid never beats max and keeps label 0; the strict <
        // keeps the first of equal distances.
        double best = std::numeric_limits<double>::max();
        for (std::size_t c = 0; c < centroids.size(); ++c) {
            double distance = std::numeric_limits<double>::max();
            if (centroids[c].size() == row.size()) {
                distance = 0.0;
                for (std::size_t d = 0; d < row.size(); ++d) {
                    const double difference = row[d] - centroids[c][d];
                    distance += difference * difference;
                }
            }
            if (distance < best) {
                best = distance;
                labels[i] = static_cast<std::int64_t>(c);
            }
        }
    }
    return labels;
}

std::vector<std::vector<double>> KMeansClustering::updateCentroids(const std::vector<std::vector<double>>& embeddings,
                                                                   const std::vector<std::int64_t>& assignments,
                                                                   std::int64_t k, std::size_t dimension,
                                                                   SeededRNG& rng) {
    const auto clusters = static_cast<std::size_t>(k);
    // Means are not rescaled to unit length.
    std::vector<std::vector<double>> sums(clusters, std::vector<double>(dimension, 0.0));
    std::vector<std::size_t> counts(clusters, 0);
    for (std::size_t i = 0; i < embeddings.size() && i < assignments.size(); ++i) {
        const std::int64_t label = assignments[i];
        if (label < 0 || label >= k || embeddings[i].size() != dimension) {
            continue;
        }
        const auto c = static_cast<std::size_t>(label);
        for (std::size_t d = 0; d < dimension; ++d) {
            sums[c][d] += embeddings[i][d];
        }
        ++counts[c];
    }
    for (std::size_t c = 0; c < clusters; ++c) {
        if (counts[c] == 0) {
            // An empty cluster restarts from a random row; that draw comes from the shared
            // generator and so shifts every later draw.
            sums[c] = embeddings[static_cast<std::size_t>(rng.next(embeddings.size()))];
            continue;
        }
        for (double& value : sums[c]) {
            value /= static_cast<double>(counts[c]);
        }
    }
    return sums;
}

}  // namespace sonoscribe
