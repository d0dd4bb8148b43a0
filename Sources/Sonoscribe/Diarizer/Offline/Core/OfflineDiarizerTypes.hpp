#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace sonoscribe {

// The offline diarizer's error; what() is the case's description.
class OfflineDiarizationError : public std::runtime_error {
public:
    enum class Kind {
        modelNotLoaded,
        invalidConfiguration,
        invalidBatchSize,
        processingFailed,
        exportFailed,
        noSpeechDetected,
    };

    static OfflineDiarizationError modelNotLoaded(const std::string& name) { return {Kind::modelNotLoaded, name}; }
    static OfflineDiarizationError invalidConfiguration(const std::string& message) {
        return {Kind::invalidConfiguration, message};
    }
    static OfflineDiarizationError invalidBatchSize(const std::string& message) {
        return {Kind::invalidBatchSize, message};
    }
    static OfflineDiarizationError processingFailed(const std::string& message) {
        return {Kind::processingFailed, message};
    }
    static OfflineDiarizationError exportFailed(const std::string& message) { return {Kind::exportFailed, message}; }
    static OfflineDiarizationError noSpeechDetected() { return {Kind::noSpeechDetected, {}}; }

    Kind kind() const noexcept { return kind_; }
    // The text the case carries; empty for noSpeechDetected.
    const std::string& message() const noexcept { return message_; }

private:
    OfflineDiarizationError(Kind kind, const std::string& message);

    Kind kind_;
    std::string message_;
};

// Configuration of the whole-recording diarizer, in seven parts. Every field is mutable; default construction
// gives the community presets (`defaultConfig()`). `validate()` is the only check; the stages assume it passed.
struct OfflineDiarizerConfig {
    struct Segmentation {
        double windowDurationSeconds = 10.0;  // seconds per analysis window
        std::int64_t sampleRate = 16000;      // Hz
        double minDurationOn = 0.0;           // seconds; shortest kept speech stretch
        double minDurationOff = 0.0;          // seconds; shortest pause
        double stepRatio = 0.2;               // hop between windows, as a fraction of the window
        float speechOnsetThreshold = 0.5f;    // probability; diagnostics only
        float speechOffsetThreshold = 0.5f;   // probability; bounded by the onset threshold

        static const Segmentation& community();
    };

    // Whether the embedding stage may reuse an earlier window's embedding of the same local speaker.
    struct EmbeddingSkipStrategy {
        enum class Kind { maskSimilarity, none };
        Kind kind = Kind::none;
        float threshold = 0.0f;  // cosine similarity of two masks; used by maskSimilarity only

        static EmbeddingSkipStrategy maskSimilarity(float threshold) { return {Kind::maskSimilarity, threshold}; }
        static EmbeddingSkipStrategy none() { return {}; }
        bool operator==(const EmbeddingSkipStrategy&) const = default;
    };

    struct Embedding {
        std::int64_t batchSize = 32;  // windows per filter-bank batch and embeddings per PLDA batch, 1...32
        bool excludeOverlap = true;   // leave frames with two or more active speakers out of each mask
        double minSegmentDurationSeconds = 1.0;
        EmbeddingSkipStrategy skipStrategy = EmbeddingSkipStrategy::none();

        static const Embedding& community();
    };

    struct Clustering {
        double threshold = 0.6;  // cosine similarity of the agglomerative warm start, (0, sqrt(2)]
        double warmStartFa = 0.07;
        double warmStartFb = 0.8;
        std::optional<std::int64_t> minSpeakers;
        std::optional<std::int64_t> maxSpeakers;
        std::optional<std::int64_t> numSpeakers;

        static const Clustering& community();
    };

    struct VBx {
        std::int64_t maxIterations = 20;
        double convergenceTolerance = 0.0001;

        static const VBx& community();
    };

    struct PostProcessing {
        double minGapDurationSeconds = 0.1;  // seconds
        bool exclusiveSegments = true;

        static const PostProcessing& community();
    };

    struct Export {
        std::optional<std::string> embeddingsPath;  // file the embedding export is written to

        static const Export& none();
    };

    Segmentation segmentation;
    Embedding embedding;
    Clustering clustering;
    VBx vbx;
    PostProcessing postProcessing;
    Export exportSettings;  // `export` is a keyword
    bool exposeChunkEmbeddings = false;

    OfflineDiarizerConfig() = default;
    OfflineDiarizerConfig(Segmentation segmentation, Embedding embedding, Clustering clustering, VBx vbx,
                          PostProcessing postProcessing, Export exportSettings, bool exposeChunkEmbeddings);
    // The flat initialiser: each value goes to the nested field of the accessor of the same name; no speaker
    // counts, no chunk embeddings.
    OfflineDiarizerConfig(double clusteringThreshold, double Fa, double Fb, double windowDuration,
                          std::int64_t sampleRate, double segmentationStepRatio, std::int64_t embeddingBatchSize,
                          bool embeddingExcludeOverlap, EmbeddingSkipStrategy embeddingSkipStrategy,
                          double minSegmentDuration, double minGapDuration, bool exclusiveSegments,
                          float speechOnsetThreshold, float speechOffsetThreshold, double segmentationMinDurationOn,
                          double segmentationMinDurationOff, std::int64_t maxVBxIterations,
                          double convergenceTolerance, std::optional<std::string> embeddingExportPath);

    // The community presets, no export, no chunk embeddings.
    static OfflineDiarizerConfig defaultConfig() { return {}; }

    // Throws OfflineDiarizationError (invalidConfiguration or invalidBatchSize) for the first rule that fails.
    void validate() const;

    // Copies with the speaker counts replaced; nothing is checked here.
    OfflineDiarizerConfig withSpeakers(std::int64_t exactly) const;
    OfflineDiarizerConfig withSpeakers(std::optional<std::int64_t> min, std::optional<std::int64_t> max) const;

