#pragma once

// The kernels behind gemmWeights for products with few activation rows: every tile of outputs reads its weight
// rows as stored, widens them in registers and multiplies them with a group of activation rows at once, as dot
// products along k. One implementation per SimdLevel; this header holds what they share.

#include <algorithm>
#include <cstdint>

#include "Platform/CoreML/Runtime/Kernels/Gemm.hpp"

namespace sonoscribe::mil::weightkernels {

// One part of a product: C(i, o) = scale(o) * sum_k X[i, k] * code(o, k) + beta * C(i, o) for every activation
// row i < others and weight row o < w.rows, where code(o, k) is the stored value less the row's offset. X rows
// are contiguous along k; C(i, o) is c[i * otherStride + o * outputStride]. With beta 0, C is only written.
struct Part {
    WeightMatrix w;
    std::int64_t others = 0;
    const float* x = nullptr;
    std::int64_t ldx = 0;
    float beta = 0.0f;
    float* c = nullptr;
    std::int64_t otherStride = 0;
    std::int64_t outputStride = 0;
};

void multiplyPortable(const Part& part);
void multiplyAvx2(const Part& part);
void multiplyAvx512(const Part& part);

// Stores the sums of the tile of rows [i0, i0 + rows) and outputs [o0, o0 + outputs); sums[i * outputs + o].
inline void store(const Part& p, std::int64_t i0, std::int64_t o0, int rows, int outputs, const float* sums) {
    for (int i = 0; i < rows; ++i) {
        float* row = p.c + (i0 + i) * p.otherStride + o0 * p.outputStride;
        for (int o = 0; o < outputs; ++o) {
            const float scale = p.w.scales ? p.w.scales[o0 + o] : 1.0f;
            float& target = row[o * p.outputStride];
            const float value = scale * sums[i * outputs + o];
            target = p.beta == 0.0f ? value : p.beta * target + value;
        }
    }
}

// A kernel (one per SimdLevel) provides
// - kMaxRows, the most activation rows it multiplies at once, and outputsFor(rows), the weight rows that go with
//   them so that their sums fill the vector registers;
// - tile<Rows, Outputs, Code, offsets>(part, i0, o0), which multiplies activation rows [i0, i0 + Rows) with
//   weight rows [o0, o0 + Outputs) along all of k and stores the results.
// Activation rows go in groups of at most kMaxRows, spread evenly (9 rows as 5 and 4, not 8 and 1): a group
// re-reads the weights it multiplies, from the cache once the first group has brought them in.
template <typename Kernel, typename Code, bool offsets, int Rows = 1>
void runGroup(const Part& p, int rows, std::int64_t i0, std::int64_t o0, std::int64_t o1) {
    if constexpr (Rows < Kernel::kMaxRows) {
        if (rows != Rows) {
            runGroup<Kernel, Code, offsets, Rows + 1>(p, rows, i0, o0, o1);
            return;
        }
    }
    constexpr int outputs = Kernel::outputsFor(Rows);
    std::int64_t o = o0;
    for (; o + outputs <= o1; o += outputs) Kernel::template tile<Rows, outputs, Code, offsets>(p, i0, o);
    for (; o < o1; ++o) Kernel::template tile<Rows, 1, Code, offsets>(p, i0, o);
}

template <typename Kernel, typename Code, bool offsets>
void runCodes(const Part& whole) {
    const std::int64_t groups = (whole.others + Kernel::kMaxRows - 1) / Kernel::kMaxRows;
    // Long rows go in pieces of k that keep a group's activation rows in the core's first-level cache; later
    // pieces add to what the first wrote.
    constexpr std::int64_t kMaxDepth = 1024;
    const std::int64_t pieces = (whole.w.k + kMaxDepth - 1) / kMaxDepth;
    const std::int64_t depth = ((whole.w.k + pieces - 1) / pieces + 15) / 16 * 16;
    // Blocks of outputs whose weights stay in the core's cache while every group of rows passes over them.
    constexpr std::int64_t kBlockBytes = 192 << 10;
    const std::int64_t rowBytes = depth * static_cast<std::int64_t>(sizeof(Code));
    const std::int64_t block = groups == 1 ? whole.w.rows : std::max<std::int64_t>(8, kBlockBytes / rowBytes);
    for (std::int64_t k0 = 0; k0 < whole.w.k; k0 += depth) {
        Part p = whole;
        p.w.data = static_cast<const Code*>(whole.w.data) + k0;
        p.w.k = std::min(depth, whole.w.k - k0);
        p.x = whole.x + k0;
        if (k0 > 0) p.beta = 1.0f;
        for (std::int64_t o0 = 0; o0 < p.w.rows; o0 += block) {
            const std::int64_t o1 = std::min(p.w.rows, o0 + block);
            std::int64_t i0 = 0;
            for (std::int64_t g = 0; g < groups; ++g) {
                const auto rows = static_cast<int>(p.others / groups + (g < p.others % groups ? 1 : 0));
                runGroup<Kernel, Code, offsets>(p, rows, i0, o0, o1);
                i0 += rows;
            }
        }
    }
}

template <typename Kernel>
void run(const Part& p) {
    switch (p.w.format) {
    case WeightMatrix::Format::float32: runCodes<Kernel, float, false>(p); return;
    case WeightMatrix::Format::float16: runCodes<Kernel, std::uint16_t, false>(p); return;
    case WeightMatrix::Format::int8:
        p.w.offsets ? runCodes<Kernel, std::int8_t, true>(p) : runCodes<Kernel, std::int8_t, false>(p);
        return;
    case WeightMatrix::Format::uint8:
        p.w.offsets ? runCodes<Kernel, std::uint8_t, true>(p) : runCodes<Kernel, std::uint8_t, false>(p);
        return;
    }
}

}  // namespace sonoscribe::mil::weightkernels
