/*
 * Tests MLMultiArray layout and access. make allocates zeroed, 64-byte-aligned storage with
 * row-major strides unless explicit strides are given, wrap adopts caller memory together with a
 * deallocator, and view shares a source's storage. Element access maps a flat index through shape
 * and strides to a storage offset and converts values through double. The later tests check that
 * bad shapes, strides, types and sizes beyond MemoryBudget are refused, and how rows are walked.
 */
#include "Platform/CoreML/MLMultiArray.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "Platform/CoreML/MLModelError.hpp"
#include "Platform/Foundation/MemoryBudget.hpp"

namespace sonoscribe {
namespace {

TEST(MLMultiArrayTest, makeOwnsZeroedAlignedContiguousMemory) {
    auto array = MLMultiArray::make({2, 3, 5}, MLMultiArrayDataType::float32);
    // Row-major strides for [2, 3, 5] are 3*5, 5 and 1.
    EXPECT_EQ(array->strides(), (std::vector<std::int64_t>{15, 5, 1}));
    EXPECT_EQ(array->count(), 30u);
    EXPECT_TRUE(array->isContiguous());
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(array->dataPointer()) % 64, 0u);
    // 30 floats take 120 bytes, so the storage is padded to a multiple of 64, here at least 128.
    EXPECT_EQ(array->storageBytes() % 64, 0u);
    for (float value : array->storage<float>()) {
        ASSERT_EQ(value, 0.0f);
    }
    // storage<T> checks T against the element type, so a float32 array cannot be read as double.
    EXPECT_THROW(array->storage<double>(), MLModelError);
}

TEST(MLMultiArrayTest, elementAccessFollowsStrides) {
    // Shape [2, 3] with padded rows of 4.
    auto array = MLMultiArray::make({2, 3}, MLMultiArrayDataType::int32, {4, 1}, true);
    EXPECT_FALSE(array->isContiguous());
    for (std::size_t i = 0; i < 6; ++i) {
        // Flat index i is row-major over the shape: i = 5 is (1, 2), at offset 1*4 + 2 = 6.
        array->setValue(i, static_cast<double>(i + 1));
    }
    const auto storage = array->storage<std::int32_t>();
    EXPECT_EQ((std::vector<std::int32_t>(storage.begin(), storage.begin() + 8)),
              (std::vector<std::int32_t>{1, 2, 3, 0, 4, 5, 6, 0}));
    const std::array<std::int64_t, 2> index{1, 2};
    EXPECT_EQ(array->value(index), 6.0);
    EXPECT_EQ(array->offsetOf(index), 6u);
    // Flat indexes stop at count, which is 6, even though the storage has 8 slots.
    EXPECT_THROW(array->value(6), std::out_of_range);
    // Column 3 is outside the shape although offset 3 lies inside the storage, so indexes are
    // checked per dimension.
    const std::array<std::int64_t, 2> outside{0, 3};
    EXPECT_THROW(array->value(outside), std::out_of_range);
}

TEST(MLMultiArrayTest, convertsValuesOnAccess) {
    auto half = MLMultiArray::make({3}, MLMultiArrayDataType::float16);
    half->setValue(0, 1.0 / 3.0);
    EXPECT_EQ(half->storage<std::uint16_t>()[0], 0x3555);  // nearest half to 1/3
    auto integers = MLMultiArray::make({3}, MLMultiArrayDataType::int32);
    integers->setValue(0, -2.7);
    integers->setValue(1, 1e12);
    integers->setValue(2, std::nan(""));
    // int32 storage truncates toward zero, saturates at the int32 maximum and stores NaN as 0.
    EXPECT_EQ(integers->value(0), -2.0);
    EXPECT_EQ(integers->value(1), 2147483647.0);
    EXPECT_EQ(integers->value(2), 0.0);
}

TEST(MLMultiArrayTest, zeroFillClearsEveryElementAndNothingElse) {
    auto half = MLMultiArray::make({2, 3}, MLMultiArrayDataType::float16);
    auto padded = MLMultiArray::make({2, 3}, MLMultiArrayDataType::float32, {4, 1}, true);
    for (std::size_t i = 0; i < 6; ++i) {
        half->setValue(i, 1.5);
        padded->setValue(i, 1.5);
    }
    // Offset 3 is the padding slot after row 0 under strides {4, 1}.
    padded->storage<float>()[3] = 9.0f;  // padding, not an element
    half->zeroFillFloat16();
    // The call clears a float32 array too, as the test expects, and touches only element offsets.
    padded->zeroFillFloat16();
    for (std::size_t i = 0; i < 6; ++i) {
        EXPECT_EQ(half->value(i), 0.0);
        EXPECT_EQ(padded->value(i), 0.0);
    }
    EXPECT_EQ(padded->storage<float>()[3], 9.0f);
}

TEST(MLMultiArrayTest, wrapRunsTheDeallocatorOnceEvenWhenRefused) {
    std::vector<float> memory(8, 1.0f);
    int released = 0;
    {
        auto array = MLMultiArray::wrap(memory.data(), {2, 4}, MLMultiArrayDataType::float32, {4, 1},
                                        [&](void* p) { released += p == memory.data() ? 1 : 100; });
        EXPECT_EQ(array->dataPointer(), memory.data());
        EXPECT_EQ(array->storageCount(), 8u);
    }
    // Leaving the scope drops the last reference and runs the deallocator exactly once.
    EXPECT_EQ(released, 1);
    // One stride for a rank-2 shape is refused, yet the deallocator still runs, so wrap takes
    // ownership even when it fails.
    EXPECT_THROW(MLMultiArray::wrap(memory.data(), {2, 4}, MLMultiArrayDataType::float32, {4}, [&](void*) {
        ++released;
    }),
                 MLModelError);
    EXPECT_EQ(released, 2);
}

TEST(MLMultiArrayTest, refusesInvalidLayouts) {
    const auto f32 = MLMultiArrayDataType::float32;
    // A negative dimension, a negative stride, 2^80 elements, the type value 7 and a null pointer
    // are each refused.
    EXPECT_THROW(MLMultiArray::make({-1, 2}, f32), MLModelError);
    EXPECT_THROW(MLMultiArray::make({2, 2}, f32, {2, -1}, true), MLModelError);
    EXPECT_THROW(MLMultiArray::make({1LL << 40, 1LL << 40}, f32), MLModelError);
    EXPECT_THROW(MLMultiArray::make({2}, static_cast<MLMultiArrayDataType>(7)), MLModelError);
    EXPECT_THROW(MLMultiArray::wrap(nullptr, {2}, f32, {1}), MLModelError);
    // An empty shape and a shape with a zero dimension both hold no elements.
    EXPECT_EQ(MLMultiArray::make({}, f32)->count(), 0u);
    EXPECT_EQ(MLMultiArray::make({4, 0}, f32)->count(), 0u);
    // A zero dimension does not hide the overflow of the other dimensions' product.
    EXPECT_THROW(MLMultiArray::make({0, 1LL << 40, 1LL << 40}, f32), MLModelError);
}

TEST(MLMultiArrayTest, refusesBlocksBeyondTheMemoryBudgetBeforeAllocating) {
    const auto f32 = MLMultiArrayDataType::float32;
    // With a limit of L, floats is L/4, so [2, L/8 + 1] takes 2*(L/8 + 1)*4 = L + 8 bytes, just
    // over the limit.
    const std::int64_t floats = MemoryBudget::limitBytes / 4;
    try {
        MLMultiArray::make({2, floats / 2 + 1}, f32);
        ADD_FAILURE() << "accepted";
    } catch (const MLModelError& error) {
        EXPECT_NE(std::string(error.what()).find("an array of shape [2, " + std::to_string(floats / 2 + 1) +
                                                 "] would take " + std::to_string(MemoryBudget::limitBytes + 8) +
                                                 " bytes, beyond the budget of " +
                                                 std::to_string(MemoryBudget::limitBytes)),
                  std::string::npos)
            << error.what();
    }
    // Strides that reach past the budget, and a requested block beyond it, are refused alike.
    EXPECT_THROW(MLMultiArray::make({2, 2}, f32, {floats, 1}, false), MLModelError);
    // The fifth argument asks for a storage block of L + 1 bytes. It is refused like the strides
    // above, whose element (1, 1) sits at offset floats + 1, beyond L bytes.
    EXPECT_THROW(MLMultiArray::make({1}, f32, {1}, false, static_cast<std::size_t>(MemoryBudget::limitBytes) + 1),
                 MLModelError);
}

TEST(MLMultiArrayTest, viewSharesAndKeepsItsSourceAndStaysInside) {
    auto source = MLMultiArray::make({4, 16}, MLMultiArrayDataType::float32);
    // Offset 48 with 16 elements of stride 1 covers source elements 48 to 63, the last row.
    auto row = MLMultiArray::view(source, 48, {16}, {1});
    row->setValue(15, 9.0);
    EXPECT_EQ(source->value(63), 9.0);
    // Starting at 49, the last element would be at 64, one past the source's 64 elements.
    EXPECT_THROW(MLMultiArray::view(source, 49, {16}, {1}), MLModelError);
    EXPECT_THROW(MLMultiArray::view(source, 0, {2, 16}, {64, 1}), MLModelError);  // strides reach past the end
    source.reset();
    EXPECT_EQ(row->value(15), 9.0);  // the view still owns the memory
}

TEST(MLMultiArrayTest, forEachRowVisitsRowStartsInOrder) {
    auto array = MLMultiArray::make({2, 3, 5}, MLMultiArrayDataType::float32, {48, 16, 1}, true);
    std::vector<std::size_t> starts;
    // A row is each index of the leading dimensions with the last one at 0: offsets 48*i + 16*j
    // give 0, 16, 32, 48, 64 and 80.
    array->forEachRow([&](std::size_t offset) { starts.push_back(offset); });
    EXPECT_EQ(starts, (std::vector<std::size_t>{0, 16, 32, 48, 64, 80}));
    starts.clear();
    // A rank-1 array is one row at offset 0.
    MLMultiArray::make({7}, MLMultiArrayDataType::float32)->forEachRow([&](std::size_t o) { starts.push_back(o); });
    EXPECT_EQ(starts, (std::vector<std::size_t>{0}));
    starts.clear();
    // A zero dimension yields no rows at all.
    MLMultiArray::make({3, 0}, MLMultiArrayDataType::float32)->forEachRow([&](std::size_t o) { starts.push_back(o); });
    EXPECT_TRUE(starts.empty());
}

}  // namespace
}  // namespace sonoscribe
