#include "Sonoscribe/Diarizer/Offline/Core/OfflineDiarizerManager.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <exception>
#include <fstream>
#include <limits>
#include <mutex>
#include <thread>
#include <type_traits>
#include <utility>

#include "Platform/Concurrency/TaskPriority.hpp"
#include "Platform/CoreML/MLFeatureValue.hpp"
#include "Platform/CoreML/MLMultiArray.hpp"
#include "Platform/Foundation/JSONFields.hpp"
#include "Platform/Foundation/TemporaryFile.hpp"
#include "Sonoscribe/Diarizer/Offline/Clustering/AHCClustering.hpp"
#include "Sonoscribe/Diarizer/Offline/Clustering/SpeakerCountConstraints.hpp"
#include "Sonoscribe/Diarizer/Offline/Clustering/VBxClustering.hpp"
#include "Sonoscribe/Diarizer/Offline/Extraction/OfflineEmbeddingExtractor.hpp"
#include "Sonoscribe/Diarizer/Offline/Extraction/PLDATransform.hpp"
#include "Sonoscribe/Diarizer/Offline/Segmentation/OfflineSegmentationProcessor.hpp"
#include "Sonoscribe/Diarizer/Offline/Utils/OfflineReconstruction.hpp"
#include "Sonoscribe/Repo.hpp"
#include "Sonoscribe/Shared/AudioSourceFactory.hpp"
#include "Sonoscribe/Shared/BlockingStream.hpp"
#include "Sonoscribe/Shared/Cancellation.hpp"
#include "Sonoscribe/Shared/DecimalText.hpp"
#include "Sonoscribe/Shared/ZeroCopyDiarizerFeatureProvider.hpp"

namespace sonoscribe {

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

std::string speakerName(std::int64_t cluster) { return "S" + std::to_string(cluster + 1); }

// What the two concurrent stages of a run hand back.
struct StageResults {
    SegmentationOutput segmentation;
    double segmentationSeconds = 0.0;
    std::vector<TimedEmbedding> embeddings;
    double embeddingSeconds = 0.0;
};

// Runs segmentation (producer) and embedding extraction (consumer) on two owned threads linked by an unbounded
// chunk stream. A failure of either ends the stream and cancels the other; the first failure is the run's, and
// the cancellation it causes in the other stage is never reported instead of it. Both threads are joined on
// every path.
class ConcurrentStages {
public:
    ConcurrentStages(const AudioSampleSource& source, const OfflineDiarizerModels& models,
                     const OfflineDiarizerConfig& config, const OfflineDiarizerManager::ProgressCallback& progress,
                     std::int64_t expectedChunks)
        : source_(source), models_(models), config_(config), progress_(progress), expectedChunks_(expectedChunks) {}

    StageResults run() {
        std::thread segmentation([this] { segment(); });
        std::thread embedding;
        try {
            embedding = std::thread([this] { extract(); });
        } catch (...) {
            fail(std::current_exception());
            stream_.terminate();
            segmentation.join();
            throw;
        }
        segmentation.join();
        embedding.join();
        if (failure_) {
            std::rethrow_exception(failure_);
        }
        return std::move(results_);
    }

private:
    void segment() {
        applyToCurrentThread(TaskPriority::high);
        try {
            const auto started = Clock::now();
            const OfflineSegmentationProcessor processor;
            SegmentationOutput output = processor.process(
                source_, *models_.segmentationModel, config_,
                [this](const SegmentationChunk& chunk) {
                    if (progress_) {
                        progress_(chunk.chunkIndex + 1, expectedChunks_);
                    }
                    return stream_.yield(chunk) == BlockingStream<SegmentationChunk>::YieldResult::terminated
                               ? SegmentationChunkContinuation::stop
                               : SegmentationChunkContinuation::proceed;
                },
                cancellation_);
            stream_.finish();
            results_.segmentation = std::move(output);
            results_.segmentationSeconds = secondsSince(started);
        } catch (...) {
            const std::exception_ptr error = std::current_exception();
            fail(error);
            stream_.finish(error);
        }
    }

