/*
 * Two float helpers: scaling a vector to unit Euclidean length, and a log of summed exponentials.
 * Both sum or shift their inputs so that very large or very small values stay representable in
 * float.
 */
#include "Sonoscribe/Diarizer/Offline/Utils/VDSPOperations.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace sonoscribe {

std::vector<float> VDSPOperations::l2Normalize(std::span<const float> values) {
    std::vector<float> result(values.begin(), values.end());
    if (result.empty()) {
        return result;
    }
    // Squares are summed in double so long or large vectors lose less precision before the root.
    // For example, {3, 4} gives norm 5 and scale 0.2, so the result is {0.6, 0.8}.
    double sumOfSquares = 0.0;
    for (const float value : values) {
        sumOfSquares += static_cast<double>(value) * value;
    }
    const auto scale = static_cast<float>(1.0 / std::max(std::sqrt(sumOfSquares), 1e-12));
    for (float& value : result) {
        value *= scale;
    }
    return result;
}

float VDSPOperations::logSumExp(std::span<const float> values) {
    if (values.empty()) {
        return -std::numeric_limits<float>::infinity();
    }
    float maximum = values[0];
    for (const float value : values.subspan(1)) {
        if (value > maximum) {
            maximum = value;
        }
    }
    if (!std::isfinite(maximum)) {
        return maximum;  // +inf dominates; all -inf gives -inf; NaN stays NaN
    }
    // Shifting by the maximum keeps every exponent at or below 0, and the maximum's own term adds
    // exactly 1, so the log never sees 0. For example, {1000, 1000} gives 1000 + ln 2 instead of
    // overflowing.
    float sum = 0.0f;
    for (const float value : values) {
        sum += std::exp(value - maximum);
    }
    return maximum + std::log(sum);
}

}  // namespace sonoscribe
