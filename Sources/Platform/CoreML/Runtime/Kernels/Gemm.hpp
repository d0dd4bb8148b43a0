#pragma once

#include <cstdint>

#include "Platform/CoreML/Runtime/Tensor.hpp"
#include "Platform/CoreML/Runtime/ThreadPool.hpp"

namespace sonoscribe::mil {

// C[m, n] = alpha * op(A)[m, k] * op(B)[k, n] + beta * C for row-major float32 matrices, where lda, ldb
// and ldc are row strides in elements and op transposes when asked (the argument order of cblas_sgemm).
// With beta 0, C is only written, never read. Throws RuntimeError when a size exceeds what BLAS addresses.
//
// gemm splits products large enough to gain by blocks of C's rows or columns over ThreadPool::shared();
// gemmSerial runs on the calling thread, for callers that already spread independent products.
// Multiply-adds below which a product gains nothing from the pool: handing work over costs more.
inline constexpr std::int64_t kMinPooledWork = 1 << 20;
// Products are cut into parts as for the widest pool, however many threads it lends now (its width follows
// contention): where a product is cut decides the order of OpenBLAS's sums, so the cut must not follow the width.
inline constexpr std::int64_t kSplitThreads = static_cast<std::int64_t>(ThreadPool::kMaxConcurrency);

void gemm(bool transA, bool transB, std::int64_t m, std::int64_t n, std::int64_t k, float alpha, const float* a,
          std::int64_t lda, const float* b, std::int64_t ldb, float beta, float* c, std::int64_t ldc);
void gemmSerial(bool transA, bool transB, std::int64_t m, std::int64_t n, std::int64_t k, float alpha, const float* a,
                std::int64_t lda, const float* b, std::int64_t ldb, float beta, float* c, std::int64_t ldc);

// Weights W [rows, k] of a product as stored, one row per output: float32, float16 (raw bits), or 8-bit codes
// with a scale and an offset per row, value = scale * (code - offset); no offsets means offsets of zero. A view:
// its owner keeps the values alive.
struct WeightMatrix {
    enum class Format { float32, float16, int8, uint8 };
    Format format = Format::float32;
    const void* data = nullptr;
    std::int64_t rows = 0;
    std::int64_t k = 0;
    std::int64_t stride = 0;  // elements from one row to the next
    const float* scales = nullptr;
    const float* offsets = nullptr;

    // The view of a float32 or float16 tensor of rank 1 or more, one row per index of its first dim.
    static WeightMatrix of(const Tensor& weights);
    // Rows [first, first + count).
    WeightMatrix rowsFrom(std::int64_t first, std::int64_t count) const;
    // Rows [first, first + count) as float32, row after row, k values each.
    void widen(std::int64_t first, std::int64_t count, float* out) const;
};

// A product with weights W as stored, one weight row per output:
// - WeightSide::columnsOfC: C[others, outputs] = X[others, k] * W^T (a linear layer; X row stride ldx);
// - WeightSide::rowsOfC:    C[outputs, others] = W * X[k, others] (a convolution).
// beta as in gemm. Few `others` (a streaming chunk's frames, a decoder step) multiply straight from the stored
// weights, widened in registers, so that they are read once in their stored width; larger products widen
// blocks of weights for sgemm. Products large enough to gain are split over ThreadPool::shared() by output
// rows; smaller ones run on the calling thread.
enum class WeightSide { columnsOfC, rowsOfC };
void gemmWeights(WeightSide side, std::int64_t others, const WeightMatrix& w, const float* x, std::int64_t ldx,
                 float beta, float* c, std::int64_t ldc);

}  // namespace sonoscribe::mil