    void extract() {
        applyToCurrentThread(TaskPriority::high);
        try {
            const OfflineEmbeddingExtractor extractor(models_.fbankModel, models_.embeddingModel,
                                                      PLDATransform(models_.pldaRhoModel, models_.pldaPsi), config_);
            const auto started = Clock::now();
            results_.embeddings = extractor.extractEmbeddings(source_, stream_, cancellation_);
            results_.embeddingSeconds = secondsSince(started);
        } catch (...) {
            fail(std::current_exception());
            stream_.terminate();
        }
    }

    // Records the failure when it is the first, then stops the other stage.
    void fail(std::exception_ptr error) {
        {
            std::lock_guard lock(mutex_);
            if (!failure_) {
                failure_ = std::move(error);
            }
        }
        cancellation_.cancel();
    }

    const AudioSampleSource& source_;
    const OfflineDiarizerModels& models_;
    const OfflineDiarizerConfig& config_;
    const OfflineDiarizerManager::ProgressCallback& progress_;
    const std::int64_t expectedChunks_;
    BlockingStream<SegmentationChunk> stream_;
    const CancellationToken cancellation_ = CancellationToken::make();
    std::mutex mutex_;
    std::exception_ptr failure_;
    StageResults results_;
};

std::vector<std::vector<double>> gatherRows(const std::vector<std::vector<double>>& rows,
                                            const std::vector<std::size_t>& indices) {
    std::vector<std::vector<double>> gathered;
    gathered.reserve(indices.size());
    for (const std::size_t index : indices) {
        gathered.push_back(rows[index]);
    }
    return gathered;
}

// Unit length when the squared norm is positive; otherwise unchanged.
std::vector<double> normalized(const std::vector<double>& row) {
    double squared = 0.0;
    for (const double value : row) {
        squared += value * value;
    }
    std::vector<double> result = row;
    if (squared > 0.0) {
        const double scale = 1.0 / std::sqrt(squared);
        for (double& value : result) {
            value *= scale;
        }
    }
    return result;
}

// Adds `weight` x `row` to `sum` when their lengths agree; otherwise logs and leaves `sum` alone.
bool addScaled(std::vector<double>& sum, const std::vector<double>& row, double weight, const AppLogger& logger) {
    if (row.size() != sum.size()) {
        logger.error("Embedding of " + std::to_string(row.size()) + " values left out of a centroid of " +
                     std::to_string(sum.size()) + " values");
        return false;
    }
    for (std::size_t d = 0; d < sum.size(); ++d) {
        sum[d] += weight * row[d];
    }
    return true;
}

template <typename Floating>
void appendNumber(std::string& out, Floating value) {
    if (!std::isfinite(value)) {
        const char* type = std::is_same_v<Floating, float> ? "Float" : "Double";
        throw std::invalid_argument(std::string("Unable to encode ") + type + "." +
                                    (std::isnan(value) ? "nan" : value > 0 ? "infinity" : "-infinity") +
                                    " directly in JSON.");
    }
    char text[64];
    const auto [end, error] = std::to_chars(text, text + sizeof text, value);
    out.append(text, error == std::errc() ? end : text);
}

template <typename Floating>
void appendArray(std::string& out, const std::vector<Floating>& values) {
    out += '[';
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i > 0) {
            out += ',';
        }
        appendNumber(out, values[i]);
    }
    out += ']';
}

}  // namespace

// MARK: - Export records

std::string ExportPayload::encode(const std::vector<ExportPayload>& records) {
    std::string out = "[";
    for (const ExportPayload& record : records) {
        if (out.size() > 1) {
            out += ',';
        }
        out += "{\"chunkIndex\":" + std::to_string(record.chunkIndex);
        out += ",\"speakerIndex\":" + std::to_string(record.speakerIndex);
        out += ",\"startFrame\":" + std::to_string(record.startFrame);
        out += ",\"endFrame\":" + std::to_string(record.endFrame);
        out += ",\"startTime\":";
        appendNumber(out, record.startTime);
        out += ",\"endTime\":";
        appendNumber(out, record.endTime);
        out += ",\"embedding256\":";
        appendArray(out, record.embedding256);
        out += ",\"rho128\":";
        appendArray(out, record.rho128);
        out += ",\"cluster\":" + std::to_string(record.cluster) + "}";
    }
    return out + "]";
}

