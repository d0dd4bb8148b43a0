#pragma once

#include <memory>
#include <string>
#include <vector>

#include "Platform/CoreML/MLFeatureProvider.hpp"

namespace sonoscribe {

// Model input over a name-to-value map whose arrays are handed on without copying; immutable.
class ZeroCopyDiarizerFeatureProvider final : public MLDictionaryFeatureProvider {
public:
    explicit ZeroCopyDiarizerFeatureProvider(MLFeatureDictionary features)
        : MLDictionaryFeatureProvider(std::move(features)) {}

    const MLFeatureDictionary& features() const noexcept { return dictionary(); }

    // The additional features plus `provider`'s output `outputName` under `inputName` (replacing an additional
    // feature of that name); none when the provider lacks that output.
    static std::shared_ptr<ZeroCopyDiarizerFeatureProvider> chain(const MLFeatureProvider& provider,
                                                                  const std::string& outputName,
                                                                  const std::string& inputName,
                                                                  MLFeatureDictionary additionalFeatures = {});

    // One provider with the features "waveform" and "mask" per pair, as many as the shorter list holds.
    static std::vector<std::shared_ptr<ZeroCopyDiarizerFeatureProvider>> batchProvider(
        const std::vector<std::shared_ptr<MLMultiArray>>& waveforms,
        const std::vector<std::shared_ptr<MLMultiArray>>& masks);
};

}  // namespace sonoscribe
