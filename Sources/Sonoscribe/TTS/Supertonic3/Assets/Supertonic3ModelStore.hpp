#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "Platform/CoreML/MLModel.hpp"
#include "Sonoscribe/Shared/AppLogger.hpp"
#include "Sonoscribe/TTS/Supertonic3/Supertonic3Config.hpp"
#include "Sonoscribe/TTS/Supertonic3/Supertonic3VectorEstimator.hpp"

namespace sonoscribe {

// Fetches the Supertonic3 model folder, reads "tts.json" and loads the text encoder, duration predictor, vocoder
// and the chosen vector estimator; bucketed estimators load on first use, one per latent bucket, and stay.
//
// Every operation holds the store's mutex through its run (a bucket load included), so model fetches wait for a
// load in progress. Models are handed out as shared references: a prediction keeps its model alive even when
// unload() runs meanwhile.
class Supertonic3ModelStore {
public:
    // The estimator to run and the latent length it takes (the latent's own, or the bucket that holds it).
    struct Estimator {
        std::shared_ptr<MLModel> model;
        std::int64_t paddedLength = 0;
    };

    // `directory`: the models root holding "supertonic-3"; none for the default cache root.
    Supertonic3ModelStore(std::optional<std::filesystem::path> directory, MLComputeUnits computeUnits,
                          Supertonic3VectorEstimator vectorEstimator);

    // Downloads what is missing, reads the configuration (a missing or unusable "tts.json" keeps the defaults,
    // the latter with a warning) and loads the models; returns at once when a previous call loaded them all. A
    // failed call leaves the store unloaded and the next call tries again. Throws Supertonic3Error
    // (downloadFailed, modelFileNotFound, corruptedModel).
    void loadIfNeeded();

    // The loaded model; Supertonic3Error::notInitialized when it is not loaded.
    std::shared_ptr<MLModel> textEncoder() const;
    std::shared_ptr<MLModel> durationPredictor() const;
    std::shared_ptr<MLModel> vocoder() const;
    // The estimator for a latent of `latentLength` frames; a bucket model is loaded on its first use. Throws
    // notInitialized before a complete load or after unload(), inferenceFailed (stage "vector_estimator") for a
    // latent longer than the largest bucket, and the load errors of a bucket model.
    Estimator vectorEstimator(std::int64_t latentLength);

    // The model folder, set by the first successful download; notInitialized before.
    std::filesystem::path repoDir() const;
    std::filesystem::path unicodeIndexerURL() const;
    Supertonic3Config config() const;

    // Drops every model; the folder and the configuration stay.
    void unload() noexcept;

private:
    friend struct Supertonic3TestAccess;

    std::shared_ptr<MLModel> loadModel(const std::filesystem::path& repoDir, const std::string& fileName,
                                       const MLModelConfiguration& configuration) const;
    std::shared_ptr<MLModel> loaded(const std::shared_ptr<MLModel>& model) const;
    void readConfig(const std::filesystem::path& repoDir);
    MLModelConfiguration configurationWith(MLComputeUnits preferred) const;

    AppLogger logger_{"Supertonic3ModelStore"};
    const std::optional<std::filesystem::path> directory_;
    const MLComputeUnits computeUnits_;
    const Supertonic3VectorEstimator veOption_;

    mutable std::mutex mutex_;
    std::optional<std::filesystem::path> repoDirectory_;
    std::shared_ptr<MLModel> textEncoderModel_;
    std::shared_ptr<MLModel> durationPredictorModel_;
    std::shared_ptr<MLModel> vocoderModel_;
    std::shared_ptr<MLModel> vectorEstimatorModel_;
    std::map<std::int64_t, std::shared_ptr<MLModel>> bucketModels_;
    Supertonic3Config config_ = Supertonic3Config::defaults();
    bool loaded_ = false;  // every model of the choice loaded
};

}  // namespace sonoscribe