ExportPayload ExportPayload::fromJSON(const nlohmann::ordered_json& json) {
    using namespace JSONFields;
    return {readInteger(json, "chunkIndex"),     readInteger(json, "speakerIndex"), readInteger(json, "startFrame"),
            readInteger(json, "endFrame"),       readNumber(json, "startTime"),     readNumber(json, "endTime"),
            readFloatArray(json, "embedding256"), readDoubleArray(json, "rho128"),  readInteger(json, "cluster")};
}

// MARK: - Models

OfflineDiarizerManager::OfflineDiarizerManager(OfflineDiarizerConfig config)
    : logger_("OfflineDiarizer"), config_(std::move(config)) {}

void OfflineDiarizerManager::initialize(OfflineDiarizerModels models) {
    models_ = std::move(models);
    logger_.info("Offline diarizer models initialized");
}

void OfflineDiarizerManager::prepareModels(const std::optional<fs::path>& directory,
                                           const std::optional<MLModelConfiguration>& /*configuration*/,
                                           bool forceRedownload) {
    if (!forceRedownload && models_) {
        logger_.debug("Offline diarizer models already prepared; skipping load");
        return;
    }
    const fs::path base =
        fs::absolute(directory.value_or(OfflineDiarizerModels::defaultModelsDirectory())).lexically_normal();
    if (forceRedownload) {
        try {
            purgeDiarizerRepo(base);
        } catch (const std::exception& error) {
            logger_.warning(std::string("Failed to purge diarizer cache during forced reload: ") + error.what());
        }
    }

    std::optional<OfflineDiarizerModels> loaded;
    try {
        loaded = OfflineDiarizerModels::load(base);
    } catch (const std::exception& error) {
        logger_.error(std::string("Initial offline diarizer model load failed: ") + error.what());
    }
    if (loaded) {
        models_ = std::move(loaded);
        logger_.info("Offline diarizer models initialized");
        prewarmModelsIfNeeded(*models_);
        logger_.info("Offline diarizer models loaded from " + base.string());
        return;
    }

    logger_.info("Attempting fallback download and compilation");
    try {
        purgeDiarizerRepo(base);
    } catch (const std::exception& error) {
        logger_.warning(std::string("Failed to remove cached diarizer repo before fallback: ") + error.what());
    }
    try {
        loaded = OfflineDiarizerModels::load(base);
    } catch (const std::exception& error) {
        logger_.error(std::string("Fallback offline diarizer model load failed: ") + error.what());
        throw;
    }
    models_ = std::move(loaded);
    logger_.info("Offline diarizer models initialized");
    prewarmModelsIfNeeded(*models_);
    logger_.info("Fallback download + compile completed in " + fixedDecimalText(models_->compilationDuration, 2) +
                 "s at " + base.string());
}

void OfflineDiarizerManager::purgeDiarizerRepo(const fs::path& base) const {
    const fs::path target = base / Repo(Repo::diarizer).folderName();
    if (fs::exists(fs::symlink_status(target))) {
        fs::remove_all(target);
    }
}

void OfflineDiarizerManager::prewarmModelsIfNeeded(const OfflineDiarizerModels& models) const noexcept {
    auto started = Clock::now();
    try {
        prewarmSegmentationModel(*models.segmentationModel);
        logger_.debug("Segmentation model prewarmed in " + fixedDecimalText(secondsSince(started), 3) + "s");
    } catch (const std::exception& error) {
        logger_.debug(std::string("Segmentation prewarm skipped: ") + error.what());
    }
    started = Clock::now();
    try {
        prewarmEmbeddingStack(models);
        logger_.debug("Embedding stack prewarmed in " + fixedDecimalText(secondsSince(started), 3) + "s");
    } catch (const std::exception& error) {
        logger_.debug(std::string("Embedding prewarm skipped: ") + error.what());
    }
}

void OfflineDiarizerManager::prewarmSegmentationModel(const MLModel& model) const {
    const auto silence = MLMultiArray::make({1, 1, config_.samplesPerWindow()}, MLMultiArrayDataType::float32);
    const ZeroCopyDiarizerFeatureProvider input({{"audio", MLFeatureValue(silence)}});
    model.prediction(input);
}

