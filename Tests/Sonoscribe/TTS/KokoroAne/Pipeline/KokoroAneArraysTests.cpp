/*
 * Checks KokoroAneArrays, which packs float or int32 buffers, or existing MLMultiArrays, into
 * contiguous arrays of a requested shape and element type, and reads any array back as floats. It
 * also checks the duration and timing sums on synthesis results. Sources are built with explicit
 * strides, so the reads must follow shape, strides and element type rather than raw storage order.
 */
#include "Sonoscribe/TTS/KokoroAne/Pipeline/KokoroAneArrays.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "Platform/CoreML/Float16.hpp"
#include "Sonoscribe/TTS/KokoroAne/Pipeline/KokoroAneSynthesisResult.hpp"
#include "Support/MultiArrays.hpp"

namespace sonoscribe {
namespace {

using Arrays = KokoroAneArrays;
using Type = MLMultiArrayDataType;

TEST(KokoroAneArrays, newArraysArePackedAndChecked) {
    const auto ids = Arrays::int32Array({1, 3}, std::vector<std::int32_t>{0, 43, 0});
    EXPECT_EQ(ids->dataType(), Type::int32);
    EXPECT_EQ(test::arrayValues(*ids), (std::vector<double>{0, 43, 0}));
    // 70000 is beyond the largest finite half-precision value, so its float16 element must read
    // back as infinity while the float32 copy keeps it.
    const std::vector<float> values{0.1F, -2.5F, 70000.0F};
    const auto half = Arrays::float16Array({3}, values);
    EXPECT_EQ(half->dataType(), Type::float16);
    EXPECT_EQ(half->storage<std::uint16_t>()[0], floatToHalf(0.1F));
    EXPECT_EQ(half->value(1), -2.5);
    EXPECT_TRUE(std::isinf(half->value(2)));
    EXPECT_EQ(Arrays::float32Array({1, 1, 3}, values)->storage<float>()[0], 0.1F);
    // The value count must equal the shape's product: two slots for three values, or four slots
    // for one value, throws invalid_argument.
    EXPECT_THROW(Arrays::float32Array({1, 2}, values), std::invalid_argument);
    EXPECT_THROW(Arrays::int32Array({4}, std::vector<std::int32_t>{1}), std::invalid_argument);
}

TEST(KokoroAneArrays, sourcesAreReadThroughShapeStridesAndType) {
    // A [2, 3] view of a transposed block reads 10, 12, 14, 11, 13, 15.
    const std::vector<double> ordered{10, 12, 14, 11, 13, 15};
    for (const Type type : {Type::float32, Type::float16, Type::int32, Type::float64}) {
        SCOPED_TRACE(static_cast<int>(type));
        const auto block = test::makeArray({6}, {10, 11, 12, 13, 14, 15}, type);
        // Offset 0, shape [2, 3] and strides [1, 2] make element (r, c) read block[r + 2c], so row
        // 0 is 10, 12, 14 and row 1 is 11, 13, 15.
        const auto view = MLMultiArray::view(block, 0, {2, 3}, {1, 2});
        const auto half = Arrays::float16Array(view->shape(), *view);
        const auto single = Arrays::float32Array(view->shape(), *view);
        EXPECT_EQ(half->dataType(), Type::float16);
        EXPECT_EQ(single->dataType(), Type::float32);
        EXPECT_TRUE(half->isContiguous());
        EXPECT_EQ(test::arrayValues(*half), ordered);
        EXPECT_EQ(test::arrayValues(*single), ordered);
        EXPECT_EQ(Arrays::readFloats(*view), std::vector<float>(ordered.begin(), ordered.end()));
    }
    // A packed source of the target type keeps its bits, a NaN payload included.
    const auto nan = test::makeArray({2}, {1, 0}, Type::float16);
    nan->storage<std::uint16_t>()[1] = 0x7E01;
    EXPECT_EQ(Arrays::float16Array({1, 2}, *nan)->storage<std::uint16_t>()[1], 0x7E01);
    // Half-precision values widen exactly.
    const auto widened = Arrays::float32Array({2}, *test::makeArray({2}, {0.333251953125, -65504}, Type::float16));
    EXPECT_EQ(widened->storage<float>()[0], 0.333251953125F);
    EXPECT_EQ(widened->storage<float>()[1], -65504.0F);
}

TEST(KokoroAneArrays, resultDurationAndTimings) {
    KokoroAneSynthesisResult result;
    result.samples.resize(36000);
    EXPECT_EQ(result.sampleRate, 24000);
    // 36000 samples at the default 24000 Hz give 1.5 seconds.
    EXPECT_DOUBLE_EQ(result.durationSeconds(), 1.5);
    const KokoroAneStageTimings timings{1, 2, 3, 4, 5, 6, 7.5};
    // The seven stage times add up: 1 + 2 + 3 + 4 + 5 + 6 + 7.5 = 28.5 ms.
    EXPECT_DOUBLE_EQ(timings.totalMs(), 28.5);
    EXPECT_EQ(KokoroAneStageTimings{}.totalMs(), 0);
    EXPECT_NE(timings, KokoroAneStageTimings{});
}

}  // namespace
}  // namespace sonoscribe
