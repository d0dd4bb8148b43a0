/*
 * Loads an LS-EEND Core ML model and runs its steps. Both public constructors end in the one
 * taking an MLModel, which decodes and validates the "config" metadata, so every LSEENDModel holds
 * sizes that passed validated(). loadFromHuggingFace resolves the bundle path, fetches the bundle
 * when it is absent, and retries a failed load once if the downloader agrees. predict checks the
 * caller's "probs" array, runs the model under the lock, and copies out the rows after the
 * warm-up.
 */
#include "Sonoscribe/Diarizer/LS-EEND/LSEENDModel.hpp"

#include <algorithm>
#include <stdexcept>

#include "Platform/Foundation/ApplicationSupport.hpp"
#include "Sonoscribe/Diarizer/LS-EEND/LSEENDError.hpp"
#include "Sonoscribe/DownloadUtils.hpp"
#include "Sonoscribe/Shared/AppLogger.hpp"
#include "Sonoscribe/Shared/MLMultiArrayValues.hpp"
#include "Sonoscribe/Shared/ModelFilePresence.hpp"

namespace sonoscribe {

namespace fs = std::filesystem;

namespace {

// Created on first use and shared by every call in this file.
const AppLogger& logger() {
    static const AppLogger instance("LS-EEND Model");
    return instance;
}

std::shared_ptr<MLModel> loaded(const fs::path& modelURL, MLComputeUnits computeUnits) {
    MLModelConfiguration configuration;
    configuration.computeUnits = computeUnits;
    return MLModel::load(modelURL, configuration);
}

LSEENDMetadata metadataOf(const std::shared_ptr<MLModel>& model) {
    if (!model) throw std::invalid_argument("LSEENDModel: no model");
    const auto& entries = model->modelDescription().metadata.creatorDefined;
    const auto config = entries.find("config");
    if (config == entries.end()) throw LSEENDError::initializationFailed("No `config` found in model metadata");
    LSEENDMetadata metadata = LSEENDMetadata::decode(config->second);
    // Called only for its throw; the returned reference is dropped and the decoded metadata is
    // returned as is.
    metadata.validated();
    return metadata;
}

}  // namespace

LSEENDModel::LSEENDModel(const fs::path& modelURL, MLComputeUnits computeUnits)
    : LSEENDModel(loaded(modelURL, computeUnits)) {}

// metadataOf reads model_, not the moved-from parameter; this depends on model_ being declared
// before metadata_, as it is.
LSEENDModel::LSEENDModel(std::shared_ptr<MLModel> model) : model_(std::move(model)), metadata_(metadataOf(model_)) {}

std::shared_ptr<LSEENDModel> LSEENDModel::loadFromHuggingFace(ModelNames::LSEEND::Variant variant,
                                                              ModelNames::LSEEND::StepSize stepSize,
                                                              const std::optional<fs::path>& cacheDirectory,
                                                              MLComputeUnits computeUnits,
                                                              const DownloadProgressHandler& /*progressHandler*/) {
    const fs::path base = cacheDirectory.value_or(modelsBaseDirectory());
    fs::create_directories(base);
    const Repo repo = variant.repo();
    const fs::path repoFolder = base / repo.folderName();
    const std::string fileName = variant.fileName(stepSize);
    const std::optional<std::string> subPath = repo.subPath();
    // The path inside the repo, reused under repoFolder: a subPath "a" and a file "b.mlmodelc"
    // give "a/b.mlmodelc".
    const std::string hubPath = subPath ? *subPath + "/" + fileName : fileName;
    const fs::path modelURL = repoFolder / hubPath;

    // Downloads only when the bundle is absent, then checks again, so a download that leaves
    // nothing behind throws here instead of reaching the loader.
    const auto fetch = [&] {
        if (!ModelFilePresence::isPresent(modelURL)) {
            logger().info("Models not found in cache at " + modelURL.string() + "; downloading " + hubPath +
                          "\u2026");
            DownloadUtils::downloadSubdirectory(repo, hubPath, repoFolder);
        }
        if (!ModelFilePresence::isPresent(modelURL)) {
            throw LSEENDError::initializationFailed("HF download completed but mlmodelc missing at " +
                                                    modelURL.string() + ". Expected HF path: " + fileName);
        }
    };
    fetch();
    // The first load. Any exception reaches the handler below, which rethrows it unless the
    // downloader has prepared a retry.
    try {
        return std::make_shared<LSEENDModel>(modelURL, computeUnits);
    } catch (const std::exception& error) {
        // A bundle that exists need not be whole: replace it once.
        if (!DownloadUtils::prepareRetryAfterFailedLoad(error, modelURL, &logger())) throw;
    }
    // The second and last attempt: it fetches again, and any error from this load propagates.
    fetch();
    return std::make_shared<LSEENDModel>(modelURL, computeUnits);
}

std::vector<float> LSEENDModel::predict(LSEENDInput& input) const {
    // Held across the checks, the prediction and the copy-out, so two steps on this model never
    // interleave.
    const std::lock_guard guard(lock_);
    const std::int64_t chunk = metadata_.chunkSize;
    const std::int64_t speakers = metadata_.maxSpeakers;
    // "probs" is written into our own array: check that it can be read back before the state moves on.
    const MLMultiArray& probs = *input.outputProbs();
    // Shape and stride are checked before predicting because the prediction writes the new state
    // into the input in place; a failure afterwards would leave the state advanced with no
    // probabilities returned.
    if (probs.shape() != std::vector<std::int64_t>{1, chunk, speakers}) {
        throw LSEENDError::invalidInputSize("Input size mismatch: probs " + describeShape(probs.shape()) +
                                            " expected " + describeShape({1, chunk, speakers}));
    }
    const std::vector<std::int64_t>& strides = probs.strides();
    if (strides.empty() || strides.back() != 1) {
        throw LSEENDError::inferenceFailed("Probs innermost stride must be 1. CoreML model produced strides: " +
                                           describeShape(strides) + ".");
    }

    model_->prediction(input, input.predictionOptions());

    // A warm-up outside 0…chunkSize is clamped. With chunk 10 and warm-up 3, valid is 7 and rows 3
    // to 9 are copied; with warm-up 12, nothing is copied.
    const std::int64_t warmup = std::clamp<std::int64_t>(input.warmupFrames(), 0, chunk);
    const std::int64_t valid = chunk - warmup;
    if (valid < 1 || speakers < 1) return {};
    // The frame axis may be padded, so rows are located through strides[1], while each row's
    // speakers are contiguous, as checked above. With 4 speakers and strides[1] of 16, row r
    // starts at (warmup + r) × 16.
    const auto frameStride = static_cast<std::size_t>(strides[1]);
    const std::span<const float> values = probs.storage<const float>();
    std::vector<float> result(static_cast<std::size_t>(valid * speakers));
    for (std::int64_t r = 0; r < valid; ++r) {
        const std::size_t from = static_cast<std::size_t>(warmup + r) * frameStride;
        std::copy_n(values.begin() + static_cast<std::ptrdiff_t>(from), speakers, result.begin() + r * speakers);
    }
    return result;
}

}  // namespace sonoscribe