    // windowDurationSeconds × sampleRate, truncated (valid once validate() passed).
    std::int64_t samplesPerWindow() const;
    // stepRatio × samplesPerWindow, truncated, at least 1.
    std::int64_t samplesPerStep() const;

    // Flat accessors of single nested fields.
    double clusteringThreshold() const { return clustering.threshold; }
    void setClusteringThreshold(double value) { clustering.threshold = value; }
    double Fa() const { return clustering.warmStartFa; }
    void setFa(double value) { clustering.warmStartFa = value; }
    double Fb() const { return clustering.warmStartFb; }
    void setFb(double value) { clustering.warmStartFb = value; }
    double windowDuration() const { return segmentation.windowDurationSeconds; }
    void setWindowDuration(double value) { segmentation.windowDurationSeconds = value; }
    std::int64_t sampleRate() const { return segmentation.sampleRate; }
    void setSampleRate(std::int64_t value) { segmentation.sampleRate = value; }
    double segmentationStepRatio() const { return segmentation.stepRatio; }
    void setSegmentationStepRatio(double value) { segmentation.stepRatio = value; }
    double segmentationMinDurationOn() const { return segmentation.minDurationOn; }
    void setSegmentationMinDurationOn(double value) { segmentation.minDurationOn = value; }
    double segmentationMinDurationOff() const { return segmentation.minDurationOff; }
    void setSegmentationMinDurationOff(double value) { segmentation.minDurationOff = value; }
    float speechOnsetThreshold() const { return segmentation.speechOnsetThreshold; }
    void setSpeechOnsetThreshold(float value) { segmentation.speechOnsetThreshold = value; }
    float speechOffsetThreshold() const { return segmentation.speechOffsetThreshold; }
    void setSpeechOffsetThreshold(float value) { segmentation.speechOffsetThreshold = value; }
    std::int64_t embeddingBatchSize() const { return embedding.batchSize; }
    void setEmbeddingBatchSize(std::int64_t value) { embedding.batchSize = value; }
    bool embeddingExcludeOverlap() const { return embedding.excludeOverlap; }
    void setEmbeddingExcludeOverlap(bool value) { embedding.excludeOverlap = value; }
    EmbeddingSkipStrategy embeddingSkipStrategy() const { return embedding.skipStrategy; }
    void setEmbeddingSkipStrategy(EmbeddingSkipStrategy value) { embedding.skipStrategy = value; }
    double minSegmentDuration() const { return embedding.minSegmentDurationSeconds; }
    void setMinSegmentDuration(double value) { embedding.minSegmentDurationSeconds = value; }
    std::int64_t maxVBxIterations() const { return vbx.maxIterations; }
    void setMaxVBxIterations(std::int64_t value) { vbx.maxIterations = value; }
    double convergenceTolerance() const { return vbx.convergenceTolerance; }
    void setConvergenceTolerance(double value) { vbx.convergenceTolerance = value; }
    double minGapDuration() const { return postProcessing.minGapDurationSeconds; }
    void setMinGapDuration(double value) { postProcessing.minGapDurationSeconds = value; }
    bool exclusiveSegments() const { return postProcessing.exclusiveSegments; }
    void setExclusiveSegments(bool value) { postProcessing.exclusiveSegments = value; }
    const std::optional<std::string>& embeddingExportPath() const { return exportSettings.embeddingsPath; }
    void setEmbeddingExportPath(std::optional<std::string> value) { exportSettings.embeddingsPath = std::move(value); }
};

// The segmentation result of one analysis window.
struct SegmentationChunk {
    std::int64_t chunkIndex = 0;
    double chunkOffsetSeconds = 0.0;                  // window start from the start of the audio
    double frameDuration = 0.0;                       // seconds per model frame
    std::vector<std::vector<float>> logProbs;         // frame by powerset class
    std::vector<std::vector<float>> speakerWeights;   // frame by local speaker, 0.0 or 1.0
};

// Every window of a recording.
struct SegmentationOutput {
    std::vector<std::vector<std::vector<float>>> logProbs;        // window by frame by class
    std::vector<std::vector<std::vector<float>>> speakerWeights;  // window by frame by local speaker
    std::int64_t numChunks = 0;
    std::int64_t numFrames = 0;
    std::int64_t numSpeakers = 0;
    std::vector<double> chunkOffsets;  // seconds
    double frameDuration = 0.0;        // seconds
};

// One speaker embedding, for one local speaker of one window.
struct TimedEmbedding {
    std::int64_t chunkIndex = 0;
    std::int64_t speakerIndex = 0;
    std::int64_t startFrame = 0;  // first frame whose weight exceeds 0.001 (0 when none)
    std::int64_t endFrame = 0;    // last such frame, inclusive
    std::vector<float> frameWeights;  // the mask, one value per window frame
    double startTime = 0.0;           // seconds
    double endTime = 0.0;             // seconds
    std::vector<float> embedding256;
    std::vector<double> rho128;
};

// The result of VBx refinement.
struct VBxOutput {
    std::vector<std::vector<double>> gamma;  // embedding by cluster
    std::vector<double> pi;                  // per cluster
    std::vector<std::vector<std::int64_t>> hardClusters;
    std::vector<std::vector<double>> centroids;  // cluster by dimension; empty for plain VBx
    std::int64_t numClusters = 0;
    std::vector<double> elbos;
    bool wasAdjusted = false;
    std::optional<std::int64_t> originalClusterCount;
};

// How many times each label occurs, as the clustering log lines print it: "[0: 3, 1: 2]" (ascending labels).
std::string describeLabelCounts(const std::vector<std::int64_t>& labels);

}  // namespace sonoscribe
