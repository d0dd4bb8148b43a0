#pragma once

#include <cstdint>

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

}  // namespace sonoscribe::mil
