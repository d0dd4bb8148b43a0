#pragma once

#include <cstdint>
#include <functional>

namespace sonoscribe::mil {

// C[m, n] = alpha * op(A)[m, k] * op(B)[k, n] + beta * C for row-major float32 matrices, where lda, ldb
// and ldc are row strides in elements and op transposes when asked (the argument order of cblas_sgemm).
// With beta 0, C is only written, never read. Throws RuntimeError when a size exceeds what BLAS addresses.
//
// gemm splits products large enough to gain by blocks of C's rows or columns over ThreadPool::shared();
// gemmSerial runs on the calling thread, for callers that already spread independent products.
void gemm(bool transA, bool transB, std::int64_t m, std::int64_t n, std::int64_t k, float alpha, const float* a,
          std::int64_t lda, const float* b, std::int64_t ldb, float beta, float* c, std::int64_t ldc);
void gemmSerial(bool transA, bool transB, std::int64_t m, std::int64_t n, std::int64_t k, float alpha, const float* a,
                std::int64_t lda, const float* b, std::int64_t ldb, float beta, float* c, std::int64_t ldc);

// A product with weights W [outputs, k], one weight row per output, kept in a compact form (float16, 8-bit): each
// part widens the rows it needs into a buffer of its thread and multiplies from there.
// - WeightSide::columnsOfC: C[others, outputs] = X[others, k] * W^T (a linear layer; X row stride ldx);
// - WeightSide::rowsOfC:    C[outputs, others] = W * X[k, others] (a convolution).
// widen(first, count, out) writes rows [first, first + count) of W as float32 into out, row after row. beta as in
// gemm. Split over ThreadPool::shared() like gemm.
enum class WeightSide { columnsOfC, rowsOfC };
using RowWidener = std::function<void(std::int64_t first, std::int64_t count, float* out)>;
void gemmWidenedWeights(WeightSide side, std::int64_t outputs, std::int64_t others, std::int64_t k,
                        const RowWidener& widen, const float* x, std::int64_t ldx, float beta, float* c,
                        std::int64_t ldc);
// The same with float16 weights of row stride ldw.
void gemmHalfWeights(WeightSide side, std::int64_t outputs, std::int64_t others, std::int64_t k,
                     const std::uint16_t* w, std::int64_t ldw, const float* x, std::int64_t ldx, float beta, float* c,
                     std::int64_t ldc);

}  // namespace sonoscribe::mil
