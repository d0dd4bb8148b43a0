/*
 * Tests for readFloat32Values and writeFloat32Values, which read and write MLMultiArray elements
 * as floats in logical (row-major) order and follow each array's strides. They throw MLModelError
 * when the array cannot hold the count asked for, or has a type they cannot write. The tests also
 * check describeShape and describe.
 */
#include "Sonoscribe/Shared/MLMultiArrayValues.hpp"

#include <gtest/gtest.h>

#include "Platform/CoreML/MLModelError.hpp"
#include "Support/MultiArrays.hpp"

namespace sonoscribe {
namespace {

TEST(SonoscribeMLMultiArrayValues, readsEveryTypeInLogicalOrder) {
    const std::vector<double> values{1.5, -2.0, 3.0, 4.25, 5.0, -6.0};
    for (const MLMultiArrayDataType type : {MLMultiArrayDataType::float32, MLMultiArrayDataType::float64,
                                            MLMultiArrayDataType::float16, MLMultiArrayDataType::int32}) {
        SCOPED_TRACE(static_cast<int>(type));
        const auto array = test::makeArray({2, 3}, values, type);
        const std::vector<float> read = readFloat32Values(*array, 6);
        for (std::size_t i = 0; i < values.size(); ++i) {
            // int32 arrays store truncated values, so 1.5 reads back as 1 and 4.25 as 4.
            EXPECT_FLOAT_EQ(read[i], static_cast<float>(type == MLMultiArrayDataType::int32
                                                            ? static_cast<std::int32_t>(values[i])
                                                            : values[i]));
        }
        // Asking for fewer values reads only the first ones.
        EXPECT_EQ(readFloat32Values(*array, 2).size(), 2u);
    }
}

TEST(SonoscribeMLMultiArrayValues, followsStridesAndRefusesShortArrays) {
    // A [2, 3] view of a transposed [3, 2] block: logical order 0, 2, 4, 1, 3, 5 of the storage.
    const auto block = test::makeArray({6}, {10, 11, 12, 13, 14, 15});
    // With offset 0 and strides {1, 2}, element (r, c) sits at storage r + 2c. Row 0 is storage 0,
    // 2, 4 and row 1 is storage 1, 3, 5.
    const auto view = MLMultiArray::view(block, 0, {2, 3}, {1, 2});
    EXPECT_EQ(readFloat32Values(*view, 6), (std::vector<float>{10, 12, 14, 11, 13, 15}));
    EXPECT_EQ(readFloat32Values(*view, 4), (std::vector<float>{10, 12, 14, 11}));
    try {
        readFloat32Values(*view, 7, "logits");
        FAIL() << "a short array was read";
    } catch (const MLModelError& error) {
        EXPECT_EQ(error.code(), MLModelError::Code::featureType);
        // The message names the feature, the number of elements the array holds, and the count
        // asked for.
        EXPECT_STREQ(error.what(), "logits holds 6 values, expected 7");
    }
}

TEST(SonoscribeMLMultiArrayValues, writesThroughStridesLeavingTheRest) {
    // A [2, 3] array with rows padded to 5 elements.
    auto array = MLMultiArray::make({2, 3}, MLMultiArrayDataType::float32, {5, 1}, true);
    for (std::size_t i = 0; i < 6; ++i) array->setValue(i, static_cast<double>(i + 1));
    // Four values fill the logical elements 0 to 3. Elements 4 and 5 keep 5 and 6.
    writeFloat32Values(*array, std::vector<float>{9, 8, 7, 6});
    EXPECT_EQ(readFloat32Values(*array, 6), (std::vector<float>{9, 8, 7, 6, 5, 6}));
    EXPECT_EQ(array->storage<float>()[3], 0.0f);  // padding untouched
    // Writing more values than the array holds, or writing to float16, throws.
    EXPECT_THROW(writeFloat32Values(*array, std::vector<float>(7)), MLModelError);
    EXPECT_THROW(writeFloat32Values(*test::makeArray({2}, {}, MLMultiArrayDataType::float16), std::vector<float>{1}),
                 MLModelError);
    EXPECT_EQ(describeShape({1, 589, 7}), "[1, 589, 7]");
    EXPECT_EQ(describe(MLMultiArrayDataType::float16), "float16");
}

}  // namespace
}  // namespace sonoscribe
