/*
 * Builds the stock feature providers: a map-backed provider that looks values up by name, and a
 * batch provider that checks every entry is non-null when built, so that features(index) only has
 * to guard the index. Both keep what they are given by shared pointer and throw on a null entry at
 * construction rather than on use.
 */
#include "Platform/CoreML/MLFeatureProvider.hpp"

#include <stdexcept>

#include "Platform/CoreML/MLModelError.hpp"

namespace sonoscribe {

MLDictionaryFeatureProvider::MLDictionaryFeatureProvider(MLFeatureDictionary features)
    : features_(std::move(features)) {}

MLDictionaryFeatureProvider::MLDictionaryFeatureProvider(
    const std::map<std::string, std::shared_ptr<MLMultiArray>>& arrays) {
    // Names are visited in map key order, and a null array throws partway through, so the
    // half-built provider is discarded along with the entries already added.
    for (const auto& [name, array] : arrays) {
        if (!array) {
            throw MLModelError(MLModelError::Code::featureType, "feature \"" + name + "\" has no multi-array");
        }
        features_.emplace(name, MLFeatureValue(array));
    }
}

std::set<std::string> MLDictionaryFeatureProvider::featureNames() const {
    std::set<std::string> names;
    for (const auto& entry : features_) {
        names.insert(entry.first);
    }
    return names;
}

std::optional<MLFeatureValue> MLDictionaryFeatureProvider::featureValue(std::string_view name) const {
    // The std::less<> comparator of MLFeatureDictionary lets find take the string_view directly,
    // without building a std::string key.
    const auto found = features_.find(name);
    if (found == features_.end()) {
        return std::nullopt;
    }
    return found->second;
}

MLArrayBatchProvider::MLArrayBatchProvider(std::vector<std::shared_ptr<const MLFeatureProvider>> providers)
    : providers_(std::move(providers)) {
    for (const auto& provider : providers_) {
        if (!provider) {
            throw MLModelError(MLModelError::Code::featureType, "batch holds no feature provider");
        }
    }
}

std::shared_ptr<const MLFeatureProvider> MLArrayBatchProvider::features(std::size_t index) const {
    // For an empty batch every index throws; index 0 gives "batch index 0 beyond 0".
    if (index >= providers_.size()) {
        throw std::out_of_range("batch index " + std::to_string(index) + " beyond " +
                                std::to_string(providers_.size()));
    }
    return providers_[index];
}

}  // namespace sonoscribe
