#include "Sonoscribe/Shared/MLModelConfigurationUtils.hpp"

#include <system_error>

#include "Platform/Foundation/ApplicationSupport.hpp"

namespace sonoscribe {

MLModelConfiguration MLModelConfigurationUtils::defaultConfiguration(MLComputeUnits computeUnits) {
    MLModelConfiguration configuration;
    configuration.computeUnits = computeUnits;
    configuration.allowLowPrecisionAccumulationOnGPU = true;
    return configuration;
}

std::filesystem::path MLModelConfigurationUtils::defaultModelsDirectory(std::optional<Repo> repo) {
    return repo ? modelsBaseDirectory() / repo->folderName() : modelsBaseDirectory();
}

std::shared_ptr<MLModel> MLModelConfigurationUtils::loadPackageOnce(const std::filesystem::path& package,
                                                                   const MLModelConfiguration& configuration,
                                                                   const PackageCompiler& compiler,
                                                                   const BundleLoader& loader) {
    const std::filesystem::path compiled = compiler ? compiler(package) : MLModel::compileModel(package);
    const auto removeCompiled = [&] {
        std::error_code ignored;
        std::filesystem::remove_all(compiled, ignored);
    };
    try {
        auto model = loader ? loader(compiled, configuration) : MLModel::load(compiled, configuration);
        removeCompiled();
        return model;
    } catch (...) {
        removeCompiled();
        throw;
    }
}

std::shared_ptr<MLFeatureProvider> compatPrediction(const MLModel& model, const MLFeatureProvider& input,
                                                    const MLPredictionOptions& options) {
    return model.prediction(input, options);
}

}  // namespace sonoscribe
