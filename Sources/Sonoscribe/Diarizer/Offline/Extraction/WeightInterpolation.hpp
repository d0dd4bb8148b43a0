#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace sonoscribe::WeightInterpolation {

// Linear resampling of per-frame weights with half-sample centres, in 32-bit floats: output frame i reads the
// input at (i + 0.5) × inputLength / outputLength − 0.5, clamped to the input.
struct InterpolationCoefficients {
    std::vector<std::int64_t> lowerIndices;
    std::vector<std::int64_t> upperIndices;
    std::vector<float> lowerWeights;  // 1 − fraction
    std::vector<float> upperWeights;  // fraction
    std::int64_t maxInputIndex = 0;
    std::int64_t outputLength = 0;
    std::int64_t inputLength = 0;

    // Both lengths at least 1; smaller values count as 1.
    InterpolationCoefficients(std::int64_t inputLength, std::int64_t outputLength);

    // `outputLength` values; an empty input gives an empty list. Throws
    // OfflineDiarizationError::processingFailed for an input shorter than `inputLength`.
    std::vector<float> interpolate(std::span<const float> input) const;
};

}  // namespace sonoscribe::WeightInterpolation
