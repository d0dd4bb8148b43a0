#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "Platform/CoreML/MLMultiArray.hpp"

namespace sonoscribe {

// The first `count` values of an offline model's output as float32 (float16 widened), read through its strides.
// Throws OfflineDiarizationError::processingFailed naming `what` for another element type or fewer values.
std::vector<float> readOfflineModelOutput(const MLMultiArray& array, std::size_t count, const std::string& what);

}  // namespace sonoscribe
