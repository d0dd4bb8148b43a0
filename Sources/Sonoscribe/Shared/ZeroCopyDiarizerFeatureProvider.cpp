/*
 * Builds model inputs for a diarizer. chain moves one named output of an earlier prediction into a
 * dictionary beside extra features. batchProvider pairs waveform and mask arrays by index.
 */
#include "Sonoscribe/Shared/ZeroCopyDiarizerFeatureProvider.hpp"

#include <algorithm>

namespace sonoscribe {

std::shared_ptr<ZeroCopyDiarizerFeatureProvider> ZeroCopyDiarizerFeatureProvider::chain(
    const MLFeatureProvider& provider, const std::string& outputName, const std::string& inputName,
    MLFeatureDictionary additionalFeatures) {
    auto value = provider.featureValue(outputName);
    if (!value) {
        return nullptr;
    }
    // insert_or_assign lets the chained output overwrite an additional feature of the same name.
    additionalFeatures.insert_or_assign(inputName, std::move(*value));
    return std::make_shared<ZeroCopyDiarizerFeatureProvider>(std::move(additionalFeatures));
}

std::vector<std::shared_ptr<ZeroCopyDiarizerFeatureProvider>> ZeroCopyDiarizerFeatureProvider::batchProvider(
    const std::vector<std::shared_ptr<MLMultiArray>>& waveforms,
    const std::vector<std::shared_ptr<MLMultiArray>>& masks) {
    // Surplus entries in the longer list are ignored: 3 waveforms and 2 masks give 2 providers.
    const std::size_t count = std::min(waveforms.size(), masks.size());
    std::vector<std::shared_ptr<ZeroCopyDiarizerFeatureProvider>> providers;
    providers.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        providers.push_back(std::make_shared<ZeroCopyDiarizerFeatureProvider>(
            MLFeatureDictionary{{"waveform", MLFeatureValue(waveforms[i])}, {"mask", MLFeatureValue(masks[i])}}));
    }
    return providers;
}

}  // namespace sonoscribe
