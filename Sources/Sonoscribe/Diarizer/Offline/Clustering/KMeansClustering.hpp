#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace sonoscribe {

// Spherical k-means over embeddings, used to hold the offline clustering to a requested speaker count.
struct KMeansClustering {
    // A 64-bit linear congruential generator; the same seed gives the same clustering.
    class SeededRNG {
    public:
        explicit SeededRNG(std::uint64_t seed) : state_(seed) {}

        std::uint64_t next();
        // Uniform in [0, upperBound) by rejection on the 128-bit product; upperBound >= 1.
        std::uint64_t next(std::uint64_t upperBound);
        // Forward Fisher-Yates.
        void shuffle(std::vector<std::size_t>& values);

    private:
        std::uint64_t state_;
    };

    struct Result {
        std::vector<std::int64_t> clusters;             // one label per embedding
        std::vector<std::vector<double>> centroids;    // one row per cluster
    };

    // Seeded from the system's random source when no seed is given. Never fails: no embeddings give nothing;
    // k <= 0 or empty embeddings give all labels 0 and no centroids; k >= n gives every embedding its own
    // cluster with the embeddings themselves as centroids.
    static Result clusterWithCentroids(const std::vector<std::vector<double>>& embeddings, std::int64_t numClusters,
                                       std::int64_t maxIterations, std::optional<std::uint64_t> seed = std::nullopt);

    // The steps of clusterWithCentroids.
    // Each row divided by its norm when that is above 1e-10.
    static std::vector<std::vector<double>> normalizeEmbeddings(const std::vector<std::vector<double>>& embeddings);
    // The rows at the first k shuffled indices.
    static std::vector<std::vector<double>> initializeCentroids(const std::vector<std::vector<double>>& from,
                                                                std::int64_t k, SeededRNG& rng);
    // The nearest centroid per row (squared Euclidean, first of equals); a centroid of another length never wins.
    static std::vector<std::int64_t> assignToCentroids(const std::vector<std::vector<double>>& embeddings,
                                                       const std::vector<std::vector<double>>& centroids);
    // Cluster means; an empty cluster takes a random row. Rows of another length than `dimension` are not summed.
    static std::vector<std::vector<double>> updateCentroids(const std::vector<std::vector<double>>& embeddings,
                                                            const std::vector<std::int64_t>& assignments,
                                                            std::int64_t k, std::size_t dimension, SeededRNG& rng);

    // 8 bytes from the kernel's random source.
    static std::uint64_t systemRandomSeed();
};

}  // namespace sonoscribe
