/*
 * Passes one model output on as the single, renamed input of the next model by wrapping it in a
 * new dictionary provider.
 */
#include "Sonoscribe/Shared/ZeroCopyFeatureProvider.hpp"

namespace sonoscribe {

std::shared_ptr<ZeroCopyFeatureProvider> ZeroCopyFeatureProvider::chain(const MLFeatureProvider& provider,
                                                                        const std::string& outputName,
                                                                        const std::string& inputName) {
    auto value = provider.featureValue(outputName);
    // A missing output gives null instead of throwing.
    if (!value) {
        return nullptr;
    }
    return std::make_shared<ZeroCopyFeatureProvider>(MLFeatureDictionary{{inputName, std::move(*value)}});
}

}  // namespace sonoscribe
