#include "Platform/CoreML/Runtime/Kernels/Gemm.hpp"

#include <cblas.h>

#include <algorithm>
#include <limits>
#include <vector>

#include "Platform/CoreML/Float16.hpp"
#include "Platform/CoreML/Runtime/Kernels/SimdLevel.hpp"
#include "Platform/CoreML/Runtime/Kernels/WeightKernels.hpp"
#include "Platform/CoreML/Runtime/RuntimeError.hpp"
#include "Platform/CoreML/Runtime/ThreadPool.hpp"

namespace sonoscribe::mil {

namespace {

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
        std::min({static_cast<double>(kSplitThreads * kPartsPerThread),
                  std::max(1.0, work / static_cast<double>(kMinPooledWork)),
                  std::max(static_cast<double>(kSplitThreads), static_cast<double>(splitDim / kMinBlock))}));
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

WeightMatrix WeightMatrix::of(const Tensor& weights) {
    if (weights.rank() == 0 || (weights.dtype() != DataType::Float32 && weights.dtype() != DataType::Float16)) {
        throw RuntimeError("weights must be float32 or float16 of rank 1 or more");
    }
    WeightMatrix w;
    w.format = weights.dtype() == DataType::Float16 ? Format::float16 : Format::float32;
    w.data = weights.rawData();
    w.rows = weights.dim(0);
    w.k = w.rows == 0 ? 0 : weights.count() / w.rows;
    w.stride = w.k;
    return w;
}

WeightMatrix WeightMatrix::rowsFrom(std::int64_t first, std::int64_t count) const {
    if (first < 0 || count < 0 || first + count > rows) throw RuntimeError("weight rows out of range");
    WeightMatrix part = *this;
    const auto at = static_cast<std::size_t>(first * stride);
    switch (format) {
    case Format::float32: part.data = static_cast<const float*>(data) + at; break;
    case Format::float16: part.data = static_cast<const std::uint16_t*>(data) + at; break;
    case Format::int8:
    case Format::uint8: part.data = static_cast<const std::uint8_t*>(data) + at; break;
    }
    part.rows = count;
    if (scales) part.scales = scales + first;
    if (offsets) part.offsets = offsets + first;
    return part;
}

namespace {

template <typename Code>
void widenCodes(const WeightMatrix& w, std::int64_t first, std::int64_t count, float* out) {
    for (std::int64_t r = first; r < first + count; ++r, out += w.k) {
        const Code* row = static_cast<const Code*>(w.data) + r * w.stride;
        const float scale = w.scales ? w.scales[r] : 1.0f;
        const float offset = w.offsets ? w.offsets[r] : 0.0f;
        for (std::int64_t i = 0; i < w.k; ++i) out[i] = scale * (static_cast<float>(row[i]) - offset);
    }
}

}  // namespace

void WeightMatrix::widen(std::int64_t first, std::int64_t count, float* out) const {
    if (first < 0 || count < 0 || first + count > rows) throw RuntimeError("weight rows out of range");
    switch (format) {
    case Format::float32:
        for (std::int64_t r = first; r < first + count; ++r, out += k) {
            std::copy_n(static_cast<const float*>(data) + r * stride, k, out);
        }
        return;
    case Format::float16:
        for (std::int64_t r = first; r < first + count; ++r, out += k) {
            convertHalfToFloat(static_cast<const std::uint16_t*>(data) + r * stride, out, static_cast<std::size_t>(k));
        }
        return;
    case Format::int8: widenCodes<std::int8_t>(*this, first, count, out); return;
    case Format::uint8: widenCodes<std::uint8_t>(*this, first, count, out); return;
    }
}

namespace {

// Up to how many activation rows a product multiplies straight from the stored weights, each weight read once
// and widened in registers; beyond, sgemm on blocks of widened weights is faster. Measured on Zen 5: with
// AVX-512 the direct kernels outrun OpenBLAS's sgemm (AVX2 there) at any row count; with AVX2 up to about 16
// rows; the portable loops only for matrix-vector products and the like.
std::int64_t directRows(SimdLevel level) {
    switch (level) {
    case SimdLevel::avx512: return std::numeric_limits<std::int64_t>::max();
    case SimdLevel::avx2: return 16;
    case SimdLevel::portable: return 4;
    }
    return 0;
}
// Shorter weight rows go to sgemm too: the direct kernels' vectors would run mostly empty.
constexpr std::int64_t kDirectDepth = 16;
// What a product costs on one core, roughly: reading its weights (bytes per nanosecond, from the shared cache
// where a decoder's and joint's weights stay between steps) and its multiply-adds (per nanosecond), measured
// on Zen 5 with AVX-512. The direct kernels' sums do not depend on where the outputs are cut, so their parts
// follow the threads the pool lends now: while it lends one (a busy machine, where handing parts to workers
// that are not running costs tens to hundreds of microseconds) a product runs on the calling thread; while it
// lends more, a product of at least kMinPooledNanoseconds goes in parts of at least kMinPartNanoseconds, a few
// per thread. A decoder step's products are bound by reading their weights, which several cores do faster than
// one.
constexpr double kStreamBytesPerNanosecond = 40.0;
constexpr double kMultiplyAddsPerNanosecond = 75.0;
constexpr double kMinPooledNanoseconds = 20000.0;
constexpr double kMinPartNanoseconds = 8000.0;

double weightBytes(const WeightMatrix& w) {
    const double size = w.format == WeightMatrix::Format::float32   ? 4.0
                        : w.format == WeightMatrix::Format::float16 ? 2.0
                                                                    : 1.0;
    return size * static_cast<double>(w.rows) * static_cast<double>(w.k);
}
// Elements a copy moves per part, at least, when spread over the pool.
constexpr std::int64_t kElementsPerPart = 1 << 16;
// Parts hold whole tiles of the kernels' widths.
constexpr std::int64_t kOutputAlignment = 24;

void multiplyPart(const weightkernels::Part& part, SimdLevel level) {
    switch (level) {
    case SimdLevel::avx512: weightkernels::multiplyAvx512(part); return;
    case SimdLevel::avx2: weightkernels::multiplyAvx2(part); return;
    case SimdLevel::portable: weightkernels::multiplyPortable(part); return;
    }
}

// Few activation rows: the direct kernels, split by output rows.
void multiplyDirect(SimdLevel level, WeightSide side, std::int64_t others, const WeightMatrix& w, const float* x,
                    std::int64_t ldx, float beta, float* c, std::int64_t ldc) {
    const bool columns = side == WeightSide::columnsOfC;
    ThreadPool& pool = ThreadPool::shared();
    // The kernels walk activation rows along k: X [k, others] is transposed first, in tiles that stay in the
    // cache, over the pool when large. The copy comes from the running program's buffers, which hold it between
    // runs, rather than the heap of whichever thread runs the op, where a freed copy tens of megabytes large
    // stays resident.
    Tensor transposed;
    if (!columns) {
        transposed = Tensor::allocate(DataType::Float32, {others * w.k});
        float* const out = transposed.mutableData<float>();
        constexpr std::int64_t kTile = 64;
        const std::int64_t tiles = (others + kTile - 1) / kTile;
        const std::int64_t grain = std::max<std::int64_t>(1, kElementsPerPart / std::max<std::int64_t>(kTile * w.k, 1));
        pool.parallelFor(tiles, grain, [&](std::int64_t first, std::int64_t last) {
            for (std::int64_t j0 = first * kTile; j0 < std::min(others, last * kTile); j0 += kTile) {
                const std::int64_t j1 = std::min(others, j0 + kTile);
                for (std::int64_t p0 = 0; p0 < w.k; p0 += kTile) {
                    const std::int64_t p1 = std::min(w.k, p0 + kTile);
                    for (std::int64_t j = j0; j < j1; ++j) {
                        float* row = out + j * w.k;
                        for (std::int64_t p = p0; p < p1; ++p) row[p] = x[p * ldx + j];
                    }
                }
            }
        });
        x = out;
        ldx = w.k;
    }
    const weightkernels::Part whole{w, others, x, ldx, beta, c, columns ? ldc : 1, columns ? 1 : ldc};
    const double nanoseconds =
        weightBytes(w) / kStreamBytesPerNanosecond + static_cast<double>(w.rows) * static_cast<double>(w.k) *
                                                         static_cast<double>(others) / kMultiplyAddsPerNanosecond;
    const auto threads = static_cast<std::int64_t>(pool.concurrency());
    const auto parts = threads <= 1 || nanoseconds < kMinPooledNanoseconds
                           ? std::int64_t{1}
                           : static_cast<std::int64_t>(std::min(static_cast<double>(threads * kPartsPerThread),
                                                                nanoseconds / kMinPartNanoseconds));
    if (parts <= 1) {
        multiplyPart(whole, level);
        return;
    }
    const std::int64_t block =
        ((w.rows + parts - 1) / parts + kOutputAlignment - 1) / kOutputAlignment * kOutputAlignment;
    pool.parallelForDynamic((w.rows + block - 1) / block, 1, [&](std::int64_t first, std::int64_t last) {
        for (std::int64_t part = first; part < last; ++part) {
            const std::int64_t row = part * block;
            weightkernels::Part piece = whole;
            piece.w = w.rowsFrom(row, std::min(block, w.rows - row));
            piece.c = c + row * whole.outputStride;
            multiplyPart(piece, level);
        }
    });
}

// Many activation rows: blocks of up to kMinBlock weight rows widened into a buffer of the thread, then sgemm.
void multiplyWidened(WeightSide side, std::int64_t others, const WeightMatrix& w, const float* x, std::int64_t ldx,
                     float beta, float* c, std::int64_t ldc) {
    const bool columns = side == WeightSide::columnsOfC;
    const std::int64_t outputs = w.rows;
    const std::int64_t k = w.k;
    ThreadPool& pool = ThreadPool::shared();
    // Enough rows for the products to amortise their copies, small enough that every thread gets several and a
    // widened block stays in the cache.
    const std::int64_t wanted = (outputs + kSplitThreads * kPartsPerThread - 1) / (kSplitThreads * kPartsPerThread);
    const std::int64_t block =
        std::clamp((wanted + kColumnAlignment - 1) / kColumnAlignment * kColumnAlignment, kColumnAlignment, kMinBlock);
    pool.parallelForDynamic((outputs + block - 1) / block, 1, [&](std::int64_t first, std::int64_t last) {
        thread_local std::vector<float> widened;
        for (std::int64_t part = first; part < last; ++part) {
            const std::int64_t row = part * block;
            const std::int64_t rows = std::min(block, outputs - row);
            widened.resize(static_cast<std::size_t>(rows * k));
            w.widen(row, rows, widened.data());
            if (columns) {
                blas(false, true, others, rows, k, 1.0f, x, ldx, widened.data(), k, beta, c + row, ldc);
            } else {
                blas(false, false, rows, others, k, 1.0f, widened.data(), k, x, ldx, beta, c + row * ldc, ldc);
            }
        }
    });
}

}  // namespace

void gemmWeights(WeightSide side, std::int64_t others, const WeightMatrix& w, const float* x, std::int64_t ldx,
                 float beta, float* c, std::int64_t ldc) {
    const bool columns = side == WeightSide::columnsOfC;
    if (w.rows > 1 && w.stride < w.k) throw RuntimeError("weight rows overlap");
    if (columns) {
        checkSizes(others, w.rows, w.k, ldx, w.stride, ldc);
    } else {
        checkSizes(w.rows, others, w.k, w.stride, ldx, ldc);
    }
    if (w.rows == 0 || others == 0) return;
    if (w.k == 0) {
        if (columns) {
            scaleRows(others, w.rows, beta, c, ldc);
        } else {
            scaleRows(w.rows, others, beta, c, ldc);
        }
        return;
    }
    const SimdLevel level = simdLevel();
    if (others <= directRows(level) && w.k >= kDirectDepth) {
        multiplyDirect(level, side, others, w, x, ldx, beta, c, ldc);
    } else if (w.format == WeightMatrix::Format::float32) {
        const auto* values = static_cast<const float*>(w.data);
        if (columns) {
            gemm(false, true, others, w.rows, w.k, 1.0f, x, ldx, values, w.stride, beta, c, ldc);
        } else {
            gemm(false, false, w.rows, others, w.k, 1.0f, values, w.stride, x, ldx, beta, c, ldc);
        }
    } else {
        multiplyWidened(side, others, w, x, ldx, beta, c, ldc);
    }
}

}  // namespace sonoscribe::mil
