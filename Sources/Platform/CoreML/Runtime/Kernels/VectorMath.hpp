#pragma once

#include <cstdint>

namespace sonoscribe::mil {

// Elementwise float functions over arrays, vectorised for the processor they run on. exp is within a few
// ulp of the C library's for results above the smallest normal float; smaller results flush to 0. `out`
// may be `in`.
void expArray(const float* in, float* out, std::int64_t count);
void sigmoidArray(const float* in, float* out, std::int64_t count);
void siluArray(const float* in, float* out, std::int64_t count);

}  // namespace sonoscribe::mil
