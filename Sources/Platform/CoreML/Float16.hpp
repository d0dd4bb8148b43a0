#pragma once

#include <cstddef>
#include <cstdint>

namespace sonoscribe {

// IEEE 754 binary16 stored as its raw bits.
//
// Narrowing rounds to nearest, ties to even; values at or beyond 65520 become infinity; NaNs stay NaN
// (quiet, keeping the top payload bits). Widening is exact.
std::uint16_t floatToHalf(float value) noexcept;
float halfToFloat(std::uint16_t bits) noexcept;

// Bulk forms of the two conversions; `source` and `destination` must not overlap.
void convertFloatToHalf(const float* source, std::uint16_t* destination, std::size_t count) noexcept;
void convertHalfToFloat(const std::uint16_t* source, float* destination, std::size_t count) noexcept;

}  // namespace sonoscribe
