#pragma once

#include <memory>
#include <string>

#include "Platform/CoreML/MLFeatureProvider.hpp"

namespace sonoscribe {

// Model input over a name-to-value map whose arrays are handed on without copying; immutable.
class ZeroCopyFeatureProvider final : public MLDictionaryFeatureProvider {
public:
    explicit ZeroCopyFeatureProvider(MLFeatureDictionary features) : MLDictionaryFeatureProvider(std::move(features)) {}

    const MLFeatureDictionary& features() const noexcept { return dictionary(); }

    // A provider whose only feature is `provider`'s output `outputName`, named `inputName`; none when the
    // provider lacks that output. The value is shared, not copied.
    static std::shared_ptr<ZeroCopyFeatureProvider> chain(const MLFeatureProvider& provider,
                                                          const std::string& outputName, const std::string& inputName);
};

}  // namespace sonoscribe
