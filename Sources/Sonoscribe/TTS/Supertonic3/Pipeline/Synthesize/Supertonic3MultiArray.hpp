#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "Platform/CoreML/MLMultiArray.hpp"

namespace sonoscribe {

// Building model inputs from flat values and reading model outputs back as floats.
struct Supertonic3MultiArray {
    Supertonic3MultiArray() = delete;

    // A new array of the shape holding the values in row-major order. Throws Supertonic3Error::invalidTensorShape
    // (stage "makeFloat32" or "makeInt32") when the shape does not hold exactly that many values; creation errors
    // (MLModelError, std::bad_alloc) pass through.
    static std::shared_ptr<MLMultiArray> makeFloat32(std::span<const float> values,
                                                     const std::vector<std::int64_t>& shape);
    static std::shared_ptr<MLMultiArray> makeInt32(std::span<const std::int32_t> values,
                                                   const std::vector<std::int64_t>& shape);

    // Every element in row-major order, read through the array's strides and converted to float32.
    static std::vector<float> extractFloats(const MLMultiArray& array);
};

}  // namespace sonoscribe
