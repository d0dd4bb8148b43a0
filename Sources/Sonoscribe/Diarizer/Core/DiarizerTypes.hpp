#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Platform/Foundation/UUID.hpp"

namespace sonoscribe {

// Settings of the chunked diarizer; every field starts at its default (times in seconds).
struct DiarizerConfig {
    float clusteringThreshold = 0.7f;         // cosine distance; the speaker database uses 1.2x and 0.8x of it
    float minSpeechDuration = 1.0f;           // least speech that founds a speaker; shorter segments are dropped
    float minEmbeddingUpdateDuration = 2.0f;  // handed to the speaker database
    float minSilenceGap = 0.5f;               // carried for callers
    std::int64_t numClusters = -1;            // requested speaker count; carried for callers
    float minActiveFramesCount = 10.0f;       // activity a local speaker needs in a window to count
    bool debugMode = false;                   // report the speaker database and timings in results
    float chunkDuration = 10.0f;              // analysis window
    float chunkOverlap = 0.0f;                // overlap of consecutive windows

    // The defaults above, made once.
    static const DiarizerConfig& defaultConfig();
};

// Wall-clock seconds spent in each stage of one run. The two totals are computed once, by the constructor,
// and kept as read when decoded (a decoded record whose totals disagree with its stages keeps them).
class PipelineTimings {
public:
    PipelineTimings(double modelCompilationSeconds, double audioLoadingSeconds, double segmentationSeconds,
                    double embeddingExtractionSeconds, double speakerClusteringSeconds, double postProcessingSeconds);

    double modelCompilationSeconds() const noexcept { return modelCompilationSeconds_; }
    double audioLoadingSeconds() const noexcept { return audioLoadingSeconds_; }
    double segmentationSeconds() const noexcept { return segmentationSeconds_; }
    double embeddingExtractionSeconds() const noexcept { return embeddingExtractionSeconds_; }
    double speakerClusteringSeconds() const noexcept { return speakerClusteringSeconds_; }
    double postProcessingSeconds() const noexcept { return postProcessingSeconds_; }
    // Segmentation, embedding extraction and clustering.
    double totalInferenceSeconds() const noexcept { return totalInferenceSeconds_; }
    // All six stages.
    double totalProcessingSeconds() const noexcept { return totalProcessingSeconds_; }

    // Each stage's display name ("Model Compilation", "Audio Loading", "Segmentation", "Embedding Extraction",
    // "Speaker Clustering", "Post Processing") to its share of the processing total in percent; empty unless
    // that total is above zero.
    std::map<std::string, double> stagePercentages() const;
    // The display name of the slowest stage; ties, and stages that are not a number, go to the earlier stage.
    std::string bottleneckStage() const;

    // Keys are the field names, written in field order; reading requires all eight and ignores others.
    nlohmann::ordered_json toJSON() const;
    static PipelineTimings fromJSON(const nlohmann::ordered_json& json);

    friend bool operator==(const PipelineTimings&, const PipelineTimings&) = default;

private:
    PipelineTimings() = default;

    double modelCompilationSeconds_ = 0;
    double audioLoadingSeconds_ = 0;
    double segmentationSeconds_ = 0;
    double embeddingExtractionSeconds_ = 0;
    double speakerClusteringSeconds_ = 0;
    double postProcessingSeconds_ = 0;
    double totalInferenceSeconds_ = 0;
    double totalProcessingSeconds_ = 0;
};

// One stretch of speech attributed to one speaker. Its id is drawn at construction, so two segments built
// from the same values are different segments.
class TimedSpeakerSegment {
public:
    TimedSpeakerSegment(std::string speakerId, std::vector<float> embedding, float startTimeSeconds,
                        float endTimeSeconds, float qualityScore);

