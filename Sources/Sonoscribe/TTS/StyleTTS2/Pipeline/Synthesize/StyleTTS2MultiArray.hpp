#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "Platform/CoreML/MLMultiArray.hpp"

namespace sonoscribe {

// Flat arrays into and out of model multi-arrays for the StyleTTS2 stage chain.
struct StyleTTS2MultiArray {
    using Shape = std::vector<std::int64_t>;

    StyleTTS2MultiArray() = delete;

    // A new C-order array holding the values, copied in one block. Throws std::invalid_argument when the shape is
    // empty (the runtime has no rank-0 arrays) or its element count differs from the number of values; creation
    // errors (MLModelError, std::bad_alloc) pass up.
    static std::shared_ptr<MLMultiArray> makeFloat32(std::span<const float> values, const Shape& shape);
    static std::shared_ptr<MLMultiArray> makeInt32(std::span<const std::int32_t> values, const Shape& shape);

    // Every element as float32 in C order, read through the array's strides and element type.
    static std::vector<float> extractFloats(const MLMultiArray& array);
    static Shape shape(const MLMultiArray& array) { return array.shape(); }
};

}  // namespace sonoscribe