void OfflineDiarizerManager::prewarmEmbeddingStack(const OfflineDiarizerModels& models) const {
    const OfflineEmbeddingExtractor extractor(models.fbankModel, models.embeddingModel,
                                              PLDATransform(models.pldaRhoModel, models.pldaPsi), config_);
    SegmentationOutput silence;
    silence.logProbs = {{{0.0f}}};
    silence.speakerWeights = {{{1.0f}}};
    silence.numChunks = 1;
    silence.numFrames = 1;
    silence.numSpeakers = 1;
    silence.chunkOffsets = {0.0};
    silence.frameDuration = std::max(config_.segmentation.windowDurationSeconds, 0.001);
    extractor.extractEmbeddings(std::vector<float>(static_cast<std::size_t>(config_.samplesPerWindow()), 0.0f),
                                silence);
}

// MARK: - Runs

DiarizationResult OfflineDiarizerManager::process(std::vector<float> audio, const ProgressCallback& progressCallback) {
    const ArrayAudioSampleSource source(std::move(audio));
    return process(source, 0.0, progressCallback);
}

DiarizationResult OfflineDiarizerManager::process(const fs::path& audioFile, const ProgressCallback& progressCallback) {
    const std::int64_t rate = config_.segmentation.sampleRate;
    if (rate > std::numeric_limits<int>::max()) {
        throw OfflineDiarizationError::invalidConfiguration("sampleRate " + std::to_string(rate) +
                                                            " is beyond what audio files can be converted to");
    }
    DiskBackedSource converted = AudioSourceFactory().makeDiskBackedSource(audioFile, static_cast<int>(rate));
    struct Cleanup {
        const DiskBackedAudioSampleSource& source;
        ~Cleanup() { source.cleanup(); }
    } cleanup{converted.source};
    return process(converted.source, converted.loadDuration, progressCallback);
}

