/*
 * Checks the static helpers of EncoderCacheManager. createInitialCaches turns three shapes into
 * zero-filled float32 channel and time caches plus a one-element int32 length set to zero.
 * createZeroArray makes one zeroed array of a given type. extractCachesFromOutput picks the three
 * named caches out of a model's output.
 */
#include "Sonoscribe/ASR/Parakeet/Streaming/EncoderCacheManager.hpp"

#include <gtest/gtest.h>

using namespace sonoscribe;

TEST(EncoderCacheManager, MakesZeroCachesOfTheGivenShapes) {
    const auto [channel, time, len] =
        EncoderCacheManager::createInitialCaches({{1, 24, 70, 1024}, {1, 24, 1024, 8}, {1}});
    EXPECT_EQ(channel->shape(), (std::vector<std::int64_t>{1, 24, 70, 1024}));
    EXPECT_EQ(time->shape(), (std::vector<std::int64_t>{1, 24, 1024, 8}));
    EXPECT_EQ(channel->dataType(), MLMultiArrayDataType::float32);
    EXPECT_EQ(time->dataType(), MLMultiArrayDataType::float32);
    EXPECT_EQ(len->dataType(), MLMultiArrayDataType::int32);
    EXPECT_EQ(len->count(), 1u);
    EXPECT_EQ(len->value(std::size_t{0}), 0.0);
    for (float value : channel->storage<float>()) ASSERT_EQ(value, 0.0f);
    for (float value : time->storage<float>()) ASSERT_EQ(value, 0.0f);

    // Shape {2, 1, 640} holds 2 × 1 × 640 = 1280 elements; the next call shows that a negative
    // dimension throws instead of allocating.
    const auto state = EncoderCacheManager::createZeroArray({2, 1, 640}, MLMultiArrayDataType::float32);
    EXPECT_EQ(state->count(), 1280u);
    EXPECT_THROW(EncoderCacheManager::createInitialCaches({{1, -2}, {1}, {1}}), std::exception);
}

TEST(EncoderCacheManager, ExtractsTheCachesPresentInAnOutput) {
    const auto channel = EncoderCacheManager::createZeroArray({1, 2}, MLMultiArrayDataType::float32);
    // cache_time_out holds a double rather than an array, so it comes back null just like the
    // absent cache_len_out, while the array under cache_channel_out is returned as the same
    // object.
    const MLDictionaryFeatureProvider output(
        MLFeatureDictionary{{"cache_channel_out", MLFeatureValue(channel)},
                            {"cache_time_out", MLFeatureValue::ofDouble(1.0)}});
    const auto [c, t, l] =
        EncoderCacheManager::extractCachesFromOutput(output, "cache_channel_out", "cache_time_out", "cache_len_out");
    EXPECT_EQ(c, channel);
    EXPECT_EQ(t, nullptr);
    EXPECT_EQ(l, nullptr);
}
