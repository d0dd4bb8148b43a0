/*
 * Runs the small transformer that sampling uses inside one frame. The constructor checks every
 * weight table's length against the stated sizes and that the BLAS dimensions fit an int, so later
 * calls index the tables directly. projectInput maps a dModel vector into the local width. forward
 * applies one pre-norm layer of single-head causal self-attention plus a GELU feed-forward block
 * over a prefix of positions. codebookLogits maps one output row to a codebook's logits. The
 * weights are shared and only read through const methods.
 */
#include "Sonoscribe/TTS/Magpie/LocalTransformer/MagpieLocalTransformer.hpp"

#include <cblas.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

namespace sonoscribe {

namespace {

// The epsilon the layer norms were trained with; another one would shift every normalised row.
constexpr float kLayerNormEpsilon = 0.00001f;

// A negative expected size always fails, so a negative size is reported instead of being cast to a
// huge size_t.
void requireSize(std::size_t actual, std::int64_t expected, const char* what) {
    if (expected < 0 || actual != static_cast<std::size_t>(expected)) {
        throw std::invalid_argument(std::string("MagpieLocalTransformer: ") + what + " holds " +
                                    std::to_string(actual) + " values, expected " + std::to_string(expected));
    }
}

// BLAS takes int dimensions, so negative values or values above INT_MAX throw instead of being
// truncated by the cast.
int blasSize(std::int64_t value) {
    if (value < 0 || value > std::numeric_limits<int>::max()) {
        throw std::invalid_argument("MagpieLocalTransformer: size " + std::to_string(value) + " exceeds BLAS");
    }
    return static_cast<int>(value);
}

// Each row of `rows` × `width` values: centred, scaled by 1 / sqrt(variance + epsilon), then by `weight`.
void layerNorm(std::span<float> values, std::size_t rows, std::size_t width, std::span<const float> weight) {
    // The variance divides by width, not width − 1, and no bias is added after scaling.
    const float count = static_cast<float>(width);
    for (std::size_t r = 0; r < rows; ++r) {
        float* row = values.data() + r * width;
        float sum = 0;
        for (std::size_t d = 0; d < width; ++d) sum += row[d];
        const float mean = sum / count;
        float squares = 0;
        for (std::size_t d = 0; d < width; ++d) {
            row[d] -= mean;
            squares += row[d] * row[d];
        }
        const float scale = 1.0f / std::sqrt(squares / count + kLayerNormEpsilon);
        for (std::size_t d = 0; d < width; ++d) row[d] = row[d] * scale * weight[d];
    }
}

// 0.5 a (1 + tanh(0.7978846 (a + 0.044715 a³))), in exactly this order of single-precision steps.
void applyGeluTanh(std::span<float> values) {
    for (float& a : values) {
        float t = a * a;
        t = t * a;
        t = t * 0.044715f;
        t = t + a;
        t = t * 0.7978846f;
        float r = std::tanh(t);
        r = r + 1.0f;
        r = r * a;
        a = r * 0.5f;
    }
}

// c (m × n) = a (m × k) × bᵀ (b is n × k) + beta c, row-major with the given row strides.
void multiplyTransposed(int m, int n, int k, const float* a, int lda, const float* b, int ldb, float beta, float* c,
                        int ldc) {
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, m, n, k, 1.0f, a, lda, b, ldb, beta, c, ldc);
}

}  // namespace

