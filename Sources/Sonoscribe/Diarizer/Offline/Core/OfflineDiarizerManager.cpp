/*
 * Drives the offline diarization pipeline and manages its model set. prepareModels loads the
 * models from a base directory; if that load fails, it purges the cached repository folder and
 * tries once more, then prewarms segmentation and the embedding stack on silence. process
 * validates the configuration, loads models lazily and copies the model set and configuration. It
 * runs segmentation and extraction concurrently through OfflineConcurrentStages, then passes the
 * segmentation and timed embeddings to OfflineSpeakerClustering and OfflineReconstruction to build
 * segments and the speaker database. The clustering-step members delegate to
 * OfflineSpeakerClustering, and exportEmbeddings writes the timed embeddings with their
 * assignments as JSON through a temporary file.
 */
#include "Sonoscribe/Diarizer/Offline/Core/OfflineDiarizerManager.hpp"

#include <algorithm>
#include <chrono>
#include <exception>
#include <fstream>
#include <limits>
#include <utility>

#include "Platform/CoreML/MLFeatureValue.hpp"
#include "Platform/CoreML/MLMultiArray.hpp"
#include "Platform/Foundation/TemporaryFile.hpp"
#include "Sonoscribe/Diarizer/Offline/Core/OfflineConcurrentStages.hpp"
#include "Sonoscribe/Diarizer/Offline/Core/OfflineSpeakerClustering.hpp"
#include "Sonoscribe/Diarizer/Offline/Extraction/OfflineEmbeddingExtractor.hpp"
#include "Sonoscribe/Diarizer/Offline/Extraction/PLDATransform.hpp"
#include "Sonoscribe/Diarizer/Offline/Utils/OfflineReconstruction.hpp"
#include "Sonoscribe/Repo.hpp"
#include "Sonoscribe/Shared/AudioSourceFactory.hpp"
#include "Sonoscribe/Shared/DecimalText.hpp"
#include "Sonoscribe/Shared/ZeroCopyDiarizerFeatureProvider.hpp"

namespace sonoscribe {

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// "S1" for centroid 0. Appended rather than concatenated: GCC 12 reports a false -Wrestrict for "S" + text.
std::string speakerName(std::int64_t cluster) {
    std::string name = "S";
    // Centroids are 0-based and names are 1-based, so centroid 2 becomes "S3".
    name += std::to_string(cluster + 1);
    return name;
}

}  // namespace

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
    // The base directory is made absolute and normalized, so the log messages and the purge target
    // name one concrete folder.
    const fs::path base =
        fs::absolute(directory.value_or(OfflineDiarizerModels::defaultModelsDirectory())).lexically_normal();
    if (forceRedownload) {
        try {
            // A failed purge before a forced reload is only logged; the load below still runs on
            // whatever is on disk.
            purgeDiarizerRepo(base);
        } catch (const std::exception& error) {
            logger_.warning(std::string("Failed to purge diarizer cache during forced reload: ") + error.what());
        }
    }

    std::optional<OfflineDiarizerModels> loaded;
    try {
        // A first-load failure is logged and not thrown, because the fallback below gets a second
        // chance.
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
        // The cached folder is removed so the second load starts from an empty repository, not
        // from the files that just failed.
        purgeDiarizerRepo(base);
    } catch (const std::exception& error) {
        logger_.warning(std::string("Failed to remove cached diarizer repo before fallback: ") + error.what());
    }
    try {
        loaded = OfflineDiarizerModels::load(base);
    } catch (const std::exception& error) {
        logger_.error(std::string("Fallback offline diarizer model load failed: ") + error.what());
        // There is no third attempt, so the fallback's error reaches the caller and models_ keeps
        // its previous value.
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
    // symlink_status checks the link itself, so a dangling symlink also counts as present and is
    // removed.
    if (fs::exists(fs::symlink_status(target))) {
        fs::remove_all(target);
    }
}

// Each prewarm runs in its own try, so a segmentation failure still lets the embedding stack
// prewarm, and a std::exception from either is only logged at debug level.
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
    // The frame duration is kept positive with a 1 ms floor, even if the configured window
    // duration is zero or negative.
    silence.frameDuration = std::max(config_.segmentation.windowDurationSeconds, 0.001);
    extractor.extractEmbeddings(std::vector<float>(static_cast<std::size_t>(config_.samplesPerWindow()), 0.0f),
                                silence);
}

