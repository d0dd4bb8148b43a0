/*
 * Builds the rotary cos/sin tables once and serves rows from them. The constructor fills invFreq,
 * then computes every row below maxPosition into two flat, position-major arrays. computeRange,
 * compute and fill copy from those arrays when the requested positions fit inside them, and
 * otherwise fall back to computeRow for each position. Every row, whether tabled or computed
 * later, comes from computeRow reading invFreq through tables_, so both paths give identical
 * values.
 */
#include "Sonoscribe/ASR/Qwen3/Qwen3RoPE.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>

#include "Sonoscribe/ASR/Qwen3/Qwen3AsrConfig.hpp"

namespace sonoscribe {

namespace {

// kRow is the stride between positions in the flat tables: position p starts at float p × 128.
constexpr int kHalf = Qwen3RoPE::headDim / 2;
constexpr std::size_t kRow = Qwen3RoPE::headDim;

}  // namespace

Qwen3RoPE::Qwen3RoPE() {
    auto tables = std::make_shared<Tables>();
    const auto base = static_cast<float>(Qwen3AsrConfig::ropeTheta);
    for (int k = 0; k < kHalf; ++k) {
        // 0.0078125 is exactly 1 / headDim, so the exponent is 2k / 128 in single precision.
        tables->invFreq[static_cast<std::size_t>(k)] =
            1.0F / std::pow(base, static_cast<float>(2 * k) * 0.0078125F);
    }
    // tables_ must be set before the row loop because computeRow reads invFreq through tables_.
    // The non-const local pointer still lets the vectors be resized and filled afterwards.
    tables_ = tables;
    tables->cosTable.resize(maxPosition * kRow);
    tables->sinTable.resize(maxPosition * kRow);
    for (std::int64_t p = 0; p < maxPosition; ++p) {
        computeRow(p, tables->cosTable.data() + p * kRow, tables->sinTable.data() + p * kRow);
    }
}

void Qwen3RoPE::computeRow(std::int64_t position, float* cosRow, float* sinRow) const {
    const auto p = static_cast<float>(position);
    for (std::size_t j = 0; j < kHalf; ++j) {
        const float angle = tables_->invFreq[j] * p;
        cosRow[j] = cosRow[j + kHalf] = std::cos(angle);
        sinRow[j] = sinRow[j + kHalf] = std::sin(angle);
    }
}

Qwen3RoPE::Rows Qwen3RoPE::computeRange(std::int64_t startPosition, std::int64_t count) const {
    if (count <= 0) return {};
    // Example: (510, 2) ends exactly at 512, so both rows are copied from the tables. (510, 3)
    // reaches 513, so all three rows are recomputed, not only the last one.
    if (startPosition + count > maxPosition) return computeRangeDynamic(startPosition, count);
    // Offsets are in floats, so a start of 510 gives first = 510 × 128 = 65280.
    const auto first = static_cast<std::ptrdiff_t>(startPosition * static_cast<std::int64_t>(kRow));
    const auto last = first + static_cast<std::ptrdiff_t>(count * static_cast<std::int64_t>(kRow));
    return {{tables_->cosTable.begin() + first, tables_->cosTable.begin() + last},
            {tables_->sinTable.begin() + first, tables_->sinTable.begin() + last}};
}

void Qwen3RoPE::fill(std::int64_t position, float* cosPtr, float* sinPtr) const {
    // Both branches write exactly kRow floats through each pointer, so each caller buffer must
    // hold 128 values.
    if (position < maxPosition) {
        const std::size_t at = static_cast<std::size_t>(position) * kRow;
        std::copy_n(tables_->cosTable.data() + at, kRow, cosPtr);
        std::copy_n(tables_->sinTable.data() + at, kRow, sinPtr);
        return;
    }
    computeRow(position, cosPtr, sinPtr);
}

Qwen3RoPE::Rows Qwen3RoPE::compute(std::int64_t position) const {
    if (position >= maxPosition) return computeDynamic(position);
    return computeRange(position, 1);
}

Qwen3RoPE::Rows Qwen3RoPE::computeDynamic(std::int64_t position) const { return computeRangeDynamic(position, 1); }

Qwen3RoPE::Rows Qwen3RoPE::computeRangeDynamic(std::int64_t startPosition, std::int64_t count) const {
    Rows rows{std::vector<float>(static_cast<std::size_t>(count) * kRow),
              std::vector<float>(static_cast<std::size_t>(count) * kRow)};
    for (std::int64_t i = 0; i < count; ++i) {
        computeRow(startPosition + i, rows.first.data() + i * static_cast<std::int64_t>(kRow),
                   rows.second.data() + i * static_cast<std::int64_t>(kRow));
    }
    return rows;
}

}  // namespace sonoscribe
