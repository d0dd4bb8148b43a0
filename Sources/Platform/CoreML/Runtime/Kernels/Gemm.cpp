#include "Platform/CoreML/Runtime/Kernels/Gemm.hpp"

#include <cblas.h>

#include <algorithm>
#include <limits>
#include <vector>

#include "Platform/CoreML/Float16.hpp"
#include "Platform/CoreML/Runtime/RuntimeError.hpp"
#include "Platform/CoreML/Runtime/ThreadPool.hpp"

namespace sonoscribe::mil {

namespace {

// Below this many multiply-adds per part, splitting costs more than it saves.
constexpr double kMinPartWork = 1 << 20;
// Column blocks stay multiples of the BLAS kernels' widths.
constexpr std::int64_t kColumnAlignment = 16;
// More parts than threads, handed out as threads come free: a thread that runs slower (or is preempted on a
// busy machine) takes fewer parts instead of holding up the whole product.
constexpr std::int64_t kPartsPerThread = 4;
// Every part copies (packs) the operand it shares with the others; a block this wide makes that copy small
// beside its own multiply-adds.
constexpr std::int64_t kMinBlock = 128;

void checkSizes(std::int64_t m, std::int64_t n, std::int64_t k, std::int64_t lda, std::int64_t ldb, std::int64_t ldc) {
    constexpr std::int64_t most = std::numeric_limits<blasint>::max();
    for (std::int64_t value : {m, n, k, lda, ldb, ldc}) {
        if (value < 0 || value > most) throw RuntimeError("matrix dimension too large for BLAS");
    }
}

void scaleRows(std::int64_t m, std::int64_t n, float beta, float* c, std::int64_t ldc) {
    for (std::int64_t i = 0; i < m; ++i) {
        float* row = c + i * ldc;
        if (beta == 0.0f) {
            std::fill(row, row + n, 0.0f);
        } else if (beta != 1.0f) {
            for (std::int64_t j = 0; j < n; ++j) row[j] *= beta;
        }
    }
}

void blas(bool transA, bool transB, std::int64_t m, std::int64_t n, std::int64_t k, float alpha, const float* a,
          std::int64_t lda, const float* b, std::int64_t ldb, float beta, float* c, std::int64_t ldc) {
    if (m == 0 || n == 0) return;
    if (k == 0 || alpha == 0.0f) {
        scaleRows(m, n, beta, c, ldc);
        return;
    }
    if (m == 1 || n == 1) {
        // A matrix-vector product: the matrix-matrix path would copy (pack) the whole matrix for a single use.
        // sgemv may read C even with beta 0, and C is only to be written then.
        if (beta == 0.0f) scaleRows(m, n, 0.0f, c, ldc);
        if (m == 1) {
            // c = op(A) as a vector times op(B): op(B)^T a.
            const auto incA = static_cast<blasint>(transA ? std::max<std::int64_t>(lda, 1) : 1);
            cblas_sgemv(CblasRowMajor, transB ? CblasNoTrans : CblasTrans, static_cast<blasint>(transB ? n : k),
                        static_cast<blasint>(transB ? k : n), alpha, b,
                        static_cast<blasint>(std::max<std::int64_t>(ldb, 1)), a, incA, beta, c, 1);
        } else {
            // c (a column, stride ldc) = op(A) times op(B) as a vector.
            const auto incB = static_cast<blasint>(transB ? 1 : std::max<std::int64_t>(ldb, 1));
            cblas_sgemv(CblasRowMajor, transA ? CblasTrans : CblasNoTrans, static_cast<blasint>(transA ? k : m),
                        static_cast<blasint>(transA ? m : k), alpha, a,
                        static_cast<blasint>(std::max<std::int64_t>(lda, 1)), b, incB, beta, c,
                        static_cast<blasint>(std::max<std::int64_t>(ldc, 1)));
        }
        return;
    }
    cblas_sgemm(CblasRowMajor, transA ? CblasTrans : CblasNoTrans, transB ? CblasTrans : CblasNoTrans,
                static_cast<blasint>(m), static_cast<blasint>(n), static_cast<blasint>(k), alpha, a,
                static_cast<blasint>(std::max<std::int64_t>(lda, 1)), b,
                static_cast<blasint>(std::max<std::int64_t>(ldb, 1)), beta, c,
                static_cast<blasint>(std::max<std::int64_t>(ldc, 1)));
}

}  // namespace

void gemmSerial(bool transA, bool transB, std::int64_t m, std::int64_t n, std::int64_t k, float alpha, const float* a,
                std::int64_t lda, const float* b, std::int64_t ldb, float beta, float* c, std::int64_t ldc) {
    checkSizes(m, n, k, lda, ldb, ldc);
    ThreadPool::shared();  // keeps OpenBLAS to the calling thread
    blas(transA, transB, m, n, k, alpha, a, lda, b, ldb, beta, c, ldc);
}

void gemm(bool transA, bool transB, std::int64_t m, std::int64_t n, std::int64_t k, float alpha, const float* a,
          std::int64_t lda, const float* b, std::int64_t ldb, float beta, float* c, std::int64_t ldc) {
    checkSizes(m, n, k, lda, ldb, ldc);
    ThreadPool& pool = ThreadPool::shared();
    const double work = static_cast<double>(m) * static_cast<double>(n) * static_cast<double>(k);
    const std::int64_t splitDim = n >= m ? n : m;
    const auto parts = static_cast<std::int64_t>(
        std::min({static_cast<double>(pool.concurrency() * kPartsPerThread), std::max(1.0, work / kMinPartWork),
                  std::max(static_cast<double>(pool.concurrency()), static_cast<double>(splitDim / kMinBlock))}));
    if (parts <= 1) {
        blas(transA, transB, m, n, k, alpha, a, lda, b, ldb, beta, c, ldc);
        return;
    }
    if (n >= m) {
        // Column blocks: each part reads all of A and its own columns of B.
        const std::int64_t block =
            ((n + parts - 1) / parts + kColumnAlignment - 1) / kColumnAlignment * kColumnAlignment;
        pool.parallelForDynamic((n + block - 1) / block, 1, [&](std::int64_t first, std::int64_t last) {
            for (std::int64_t part = first; part < last; ++part) {
                const std::int64_t j = part * block;
                const float* columns = transB ? b + j * ldb : b + j;
                blas(transA, transB, m, std::min(block, n - j), k, alpha, a, lda, columns, ldb, beta, c + j, ldc);
            }
        });
    } else {
        const std::int64_t block = (m + parts - 1) / parts;
        pool.parallelForDynamic((m + block - 1) / block, 1, [&](std::int64_t first, std::int64_t last) {
            for (std::int64_t part = first; part < last; ++part) {
                const std::int64_t i = part * block;
                const float* rows = transA ? a + i : a + i * lda;
                blas(transA, transB, std::min(block, m - i), n, k, alpha, rows, lda, b, ldb, beta, c + i * ldc, ldc);
            }
        });
    }
}

void gemmWidenedWeights(WeightSide side, std::int64_t outputs, std::int64_t others, std::int64_t k,
                        const RowWidener& widen, const float* x, std::int64_t ldx, float beta, float* c,
                        std::int64_t ldc) {
    const bool columns = side == WeightSide::columnsOfC;
    if (columns) {
        checkSizes(others, outputs, k, ldx, k, ldc);
    } else {
        checkSizes(outputs, others, k, k, ldx, ldc);
    }
    if (outputs == 0 || others == 0) return;
    ThreadPool& pool = ThreadPool::shared();
    // Blocks of up to kMinBlock weight rows: enough for the products to amortise their copies, small enough that
    // every thread gets several and a widened block stays in the cache.
    const auto threads = static_cast<std::int64_t>(pool.concurrency());
    const std::int64_t wanted = (outputs + threads * kPartsPerThread - 1) / (threads * kPartsPerThread);
    const std::int64_t block =
        std::clamp((wanted + kColumnAlignment - 1) / kColumnAlignment * kColumnAlignment, kColumnAlignment, kMinBlock);
    pool.parallelForDynamic((outputs + block - 1) / block, 1, [&](std::int64_t first, std::int64_t last) {
        thread_local std::vector<float> widened;
        for (std::int64_t part = first; part < last; ++part) {
            const std::int64_t row = part * block;
            const std::int64_t rows = std::min(block, outputs - row);
            widened.resize(static_cast<std::size_t>(rows * k));
            widen(row, rows, widened.data());
            if (columns) {
                blas(false, true, others, rows, k, 1.0f, x, ldx, widened.data(), k, beta, c + row, ldc);
            } else {
                blas(false, false, rows, others, k, 1.0f, widened.data(), k, x, ldx, beta, c + row * ldc, ldc);
            }
        }
    });
}

void gemmHalfWeights(WeightSide side, std::int64_t outputs, std::int64_t others, std::int64_t k,
                     const std::uint16_t* w, std::int64_t ldw, const float* x, std::int64_t ldx, float beta, float* c,
                     std::int64_t ldc) {
    if (ldw < k) throw RuntimeError("float16 weight rows overlap");
    gemmWidenedWeights(
        side, outputs, others, k,
        [w, ldw, k](std::int64_t first, std::int64_t count, float* out) {
            for (std::int64_t r = 0; r < count; ++r) {
                convertHalfToFloat(w + (first + r) * ldw, out + r * k, static_cast<std::size_t>(k));
            }
        },
        x, ldx, beta, c, ldc);
}

}  // namespace sonoscribe::mil