// MARK: - Runs

DiarizationResult OfflineDiarizerManager::process(std::vector<float> audio, const ProgressCallback& progressCallback) {
    const ArrayAudioSampleSource source(std::move(audio));
    // The samples are already in memory, so no loading time is reported.
    return process(source, 0.0, progressCallback);
}

DiarizationResult OfflineDiarizerManager::process(const fs::path& audioFile, const ProgressCallback& progressCallback) {
    const std::int64_t rate = config_.segmentation.sampleRate;
    // The file converter takes its rate as an int, so a rate that does not fit in int is rejected
    // before it is narrowed.
    if (rate > std::numeric_limits<int>::max()) {
        throw OfflineDiarizationError::invalidConfiguration("sampleRate " + std::to_string(rate) +
                                                            " is beyond what audio files can be converted to");
    }
    DiskBackedSource converted = AudioSourceFactory().makeDiskBackedSource(audioFile, static_cast<int>(rate));
    // The destructor runs on both return and throw, so the converted temporary file is cleaned up
    // on every path out of this method.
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
        // Models are loaded on first use. The second check covers a preparation that returned
        // without storing a set.
        prepareModels();
    }
    if (!models_) {
        throw OfflineDiarizationError::modelNotLoaded("offline-diarizer");
    }
    // Copies are taken so that replacing models_ or the configuration afterwards cannot change
    // this run.
    const OfflineDiarizerModels models = *models_;
    const OfflineDiarizerConfig config = config_;
    const auto runStarted = Clock::now();

    const std::int64_t step = config.samplesPerStep();
    const std::int64_t samples = std::max<std::int64_t>(audioSource.sampleCount(), 0);
    // The chunk count rounds samples / step up and is at least 1, and it is used only for
    // progress. For example, 100000 samples with a step of 16000 give 6 + 1 = 7, and an empty
    // source gives 1.
    const std::int64_t expectedChunks = std::max<std::int64_t>(samples / step + (samples % step != 0 ? 1 : 0), 1);

    OfflineConcurrentStages::Results stages =
        OfflineConcurrentStages(audioSource, models, config, progressCallback, expectedChunks).run();
    const std::vector<TimedEmbedding>& timed = stages.embeddings;
    logger_.debug("Segmentation completed in " + decimalText(stages.segmentationSeconds) + "s (async)");
    logger_.debug("Embedding extraction produced " + std::to_string(timed.size()) + " vectors in " +
                  decimalText(stages.embeddingSeconds) + "s (async)");

    const PLDATransform pldaTransform(models.pldaRhoModel, models.pldaPsi);
    // With no embeddings there is nothing to cluster, so the run ends here; segmentation alone
    // does not produce a result.
    if (timed.empty()) {
        throw OfflineDiarizationError::noSpeechDetected();
    }
    const OfflineSpeakerClustering::Outcome clustering =
        OfflineSpeakerClustering(config, logger_).run(stages.segmentation, timed, pldaTransform);
    const std::vector<std::int64_t>& assignments = clustering.assignments;
    const double clusteringSeconds = clustering.seconds;

    const OfflineReconstruction reconstruction(config);
    std::vector<TimedSpeakerSegment> segments =
        reconstruction.buildSegments(stages.segmentation, clustering.chunkAssignments, clustering.centroids);
    DiarizationResult::SpeakerDatabase speakerDatabase = reconstruction.buildSpeakerDatabase(segments);

    if (const auto& path = config.exportSettings.embeddingsPath) {
        exportEmbeddings(timed, assignments, *path);
    }
    std::optional<std::vector<ChunkEmbedding>> chunkEmbeddings;
    if (config.exposeChunkEmbeddings) {
        chunkEmbeddings = buildPublicChunkEmbeddings(timed, assignments, logger_);
    }

    const double elapsed = secondsSince(runStarted);
    // The two stages overlap in time, so their durations can add up to more than the elapsed time.
    // For example, 10 s elapsed with 6 s segmentation, 7 s extraction and 1 s clustering gives -4,
    // which is clamped to 0.
    const double postProcessing =
        std::max(0.0, elapsed - stages.segmentationSeconds - stages.embeddingSeconds - clusteringSeconds);
    const PipelineTimings timings(models.compilationDuration, audioLoadingSeconds, stages.segmentationSeconds,
                                  stages.embeddingSeconds, clusteringSeconds, postProcessing);
    return DiarizationResult(std::move(segments), std::move(speakerDatabase), std::move(chunkEmbeddings), timings);
}