DiarizationResult OfflineDiarizerManager::process(const AudioSampleSource& audioSource, double audioLoadingSeconds,
                                                  const ProgressCallback& progressCallback) {
    config_.validate();
    if (!models_) {
        prepareModels();
    }
    if (!models_) {
        throw OfflineDiarizationError::modelNotLoaded("offline-diarizer");
    }
    const OfflineDiarizerModels models = *models_;
    const OfflineDiarizerConfig config = config_;
    const auto runStarted = Clock::now();

    const std::int64_t step = config.samplesPerStep();
    const std::int64_t samples = std::max<std::int64_t>(audioSource.sampleCount(), 0);
    const std::int64_t expectedChunks = std::max<std::int64_t>(samples / step + (samples % step != 0 ? 1 : 0), 1);

    StageResults stages = ConcurrentStages(audioSource, models, config, progressCallback, expectedChunks).run();
    const std::vector<TimedEmbedding>& timed = stages.embeddings;
    logger_.debug("Segmentation completed in " + decimalText(stages.segmentationSeconds) + "s (async)");
    logger_.debug("Embedding extraction produced " + std::to_string(timed.size()) + " vectors in " +
                  decimalText(stages.embeddingSeconds) + "s (async)");

    const PLDATransform pldaTransform(models.pldaRhoModel, models.pldaPsi);
    if (timed.empty()) {
        throw OfflineDiarizationError::noSpeechDetected();
    }
    std::vector<std::vector<double>> embeddingFeatures;
    std::vector<std::vector<double>> rhoFeatures;
    embeddingFeatures.reserve(timed.size());
    rhoFeatures.reserve(timed.size());
    for (const TimedEmbedding& embedding : timed) {
        embeddingFeatures.emplace_back(embedding.embedding256.begin(), embedding.embedding256.end());
        rhoFeatures.push_back(embedding.rho128);
    }
    const auto clusteringStarted = Clock::now();

    const std::vector<std::size_t> trainingIndices = selectTrainingEmbeddings(timed);
    const std::vector<std::vector<double>> trainingEmbeddings = gatherRows(embeddingFeatures, trainingIndices);
    const std::vector<std::vector<double>> trainingRho = gatherRows(rhoFeatures, trainingIndices);
    logger_.debug("Clustering will use " + std::to_string(trainingIndices.size()) + "/" +
                  std::to_string(timed.size()) + " embeddings (NaN filtered)");

    std::vector<std::int64_t> initialClusters;
    if (trainingEmbeddings.size() >= 2) {
        initialClusters = AHCClustering().cluster(trainingEmbeddings, config.clustering.threshold);
    } else if (trainingEmbeddings.size() == 1) {
        initialClusters = {0};
    }

    VBxOutput vbxOutput;
    if (!trainingRho.empty() && !initialClusters.empty()) {
        const OfflineDiarizerConfig::Clustering& counts = config.clustering;
        std::optional<SpeakerCountConstraints> constraints;
        if (counts.numSpeakers || counts.minSpeakers || counts.maxSpeakers) {
            constraints = SpeakerCountConstraints::resolve(static_cast<std::int64_t>(trainingEmbeddings.size()),
                                                           counts.numSpeakers, counts.minSpeakers,
                                                           counts.maxSpeakers);
        }
        vbxOutput = VBxClustering(config, pldaTransform)
                        .refineWithConstraints(trainingRho, trainingEmbeddings, initialClusters, constraints);
    } else {
        vbxOutput = VBxClustering::warmStartOutput(initialClusters);
    }

    std::vector<std::vector<double>> centroids =
        computeCentroids(trainingEmbeddings, vbxOutput, initialClusters).centroids;
    if (centroids.empty()) {
        centroids = computeFallbackCentroids(embeddingFeatures);
    }
    const std::vector<std::int64_t> assignments = assignEmbeddings(embeddingFeatures, centroids);
    const std::vector<std::vector<std::int64_t>> chunkAssignments = buildChunkAssignments(
        stages.segmentation, timed, assignments, static_cast<std::int64_t>(centroids.size()));
    const double clusteringSeconds = secondsSince(clusteringStarted);
    if (assignments.empty()) {
        logger_.debug("Clustering completed in " + decimalText(clusteringSeconds) + "s with no assignments");
    } else {
        logger_.debug("Clustering completed in " + decimalText(clusteringSeconds) + "s with " +
                      std::to_string(centroids.size()) +
                      " centroids (assignment histogram: " + describeLabelCounts(assignments) + ")");
    }

    const OfflineReconstruction reconstruction(config);
    std::vector<TimedSpeakerSegment> segments =
        reconstruction.buildSegments(stages.segmentation, chunkAssignments, centroids);
    DiarizationResult::SpeakerDatabase speakerDatabase = reconstruction.buildSpeakerDatabase(segments);

    if (const auto& path = config.exportSettings.embeddingsPath) {
        exportEmbeddings(timed, assignments, *path);
    }
    std::optional<std::vector<ChunkEmbedding>> chunkEmbeddings;
    if (config.exposeChunkEmbeddings) {
        chunkEmbeddings = buildPublicChunkEmbeddings(timed, assignments, logger_);
    }

    const double elapsed = secondsSince(runStarted);
    const double postProcessing =
        std::max(0.0, elapsed - stages.segmentationSeconds - stages.embeddingSeconds - clusteringSeconds);
    const PipelineTimings timings(models.compilationDuration, audioLoadingSeconds, stages.segmentationSeconds,
                                  stages.embeddingSeconds, clusteringSeconds, postProcessing);
    return DiarizationResult(std::move(segments), std::move(speakerDatabase), std::move(chunkEmbeddings), timings);
}

// MARK: - Clustering steps

std::vector<std::size_t> OfflineDiarizerManager::selectTrainingEmbeddings(
    const std::vector<TimedEmbedding>& timedEmbeddings) {
    std::vector<std::size_t> indices;
    for (std::size_t i = 0; i < timedEmbeddings.size(); ++i) {
        const std::vector<float>& values = timedEmbeddings[i].embedding256;
        if (std::all_of(values.begin(), values.end(), [](float value) { return std::isfinite(value); })) {
            indices.push_back(i);
        }
    }
    if (indices.empty()) {
        for (std::size_t i = 0; i < timedEmbeddings.size(); ++i) {
            indices.push_back(i);
        }
    }
    return indices;
}

