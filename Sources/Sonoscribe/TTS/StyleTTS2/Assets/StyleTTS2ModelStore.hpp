#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "Platform/CoreML/MLModel.hpp"
#include "Sonoscribe/Shared/AppLogger.hpp"

namespace sonoscribe {

// The Core ML models of the StyleTTS2 engine: the eight default stages, loaded together once the repository is
// in the cache, each with compute units of its own, and the bert and sampler bucket variants for inputs longer
// than 57 tokens, fetched and loaded on first need and kept.
//
// One mutex is held through each operation, downloads and loads included, so overlapping first loads load once.
// Models are handed out as shared references and stay usable after unload().
class StyleTTS2ModelStore {
public:
    enum class Stage : std::size_t {
        textEncoder,
        bert,
        refEncoder,
        fusedDiffusionSampler,
        durationPredictor,
        fusedF0nHarSource,
        decoderPre,
        decoderUpsample,
    };
    static constexpr std::size_t stageCount = 8;

    // `directory`: the base cache folder; none for <synthesis cache>/"Models".
    StyleTTS2ModelStore(std::optional<std::filesystem::path> directory, MLComputeUnits computeUnits);
    StyleTTS2ModelStore(const StyleTTS2ModelStore&) = delete;
    StyleTTS2ModelStore& operator=(const StyleTTS2ModelStore&) = delete;

    // Ensures the repository, then loads the eight stages and keeps them only when all loaded. Returns at once
    // when loaded; after a failure the next call tries again. Throws StyleTTS2Error::modelFileNotFound or
    // corruptedModel naming the bundle; download and cache-folder errors pass up.
    void loadIfNeeded();
    bool isLoaded() const;

    // The stage's model; StyleTTS2Error::notInitialized when not loaded.
    std::shared_ptr<MLModel> model(Stage stage) const;
    std::shared_ptr<MLModel> textEncoder() const { return model(Stage::textEncoder); }
    std::shared_ptr<MLModel> bert() const { return model(Stage::bert); }
    std::shared_ptr<MLModel> refEncoder() const { return model(Stage::refEncoder); }
    std::shared_ptr<MLModel> fusedDiffusionSampler() const { return model(Stage::fusedDiffusionSampler); }
    std::shared_ptr<MLModel> durationPredictor() const { return model(Stage::durationPredictor); }
    std::shared_ptr<MLModel> fusedF0nHarSource() const { return model(Stage::fusedF0nHarSource); }
    std::shared_ptr<MLModel> decoderPre() const { return model(Stage::decoderPre); }
    std::shared_ptr<MLModel> decoderUpsample() const { return model(Stage::decoderUpsample); }

    // The bert or sampler model for `tokenCount` tokens: the default up to 57, otherwise the smallest fitting
    // bucket, fetched and loaded on first use. Throws StyleTTS2Error::noBucketAvailable above 256 and
    // notInitialized before the repository is known; download and load errors as for loadIfNeeded().
    std::shared_ptr<MLModel> bertModel(std::int64_t tokenCount);
    std::shared_ptr<MLModel> samplerModel(std::int64_t tokenCount);

    // The smallest of 64, 128 and 256 that holds `tokenCount`; StyleTTS2Error::noBucketAvailable otherwise.
    static std::int64_t resolveBucket(std::int64_t tokenCount);

    // The local repository folder; StyleTTS2Error::notInitialized before the first loadIfNeeded().
    std::filesystem::path repoDir() const;

    // Drops every model; the repository folder stays known, so buckets can still be had.
    void unload();

    static std::string_view bundleName(Stage stage);
    // The units a stage is loaded with: its own, or cpuOnly throughout when cpuOnly is configured.
    static MLComputeUnits computeUnits(Stage stage, MLComputeUnits configured);

private:
    friend struct StyleTTS2ModelStoreTestAccess;

    using Buckets = std::map<std::int64_t, std::shared_ptr<MLModel>>;

    bool loadedLocked() const;
    std::shared_ptr<MLModel> bucketModel(std::int64_t tokenCount, Stage stage, Buckets& buckets);
    std::shared_ptr<MLModel> loadBundle(const std::string& fileName, MLComputeUnits units) const;

    const AppLogger logger_{"StyleTTS2ModelStore"};
    mutable std::mutex mutex_;
    std::array<std::shared_ptr<MLModel>, stageCount> models_;  // all empty or all loaded
    Buckets bucketBertModels_;
    Buckets bucketSamplerModels_;
    std::optional<std::filesystem::path> repoDirectory_;
    const std::optional<std::filesystem::path> directory_;
    const MLComputeUnits computeUnits_;
};

}  // namespace sonoscribe