MagpieLocalTransformer::MagpieLocalTransformer(std::shared_ptr<const MagpieLocalTransformerWeights> weights)
    : weights_(std::move(weights)) {
    if (!weights_) throw std::invalid_argument("MagpieLocalTransformer: no weights");
    const MagpieLocalTransformerWeights& w = *weights_;
    const std::int64_t d = w.localDim;
    // numCodebooks may be 0, which gives no output heads; every other size must be at least 1.
    if (d < 1 || w.dModel < 1 || w.ffnDim < 1 || w.maxPositions < 1 || w.numCodebooks < 0 ||
        w.numCodesPerCodebook < 1) {
        throw std::invalid_argument("MagpieLocalTransformer: sizes must be positive");
    }
    requireSize(w.inProjWeight.size(), d * w.dModel, "inProjWeight");
    requireSize(w.inProjBias.size(), d, "inProjBias");
    requireSize(w.posEmbedding.size(), w.maxPositions * d, "posEmbedding");
    requireSize(w.norm1Weight.size(), d, "norm1Weight");
    requireSize(w.norm2Weight.size(), d, "norm2Weight");
    requireSize(w.saQkvWeight.size(), 3 * d * d, "saQkvWeight");
    requireSize(w.saOWeight.size(), d * d, "saOWeight");
    requireSize(w.ffnConv1Weight.size(), w.ffnDim * d, "ffnConv1Weight");
    requireSize(w.ffnConv2Weight.size(), d * w.ffnDim, "ffnConv2Weight");
    requireSize(w.outProjWeights.size(), w.numCodebooks, "outProjWeights");
    requireSize(w.outProjBiases.size(), w.numCodebooks, "outProjBiases");
    for (std::int64_t c = 0; c < w.numCodebooks; ++c) {
        requireSize(w.outProjWeights[static_cast<std::size_t>(c)].size(), w.numCodesPerCodebook * d,
                    "an outProjWeights table");
        requireSize(w.outProjBiases[static_cast<std::size_t>(c)].size(), w.numCodesPerCodebook,
                    "an outProjBiases table");
    }
    // The element counts of the larger matrices must also fit an int, or construction fails.
    blasSize(3 * d * d);
    blasSize(w.ffnDim * d);
    blasSize(w.numCodesPerCodebook * d);
    blasSize(d * w.dModel);
}

std::vector<float> MagpieLocalTransformer::projectInput(std::span<const float> hidden) const {
    const MagpieLocalTransformerWeights& w = *weights_;
    requireSize(hidden.size(), w.dModel, "hidden");
    // y starts as a copy of the bias, and sgemv with beta 1 adds inProjWeight (localDim rows of
    // dModel) × hidden onto it.
    std::vector<float> y = w.inProjBias;
    cblas_sgemv(CblasRowMajor, CblasNoTrans, blasSize(w.localDim), blasSize(w.dModel), 1.0f, w.inProjWeight.data(),
                blasSize(w.dModel), hidden.data(), 1, 1.0f, y.data(), 1);
    return y;
}

