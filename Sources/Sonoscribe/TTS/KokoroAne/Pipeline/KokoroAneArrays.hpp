#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "Platform/CoreML/MLMultiArray.hpp"

namespace sonoscribe {

// The tensor conversions of the Kokoro stage chain. Every new array is packed in C order. A source array is read
// through its shape, strides and element type; a packed source of the target type is copied byte for byte.
//
// The element count of the shape must equal the number of values (or the source's count): a mismatch throws
// std::invalid_argument. Array creation errors (MLModelError, std::bad_alloc) pass up.
struct KokoroAneArrays {
    using Shape = std::vector<std::int64_t>;

    KokoroAneArrays() = delete;

    static std::shared_ptr<MLMultiArray> int32Array(const Shape& shape, std::span<const std::int32_t> values);
    // Narrowed to IEEE binary16, nearest even.
    static std::shared_ptr<MLMultiArray> float16Array(const Shape& shape, std::span<const float> values);
    static std::shared_ptr<MLMultiArray> float32Array(const Shape& shape, std::span<const float> values);
    static std::shared_ptr<MLMultiArray> float16Array(const Shape& shape, const MLMultiArray& source);
    static std::shared_ptr<MLMultiArray> float32Array(const Shape& shape, const MLMultiArray& source);
    // Every element as float32, in C order.
    static std::vector<float> readFloats(const MLMultiArray& source);
};

}  // namespace sonoscribe
