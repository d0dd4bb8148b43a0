#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/CoreML/MLFeatureValue.hpp"

namespace sonoscribe {

// Named features handed to a model or returned by it.
class MLFeatureProvider {
public:
    virtual ~MLFeatureProvider() = default;
    virtual std::set<std::string> featureNames() const = 0;
    // The feature of that name, or none.
    virtual std::optional<MLFeatureValue> featureValue(std::string_view name) const = 0;
};

using MLFeatureDictionary = std::map<std::string, MLFeatureValue, std::less<>>;

// The stock provider over a name-to-value map; immutable after construction. Values (and their arrays) are
// shared with whoever made them, never copied.
class MLDictionaryFeatureProvider : public MLFeatureProvider {
public:
    explicit MLDictionaryFeatureProvider(MLFeatureDictionary features);
    // Wraps every array as a multi-array feature; throws MLModelError for a null array.
    explicit MLDictionaryFeatureProvider(const std::map<std::string, std::shared_ptr<MLMultiArray>>& arrays);

    std::set<std::string> featureNames() const override;
    std::optional<MLFeatureValue> featureValue(std::string_view name) const override;
    const MLFeatureDictionary& dictionary() const noexcept { return features_; }

private:
    MLFeatureDictionary features_;
};

// A list of input sets for one batched prediction.
class MLBatchProvider {
public:
    virtual ~MLBatchProvider() = default;
    virtual std::size_t count() const = 0;
    // Throws std::out_of_range for an index at or beyond count().
    virtual std::shared_ptr<const MLFeatureProvider> features(std::size_t index) const = 0;
};

class MLArrayBatchProvider final : public MLBatchProvider {
public:
    explicit MLArrayBatchProvider(std::vector<std::shared_ptr<const MLFeatureProvider>> providers);

    std::size_t count() const override { return providers_.size(); }
    std::shared_ptr<const MLFeatureProvider> features(std::size_t index) const override;

private:
    std::vector<std::shared_ptr<const MLFeatureProvider>> providers_;
};

}  // namespace sonoscribe