// MARK: - Clustering steps

std::vector<std::size_t> OfflineDiarizerManager::selectTrainingEmbeddings(
    const std::vector<TimedEmbedding>& timedEmbeddings) {
    return OfflineSpeakerClustering::selectTrainingEmbeddings(timedEmbeddings);
}

OfflineDiarizerManager::CentroidSet OfflineDiarizerManager::computeCentroids(
    const std::vector<std::vector<double>>& trainingEmbeddings, const VBxOutput& vbxOutput,
    const std::vector<std::int64_t>& initialClusters) const {
    // A fresh OfflineSpeakerClustering is built from the manager's current config_ and logger_,
    // not from a run's copy.
    return OfflineSpeakerClustering(config_, logger_).computeCentroids(trainingEmbeddings, vbxOutput, initialClusters);
}

OfflineDiarizerManager::CentroidSet OfflineDiarizerManager::computeCentroidsFromClusters(
    const std::vector<std::vector<double>>& embeddings, const std::vector<std::int64_t>& clusters) const {
    return OfflineSpeakerClustering(config_, logger_).computeCentroidsFromClusters(embeddings, clusters);
}

std::vector<std::vector<double>> OfflineDiarizerManager::computeFallbackCentroids(
    const std::vector<std::vector<double>>& rows) const {
    return OfflineSpeakerClustering(config_, logger_).computeFallbackCentroids(rows);
}

std::vector<std::int64_t> OfflineDiarizerManager::assignEmbeddings(
    const std::vector<std::vector<double>>& embeddingFeatures, const std::vector<std::vector<double>>& centroids) {
    return OfflineSpeakerClustering::assignEmbeddings(embeddingFeatures, centroids);
}

std::vector<std::vector<std::int64_t>> OfflineDiarizerManager::buildChunkAssignments(
    const SegmentationOutput& segmentation, const std::vector<TimedEmbedding>& timedEmbeddings,
    const std::vector<std::int64_t>& assignments, std::int64_t clusterCount) {
    return OfflineSpeakerClustering::buildChunkAssignments(segmentation, timedEmbeddings, assignments, clusterCount);
}

std::vector<ChunkEmbedding> OfflineDiarizerManager::buildPublicChunkEmbeddings(
    const std::vector<TimedEmbedding>& timedEmbeddings, const std::vector<std::int64_t>& assignments,
    const AppLogger& logger) {
    // Names come from assignments by position, so a count mismatch would pair embeddings with the
    // wrong speakers; no records are built instead.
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
    // Encoding happens before any file is touched, so a non-finite value throws without creating a
    // temporary file.
    const std::string encoded = ExportPayload::encode(records);

    const fs::path target(path);
    // A bare file name has no parent path, so the temporary file goes in the current directory.
    const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
    // The temporary file is created in the target's own folder, so the commit below renames within
    // a single folder.
    TemporaryFile temporary(folder, target.filename().string());
    {
        std::ofstream out(temporary.path(), std::ios::binary | std::ios::trunc);
        out.write(encoded.data(), static_cast<std::streamsize>(encoded.size()));
        out.flush();
        // The stream is checked only after the flush, so a write that failed while buffered is
        // still caught before the rename.
        if (!out) {
            throw fs::filesystem_error("Cannot write the embedding export", temporary.path(),
                                       std::make_error_code(std::errc::io_error));
        }
    }
    // Sets read and write for the owner and read-only for group and others before the file becomes
    // visible under its final name.
    fs::permissions(temporary.path(),
                    fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
    // The file appears at the target path only after its contents were written and checked.
    temporary.commit(target);
    logger_.info("Exported " + std::to_string(records.size()) + " embeddings to " + path);
}

}  // namespace sonoscribe
