/*
 * Keeps the StyleTTS2 Core ML models in memory. loadIfNeeded() resolves the repository folder
 * through StyleTTS2ResourceDownloader, loads each stage of kStages through loadBundle() with the
 * units computeUnits() picks, and publishes them together. bertModel() and samplerModel() go
 * through bucketModel(), which serves the default stage for short inputs and otherwise fetches,
 * loads and caches a bucket variant keyed by resolveBucket(). One mutex guards the stage array,
 * both bucket maps and the repository folder: every public method takes it, and the private
 * helpers expect it held.
 */
#include "Sonoscribe/TTS/StyleTTS2/Assets/StyleTTS2ModelStore.hpp"

#include <algorithm>
#include <chrono>
#include <exception>
#include <string>

#include "Sonoscribe/ModelNames.hpp"
#include "Sonoscribe/Shared/DecimalText.hpp"
#include "Sonoscribe/Shared/ModelFilePresence.hpp"
#include "Sonoscribe/TTS/StyleTTS2/Assets/StyleTTS2ResourceDownloader.hpp"
#include "Sonoscribe/TTS/StyleTTS2/StyleTTS2Constants.hpp"
#include "Sonoscribe/TTS/StyleTTS2/StyleTTS2Error.hpp"

namespace sonoscribe {

namespace {

namespace fs = std::filesystem;
namespace Names = ModelNames::StyleTTS2;
using Stage = StyleTTS2ModelStore::Stage;

// The load order used by loadIfNeeded(). Each stage is stored at the slot of its enum value, so
// models_ is indexed by Stage.
constexpr std::array<Stage, StyleTTS2ModelStore::stageCount> kStages{
    Stage::textEncoder,       Stage::bert,       Stage::refEncoder,     Stage::fusedDiffusionSampler,
    Stage::durationPredictor, Stage::fusedF0nHarSource, Stage::decoderPre, Stage::decoderUpsample,
};

// Any stage other than bert takes the sampler stem, so only bert and fusedDiffusionSampler belong
// here. For example, bucket 128 for bert gives the bert stem followed by "_t128.mlmodelc".
std::string bucketFileName(Stage stage, std::int64_t bucket) {
    const std::string_view stem = stage == Stage::bert ? Names::bert : Names::fusedDiffusionSampler;
    return std::string(stem) + "_t" + std::to_string(bucket) + ".mlmodelc";
}

}  // namespace

StyleTTS2ModelStore::StyleTTS2ModelStore(std::optional<fs::path> directory, MLComputeUnits computeUnits)
    : directory_(std::move(directory)), computeUnits_(computeUnits) {}

std::string_view StyleTTS2ModelStore::bundleName(Stage stage) {
    switch (stage) {
        case Stage::textEncoder: return Names::textEncoderFile;
        case Stage::bert: return Names::bertFile;
        case Stage::refEncoder: return Names::refEncoderFile;
        case Stage::fusedDiffusionSampler: return Names::fusedDiffusionSamplerFile;
        case Stage::durationPredictor: return Names::durationPredictorFile;
        case Stage::fusedF0nHarSource: return Names::fusedF0nHarSourceFile;
        case Stage::decoderPre: return Names::decoderPreFile;
        case Stage::decoderUpsample: return Names::decoderUpsampleFile;
    }
    return {};
}

// A configured cpuOnly overrides every stage. Any other configured value is ignored and the stage
// keeps its fixed units, so refEncoder gets cpuAndGPU even when all is configured.
MLComputeUnits StyleTTS2ModelStore::computeUnits(Stage stage, MLComputeUnits configured) {
    if (configured == MLComputeUnits::cpuOnly) return MLComputeUnits::cpuOnly;
    switch (stage) {
        case Stage::bert:
        case Stage::fusedDiffusionSampler: return MLComputeUnits::all;
        case Stage::refEncoder: return MLComputeUnits::cpuAndGPU;
        case Stage::decoderPre: return MLComputeUnits::cpuAndNeuralEngine;
        default: return MLComputeUnits::cpuOnly;
    }
}

// Expects repoDirectory_ to be set and the mutex held. Presence is checked first so that a missing
// bundle reports modelFileNotFound. Any exception from the load itself becomes corruptedModel,
// carrying its message.
std::shared_ptr<MLModel> StyleTTS2ModelStore::loadBundle(const std::string& fileName, MLComputeUnits units) const {
    const fs::path bundle = *repoDirectory_ / fileName;
    if (!ModelFilePresence::isPresent(bundle)) throw StyleTTS2Error::modelFileNotFound(fileName);
    MLModelConfiguration configuration;
    configuration.computeUnits = units;
    std::shared_ptr<MLModel> model;
    try {
        model = MLModel::load(bundle, configuration);
    } catch (const std::exception& error) {
        throw StyleTTS2Error::corruptedModel(fileName, error.what());
    }
    logger_.info("Loaded " + fileName);
    return model;
}

// The caller holds mutex_. Returns true only when every slot holds a model, which, given the
// all-or-nothing publish in loadIfNeeded(), means the full set.
bool StyleTTS2ModelStore::loadedLocked() const {
    return std::all_of(models_.begin(), models_.end(), [](const auto& model) { return model != nullptr; });
}

void StyleTTS2ModelStore::loadIfNeeded() {
    // The lock spans the download and all loads, so a concurrent caller waits and then returns at
    // the check below instead of loading again.
    const std::lock_guard lock(mutex_);
    if (loadedLocked()) return;
    // Set before any bundle loads, so the folder stays known even if a load below throws, and
    // bucket requests can still proceed.
    repoDirectory_ = StyleTTS2ResourceDownloader::ensureDefaultModels(directory_);
    logger_.info("Loading StyleTTS2 CoreML models from " + repoDirectory_->string() + "\u2026");
    const auto start = std::chrono::steady_clock::now();
    // Models are gathered locally and reach models_ only after all eight succeed. A throw midway
    // leaves models_ all empty.
    std::array<std::shared_ptr<MLModel>, stageCount> loaded;
    for (const Stage stage : kStages) {
        loaded[static_cast<std::size_t>(stage)] =
            loadBundle(std::string(bundleName(stage)), computeUnits(stage, computeUnits_));
    }
    models_ = std::move(loaded);
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    logger_.info("StyleTTS2 default models loaded in " + fixedDecimalText(elapsed.count(), 2) + "s");
}

bool StyleTTS2ModelStore::isLoaded() const {
    const std::lock_guard lock(mutex_);
    return loadedLocked();
}

std::shared_ptr<MLModel> StyleTTS2ModelStore::model(Stage stage) const {
    const std::lock_guard lock(mutex_);
    // The shared pointer is copied under the lock, so the caller can keep using the model after a
    // later unload().
    std::shared_ptr<MLModel> found = models_[static_cast<std::size_t>(stage)];
    if (!found) throw StyleTTS2Error::notInitialized();
    return found;
}

std::shared_ptr<MLModel> StyleTTS2ModelStore::bertModel(std::int64_t tokenCount) {
    const std::lock_guard lock(mutex_);
    return bucketModel(tokenCount, Stage::bert, bucketBertModels_);
}

std::shared_ptr<MLModel> StyleTTS2ModelStore::samplerModel(std::int64_t tokenCount) {
    const std::lock_guard lock(mutex_);
    return bucketModel(tokenCount, Stage::fusedDiffusionSampler, bucketSamplerModels_);
}

// Called with mutex_ held. Counts up to defaultBertTokens use the default stage model and need
// loadIfNeeded() done; longer inputs need only the repository folder. A cached bucket is returned
// without touching the file system.
std::shared_ptr<MLModel> StyleTTS2ModelStore::bucketModel(std::int64_t tokenCount, Stage stage, Buckets& buckets) {
    if (tokenCount <= StyleTTS2Constants::defaultBertTokens) {
        std::shared_ptr<MLModel> found = models_[static_cast<std::size_t>(stage)];
        if (!found) throw StyleTTS2Error::notInitialized();
        return found;
    }
    const std::int64_t bucket = resolveBucket(tokenCount);
    if (const auto found = buckets.find(bucket); found != buckets.end()) return found->second;
    if (!repoDirectory_) throw StyleTTS2Error::notInitialized();
    StyleTTS2ResourceDownloader::ensureBucket(bucket, *repoDirectory_);
    // Buckets ignore the per-stage table: they use all units, or cpuOnly when that is configured.
    const MLComputeUnits units =
        computeUnits_ == MLComputeUnits::cpuOnly ? MLComputeUnits::cpuOnly : MLComputeUnits::all;
    std::shared_ptr<MLModel> model = loadBundle(bucketFileName(stage, bucket), units);
    // Cached only after a successful load, so a failed fetch or load is retried on the next
    // request.
    buckets[bucket] = model;
    return model;
}

// Returns the first entry, in list order, that holds tokenCount. With 64, 128 and 256, a count of
// 100 gives 128 and 256 gives 256.
std::int64_t StyleTTS2ModelStore::resolveBucket(std::int64_t tokenCount) {
    for (const std::int64_t bucket : StyleTTS2Constants::bucketTokenSizes) {
        if (tokenCount <= bucket) return bucket;
    }
    throw StyleTTS2Error::noBucketAvailable(tokenCount);
}

fs::path StyleTTS2ModelStore::repoDir() const {
    const std::lock_guard lock(mutex_);
    if (!repoDirectory_) throw StyleTTS2Error::notInitialized();
    return *repoDirectory_;
}

void StyleTTS2ModelStore::unload() {
    const std::lock_guard lock(mutex_);
    // repoDirectory_ is kept, so buckets still load. Default-stage requests throw notInitialized
    // until loadIfNeeded() runs again.
    models_ = {};
    bucketBertModels_.clear();
    bucketSamplerModels_.clear();
}

}  // namespace sonoscribe