std::vector<float> MagpieLocalTransformer::forward(std::span<const float> sequence, std::int64_t length) const {
    const MagpieLocalTransformerWeights& w = *weights_;
    // length must lie between 1 and maxPositions, because later positions have no embedding row.
    // Only the first length × localDim values of sequence are read, so a longer buffer is
    // accepted.
    if (length < 1 || length > w.maxPositions || sequence.size() < static_cast<std::size_t>(length * w.localDim)) {
        throw std::invalid_argument("MagpieLocalTransformer: forward over " + std::to_string(length) +
                                    " positions of a sequence of " + std::to_string(sequence.size()) + " values");
    }
    const int n = static_cast<int>(length);
    const int d = blasSize(w.localDim);
    const int f = blasSize(w.ffnDim);
    const auto rows = static_cast<std::size_t>(n);
    const auto width = static_cast<std::size_t>(d);

    std::vector<float> x(rows * width);
    // Position p gets row p of the position table, because both buffers are laid out row after row
    // with the same width.
    for (std::size_t i = 0; i < x.size(); ++i) x[i] = sequence[i] + w.posEmbedding[i];

    std::vector<float> h = x;
    layerNorm(h, rows, width, w.norm1Weight);
    std::vector<float> qkv(rows * 3 * width);
    // Each qkv row holds the query, key and value side by side, each d wide. So q, k and v below
    // point into one buffer with row stride 3d.
    multiplyTransposed(n, 3 * d, d, h.data(), d, w.saQkvWeight.data(), d, 0.0f, qkv.data(), 3 * d);
    const float* q = qkv.data();
    const float* k = qkv.data() + width;
    const float* v = qkv.data() + 2 * width;

    std::vector<float> scores(rows * rows);
    // scores[p][c] is query p · key c, then scaled by 1 / sqrt(d); with d = 64 the scale is 0.125.
    multiplyTransposed(n, n, d, q, 3 * d, k, 3 * d, 0.0f, scores.data(), n);
    const auto scale = static_cast<float>(1.0 / std::sqrt(static_cast<double>(d)));
    for (float& s : scores) s *= scale;
    // Row p is normalised over columns 0 to p only, and later columns are set to 0, so the next
    // multiply gives no weight to positions after p.
    for (std::size_t p = 0; p < rows; ++p) {
        float* row = scores.data() + p * rows;
        float m = -std::numeric_limits<float>::infinity();
        for (std::size_t c = 0; c <= p; ++c) m = std::max(m, row[c]);
        float sum = 0;
        for (std::size_t c = 0; c <= p; ++c) {
            row[c] = std::exp(row[c] - m);
            sum += row[c];
        }
        for (std::size_t c = p + 1; c < rows; ++c) row[c] = 0;
        if (sum > 0) {
            const float reciprocal = 1.0f / sum;
            for (std::size_t c = 0; c <= p; ++c) row[c] *= reciprocal;
        }
    }
    std::vector<float> attended(rows * width);
    // attended = scores (n × n) × values (n × d), with v read at the 3d row stride.
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, n, d, n, 1.0f, scores.data(), n, v, 3 * d, 0.0f,
                attended.data(), d);

    std::vector<float> residual = x;  // onto the position-embedded input, not the normed one
    // beta 1 adds the output projection of attended onto the residual copy.
    multiplyTransposed(n, d, d, attended.data(), d, w.saOWeight.data(), d, 1.0f, residual.data(), d);

    std::vector<float> h2 = residual;
    layerNorm(h2, rows, width, w.norm2Weight);
    std::vector<float> hidden(rows * static_cast<std::size_t>(f));
    multiplyTransposed(n, f, d, h2.data(), d, w.ffnConv1Weight.data(), d, 0.0f, hidden.data(), f);
    applyGeluTanh(hidden);
    // The residual is moved rather than copied, and the second projection adds the feed-forward
    // output onto it before it is returned.
    std::vector<float> y = std::move(residual);
    multiplyTransposed(n, d, f, hidden.data(), f, w.ffnConv2Weight.data(), f, 1.0f, y.data(), d);
    return y;
}

std::vector<float> MagpieLocalTransformer::codebookLogits(std::span<const float> lastHidden,
                                                          std::int64_t codebook) const {
    const MagpieLocalTransformerWeights& w = *weights_;
    requireSize(lastHidden.size(), w.localDim, "lastHidden");
    // The codebook index is checked here, and the constructor already checked each table's size,
    // so the sgemv below stays in range.
    if (codebook < 0 || codebook >= w.numCodebooks) {
        throw std::invalid_argument("MagpieLocalTransformer: no codebook " + std::to_string(codebook));
    }
    const auto c = static_cast<std::size_t>(codebook);
    // Works like projectInput: the codebook's bias plus its weight (numCodesPerCodebook rows of
    // localDim) times lastHidden.
    std::vector<float> logits = w.outProjBiases[c];
    cblas_sgemv(CblasRowMajor, CblasNoTrans, blasSize(w.numCodesPerCodebook), blasSize(w.localDim), 1.0f,
                w.outProjWeights[c].data(), blasSize(w.localDim), lastHidden.data(), 1, 1.0f, logits.data(), 1);
    return logits;
}

}  // namespace sonoscribe
