#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "Platform/CoreML/MLModelConfiguration.hpp"
#include "Sonoscribe/Diarizer/Core/DiarizerTypes.hpp"
#include "Sonoscribe/Diarizer/Offline/Core/ExportPayload.hpp"
#include "Sonoscribe/Diarizer/Offline/Core/OfflineDiarizerModels.hpp"
#include "Sonoscribe/Diarizer/Offline/Core/OfflineDiarizerTypes.hpp"
#include "Sonoscribe/Shared/AppLogger.hpp"
#include "Sonoscribe/Shared/AudioSampleSource.hpp"

namespace sonoscribe {

// The whole-recording speaker diarizer: segmentation and embedding extraction run concurrently on two owned
// threads joined by an unbounded chunk stream; then training selection, agglomerative warm start, VBx with
// optional speaker-count constraints, centroids, assignment, segment reconstruction and the speaker database.
//
// The manager holds no lock: callers do not store a model set (initialize, prepareModels) while a run reads it.
// A run copies the model set and the configuration, so later replacements affect only later runs.
class OfflineDiarizerManager {
public:
    // Chunks handed over so far and the expected chunk count; called on the segmentation thread.
    using ProgressCallback = std::function<void(std::int64_t processed, std::int64_t expected)>;

    explicit OfflineDiarizerManager(OfflineDiarizerConfig config = OfflineDiarizerConfig::defaultConfig());

    const OfflineDiarizerConfig& config() const noexcept { return config_; }
    const std::optional<OfflineDiarizerModels>& models() const noexcept { return models_; }

    // Uses this model set from now on, without a prewarm.
    void initialize(OfflineDiarizerModels models);
    // Loads (fetching and compiling when needed) and prewarms the model set from `directory` (the models base
    // directory; none: the library's). Skipped when a set is stored and no reload is forced. A failed load
    // purges the diarizer repository folder and loads once more; that second error is thrown. `configuration`
    // is accepted and not used: the model set picks each model's compute units.
    void prepareModels(const std::optional<std::filesystem::path>& directory = std::nullopt,
                       const std::optional<MLModelConfiguration>& configuration = std::nullopt,
                       bool forceRedownload = false);

    // Mono samples at config().segmentation.sampleRate.
    DiarizationResult process(std::vector<float> audio, const ProgressCallback& progressCallback = {});
    // Any readable audio file, converted to a temporary mono file at the model rate (removed on every path).
    DiarizationResult process(const std::filesystem::path& audioFile, const ProgressCallback& progressCallback = {});
    // The pipeline. Throws the configuration's error, the model set's, the stages' (the first failure of the two
    // concurrent stages, never the cancellation it caused in the other), OfflineDiarizationError::noSpeechDetected
    // and the export's errors.
    DiarizationResult process(const AudioSampleSource& audioSource, double audioLoadingSeconds,
                              const ProgressCallback& progressCallback = {});

    // Clustering steps of a run. None throws.
    struct CentroidSet {
        std::vector<std::vector<double>> centroids;
        std::map<std::int64_t, std::int64_t> mapping;  // cluster label to centroid position
    };
    // Indices of the embeddings whose embedding256 is finite; all of them when none is.
    static std::vector<std::size_t> selectTrainingEmbeddings(const std::vector<TimedEmbedding>& timedEmbeddings);
    // k-means centroids after a speaker-count adjustment, else responsibility-weighted means of the active VBx
    // clusters (weight above 1e-7), else means of the warm-start labels.
    CentroidSet computeCentroids(const std::vector<std::vector<double>>& trainingEmbeddings,
                                 const VBxOutput& vbxOutput, const std::vector<std::int64_t>& initialClusters) const;
    // Means per label in ascending label order; nothing when the counts differ.
    CentroidSet computeCentroidsFromClusters(const std::vector<std::vector<double>>& embeddings,
                                             const std::vector<std::int64_t>& clusters) const;
    // The mean of all rows (none for no rows).
    std::vector<std::vector<double>> computeFallbackCentroids(const std::vector<std::vector<double>>& rows) const;
    // The centroid of highest cosine similarity per row (the first of equals; 0 when none scores).
    static std::vector<std::int64_t> assignEmbeddings(const std::vector<std::vector<double>>& embeddingFeatures,
                                                      const std::vector<std::vector<double>>& centroids);
    // numChunks x numSpeakers centroid indices, -2 where no embedding was assigned.
    static std::vector<std::vector<std::int64_t>> buildChunkAssignments(
        const SegmentationOutput& segmentation, const std::vector<TimedEmbedding>& timedEmbeddings,
        const std::vector<std::int64_t>& assignments, std::int64_t clusterCount);
    // One record per timed embedding named after its centroid ("S1" for 0); empty, with a warning, when the
    // counts differ.
    static std::vector<ChunkEmbedding> buildPublicChunkEmbeddings(const std::vector<TimedEmbedding>& timedEmbeddings,
                                                                  const std::vector<std::int64_t>& assignments,
                                                                  const AppLogger& logger);

    // Writes every timed embedding with its assignment to `path` as one JSON array, through a temporary file in
    // the same folder renamed into place, so a failure never replaces a good file. Throws the encoder's
    // std::invalid_argument or the file system's error; no folder is created.
    void exportEmbeddings(const std::vector<TimedEmbedding>& embeddings, const std::vector<std::int64_t>& assignments,
                          const std::string& path) const;

private:
    void purgeDiarizerRepo(const std::filesystem::path& base) const;
    void prewarmModelsIfNeeded(const OfflineDiarizerModels& models) const noexcept;
    // One prediction on silence so the first run does not pay for the models' first-call set-up.
    // Segmentation: "audio" [1, 1, samplesPerWindow] float32 zeros.
    void prewarmSegmentationModel(const MLModel& model) const;
    // The filter bank, embedding and PLDA models through the extractor, on one window of zeros with a single
    // one-frame, one-speaker chunk.
    void prewarmEmbeddingStack(const OfflineDiarizerModels& models) const;

    AppLogger logger_;
    OfflineDiarizerConfig config_;
    std::optional<OfflineDiarizerModels> models_;
};

}  // namespace sonoscribe
