#pragma once

#include <filesystem>
#include <memory>
#include <optional>

#include "Platform/CoreML/MLModel.hpp"
#include "Sonoscribe/Repo.hpp"

namespace sonoscribe {

struct MLModelConfigurationUtils {
    // The given compute units, with low-precision accumulation on the GPU allowed.
    static MLModelConfiguration defaultConfiguration(MLComputeUnits computeUnits);

    // Where downloaded models live: the models base directory (".../Sonoscribe/Models"), or a repository's folder
    // under it. Nothing is checked or created.
    static std::filesystem::path defaultModelsDirectory(std::optional<Repo> repo = std::nullopt);
};

// The library's asynchronous prediction entry: the model's prediction, which callers on worker threads wait for.
std::shared_ptr<MLFeatureProvider> compatPrediction(const MLModel& model, const MLFeatureProvider& input,
                                                    const MLPredictionOptions& options);

}  // namespace sonoscribe
