/*
 * Loads the Supertonic3 CoreML stages and hands them out under one mutex. loadIfNeeded() runs in a
 * fixed order: it ensures the folder for the estimator variant, records it, reads the
 * configuration, then loads the encoder, the duration predictor, the vocoder and the estimator the
 * option asks for. loaded_ is set only after every load returns, so a throw leaves it false and
 * the next call repeats the whole sequence. Accessors go through loaded(), which turns an empty
 * pointer into notInitialized. vectorEstimator() maps a latent length to a bucket and keeps each
 * bucket model in bucketModels_ until unload().
 */
#include "Sonoscribe/TTS/Supertonic3/Assets/Supertonic3ModelStore.hpp"

#include <chrono>
#include <exception>

#include "Platform/Foundation/FileContents.hpp"
#include "Sonoscribe/ModelNames.hpp"
#include "Sonoscribe/Shared/DecimalText.hpp"
#include "Sonoscribe/Shared/ModelFilePresence.hpp"
#include "Sonoscribe/TTS/Supertonic3/Assets/Supertonic3ResourceDownloader.hpp"
#include "Sonoscribe/TTS/Supertonic3/Supertonic3Error.hpp"

namespace sonoscribe {

namespace fs = std::filesystem;
namespace Names = ModelNames::Supertonic3;

Supertonic3ModelStore::Supertonic3ModelStore(std::optional<fs::path> directory, MLComputeUnits computeUnits,
                                             Supertonic3VectorEstimator vectorEstimator)
    : directory_(std::move(directory)), computeUnits_(computeUnits), veOption_(vectorEstimator) {}

// A cpuOnly store pins every model to the CPU, whatever `preferred` says; any other setting is
// replaced outright by `preferred`. For example, a store made with `all` and asked for cpuAndGPU
// gives cpuAndGPU.
MLModelConfiguration Supertonic3ModelStore::configurationWith(MLComputeUnits preferred) const {
    MLModelConfiguration configuration;
    configuration.computeUnits = computeUnits_ == MLComputeUnits::cpuOnly ? MLComputeUnits::cpuOnly : preferred;
    return configuration;
}

void Supertonic3ModelStore::loadIfNeeded() {
    std::lock_guard lock(mutex_);
    if (loaded_) return;
    // The variant string decides which estimator files must already be present before the cached
    // folder is accepted without a download.
    const fs::path folder = Supertonic3ResourceDownloader::ensureModels(directory_, veOption_.downloadVariant(), {});
    // Recorded before any model loads, because repoDir(), unicodeIndexerURL() and later bucket
    // loads read it.
    repoDirectory_ = folder;
    readConfig(folder);

    logger_.info("Loading Supertonic-3 CoreML models from " + folder.string() + "\u2026");
    const auto start = std::chrono::steady_clock::now();
    // The three fixed stages and the fp16 dynamic estimator run with the store's own compute
    // units, unchanged; only the quantized estimators go through configurationWith().
    MLModelConfiguration shared;
    shared.computeUnits = computeUnits_;
    textEncoderModel_ = loadModel(folder, std::string(Names::textEncoderFile), shared);
    durationPredictorModel_ = loadModel(folder, std::string(Names::durationPredictorFile), shared);
    vocoderModel_ = loadModel(folder, std::string(Names::vocoderFile), shared);
    switch (veOption_.kind()) {
        case Supertonic3VectorEstimator::Kind::fp16Dynamic:
            vectorEstimatorModel_ = loadModel(folder, std::string(Names::vectorEstimatorFile), shared);
            break;
        case Supertonic3VectorEstimator::Kind::dynamic:
            vectorEstimatorModel_ =
                loadModel(folder, Names::vectorEstimatorFileFor(std::string(veOption_.quantization()->rawValue()), {}),
                          configurationWith(MLComputeUnits::cpuAndGPU));
            break;
        case Supertonic3VectorEstimator::Kind::aneBucketed:
            break;  // each bucket on its first use
    }
    // Reached only when every load above returned. A throw skips it, so the next call starts again
    // from the download check.
    loaded_ = true;
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    logger_.info("Supertonic-3 models loaded in " + fixedDecimalText(elapsed.count(), 2) + "s");
}

// Resets to the defaults first, so a missing or undecodable file never keeps values read by an
// earlier load.
void Supertonic3ModelStore::readConfig(const fs::path& repoDir) {
    config_ = Supertonic3Config::defaults();
    const fs::path file = repoDir / Names::configFile;
    if (!ModelFilePresence::isPresent(file)) return;
    try {
        config_ = Supertonic3Config::decode(readFileContents(file));
    } catch (const std::exception& error) {
        logger_.warning(std::string("Failed to decode tts.json (") + error.what() + "); using compile-time defaults");
    }
}

// Any exception from MLModel::load is rethrown as corruptedModel, carrying the file name and the
// original message. Only a successful load is logged.
std::shared_ptr<MLModel> Supertonic3ModelStore::loadModel(const fs::path& repoDir, const std::string& fileName,
                                                          const MLModelConfiguration& configuration) const {
    const fs::path location = repoDir / fileName;
    if (!ModelFilePresence::isPresent(location)) throw Supertonic3Error::modelFileNotFound(fileName);
    std::shared_ptr<MLModel> model;
    try {
        model = MLModel::load(location, configuration);
    } catch (const std::exception& error) {
        throw Supertonic3Error::corruptedModel(fileName, error.what());
    }
    logger_.info("Loaded " + fileName);
    return model;
}

// The single check behind every accessor: a pointer that is empty before loading or after unload()
// throws notInitialized.
std::shared_ptr<MLModel> Supertonic3ModelStore::loaded(const std::shared_ptr<MLModel>& model) const {
    if (!model) throw Supertonic3Error::notInitialized();
    return model;
}

std::shared_ptr<MLModel> Supertonic3ModelStore::textEncoder() const {
    std::lock_guard lock(mutex_);
    return loaded(textEncoderModel_);
}

std::shared_ptr<MLModel> Supertonic3ModelStore::durationPredictor() const {
    std::lock_guard lock(mutex_);
    return loaded(durationPredictorModel_);
}

std::shared_ptr<MLModel> Supertonic3ModelStore::vocoder() const {
    std::lock_guard lock(mutex_);
    return loaded(vocoderModel_);
}

// Non-bucketed options return their one estimator with the latent length unchanged. With buckets,
// the scan takes the first listed bucket at least as long as the latent; for buckets listed as
// 128, 256, a latent of 200 runs padded to 256.
Supertonic3ModelStore::Estimator Supertonic3ModelStore::vectorEstimator(std::int64_t latentLength) {
    std::lock_guard lock(mutex_);
    if (veOption_.kind() != Supertonic3VectorEstimator::Kind::aneBucketed) {
        return {loaded(vectorEstimatorModel_), latentLength};
    }
    std::optional<std::int64_t> bucket;
    for (std::int64_t candidate : Names::aneBuckets) {
        if (candidate >= latentLength) {
            bucket = candidate;
            break;
        }
    }
    if (!bucket) {
        throw Supertonic3Error::inferenceFailed(
            "vector_estimator", "latent length " + std::to_string(latentLength) + " exceeds largest ANE bucket " +
                                    std::to_string(Names::aneBuckets.back()) + "; use a dynamic VectorEstimator");
    }
    // A cached bucket is returned at once; unload() empties the map, so no bucket model outlives
    // it.
    if (const auto cached = bucketModels_.find(*bucket); cached != bucketModels_.end()) {
        return {cached->second, *bucket};
    }
    // A store being cleaned up (or never loaded) takes no new models.
    if (!loaded_ || !repoDirectory_) throw Supertonic3Error::notInitialized();
    // The load runs under the mutex with Neural Engine preference, and the model stays in the map
    // so later latents in the same bucket reuse it.
    std::shared_ptr<MLModel> model = loadModel(
        *repoDirectory_, Names::vectorEstimatorFileFor(std::string(veOption_.quantization()->rawValue()), bucket),
        configurationWith(MLComputeUnits::cpuAndNeuralEngine));
    bucketModels_.emplace(*bucket, model);
    return {std::move(model), *bucket};
}

fs::path Supertonic3ModelStore::repoDir() const {
    std::lock_guard lock(mutex_);
    if (!repoDirectory_) throw Supertonic3Error::notInitialized();
    return *repoDirectory_;
}

// Takes the mutex through repoDir(), so it throws notInitialized until a download has succeeded.
fs::path Supertonic3ModelStore::unicodeIndexerURL() const {
    return repoDir() / Names::unicodeIndexerFile;
}

// Returns a copy taken under the lock, so callers never see a configuration half-way through
// readConfig().
Supertonic3Config Supertonic3ModelStore::config() const {
    std::lock_guard lock(mutex_);
    return config_;
}

// Clearing loaded_ makes the next loadIfNeeded() run the full sequence, and makes
// vectorEstimator() refuse new bucket loads until then.
void Supertonic3ModelStore::unload() noexcept {
    std::lock_guard lock(mutex_);
    textEncoderModel_.reset();
    durationPredictorModel_.reset();
    vectorEstimatorModel_.reset();
    bucketModels_.clear();
    vocoderModel_.reset();
    loaded_ = false;
}

}  // namespace sonoscribe
