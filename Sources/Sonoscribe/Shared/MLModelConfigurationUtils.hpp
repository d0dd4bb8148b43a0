#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "Platform/CoreML/MLModel.hpp"
#include "Sonoscribe/Repo.hpp"

namespace sonoscribe {

struct MLModelConfigurationUtils {
    // Compiles a model package into a new compiled bundle and returns where it put it.
    using PackageCompiler = std::function<std::filesystem::path(const std::filesystem::path& package)>;
    // Opens a compiled bundle.
    using BundleLoader =
        std::function<std::shared_ptr<MLModel>(const std::filesystem::path&, const MLModelConfiguration&)>;

    // The given compute units, with low-precision accumulation on the GPU allowed.
    static MLModelConfiguration defaultConfiguration(MLComputeUnits computeUnits);

    // Where downloaded models live: the models base directory (".../Sonoscribe/Models"), or a repository's folder
    // under it. Nothing is checked or created.
    static std::filesystem::path defaultModelsDirectory(std::optional<Repo> repo = std::nullopt);

    // Compiles `package`, loads the result and removes it whether or not the load succeeds: nothing is left
    // behind, so every call compiles afresh. MLModel::compileModel and MLModel::load unless others are given;
    // their errors pass through.
    static std::shared_ptr<MLModel> loadPackageOnce(const std::filesystem::path& package,
                                                    const MLModelConfiguration& configuration,
                                                    const PackageCompiler& compiler = {},
                                                    const BundleLoader& loader = {});
};

// The library's asynchronous prediction entry: the model's prediction, which callers on worker threads wait for.
std::shared_ptr<MLFeatureProvider> compatPrediction(const MLModel& model, const MLFeatureProvider& input,
                                                    const MLPredictionOptions& options);

}  // namespace sonoscribe
