#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "Platform/CoreML/MLMultiArray.hpp"

namespace sonoscribe {

// The CPU work between StyleTTS2 stages. Matrices are flat float32 arrays in row-major order.
//
// Sizes that do not fit an operation (a matrix whose value count differs from its dimensions, negative counts or
// durations, a style vector that is not 256 values, a dimension beyond 32 bits where the platform's matrix
// product needs one) are refused with std::invalid_argument; callers that read sizes from model outputs check
// them first and report them as the stage's error.
struct StyleTTS2GlueOps {
    struct Alignment {
        std::vector<float> matrix;  // N × totalFrames of ones and zeros
        std::int64_t totalFrames = 0;
    };
    struct BlendedStyle {
        std::vector<float> ref128;  // acoustic style
        std::vector<float> s128;    // prosodic style
    };

    StyleTTS2GlueOps() = delete;

    // Frames per token from logits [1, N, K]: the rounded sum of the K logistic values (halves away from zero),
    // at least 1. Throws StyleTTS2Error::invalidTensorShape ("duration_logits") for another rank or an empty
    // first axis, and StyleTTS2Error::inferenceFailed ("duration_predictor") for a logit that is not finite.
    static std::vector<std::int64_t> roundDurations(const MLMultiArray& logits);

    // Row i holds ones over the frames of token i, in order.
    static Alignment buildAlignmentMatrix(std::span<const std::int64_t> durations);

    // features (channels × realN) times alignment (realN × totalFrames).
    static std::vector<float> matmulAligned(std::span<const float> features, std::int64_t channels,
                                            std::int64_t realN, std::span<const float> alignment,
                                            std::int64_t totalFrames);

    // The cols × rows transpose of a rows × cols matrix.
    static std::vector<float> transposeLast2D(std::span<const float> matrix, std::int64_t rows, std::int64_t cols);

    // Every channel one frame later: frame 0 stays, frame t takes frame t − 1, the last frame is dropped.
    static std::vector<float> hifiganShift(std::span<const float> features, std::int64_t channels,
                                           std::int64_t frames);

    // ref128 = sPred × alpha + (1 − alpha) × refS over the first halves, s128 the same with beta over the second.
    static BlendedStyle blendStyle(std::span<const float> sPred256, std::span<const float> refS256, float alpha,
                                   float beta);
};

}  // namespace sonoscribe
