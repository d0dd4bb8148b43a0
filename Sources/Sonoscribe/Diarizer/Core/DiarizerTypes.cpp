/*
 * Implements the diarizer's value types: the shared default configuration, stage timings with
 * derived totals and percentage and bottleneck reports, and JSON round-tripping of timings and
 * chunk embeddings. `stagesInOrder` is the one place that pairs each timing with its display name
 * and fixes their order, and both the percentage map and the bottleneck search read it. Timings
 * built by the constructor derive their two totals from the stages. Timings decoded from JSON take
 * the totals as stored.
 */
#include "Sonoscribe/Diarizer/Core/DiarizerTypes.hpp"

#include <array>
#include <utility>

#include "Platform/Foundation/JSONFields.hpp"

namespace sonoscribe {

namespace {

using Stage = std::pair<const char*, double>;  // display name, seconds

// The order is significant because `bottleneckStage` keeps the earlier stage on a tie, so
// reordering these entries changes which name a tie reports.
std::array<Stage, 6> stagesInOrder(const PipelineTimings& timings) {
    return {{{"Model Compilation", timings.modelCompilationSeconds()},
             {"Audio Loading", timings.audioLoadingSeconds()},
             {"Segmentation", timings.segmentationSeconds()},
             {"Embedding Extraction", timings.embeddingExtractionSeconds()},
             {"Speaker Clustering", timings.speakerClusteringSeconds()},
             {"Post Processing", timings.postProcessingSeconds()}}};
}

}  // namespace

const DiarizerConfig& DiarizerConfig::defaultConfig() {
    // A function-local static is initialised once, and thread-safely under C++11 rules, so every
    // call returns a reference to the same object.
    static const DiarizerConfig defaults{};
    return defaults;
}

PipelineTimings::PipelineTimings(double modelCompilationSeconds, double audioLoadingSeconds,
                                 double segmentationSeconds, double embeddingExtractionSeconds,
                                 double speakerClusteringSeconds, double postProcessingSeconds)
    : modelCompilationSeconds_(modelCompilationSeconds),
      audioLoadingSeconds_(audioLoadingSeconds),
      segmentationSeconds_(segmentationSeconds),
      embeddingExtractionSeconds_(embeddingExtractionSeconds),
      speakerClusteringSeconds_(speakerClusteringSeconds),
      postProcessingSeconds_(postProcessingSeconds),
      totalInferenceSeconds_(segmentationSeconds + embeddingExtractionSeconds + speakerClusteringSeconds),
      totalProcessingSeconds_(modelCompilationSeconds + audioLoadingSeconds + segmentationSeconds +
                              embeddingExtractionSeconds + speakerClusteringSeconds + postProcessingSeconds) {}

std::map<std::string, double> PipelineTimings::stagePercentages() const {
    std::map<std::string, double> percentages;
    // The negated test also catches a NaN total, so there is never a division by zero or by NaN;
    // all-zero stages give an empty map.
    if (!(totalProcessingSeconds_ > 0)) return percentages;
    const auto stages = stagesInOrder(*this);
    for (const auto& [name, seconds] : stages) {
        // For example, 2 s of an 8 s total gives 25. The map is keyed by name, so iterating it
        // yields alphabetical order, not pipeline order.
        percentages[name] = (seconds / totalProcessingSeconds_) * 100;
    }
    return percentages;
}

std::string PipelineTimings::bottleneckStage() const {
    const auto stages = stagesInOrder(*this);
    Stage best = stages[0];
    for (const Stage& stage : stages) {
        // Only a strictly larger value replaces `best`. Comparisons with NaN are false, so a NaN
        // stage never takes over, and a NaN first stage is never replaced.
        if (best.second < stage.second) best = stage;
    }
    return best.first;
}

nlohmann::ordered_json PipelineTimings::toJSON() const {
    nlohmann::ordered_json json;
    // `ordered_json` keeps insertion order, so keys are written in exactly this sequence.
    json["modelCompilationSeconds"] = modelCompilationSeconds_;
    json["audioLoadingSeconds"] = audioLoadingSeconds_;
    json["segmentationSeconds"] = segmentationSeconds_;
    json["embeddingExtractionSeconds"] = embeddingExtractionSeconds_;
    json["speakerClusteringSeconds"] = speakerClusteringSeconds_;
    json["postProcessingSeconds"] = postProcessingSeconds_;
    json["totalInferenceSeconds"] = totalInferenceSeconds_;
    json["totalProcessingSeconds"] = totalProcessingSeconds_;
    return json;
}

PipelineTimings PipelineTimings::fromJSON(const nlohmann::ordered_json& json) {
    using namespace JSONFields;
    // The private default constructor skips the total computation, which is what lets decoded
    // totals stay as read.
    PipelineTimings timings;
    timings.modelCompilationSeconds_ = readNumber(json, "modelCompilationSeconds");
    timings.audioLoadingSeconds_ = readNumber(json, "audioLoadingSeconds");
    timings.segmentationSeconds_ = readNumber(json, "segmentationSeconds");
    timings.embeddingExtractionSeconds_ = readNumber(json, "embeddingExtractionSeconds");
    timings.speakerClusteringSeconds_ = readNumber(json, "speakerClusteringSeconds");
    timings.postProcessingSeconds_ = readNumber(json, "postProcessingSeconds");
    timings.totalInferenceSeconds_ = readNumber(json, "totalInferenceSeconds");
    timings.totalProcessingSeconds_ = readNumber(json, "totalProcessingSeconds");
    return timings;
}

TimedSpeakerSegment::TimedSpeakerSegment(std::string speakerId, std::vector<float> embedding, float startTimeSeconds,
                                         float endTimeSeconds, float qualityScore)
    : id_(UUID::random()),
      speakerId_(std::move(speakerId)),
      embedding_(std::move(embedding)),
      startTimeSeconds_(startTimeSeconds),
      endTimeSeconds_(endTimeSeconds),
      qualityScore_(qualityScore) {}

ChunkEmbedding::ChunkEmbedding(std::string speakerId, std::int64_t chunkIndex, std::int64_t speakerIndex,
                               double startTimeSeconds, double endTimeSeconds, std::vector<float> embedding256,
                               std::vector<double> rho128)
    : speakerId_(std::move(speakerId)),
      chunkIndex_(chunkIndex),
      speakerIndex_(speakerIndex),
      startTimeSeconds_(startTimeSeconds),
      endTimeSeconds_(endTimeSeconds),
      embedding256_(std::move(embedding256)),
      rho128_(std::move(rho128)) {}

nlohmann::ordered_json ChunkEmbedding::toJSON() const {
    nlohmann::ordered_json json;
    json["speakerId"] = speakerId_;
    json["chunkIndex"] = chunkIndex_;
    json["speakerIndex"] = speakerIndex_;
    json["startTimeSeconds"] = startTimeSeconds_;
    json["endTimeSeconds"] = endTimeSeconds_;
    json["embedding256"] = embedding256_;
    json["rho128"] = rho128_;
    return json;
}

ChunkEmbedding ChunkEmbedding::fromJSON(const nlohmann::ordered_json& json) {
    using namespace JSONFields;
    // The arguments must follow the constructor's order, with `chunkIndex` before `speakerIndex`.
    // C++ leaves argument evaluation order unspecified, so when several keys are missing, which
    // read fails first is unspecified too.
    return ChunkEmbedding(readString(json, "speakerId"), readInteger(json, "chunkIndex"),
                          readInteger(json, "speakerIndex"), readNumber(json, "startTimeSeconds"),
                          readNumber(json, "endTimeSeconds"), readFloatArray(json, "embedding256"),
                          readDoubleArray(json, "rho128"));
}

}  // namespace sonoscribe
