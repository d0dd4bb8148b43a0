/*
 * Computes, once per length pair, the two input indices and two weights behind each output value.
 * interpolate() then only does one weighted sum per output value. One coefficient set can serve
 * any number of inputs that are at least inputLength long, and it only reads indices up to
 * maxInputIndex.
 */
#include "Sonoscribe/Diarizer/Offline/Extraction/WeightInterpolation.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "Sonoscribe/Diarizer/Offline/Core/OfflineDiarizerTypes.hpp"

namespace sonoscribe::WeightInterpolation {

InterpolationCoefficients::InterpolationCoefficients(std::int64_t inputLength, std::int64_t outputLength)
    : outputLength(std::max<std::int64_t>(1, outputLength)), inputLength(std::max<std::int64_t>(1, inputLength)) {
    const auto count = static_cast<std::size_t>(this->outputLength);
    lowerIndices.reserve(count);
    upperIndices.reserve(count);
    lowerWeights.reserve(count);
    upperWeights.reserve(count);
    // Example: input 4 and output 2 give scale 0.5. Output 0 reads position 0.5/0.5 − 0.5 = 0.5,
    // which is input 0 and input 1 at 0.5 each. Output 1 reads position 2.5, which is inputs 2 and
    // 3 at 0.5 each.
    const float scale = static_cast<float>(this->outputLength) / static_cast<float>(this->inputLength);
    const auto lastInput = static_cast<float>(this->inputLength - 1);
    for (std::int64_t i = 0; i < this->outputLength; ++i) {
        float position = (static_cast<float>(i) + 0.5f) / scale - 0.5f;
        // When upsampling, the first outputs land before input 0. For example, input 2 and output
        // 4 put output 0 at −0.25, which is pinned to 0. The upper clamp keeps the last outputs on
        // the last input.
        position = position <= 0.0f ? 0.0f : std::min(position, lastInput);
        const float lower = std::floor(position);
        const auto lowerIndex = static_cast<std::int64_t>(lower);
        // At the last input, the upper index would run past the end, so it repeats the lower
        // index; the fraction there is 0.
        const std::int64_t upperIndex = std::min(lowerIndex + 1, this->inputLength - 1);
        const float fraction = position - lower;
        lowerIndices.push_back(lowerIndex);
        upperIndices.push_back(upperIndex);
        lowerWeights.push_back(1.0f - fraction);
        upperWeights.push_back(fraction);
        // Tracks the largest input index any output reads.
        maxInputIndex = std::max(maxInputIndex, upperIndex);
    }
}

std::vector<float> InterpolationCoefficients::interpolate(std::span<const float> input) const {
    if (input.empty()) {
        return {};
    }
    // Longer inputs pass, and values past inputLength are never read.
    if (static_cast<std::int64_t>(input.size()) < inputLength) {
        throw OfflineDiarizationError::processingFailed("Weight interpolation needs " + std::to_string(inputLength) +
                                                        " frames, got " + std::to_string(input.size()));
    }
    std::vector<float> output(static_cast<std::size_t>(outputLength));
    for (std::size_t i = 0; i < output.size(); ++i) {
        output[i] = input[static_cast<std::size_t>(lowerIndices[i])] * lowerWeights[i] +
                    input[static_cast<std::size_t>(upperIndices[i])] * upperWeights[i];
    }
    return output;
}

}  // namespace sonoscribe::WeightInterpolation
