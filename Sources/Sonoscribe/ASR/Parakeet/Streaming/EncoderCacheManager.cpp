/*
 * Builds the zero-filled starting tensors of a cache-aware streaming encoder and reads its updated
 * caches back out of a prediction. createZeroArray allocates and zeroes one tensor;
 * createInitialCaches uses it for the channel and time caches as float32 and the length cache as
 * int32; extractCachesFromOutput returns the three named outputs in the same order.
 */
#include "Sonoscribe/ASR/Parakeet/Streaming/EncoderCacheManager.hpp"

#include "Sonoscribe/Shared/MLArrayCache.hpp"

namespace sonoscribe {
namespace {

std::shared_ptr<MLMultiArray> multiArrayFeature(const MLFeatureProvider& output, std::string_view key) {
    const auto value = output.featureValue(key);
    return value ? value->multiArrayValue() : nullptr;
}

}  // namespace

std::shared_ptr<MLMultiArray> EncoderCacheManager::createZeroArray(const std::vector<std::int64_t>& shape,
                                                                   MLMultiArrayDataType dataType) {
    auto array = MLMultiArray::make(shape, dataType);
    // make does not promise zeroed storage, so the array is filled explicitly before it is
    // returned.
    reset(*array, 0);
    return array;
}

EncoderCacheManager::Caches EncoderCacheManager::createInitialCaches(const CacheConfig& config) {
    auto channel = createZeroArray(config.channelShape, MLMultiArrayDataType::float32);
    auto time = createZeroArray(config.timeShape, MLMultiArrayDataType::float32);
    auto len = createZeroArray(config.lenShape, MLMultiArrayDataType::int32);
    return {std::move(channel), std::move(time), std::move(len)};
}

EncoderCacheManager::Caches EncoderCacheManager::extractCachesFromOutput(const MLFeatureProvider& output,
                                                                         std::string_view channelKey,
                                                                         std::string_view timeKey,
                                                                         std::string_view lenKey) {
    // The tuple order is channel, time, len, the same as createInitialCaches, so the results can
    // be swapped in for each other directly.
    return {multiArrayFeature(output, channelKey), multiArrayFeature(output, timeKey),
            multiArrayFeature(output, lenKey)};
}

}  // namespace sonoscribe
