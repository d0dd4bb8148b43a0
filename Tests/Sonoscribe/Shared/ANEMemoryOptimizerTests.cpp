#include "Sonoscribe/Shared/ANEMemoryOptimizer.hpp"

#include <gtest/gtest.h>

#include <list>

#include "Sonoscribe/Diarizer/Core/DiarizerError.hpp"
#include "Sonoscribe/Shared/ZeroCopyDiarizerFeatureProvider.hpp"

namespace sonoscribe {
namespace {

DiarizerError::Kind kindOf(const std::function<void()>& body) {
    try {
        body();
    } catch (const DiarizerError& error) {
        return error.kind();
    }
    ADD_FAILURE() << "no DiarizerError";
    return DiarizerError::Kind::processingFailed;
}

TEST(ANEMemoryOptimizerTest, poolReusesMatchingArraysAndReplacesOthers) {
    ANEMemoryOptimizer optimizer;
    const auto first = optimizer.getPooledBuffer("segments", {2, 20}, MLMultiArrayDataType::float32);
    first->setValue(0, 5.0);
    EXPECT_EQ(optimizer.getPooledBuffer("segments", {2, 20}, MLMultiArrayDataType::float32), first);
    EXPECT_EQ(first->value(0), 5.0);  // not cleared in between

    const auto reshaped = optimizer.getPooledBuffer("segments", {2, 21}, MLMultiArrayDataType::float32);
    EXPECT_NE(reshaped, first);
    EXPECT_EQ(reshaped->value(0), 0.0);
    EXPECT_NE(optimizer.getPooledBuffer("segments", {2, 21}, MLMultiArrayDataType::int32), reshaped);

    const auto fresh = optimizer.initializePooledBuffer("segments", {2, 21}, MLMultiArrayDataType::int32);
    EXPECT_EQ(optimizer.getPooledBuffer("segments", {2, 21}, MLMultiArrayDataType::int32), fresh);
    optimizer.clearBufferPool();
    EXPECT_NE(optimizer.getPooledBuffer("segments", {2, 21}, MLMultiArrayDataType::int32), fresh);

    EXPECT_EQ(kindOf([&] { optimizer.getPooledBuffer("huge", {1LL << 40, 1LL << 30}, MLMultiArrayDataType::float32); }),
              DiarizerError::Kind::memoryAllocationFailed);
    EXPECT_EQ(kindOf([&] { optimizer.createAlignedArray({-2}, MLMultiArrayDataType::float32); }),
              DiarizerError::Kind::memoryAllocationFailed);
}

TEST(ANEMemoryOptimizerTest, optimizedCopyWritesFlatPositionsWithinTheArray) {
    const std::vector<float> source{1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    auto destination = MLMultiArray::make({8}, MLMultiArrayDataType::float32);
    auto data = destination->storage<float>();
    std::fill(data.begin(), data.end(), -1.0f);
    ANEMemoryOptimizer::optimizedCopy(source, *destination, 3, true);
    EXPECT_EQ((std::vector<float>(data.begin(), data.begin() + 8)), (std::vector<float>{-1, -1, -1, 1, 2, 3, 4, 5}));

    ANEMemoryOptimizer::optimizedCopy(std::vector<float>{9, 9}, *destination, 0, true);
    EXPECT_EQ((std::vector<float>(data.begin(), data.begin() + 8)), (std::vector<float>{9, 9, 0, 0, 0, 0, 0, 0}));

    auto integers = MLMultiArray::make({4}, MLMultiArrayDataType::int32);
    ANEMemoryOptimizer::optimizedCopy(source, *integers, 0, true);
    EXPECT_EQ(integers->value(0), 0.0);

    EXPECT_EQ(kindOf([&] { ANEMemoryOptimizer::optimizedCopy(source, *destination, 9, false); }),
              DiarizerError::Kind::invalidArrayBounds);
    ANEMemoryOptimizer::optimizedCopy(source, *destination, 8, true);  // at the end: nothing to do
}

TEST(ANEMemoryOptimizerTest, zeroCopyViewsFitTheSourcesElementCount) {
    auto source = MLMultiArray::make({4, 256}, MLMultiArrayDataType::float32);
    const auto view = ANEMemoryOptimizer::createZeroCopyView(source, {256}, 768);
    view->setValue(255, 3.0);
    EXPECT_EQ(source->value(1023), 3.0);
    EXPECT_EQ(kindOf([&] { ANEMemoryOptimizer::createZeroCopyView(source, {256}, 769); }),
              DiarizerError::Kind::invalidArrayBounds);
    EXPECT_EQ(kindOf([&] { ANEMemoryOptimizer::createZeroCopyView(source, {4}, -1); }),
              DiarizerError::Kind::invalidArrayBounds);
    // A padded two-dimensional view spans 2 x 16 elements even though it holds 2 x 3.
    EXPECT_EQ(kindOf([&] { ANEMemoryOptimizer::createZeroCopyView(source, {2, 3}, 1000); }),
              DiarizerError::Kind::invalidArrayBounds);
    prefetchToNeuralEngine(*view);
    prefetchToNeuralEngine(*MLMultiArray::make({0}, MLMultiArrayDataType::float32));
}

TEST(ZeroCopyDiarizerFeatureProviderTest, chainsAndBatchesWithoutCopying) {
    auto output = MLMultiArray::make({1, 3}, MLMultiArrayDataType::float32);
    auto extra = MLMultiArray::make({1}, MLMultiArrayDataType::float32);
    const ZeroCopyDiarizerFeatureProvider result(MLFeatureDictionary{{"embeddings", MLFeatureValue(output)}});

    EXPECT_EQ(ZeroCopyDiarizerFeatureProvider::chain(result, "missing", "input"), nullptr);
    const auto chained = ZeroCopyDiarizerFeatureProvider::chain(
        result, "embeddings", "input", {{"input", MLFeatureValue(extra)}, {"weights", MLFeatureValue(extra)}});
    ASSERT_NE(chained, nullptr);
    EXPECT_EQ(chained->featureNames(), (std::set<std::string>{"input", "weights"}));
    EXPECT_EQ(chained->featureValue("input")->multiArrayValue(), output);

    std::vector<std::shared_ptr<MLMultiArray>> waveforms(3, output);
    std::vector<std::shared_ptr<MLMultiArray>> masks(2, extra);
    const auto batch = ZeroCopyDiarizerFeatureProvider::batchProvider(waveforms, masks);
    ASSERT_EQ(batch.size(), 2u);
    EXPECT_EQ(batch[1]->featureNames(), (std::set<std::string>{"mask", "waveform"}));
    EXPECT_EQ(batch[1]->featureValue("mask")->multiArrayValue(), extra);
}

}  // namespace
}  // namespace sonoscribe
