/*
 * Implements the offline diarizer's error type, the configuration presets and the configuration's
 * checks and derived sample counts. An error keeps its kind and raw message, while what() carries
 * a per-kind prefix built by `describe`. Each preset accessor returns one function-local static
 * built from the member defaults, so every preset equals a default-constructed part. validate()
 * checks the fields in a fixed order and throws on the first failure. samplesPerWindow and
 * samplesPerStep rely on that check and also saturate rather than overflow when it was skipped.
 * withSpeakers produces copies in which the exact speaker count and the min/max range never
 * coexist, and describeLabelCounts formats a label histogram for logging.
 */
#include "Sonoscribe/Diarizer/Offline/Core/OfflineDiarizerTypes.hpp"

#include <cmath>
#include <limits>
#include <map>

#include "Sonoscribe/Shared/DecimalText.hpp"

namespace sonoscribe {

namespace {

// Builds the text passed to std::runtime_error. noSpeechDetected ignores its message, which its
// factory leaves empty anyway.
std::string describe(OfflineDiarizationError::Kind kind, const std::string& message) {
    using Kind = OfflineDiarizationError::Kind;
    switch (kind) {
        case Kind::modelNotLoaded: return "Model not loaded: " + message;
        case Kind::invalidConfiguration: return "Invalid configuration: " + message;
        case Kind::invalidBatchSize: return "Invalid batch size: " + message;
        case Kind::processingFailed: return "Processing failed: " + message;
        case Kind::exportFailed: return "Failed to export data: " + message;
        case Kind::noSpeechDetected: return "No speech detected in audio";
    }
    // Reached only for a value outside the enumeration, in which case what() is empty.
    return {};
}

// Exclusive upper bound of a window length that fits a signed 64-bit count (2^63).
constexpr double windowSampleLimit = 9223372036854775808.0;

}  // namespace

// The raw message is stored separately so that message() returns it without the prefix that what()
// carries.
OfflineDiarizationError::OfflineDiarizationError(Kind kind, const std::string& message)
    : std::runtime_error(describe(kind, message)), kind_(kind), message_(message) {}

// A function-local static is initialised once, on first call, and C++ makes that initialisation
// thread-safe. Every caller gets a reference to the same object built from the default member
// values.
const OfflineDiarizerConfig::Segmentation& OfflineDiarizerConfig::Segmentation::community() {
    static const Segmentation preset;
    return preset;
}

const OfflineDiarizerConfig::Embedding& OfflineDiarizerConfig::Embedding::community() {
    static const Embedding preset;
    return preset;
}

const OfflineDiarizerConfig::Clustering& OfflineDiarizerConfig::Clustering::community() {
    static const Clustering preset;
    return preset;
}

const OfflineDiarizerConfig::VBx& OfflineDiarizerConfig::VBx::community() {
    static const VBx preset;
    return preset;
}

const OfflineDiarizerConfig::PostProcessing& OfflineDiarizerConfig::PostProcessing::community() {
    static const PostProcessing preset;
    return preset;
}

// The default Export holds no embeddings path, so nothing is written.
const OfflineDiarizerConfig::Export& OfflineDiarizerConfig::Export::none() {
    static const Export preset;
    return preset;
}

// Clustering and Export hold optionals and a string, so they are moved; the other parts are small
// and copied.
OfflineDiarizerConfig::OfflineDiarizerConfig(Segmentation segmentation, Embedding embedding, Clustering clustering,
                                             VBx vbx, PostProcessing postProcessing, Export exportSettings,
                                             bool exposeChunkEmbeddings)
    : segmentation(segmentation),
      embedding(embedding),
      clustering(std::move(clustering)),
      vbx(vbx),
      postProcessing(postProcessing),
      exportSettings(std::move(exportSettings)),
      exposeChunkEmbeddings(exposeChunkEmbeddings) {}

// Designated initialisers must follow the declaration order of each part's fields; reordering them
// will not compile. The speaker counts are explicitly left empty, and exposeChunkEmbeddings keeps
// its false default.
OfflineDiarizerConfig::OfflineDiarizerConfig(double clusteringThreshold, double Fa, double Fb, double windowDuration,
                                             std::int64_t sampleRate, double segmentationStepRatio,
                                             std::int64_t embeddingBatchSize, bool embeddingExcludeOverlap,
                                             EmbeddingSkipStrategy embeddingSkipStrategy, double minSegmentDuration,
                                             double minGapDuration, bool exclusiveSegments,
                                             float speechOnsetThreshold, float speechOffsetThreshold,
                                             double segmentationMinDurationOn, double segmentationMinDurationOff,
                                             std::int64_t maxVBxIterations, double convergenceTolerance,
                                             std::optional<std::string> embeddingExportPath)
    : segmentation{.windowDurationSeconds = windowDuration,
                   .sampleRate = sampleRate,
                   .minDurationOn = segmentationMinDurationOn,
                   .minDurationOff = segmentationMinDurationOff,
                   .stepRatio = segmentationStepRatio,
                   .speechOnsetThreshold = speechOnsetThreshold,
                   .speechOffsetThreshold = speechOffsetThreshold},
      embedding{.batchSize = embeddingBatchSize,
                .excludeOverlap = embeddingExcludeOverlap,
                .minSegmentDurationSeconds = minSegmentDuration,
                .skipStrategy = embeddingSkipStrategy},
      clustering{.threshold = clusteringThreshold,
                 .warmStartFa = Fa,
                 .warmStartFb = Fb,
                 .minSpeakers = std::nullopt,
                 .maxSpeakers = std::nullopt,
                 .numSpeakers = std::nullopt},
      vbx{.maxIterations = maxVBxIterations, .convergenceTolerance = convergenceTolerance},
      postProcessing{.minGapDurationSeconds = minGapDuration, .exclusiveSegments = exclusiveSegments},
      exportSettings{.embeddingsPath = std::move(embeddingExportPath)} {}

void OfflineDiarizerConfig::validate() const {
    using Error = OfflineDiarizationError;
    // Written so that a NaN fails its rule: every comparison with NaN is false.
    if (!(clustering.threshold > 0 && clustering.threshold <= std::sqrt(2.0))) {
        throw Error::invalidConfiguration("clustering.threshold must be within (0, sqrt(2)], got " +
                                          decimalText(clustering.threshold));
    }
    if (!(clustering.warmStartFa > 0 && clustering.warmStartFb > 0)) {
        throw Error::invalidConfiguration("clustering warm-start Fa/Fb must be positive (Fa=" +
                                          decimalText(clustering.warmStartFa) +
                                          ", Fb=" + decimalText(clustering.warmStartFb) + ")");
    }
    if (!(segmentation.windowDurationSeconds > 0)) {
        throw Error::invalidConfiguration("segmentation.windowDurationSeconds must be positive, got " +
                                          decimalText(segmentation.windowDurationSeconds));
    }
    if (!(segmentation.sampleRate >= 1)) {
        throw Error::invalidConfiguration("sampleRate must be positive");
    }
    if (!(segmentation.stepRatio > 0 && segmentation.stepRatio <= 1)) {
        throw Error::invalidConfiguration("segmentation.stepRatio must be within (0, 1], got " +
                                          decimalText(segmentation.stepRatio));
    }
    // Batch-size failures use their own kind, invalidBatchSize, so callers can tell them apart
    // from other configuration errors.
    if (!(embedding.batchSize >= 1)) {
        throw Error::invalidBatchSize("embeddingBatchSize must be > 0");
    }
    if (!(embedding.batchSize <= 32)) {
        throw Error::invalidBatchSize("embeddingBatchSize must be <= 32 to fit PLDA batch limits");
    }
    if (!(vbx.maxIterations >= 1)) {
        throw Error::invalidConfiguration("maxVBxIterations must be > 0, got " + std::to_string(vbx.maxIterations));
    }
    if (!(vbx.convergenceTolerance > 0)) {
        throw Error::invalidConfiguration("convergenceTolerance must be positive");
    }
    if (!(embedding.minSegmentDurationSeconds >= 0)) {
        throw Error::invalidConfiguration("embedding.minSegmentDuration must be >= 0");
    }
    if (!(postProcessing.minGapDurationSeconds >= 0)) {
        throw Error::invalidConfiguration("minGapDuration must be >= 0");
    }
    if (!(segmentation.minDurationOn >= 0)) {
        throw Error::invalidConfiguration("segmentation.minDurationOn must be >= 0");
    }
    if (!(segmentation.minDurationOff >= 0)) {
        throw Error::invalidConfiguration("segmentation.minDurationOff must be >= 0");
    }
    if (!(segmentation.speechOnsetThreshold >= 0 && segmentation.speechOnsetThreshold <= 1)) {
        throw Error::invalidConfiguration("speechOnsetThreshold must be within [0, 1], got " +
                                          floatDecimalText(segmentation.speechOnsetThreshold));
    }
    // Offset may not exceed onset: onset 0.5 with offset 0.6 fails, and offset 0.4 passes.
    if (!(segmentation.speechOffsetThreshold >= 0 &&
          segmentation.speechOffsetThreshold <= segmentation.speechOnsetThreshold)) {
        throw Error::invalidConfiguration("speechOffsetThreshold must be within [0, speechOnsetThreshold], got " +
                                          floatDecimalText(segmentation.speechOffsetThreshold));
    }
    // The window must be a sample count the stages can hold.
    const double window = segmentation.windowDurationSeconds * static_cast<double>(segmentation.sampleRate);
    // The check is on the untruncated product. The default 10 s × 16000 Hz = 160000 passes, and
    // 0.00005 s × 16000 = 0.8 fails, so samplesPerWindow() is at least 1 after validation. An
    // infinite product fails the upper bound.
    if (!(window >= 1 && window < windowSampleLimit)) {
        throw Error::invalidConfiguration("segmentation window must be a finite sample count of at least 1, got " +
                                          decimalText(window));
    }
}

// Setting an exact count clears the min/max range, so only one kind of speaker constraint is ever
// set by these copies.
OfflineDiarizerConfig OfflineDiarizerConfig::withSpeakers(std::int64_t exactly) const {
    OfflineDiarizerConfig copy = *this;
    copy.clustering.numSpeakers = exactly;
    copy.clustering.minSpeakers.reset();
    copy.clustering.maxSpeakers.reset();
    return copy;
}

// The reverse of the exact form: the range replaces numSpeakers. Either bound may stay empty.
OfflineDiarizerConfig OfflineDiarizerConfig::withSpeakers(std::optional<std::int64_t> min,
                                                          std::optional<std::int64_t> max) const {
    OfflineDiarizerConfig copy = *this;
    copy.clustering.minSpeakers = min;
    copy.clustering.maxSpeakers = max;
    copy.clustering.numSpeakers.reset();
    return copy;
}

namespace {

// Truncation toward zero of a product that validate() keeps within range; out-of-range values saturate instead
// of being undefined.
std::int64_t truncatedCount(double product) {
    // NaN fails this comparison, so isnan separates it (giving 0) from values at or below -2^63,
    // including minus infinity, which saturate to the minimum.
    if (!(product > -windowSampleLimit)) return std::isnan(product) ? 0 : std::numeric_limits<std::int64_t>::min();
    if (!(product < windowSampleLimit)) return std::numeric_limits<std::int64_t>::max();
    return static_cast<std::int64_t>(product);
}

}  // namespace

// With the defaults this is 10.0 × 16000 = 160000 samples.
std::int64_t OfflineDiarizerConfig::samplesPerWindow() const {
    return truncatedCount(segmentation.windowDurationSeconds * static_cast<double>(segmentation.sampleRate));
}

std::int64_t OfflineDiarizerConfig::samplesPerStep() const {
    // Defaults give 0.2 × 160000 = 32000. A 3-sample window with ratio 0.2 gives 0.6, which
    // truncates to 0, so the clamp to 1 keeps the hop moving forward.
    const std::int64_t step = truncatedCount(segmentation.stepRatio * static_cast<double>(samplesPerWindow()));
    return step < 1 ? 1 : step;
}

std::string describeLabelCounts(const std::vector<std::int64_t>& labels) {
    // std::map keeps labels in ascending order, which gives the printed ordering regardless of
    // input order.
    std::map<std::int64_t, std::int64_t> counts;
    for (const std::int64_t label : labels) {
        ++counts[label];
    }
    std::string text = "[";
    for (const auto& [label, count] : counts) {
        // A size above 1 means at least one pair already follows the opening bracket; an empty
        // input yields "[]".
        if (text.size() > 1) {
            text += ", ";
        }
        text += std::to_string(label) + ": " + std::to_string(count);
    }
    return text + "]";
}

}  // namespace sonoscribe
