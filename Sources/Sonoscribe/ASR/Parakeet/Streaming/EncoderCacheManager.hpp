#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <tuple>
#include <vector>

#include "Platform/CoreML/MLFeatureProvider.hpp"
#include "Platform/CoreML/MLMultiArray.hpp"

namespace sonoscribe {

// The three state tensors a cache-aware streaming encoder carries from chunk to chunk, in their initial form,
// and zero tensors for other recurrent state. Stateless; every tensor returned is new and the caller's.
struct EncoderCacheManager {
    struct CacheConfig {
        std::vector<std::int64_t> channelShape;
        std::vector<std::int64_t> timeShape;
        std::vector<std::int64_t> lenShape;
    };

    using Caches =
        std::tuple<std::shared_ptr<MLMultiArray>, std::shared_ptr<MLMultiArray>, std::shared_ptr<MLMultiArray>>;

    // A zero-filled array. Throws MLModelError for an invalid shape, std::bad_alloc when out of memory.
    static std::shared_ptr<MLMultiArray> createZeroArray(const std::vector<std::int64_t>& shape,
                                                         MLMultiArrayDataType dataType);
    // (channel float32, time float32, len int32), all zero; throws like createZeroArray.
    static Caches createInitialCaches(const CacheConfig& config);
    // The multi-array values of the three features, each null when missing or not a multi-array.
    static Caches extractCachesFromOutput(const MLFeatureProvider& output, std::string_view channelKey,
                                          std::string_view timeKey, std::string_view lenKey);
};

}  // namespace sonoscribe
