#include "Sonoscribe/Shared/ANEMemoryUtils.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "Platform/CoreML/Float16.hpp"

namespace sonoscribe {
namespace {

using Shape = std::vector<std::int64_t>;
using Error = ANEMemoryUtils::ANEMemoryError;

Error::Kind kindOf(const std::function<void()>& body) {
    try {
        body();
    } catch (const Error& error) {
        return error.kind();
    }
    ADD_FAILURE() << "no ANEMemoryError";
    return Error::Kind::allocationFailed;
}

TEST(ANEMemoryUtilsTest, stridesPadTheInnermostRowToWholeTiles) {
    const std::pair<Shape, Shape> cases[] = {
        {{1, 2, 100}, {224, 112, 1}}, {{3, 32}, {32, 1}}, {{5}, {1}}, {{}, {}}, {{2, 1}, {16, 1}}, {{4, 0}, {0, 1}},
    };
    for (const auto& [shape, strides] : cases) {
        EXPECT_EQ(ANEMemoryUtils::calculateOptimalStrides(shape), strides);
    }
    EXPECT_EQ(kindOf([] { ANEMemoryUtils::calculateOptimalStrides({2, -3}); }), Error::Kind::invalidShape);
}

TEST(ANEMemoryUtilsTest, alignedArraysStartOnAGranuleAndSpanWholeGranules) {
    const struct {
        Shape shape;
        MLMultiArrayDataType type;
        std::size_t bytes;
    } cases[] = {
        {{1, 2, 100}, MLMultiArrayDataType::float32, 896},
        {{3}, MLMultiArrayDataType::float16, 64},
        {{}, MLMultiArrayDataType::float32, 64},
        {{2, 3}, MLMultiArrayDataType::float64, 256},
    };
    for (const auto& c : cases) {
        const auto array = ANEMemoryUtils::createAlignedArray(c.shape, c.type, true);
        EXPECT_EQ(array->storageBytes(), c.bytes);
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(array->dataPointer()) % ANEMemoryUtils::aneAlignment, 0u);
        EXPECT_EQ(array->strides(), ANEMemoryUtils::calculateOptimalStrides(c.shape));
    }
    // More bytes than memory can address, and more elements than a layout can count.
    EXPECT_EQ(kindOf([] {
                  ANEMemoryUtils::createAlignedArray({1LL << 31, 1LL << 31}, MLMultiArrayDataType::float64, false);
              }),
              Error::Kind::allocationFailed);
    EXPECT_EQ(kindOf([] {
                  ANEMemoryUtils::createAlignedArray({1LL << 40, 1LL << 30}, MLMultiArrayDataType::float32, false);
              }),
              Error::Kind::invalidShape);
}

TEST(ANEMemoryUtilsTest, strideAwareCopyPlacesRowsByEachArraysStrides) {
    auto source = MLMultiArray::make({2, 20}, MLMultiArrayDataType::float32);
    for (std::size_t i = 0; i < 40; ++i) {
        source->setValue(i, static_cast<double>(i + 1));
    }
    auto destination = ANEMemoryUtils::createAlignedArray({2, 20}, MLMultiArrayDataType::float32, false);
    auto to = destination->storage<float>();
    std::fill(to.begin(), to.end(), -1.0f);
    ANEMemoryUtils::strideAwareCopy(*source, *destination);
    EXPECT_EQ(to[0], 1.0f);
    EXPECT_EQ(to[19], 20.0f);
    EXPECT_EQ(to[20], -1.0f);  // padding untouched
    EXPECT_EQ(to[31], -1.0f);
    EXPECT_EQ(to[32], 21.0f);
    EXPECT_EQ(to[51], 40.0f);

    // Equal layouts copy as one block, padding included.
    auto copy = ANEMemoryUtils::createAlignedArray({2, 20}, MLMultiArrayDataType::float32, true);
    ANEMemoryUtils::strideAwareCopy(*destination, *copy);
    EXPECT_EQ(copy->storage<float>()[31], -1.0f);

    auto otherShape = MLMultiArray::make({2, 21}, MLMultiArrayDataType::float32);
    auto otherType = MLMultiArray::make({2, 20}, MLMultiArrayDataType::int32);
    EXPECT_EQ(kindOf([&] { ANEMemoryUtils::strideAwareCopy(*source, *otherShape); }), Error::Kind::invalidShape);
    EXPECT_EQ(kindOf([&] { ANEMemoryUtils::strideAwareCopy(*source, *otherType); }), Error::Kind::unsupportedDataType);
}

TEST(ANEMemoryUtilsTest, convertToFloat16KeepsRowsInPlaceAndPaddingZero) {
    auto source = MLMultiArray::make({2, 3}, MLMultiArrayDataType::float32);
    for (std::size_t i = 0; i < 6; ++i) {
        source->setValue(i, 0.5 * static_cast<double>(i + 1));
    }
    const auto half = ANEMemoryUtils::convertToFloat16(*source);
    EXPECT_EQ(half->shape(), source->shape());
    EXPECT_EQ(half->strides(), (Shape{16, 1}));
    const auto bits = half->storage<std::uint16_t>();
    EXPECT_EQ(halfToFloat(bits[2]), 1.5f);
    EXPECT_EQ(bits[3], 0u);
    EXPECT_EQ(halfToFloat(bits[16]), 2.0f);
    EXPECT_EQ(halfToFloat(bits[18]), 3.0f);
    EXPECT_EQ(kindOf([&] { ANEMemoryUtils::convertToFloat16(*half); }), Error::Kind::unsupportedDataType);
}

TEST(ANEMemoryUtilsTest, zeroCopyViewsMustFitTheirSource) {
    auto source = ANEMemoryUtils::createAlignedArray({4, 256}, MLMultiArrayDataType::float32, true);
    auto view = ANEMemoryUtils::createZeroCopyView(source, 512, {2, 256});
    view->setValue(0, 7.0);
    EXPECT_EQ(source->value(512), 7.0);
    EXPECT_EQ(view->dataType(), MLMultiArrayDataType::float32);
    EXPECT_EQ(kindOf([&] { ANEMemoryUtils::createZeroCopyView(source, 513, {2, 256}); }), Error::Kind::invalidShape);
    EXPECT_EQ(kindOf([&] { ANEMemoryUtils::createZeroCopyView(source, -1, {16}); }), Error::Kind::invalidShape);
    EXPECT_EQ(kindOf([&] { ANEMemoryUtils::createZeroCopyView(source, 0, {2, 2}, Shape{1}); }),
              Error::Kind::invalidShape);
    // Given strides whose outer extent fits but whose inner reach does not are refused too.
    EXPECT_EQ(kindOf([&] { ANEMemoryUtils::createZeroCopyView(source, 0, {1, 2000}, Shape{1, 1}); }),
              Error::Kind::invalidShape);
    const auto strided = ANEMemoryUtils::createZeroCopyView(source, 0, {4, 2}, Shape{256, 1});
    EXPECT_EQ(strided->value(2), source->value(256));
}

}  // namespace
}  // namespace sonoscribe
