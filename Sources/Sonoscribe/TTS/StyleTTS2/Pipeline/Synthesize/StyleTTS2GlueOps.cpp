/*
 * Holds the CPU arithmetic between StyleTTS2 model stages. roundDurations() turns duration logits
 * into frame counts, and buildAlignmentMatrix() turns those counts into a token-by-frame matrix of
 * ones. matmulAligned() uses that matrix to repeat each token's feature column for its frames.
 * transposeLast2D() and hifiganShift() rearrange flat row-major buffers, and blendStyle() mixes
 * sampled and reference style halves. Every size is checked against the buffers before any
 * indexing.
 */
#include "Sonoscribe/TTS/StyleTTS2/Pipeline/Synthesize/StyleTTS2GlueOps.hpp"

#include <cblas.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include "Sonoscribe/Shared/MLMultiArrayValues.hpp"
#include "Sonoscribe/TTS/StyleTTS2/StyleTTS2Constants.hpp"
#include "Sonoscribe/TTS/StyleTTS2/StyleTTS2Error.hpp"

namespace sonoscribe {

namespace {

using Constants = StyleTTS2Constants;

std::invalid_argument refused(const std::string& what) {
    return std::invalid_argument("StyleTTS2GlueOps: " + what);
}

// rows × cols as a value count, refusing negative or unrepresentable sizes.
std::size_t valueCount(std::int64_t rows, std::int64_t cols, const char* operation) {
    if (rows < 0 || cols < 0) throw refused(std::string(operation) + " with a negative dimension");
    const auto r = static_cast<std::uint64_t>(rows);
    const auto c = static_cast<std::uint64_t>(cols);
    // Dividing by sizeof(float) as well keeps the byte size of the float buffer within size_t. A
    // zero column count skips the check, since the product is then 0.
    if (c != 0 && r > std::numeric_limits<std::size_t>::max() / sizeof(float) / c) {
        throw refused(std::string(operation) + " of " + std::to_string(rows) + " × " + std::to_string(cols) +
                      " values");
    }
    return static_cast<std::size_t>(r * c);
}

void requireSize(std::span<const float> values, std::size_t expected, const char* operation) {
    if (values.size() != expected) {
        throw refused(std::string(operation) + " needs " + std::to_string(expected) + " values, got " +
                      std::to_string(values.size()));
    }
}

// cblas_sgemm takes int dimensions, so larger values are refused here rather than truncated.
int blasDimension(std::int64_t value, const char* operation) {
    if (value > std::numeric_limits<int>::max()) {
        throw refused(std::string(operation) + " dimension " + std::to_string(value) + " exceeds 32 bits");
    }
    return static_cast<int>(value);
}

}  // namespace

std::vector<std::int64_t> StyleTTS2GlueOps::roundDurations(const MLMultiArray& logits) {
    const std::vector<std::int64_t>& shape = logits.shape();
    if (shape.size() != 3 || shape[0] < 1) {
        throw StyleTTS2Error::invalidTensorShape("duration_logits", "[1, T, C]", describeShape(shape));
    }
    const auto tokens = static_cast<std::size_t>(shape[1]);
    const auto classes = static_cast<std::size_t>(shape[2]);
    // The first batch in C order, read through the strides.
    const std::vector<float> values = readFloat32Values(logits, tokens * classes, "duration logits");
    std::vector<std::int64_t> durations(tokens);
    for (std::size_t i = 0; i < tokens; ++i) {
        float sum = 0;
        for (std::size_t j = 0; j < classes; ++j) {
            const float x = values[i * classes + j];
            if (!std::isfinite(x)) {
                throw StyleTTS2Error::inferenceFailed("duration_predictor", "non-finite duration logit at token " +
                                                                                std::to_string(i));
            }
            // Each logistic value lies in (0, 1), so the sum lies between 0 and K. For K = 3
            // logits all 0, the sum is 1.5, which rounds to 2.
            sum += 1.0f / (1.0f + std::exp(-x));
        }
        // Very negative logits make the sum round to 0; the floor of 1 gives every token at least
        // one frame.
        durations[i] = std::max<std::int64_t>(1, static_cast<std::int64_t>(std::round(sum)));
    }
    return durations;
}

StyleTTS2GlueOps::Alignment StyleTTS2GlueOps::buildAlignmentMatrix(std::span<const std::int64_t> durations) {
    std::int64_t total = 0;
    for (const std::int64_t duration : durations) {
        if (duration < 0) throw refused("negative duration " + std::to_string(duration));
        // The check runs before the addition, so the running total cannot overflow int64.
        if (duration > std::numeric_limits<std::int64_t>::max() - total) throw refused("durations overflow");
        total += duration;
    }
    Alignment alignment;
    alignment.totalFrames = total;
    alignment.matrix.assign(valueCount(static_cast<std::int64_t>(durations.size()), total, "alignment"), 0.0f);
    std::size_t start = 0;
    for (std::size_t i = 0; i < durations.size(); ++i) {
        // Row i starts at i·total, and its ones begin after the frames of the earlier tokens.
        // Durations {2, 1} give total 3, with rows [1, 1, 0] and [0, 0, 1].
        float* row = alignment.matrix.data() + i * static_cast<std::size_t>(total);
        const auto duration = static_cast<std::size_t>(durations[i]);
        std::fill(row + start, row + start + duration, 1.0f);
        start += duration;
    }
    return alignment;
}

std::vector<float> StyleTTS2GlueOps::matmulAligned(std::span<const float> features, std::int64_t channels,
                                                   std::int64_t realN, std::span<const float> alignment,
                                                   std::int64_t totalFrames) {
    requireSize(features, valueCount(channels, realN, "features"), "features");
    requireSize(alignment, valueCount(realN, totalFrames, "alignment"), "alignment");
    // Sizes BLAS cannot take are refused before the product is allocated.
    const int m = blasDimension(channels, "matmulAligned");
    const int k = blasDimension(realN, "matmulAligned");
    const int n = blasDimension(totalFrames, "matmulAligned");
    std::vector<float> product(valueCount(channels, totalFrames, "product"), 0.0f);
    // When any dimension is zero, the zero-filled product is returned without calling BLAS.
    if (m == 0 || n == 0 || k == 0) return product;
    // Row-major with leading dimensions k, n and n. This matches packed channels × realN and realN
    // × totalFrames inputs and a channels × totalFrames result.
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, m, n, k, 1.0f, features.data(), k, alignment.data(), n,
                0.0f, product.data(), n);
    return product;
}

