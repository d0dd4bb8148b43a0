#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include "Platform/CoreML/MLMultiArray.hpp"

namespace sonoscribe {

// The first `count` elements of a model output in C order, read through its shape, strides and data type and
// converted to float32 (int32 exactly where it fits). Throws MLModelError (featureType) naming `what` when the
// array holds fewer elements.
std::vector<float> readFloat32Values(const MLMultiArray& array, std::size_t count, std::string_view what = "array");

}  // namespace sonoscribe
