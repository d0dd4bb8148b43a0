#include "Sonoscribe/Shared/MLModelConfigurationUtils.hpp"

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

std::shared_ptr<MLFeatureProvider> compatPrediction(const MLModel& model, const MLFeatureProvider& input,
                                                    const MLPredictionOptions& options) {
    return model.prediction(input, options);
}

}  // namespace sonoscribe