    const UUID& id() const noexcept { return id_; }
    const std::string& speakerId() const noexcept { return speakerId_; }
    const std::vector<float>& embedding() const noexcept { return embedding_; }
    float startTimeSeconds() const noexcept { return startTimeSeconds_; }
    float endTimeSeconds() const noexcept { return endTimeSeconds_; }
    float qualityScore() const noexcept { return qualityScore_; }
    // End minus start; negative when the end precedes the start.
    float durationSeconds() const noexcept { return endTimeSeconds_ - startTimeSeconds_; }

private:
    UUID id_;
    std::string speakerId_;
    std::vector<float> embedding_;
    float startTimeSeconds_;
    float endTimeSeconds_;
    float qualityScore_;
};

// One local speaker slot of one analysis window, with the global speaker it was assigned to.
class ChunkEmbedding {
public:
    ChunkEmbedding(std::string speakerId, std::int64_t chunkIndex, std::int64_t speakerIndex, double startTimeSeconds,
                   double endTimeSeconds, std::vector<float> embedding256, std::vector<double> rho128);

    const std::string& speakerId() const noexcept { return speakerId_; }
    std::int64_t chunkIndex() const noexcept { return chunkIndex_; }
    std::int64_t speakerIndex() const noexcept { return speakerIndex_; }
    double startTimeSeconds() const noexcept { return startTimeSeconds_; }
    double endTimeSeconds() const noexcept { return endTimeSeconds_; }
    const std::vector<float>& embedding256() const noexcept { return embedding256_; }  // raw embedding
    const std::vector<double>& rho128() const noexcept { return rho128_; }             // its projection

    // Keys are the field names, written in field order; reading requires all seven and ignores others.
    nlohmann::ordered_json toJSON() const;
    static ChunkEmbedding fromJSON(const nlohmann::ordered_json& json);

    friend bool operator==(const ChunkEmbedding&, const ChunkEmbedding&) = default;

private:
    std::string speakerId_;
    std::int64_t chunkIndex_;
    std::int64_t speakerIndex_;
    double startTimeSeconds_;
    double endTimeSeconds_;
    std::vector<float> embedding256_;
    std::vector<double> rho128_;
};

// The outcome of one diarization run. An absent optional was not reported by the producer; an empty one was.
class DiarizationResult {
public:
    using SpeakerDatabase = std::map<std::string, std::vector<float>>;  // speaker id to embedding

    explicit DiarizationResult(std::vector<TimedSpeakerSegment> segments,
                               std::optional<SpeakerDatabase> speakerDatabase = std::nullopt,
                               std::optional<std::vector<ChunkEmbedding>> chunkEmbeddings = std::nullopt,
                               std::optional<PipelineTimings> timings = std::nullopt)
        : segments_(std::move(segments)),
          speakerDatabase_(std::move(speakerDatabase)),
          chunkEmbeddings_(std::move(chunkEmbeddings)),
          timings_(std::move(timings)) {}

    const std::vector<TimedSpeakerSegment>& segments() const noexcept { return segments_; }
    const std::optional<SpeakerDatabase>& speakerDatabase() const noexcept { return speakerDatabase_; }
    const std::optional<std::vector<ChunkEmbedding>>& chunkEmbeddings() const noexcept { return chunkEmbeddings_; }
    const std::optional<PipelineTimings>& timings() const noexcept { return timings_; }

private:
    std::vector<TimedSpeakerSegment> segments_;
    std::optional<SpeakerDatabase> speakerDatabase_;
    std::optional<std::vector<ChunkEmbedding>> chunkEmbeddings_;
    std::optional<PipelineTimings> timings_;
};

// Where the two compiled diarization models live.
class ModelPaths {
public:
    ModelPaths(std::filesystem::path segmentationPath, std::filesystem::path embeddingPath)
        : segmentationPath_(std::move(segmentationPath)), embeddingPath_(std::move(embeddingPath)) {}

    const std::filesystem::path& segmentationPath() const noexcept { return segmentationPath_; }
    const std::filesystem::path& embeddingPath() const noexcept { return embeddingPath_; }

private:
    std::filesystem::path segmentationPath_;
    std::filesystem::path embeddingPath_;
};

// Outcome of the audio check that runs before diarization.
struct AudioValidationResult {
    bool isValid = false;
    float durationSeconds = 0;        // sample count / 16000
    std::vector<std::string> issues;  // in the order found
};

}  // namespace sonoscribe