OfflineDiarizerManager::CentroidSet OfflineDiarizerManager::computeCentroids(
    const std::vector<std::vector<double>>& trainingEmbeddings, const VBxOutput& vbxOutput,
    const std::vector<std::int64_t>& initialClusters) const {
    if (trainingEmbeddings.empty()) {
        return {};
    }
    if (vbxOutput.wasAdjusted && !vbxOutput.centroids.empty()) {
        CentroidSet set{vbxOutput.centroids, {}};
        for (std::size_t k = 0; k < set.centroids.size(); ++k) {
            set.mapping[static_cast<std::int64_t>(k)] = static_cast<std::int64_t>(k);
        }
        return set;
    }
    if (!vbxOutput.gamma.empty() && !vbxOutput.pi.empty()) {
        const std::size_t dimension = trainingEmbeddings.front().size();
        const std::size_t rows = std::min(trainingEmbeddings.size(), vbxOutput.gamma.size());
        CentroidSet set;
        for (std::size_t k = 0; k < vbxOutput.pi.size(); ++k) {
            if (!(vbxOutput.pi[k] > 1e-7)) {
                continue;
            }
            set.mapping[static_cast<std::int64_t>(k)] = static_cast<std::int64_t>(set.centroids.size());
            std::vector<double> sum(dimension, 0.0);
            double total = 0.0;
            for (std::size_t i = 0; i < rows; ++i) {
                const std::vector<double>& responsibilities = vbxOutput.gamma[i];
                const double weight = k < responsibilities.size() ? responsibilities[k] : 0.0;
                if (weight > 0.0 && addScaled(sum, trainingEmbeddings[i], weight, logger_)) {
                    total += weight;
                }
            }
            if (total > 0.0) {
                for (double& value : sum) {
                    value /= total;
                }
            } else {
                std::fill(sum.begin(), sum.end(), 0.0);
            }
            set.centroids.push_back(std::move(sum));
        }
        if (!set.centroids.empty()) {
            return set;
        }
    }
    return computeCentroidsFromClusters(trainingEmbeddings, initialClusters);
}

OfflineDiarizerManager::CentroidSet OfflineDiarizerManager::computeCentroidsFromClusters(
    const std::vector<std::vector<double>>& embeddings, const std::vector<std::int64_t>& clusters) const {
    if (embeddings.empty() || clusters.size() != embeddings.size()) {
        return {};
    }
    std::map<std::int64_t, std::pair<std::vector<double>, std::size_t>> groups;
    for (std::size_t i = 0; i < embeddings.size(); ++i) {
        auto& [sum, count] =
            groups.try_emplace(clusters[i], std::vector<double>(embeddings[i].size(), 0.0), 0).first->second;
        if (addScaled(sum, embeddings[i], 1.0, logger_)) {
            ++count;
        }
    }
    CentroidSet set;
    for (auto& [label, group] : groups) {
        set.mapping[label] = static_cast<std::int64_t>(set.centroids.size());
        for (double& value : group.first) {
            value /= static_cast<double>(group.second);
        }
        set.centroids.push_back(std::move(group.first));
    }
    return set;
}

std::vector<std::vector<double>> OfflineDiarizerManager::computeFallbackCentroids(
    const std::vector<std::vector<double>>& rows) const {
    if (rows.empty()) {
        return {};
    }
    std::vector<double> sum(rows.front().size(), 0.0);
    std::size_t count = 0;
    for (const std::vector<double>& row : rows) {
        count += addScaled(sum, row, 1.0, logger_) ? 1 : 0;
    }
    const double scale = 1.0 / static_cast<double>(count);
    for (double& value : sum) {
        value *= scale;
    }
    return {std::move(sum)};
}

std::vector<std::int64_t> OfflineDiarizerManager::assignEmbeddings(
    const std::vector<std::vector<double>>& embeddingFeatures, const std::vector<std::vector<double>>& centroids) {
    if (embeddingFeatures.empty()) {
        return {};
    }
    if (centroids.empty()) {
        return std::vector<std::int64_t>(embeddingFeatures.size(), 0);
    }
    std::vector<std::vector<double>> units;
    units.reserve(centroids.size());
    for (const std::vector<double>& centroid : centroids) {
        units.push_back(normalized(centroid));
    }
    std::vector<std::int64_t> assignments;
    assignments.reserve(embeddingFeatures.size());
    for (const std::vector<double>& feature : embeddingFeatures) {
        const std::vector<double> row = normalized(feature);
        std::int64_t best = 0;
        double bestScore = -std::numeric_limits<double>::infinity();
        for (std::size_t c = 0; c < units.size(); ++c) {
            double score = 0.0;
            if (!row.empty() && units[c].size() == row.size()) {
                for (std::size_t d = 0; d < row.size(); ++d) {
                    score += row[d] * units[c][d];
                }
            }
            if (score > bestScore) {
                bestScore = score;
                best = static_cast<std::int64_t>(c);
            }
        }
        assignments.push_back(best);
    }
    return assignments;
}

