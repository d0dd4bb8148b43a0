#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "Sonoscribe/Diarizer/Offline/Core/OfflineDiarizerManager.hpp"
#include "Sonoscribe/Diarizer/Offline/Extraction/PLDATransform.hpp"

namespace sonoscribe {

// The clustering stage of an offline diarization run: picks the training embeddings, warm-starts with
// agglomerative clustering, refines with VBx (under the configured speaker counts), turns the result into
// centroids and assigns every embedding of the recording to one, laid out per chunk and local speaker for
// segment reconstruction. None of it throws; it borrows the configuration and the logger.
class OfflineSpeakerClustering {
public:
    using Rows = std::vector<std::vector<double>>;
    using CentroidSet = OfflineDiarizerManager::CentroidSet;

    struct Outcome {
        Rows centroids;
        std::vector<std::int64_t> assignments;  // one centroid index per timed embedding
        std::vector<std::vector<std::int64_t>> chunkAssignments;
        double seconds = 0.0;  // spent from training selection to the chunk layout
    };

    OfflineSpeakerClustering(const OfflineDiarizerConfig& config, const AppLogger& logger)
        : config_(config), logger_(logger) {}

    // `timedEmbeddings` must not be empty.
    Outcome run(const SegmentationOutput& segmentation, const std::vector<TimedEmbedding>& timedEmbeddings,
                const PLDATransform& pldaTransform) const;

    // The steps, as OfflineDiarizerManager documents them.
    static std::vector<std::size_t> selectTrainingEmbeddings(const std::vector<TimedEmbedding>& timedEmbeddings);
    CentroidSet computeCentroids(const Rows& trainingEmbeddings, const VBxOutput& vbxOutput,
                                 const std::vector<std::int64_t>& initialClusters) const;
    CentroidSet computeCentroidsFromClusters(const Rows& embeddings, const std::vector<std::int64_t>& clusters) const;
    Rows computeFallbackCentroids(const Rows& rows) const;
    static std::vector<std::int64_t> assignEmbeddings(const Rows& embeddingFeatures, const Rows& centroids);
    static std::vector<std::vector<std::int64_t>> buildChunkAssignments(
        const SegmentationOutput& segmentation, const std::vector<TimedEmbedding>& timedEmbeddings,
        const std::vector<std::int64_t>& assignments, std::int64_t clusterCount);

private:
    // Agglomerative labels of the training rows: one cluster for a single row, none for no rows.
    std::vector<std::int64_t> warmStart(const Rows& trainingEmbeddings) const;
    // VBx from the warm start under the configured speaker counts; the warm start itself when there is nothing
    // to refine.
    VBxOutput refine(const Rows& trainingEmbeddings, const Rows& trainingRho,
                     const std::vector<std::int64_t>& initialClusters, const PLDATransform& pldaTransform) const;

    const OfflineDiarizerConfig& config_;
    const AppLogger& logger_;
};

}  // namespace sonoscribe
