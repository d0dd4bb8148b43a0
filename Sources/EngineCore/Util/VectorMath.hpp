#pragma once

#include <cstddef>

namespace tallowin {

// Mean of the squared samples; 0 for an empty range. Accumulates in double so that a 10 s window of
// near-silence does not lose its energy to rounding.
inline double meanSquare(const float* samples, std::size_t count) {
    if (count == 0) {
        return 0;
    }
    double sum = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const double x = samples[i];
        sum += x * x;
    }
    return sum / static_cast<double>(count);
}

}  // namespace tallowin