std::vector<std::vector<std::int64_t>> OfflineDiarizerManager::buildChunkAssignments(
    const SegmentationOutput& segmentation, const std::vector<TimedEmbedding>& timedEmbeddings,
    const std::vector<std::int64_t>& assignments, std::int64_t clusterCount) {
    const auto chunks = static_cast<std::size_t>(std::max<std::int64_t>(segmentation.numChunks, 0));
    const auto speakers = static_cast<std::size_t>(std::max<std::int64_t>(segmentation.numSpeakers, 0));
    std::vector<std::vector<std::int64_t>> table(chunks, std::vector<std::int64_t>(speakers, -2));
    for (std::size_t i = 0; i < timedEmbeddings.size() && i < assignments.size(); ++i) {
        const std::int64_t cluster = assignments[i];
        const std::int64_t chunk = timedEmbeddings[i].chunkIndex;
        const std::int64_t speaker = timedEmbeddings[i].speakerIndex;
        if (chunk >= 0 && chunk < segmentation.numChunks && speaker >= 0 && speaker < segmentation.numSpeakers &&
            cluster >= 0 && cluster < clusterCount) {
            table[static_cast<std::size_t>(chunk)][static_cast<std::size_t>(speaker)] = cluster;
        }
    }
    return table;
}

std::vector<ChunkEmbedding> OfflineDiarizerManager::buildPublicChunkEmbeddings(
    const std::vector<TimedEmbedding>& timedEmbeddings, const std::vector<std::int64_t>& assignments,
    const AppLogger& logger) {
    if (timedEmbeddings.size() != assignments.size()) {
        logger.warning("buildPublicChunkEmbeddings: timedEmbeddings.count (" + std::to_string(timedEmbeddings.size()) +
                       ") != assignments.count (" + std::to_string(assignments.size()) +
                       "); chunkEmbeddings will be empty");
        return {};
    }
    std::vector<ChunkEmbedding> records;
    records.reserve(timedEmbeddings.size());
    for (std::size_t i = 0; i < timedEmbeddings.size(); ++i) {
        const TimedEmbedding& timed = timedEmbeddings[i];
        records.emplace_back(speakerName(assignments[i]), timed.chunkIndex, timed.speakerIndex, timed.startTime,
                             timed.endTime, timed.embedding256, timed.rho128);
    }
    return records;
}

// MARK: - Export

void OfflineDiarizerManager::exportEmbeddings(const std::vector<TimedEmbedding>& embeddings,
                                              const std::vector<std::int64_t>& assignments,
                                              const std::string& path) const {
    std::vector<ExportPayload> records;
    records.reserve(embeddings.size());
    for (std::size_t i = 0; i < embeddings.size(); ++i) {
        const TimedEmbedding& timed = embeddings[i];
        records.push_back({timed.chunkIndex, timed.speakerIndex, timed.startFrame, timed.endFrame, timed.startTime,
                           timed.endTime, timed.embedding256, timed.rho128,
                           i < assignments.size() ? assignments[i] : -1});
    }
    const std::string encoded = ExportPayload::encode(records);

    const fs::path target(path);
    const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
    TemporaryFile temporary(folder, target.filename().string());
    {
        std::ofstream out(temporary.path(), std::ios::binary | std::ios::trunc);
        out.write(encoded.data(), static_cast<std::streamsize>(encoded.size()));
        out.flush();
        if (!out) {
            throw fs::filesystem_error("Cannot write the embedding export", temporary.path(),
                                       std::make_error_code(std::errc::io_error));
        }
    }
    fs::permissions(temporary.path(),
                    fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
    temporary.commit(target);
    logger_.info("Exported " + std::to_string(records.size()) + " embeddings to " + path);
}

}  // namespace sonoscribe
