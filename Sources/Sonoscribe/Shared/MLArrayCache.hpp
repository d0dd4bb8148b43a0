#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "Platform/CoreML/MLMultiArray.hpp"

namespace sonoscribe {

// A reuse pool of zeroed, aligned arrays keyed by shape and data type. Operations run one at a time (one mutex);
// an array handed out belongs to its user until returned, and must not be touched after.
class MLArrayCache {
public:
    struct CacheKey {
        std::vector<std::int64_t> shape;
        MLMultiArrayDataType dataType;
        bool operator==(const CacheKey&) const = default;
    };

    // The size budget that the return and prewarm rules divide.
    static constexpr std::size_t maxCacheSize = 100;

    MLArrayCache() = default;
    MLArrayCache(const MLArrayCache&) = delete;
    MLArrayCache& operator=(const MLArrayCache&) = delete;

    // The most recently returned array of that shape and type, else a new zero-filled aligned one. Throws the
    // allocation errors of ANEMemoryUtils::createAlignedArray.
    std::shared_ptr<MLMultiArray> getArray(const std::vector<std::int64_t>& shape, MLMultiArrayDataType dataType);
    // Keeps the array, zeroed, while its key holds fewer than maxCacheSize / (number of keys) arrays; else drops it.
    void returnArray(std::shared_ptr<MLMultiArray> array);
    // Replaces each key's list by min(5, 100 / pairs) new zeroed arrays (a pair whose arrays cannot all be made
    // is skipped); more than 100 pairs store empty lists.
    void prewarm(const std::vector<std::pair<std::vector<std::int64_t>, MLMultiArrayDataType>>& shapes);
    void clear();

    // Arrays ready for reuse under one key.
    std::size_t cachedCount(const std::vector<std::int64_t>& shape, MLMultiArrayDataType dataType) const;

private:
    struct KeyHash {
        std::size_t operator()(const CacheKey& key) const noexcept;
    };

    mutable std::mutex mutex_;
    std::unordered_map<CacheKey, std::vector<std::shared_ptr<MLMultiArray>>, KeyHash> cache_;
};

// The one process-wide cache, made on first use.
MLArrayCache& sharedMLArrayCache();

// Sets every element of a float32 or int32 array to `value` (its float or truncated int32 value); padding is
// left as it is, and arrays of other types are unchanged.
void reset(MLMultiArray& array, double value);

}  // namespace sonoscribe