std::vector<float> StyleTTS2GlueOps::transposeLast2D(std::span<const float> matrix, std::int64_t rows,
                                                     std::int64_t cols) {
    requireSize(matrix, valueCount(rows, cols, "transpose"), "transpose");
    std::vector<float> transposed(matrix.size(), 0.0f);
    const auto r = static_cast<std::size_t>(rows);
    const auto c = static_cast<std::size_t>(cols);
    for (std::size_t row = 0; row < r; ++row) {
        // Element (row, col) moves to (col, row), so the 2 × 3 matrix [a b c; d e f] becomes [a d;
        // b e; c f].
        for (std::size_t col = 0; col < c; ++col) transposed[col * r + row] = matrix[row * c + col];
    }
    return transposed;
}

std::vector<float> StyleTTS2GlueOps::hifiganShift(std::span<const float> features, std::int64_t channels,
                                                  std::int64_t frames) {
    requireSize(features, valueCount(channels, frames, "shift"), "shift");
    // The copy below reads length − 1 values per row, which needs a length of at least one.
    if (channels > 0 && frames < 1) throw refused("shift needs at least one frame");
    std::vector<float> shifted(features.size(), 0.0f);
    const auto length = static_cast<std::size_t>(frames);
    // Each channel row of frames values is shifted on its own: [a, b, c] becomes [a, a, b].
    for (std::size_t offset = 0; offset < features.size(); offset += length) {
        shifted[offset] = features[offset];
        std::copy(features.begin() + static_cast<std::ptrdiff_t>(offset),
                  features.begin() + static_cast<std::ptrdiff_t>(offset + length - 1),
                  shifted.begin() + static_cast<std::ptrdiff_t>(offset + 1));
    }
    return shifted;
}

StyleTTS2GlueOps::BlendedStyle StyleTTS2GlueOps::blendStyle(std::span<const float> sPred256,
                                                            std::span<const float> refS256, float alpha, float beta) {
    constexpr auto styleDim = static_cast<std::size_t>(Constants::styleDim);
    constexpr auto half = static_cast<std::size_t>(Constants::refSplit);
    requireSize(sPred256, styleDim, "blendStyle sPred256");
    requireSize(refS256, styleDim, "blendStyle refS256");
    BlendedStyle style{std::vector<float>(half, 0.0f), std::vector<float>(half, 0.0f)};
    for (std::size_t i = 0; i < half; ++i) {
        // alpha 1 keeps only the sampled value and alpha 0 only the reference. For example, alpha
        // 0.3 with sampled 2 and reference 1 gives 0.6 + 0.7 = 1.3.
        const float sampledAcoustic = sPred256[i] * alpha;
        const float referenceAcoustic = (1 - alpha) * refS256[i];
        style.ref128[i] = sampledAcoustic + referenceAcoustic;
        const float sampledProsodic = sPred256[half + i] * beta;
        const float referenceProsodic = (1 - beta) * refS256[half + i];
        style.s128[i] = sampledProsodic + referenceProsodic;
    }
    return style;
}

}  // namespace sonoscribe
