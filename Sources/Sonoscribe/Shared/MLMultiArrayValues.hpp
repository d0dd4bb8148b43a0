#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/CoreML/MLMultiArray.hpp"

namespace sonoscribe {

// "[1, 1024, 188]"
std::string describeShape(const std::vector<std::int64_t>& shape);
// "float32", "float16", ...
std::string describe(MLMultiArrayDataType dataType);

// The first `count` elements of a model output in C order, read through its shape, strides and data type and
// converted to float32 (int32 exactly where it fits). Throws MLModelError (featureType) naming `what` when the
// array holds fewer elements.
std::vector<float> readFloat32Values(const MLMultiArray& array, std::size_t count, std::string_view what = "array");

// Writes `values` to the first values.size() elements of a float32 array, in C order and through its strides;
// the other elements are left as they are. Throws MLModelError (featureType) for another element type or an
// array with fewer elements.
void writeFloat32Values(MLMultiArray& array, std::span<const float> values);

}  // namespace sonoscribe
