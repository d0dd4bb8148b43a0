/*
 * Checks the matrix-product kernels against double-precision reference loops. gemm and gemmSerial
 * are tested over transposes, padded strides and alpha/beta accumulation. gemmWeights is tested
 * over weights stored as float32, float16, int8 and uint8 at every SIMD level the processor
 * supports. Both tests also run each product at every pool width from the maximum down to 1 and
 * require bit-identical results. PoolWidth and SimdLevelScope restore the shared pool and the
 * global SIMD level when they go out of scope.
 */
#include "Platform/CoreML/Runtime/Kernels/Gemm.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "Platform/CoreML/Float16.hpp"
#include "Platform/CoreML/Runtime/Kernels/SimdLevel.hpp"
#include "Platform/CoreML/Runtime/ThreadPool.hpp"

using sonoscribe::mil::gemm;
using sonoscribe::mil::gemmSerial;
using sonoscribe::mil::ThreadPool;

namespace {

// The shared pool at a fixed width while it lives.
class PoolWidth {
public:
    // Saves the current limit and contention setting before changing them. Turning contention
    // following off keeps the width fixed while the product runs.
    explicit PoolWidth(std::size_t width)
        : limit_(ThreadPool::shared().concurrencyLimit()), followed_(ThreadPool::shared().followsContention()) {
        ThreadPool::shared().setFollowsContention(false);
        ThreadPool::shared().setConcurrency(width);
    }
    // Restores the limit first, then whether the pool follows contention.
    ~PoolWidth() {
        ThreadPool::shared().setConcurrency(limit_);
        ThreadPool::shared().setFollowsContention(followed_);
    }
    PoolWidth(const PoolWidth&) = delete;
    PoolWidth& operator=(const PoolWidth&) = delete;

private:
    std::size_t limit_;
    bool followed_;
};

// One product C = alpha * op(A) * op(B) + beta * C. A trans flag means that operand is stored
// transposed, for example A as k x m.
struct Case {
    bool transA;
    bool transB;
    std::int64_t m, n, k;
    float alpha, beta;
};

// Products big enough to be split over the pool by rows and by columns, small ones, transposes,
// padded row strides and accumulation into C.
TEST(Gemm, SplitAndSerialProductsMatchAPlainLoop) {
    const std::vector<Case> cases = {
        {false, false, 3, 5, 4, 1.0f, 0.0f},      {false, true, 64, 700, 96, 1.0f, 0.0f},
        {true, false, 700, 48, 80, 0.5f, 1.0f},   {true, true, 130, 260, 70, 1.0f, 0.25f},
        {false, false, 257, 129, 300, 2.0f, 0.0f}, {false, true, 9, 4, 0, 1.0f, 0.5f},
        // Many more parts than threads, columns and rows not multiples of the parts.
        {false, true, 33, 1500, 701, 1.0f, 1.0f},  {true, false, 1203, 17, 1500, 1.0f, 0.0f},
        // Matrix-vector products (one row or one column of C) in every orientation, split and not.
        {false, true, 1, 3000, 640, 1.0f, 0.0f},   {true, false, 1, 2049, 513, 0.5f, 1.0f},
        {false, false, 1, 37, 5, 1.0f, 0.25f},     {true, true, 1, 9, 12, 1.0f, 0.0f},
        {false, false, 2500, 1, 600, 1.0f, 0.0f},  {true, true, 1500, 1, 701, 2.0f, 1.0f},
        {true, false, 7, 1, 3, 1.0f, 0.0f},        {false, true, 1, 1, 9, 1.0f, 0.0f},
    };
    // A fixed seed gives the same matrices on every run.
    std::mt19937 random(7);
    std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
    for (const Case& c : cases) {
        // Stored shapes: transA with m = 700 and k = 80 gives rowsA = 80 and colsA = 700.
        const std::int64_t rowsA = c.transA ? c.k : c.m, colsA = c.transA ? c.m : c.k;
        const std::int64_t rowsB = c.transB ? c.n : c.k, colsB = c.transB ? c.k : c.n;
        // Leading dimensions exceed the logical widths, so the kernels must index by stride. The
        // padding of C is checked unchanged after each product.
        const std::int64_t lda = colsA + 3, ldb = colsB + 1, ldc = c.n + 2;
        std::vector<float> a(static_cast<std::size_t>(rowsA * lda)), b(static_cast<std::size_t>(rowsB * ldb));
        std::vector<float> initial(static_cast<std::size_t>(c.m * ldc));
        for (auto* v : {&a, &b, &initial}) {
            for (float& x : *v) x = uniform(random);
        }
        // The reference is summed in double and stored unpadded as m x n.
        std::vector<double> expected(static_cast<std::size_t>(c.m * c.n));
        for (std::int64_t i = 0; i < c.m; ++i) {
            for (std::int64_t j = 0; j < c.n; ++j) {
                double sum = 0.0;
                for (std::int64_t p = 0; p < c.k; ++p) {
                    const float x = c.transA ? a[p * lda + i] : a[i * lda + p];
                    const float y = c.transB ? b[j * ldb + p] : b[p * ldb + j];
                    sum += static_cast<double>(x) * y;
                }
                expected[i * c.n + j] = c.alpha * sum + c.beta * initial[i * ldc + j];
            }
        }
        for (const bool split : {true, false}) {
            std::vector<float> out = initial;
            // With beta 0, C is only written: what it held before must not leak in, not even a NaN.
            if (c.beta == 0.0f) {
                // Only the n real columns get NaN, so the padding keeps its initial values for the
                // check below.
                for (std::int64_t i = 0; i < c.m; ++i) std::fill_n(out.begin() + i * ldc, c.n, std::nanf(""));
            }
            (split ? gemm : gemmSerial)(c.transA, c.transB, c.m, c.n, c.k, c.alpha, a.data(), lda, b.data(), ldb,
                                        c.beta, out.data(), ldc);
            for (std::int64_t i = 0; i < c.m; ++i) {
                for (std::int64_t j = 0; j < c.n; ++j) {
                    ASSERT_NEAR(out[i * ldc + j], expected[i * c.n + j], 1e-3) << c.m << "x" << c.n << "x" << c.k;
                }
                // The kernel must write no element past column n of any row.
                for (std::int64_t j = c.n; j < ldc; ++j) ASSERT_EQ(out[i * ldc + j], initial[i * ldc + j]);
            }
        }
        // The pool's width (which follows contention) changes how a product is split, never its result.
        std::vector<float> widest;
        // Widths run from kMaxConcurrency down to 1, and unsigned width stops after 1. The first
        // result is the baseline, so every split must sum in the same order to compare equal.
        for (std::size_t width = ThreadPool::kMaxConcurrency; width >= 1; --width) {
            const PoolWidth pinned(width);
            std::vector<float> out = initial;
            gemm(c.transA, c.transB, c.m, c.n, c.k, c.alpha, a.data(), lda, b.data(), ldb, c.beta, out.data(), ldc);
            if (widest.empty()) widest = out;
            ASSERT_EQ(out, widest) << c.m << "x" << c.n << "x" << c.k << " on " << width << " threads";
        }
    }
}

}  // namespace

namespace {

using sonoscribe::mil::SimdLevel;
using sonoscribe::mil::WeightMatrix;
using sonoscribe::mil::WeightSide;
using Format = WeightMatrix::Format;

// outputs is the weight matrix's row count, others the number of activation rows (or columns), and
// k the reduction length.
struct WeightCase {
    WeightSide side;
    Format format;
    std::int64_t outputs, others, k;
    float beta;
    bool offsets = false;  // 8-bit codes with non-zero offsets
};

// Stored weights of a case with padded rows, and their values as float32.
struct StoredCase {
    std::vector<float> floats;
    std::vector<std::uint16_t> halves;
    std::vector<std::uint8_t> bytes;
    std::vector<float> scales, offsets;
    std::vector<float> values;  // [outputs, k]
    WeightMatrix matrix;
};

StoredCase storedWeights(const WeightCase& c, std::mt19937& random) {
    std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
    StoredCase s;
    // Each weight row is padded by 3 elements past k.
    const std::int64_t ldw = c.k + 3;
    const auto count = static_cast<std::size_t>(c.outputs * ldw);
    s.matrix.format = c.format;
    s.matrix.rows = c.outputs;
    s.matrix.k = c.k;
    s.matrix.stride = ldw;
    s.values.resize(static_cast<std::size_t>(c.outputs * c.k));
    const bool codes = c.format == Format::int8 || c.format == Format::uint8;
    if (codes) {
        for (std::int64_t r = 0; r < c.outputs; ++r) {
            // Scales repeat with period 7: row 0 gets 0.01, row 6 gets 0.07 and row 7 gets 0.01
            // again.
            s.scales.push_back(0.01f * static_cast<float>(1 + r % 7));
            // int8 offsets span -2..2 and uint8 offsets span 120..128. Without offsets the vector
            // still holds zeros, which the reference uses, while the matrix gets a null pointer.
            s.offsets.push_back(!c.offsets ? 0.0f : c.format == Format::int8 ? static_cast<float>(r % 5 - 2)
                                                                             : static_cast<float>(120 + r % 9));
        }
        s.matrix.scales = s.scales.data();
        s.matrix.offsets = c.offsets ? s.offsets.data() : nullptr;
    }
    switch (c.format) {
    case Format::float32:
        s.floats.resize(count);
        for (float& v : s.floats) v = uniform(random);
        s.matrix.data = s.floats.data();
        break;
    case Format::float16:
        s.halves.resize(count);
        for (auto& v : s.halves) v = sonoscribe::floatToHalf(uniform(random));
        s.matrix.data = s.halves.data();
        break;
    case Format::int8:
    case Format::uint8:
        s.bytes.resize(count);
        // All 256 codes can occur. int8 reads the same byte as signed.
        for (auto& v : s.bytes) v = static_cast<std::uint8_t>(random() % 256);
        s.matrix.data = s.bytes.data();
        break;
    }
    // Decodes each stored weight into the value the kernel must use. For int8, byte 0xFF is -1; on
    // row 1 (scale 0.02, offset -1) it decodes to 0.02 * (-1 + 1) = 0.
    for (std::int64_t o = 0; o < c.outputs; ++o) {
        for (std::int64_t p = 0; p < c.k; ++p) {
            const auto at = static_cast<std::size_t>(o * ldw + p);
            float value = 0.0f;
            switch (c.format) {
            case Format::float32: value = s.floats[at]; break;
            case Format::float16: value = sonoscribe::halfToFloat(s.halves[at]); break;
            case Format::int8:
                value = s.scales[o] * (static_cast<float>(static_cast<std::int8_t>(s.bytes[at])) - s.offsets[o]);
                break;
            case Format::uint8: value = s.scales[o] * (static_cast<float>(s.bytes[at]) - s.offsets[o]); break;
            }
            s.values[static_cast<std::size_t>(o * c.k + p)] = value;
        }
    }
    return s;
}

std::vector<SimdLevel> supportedLevels() {
    std::vector<SimdLevel> levels;
    for (const SimdLevel level : {SimdLevel::portable, SimdLevel::avx2, SimdLevel::avx512}) {
        // Keeps only the levels this processor runs, so the test never selects an unusable level.
        if (sonoscribe::mil::simdLevelSupported(level)) levels.push_back(level);
    }
    return levels;
}

// Restores the level in force when a test ends, whatever it set.
class SimdLevelScope {
public:
    // Captures the level at construction and reinstates it in the destructor, since setSimdLevel
    // changes a global setting.
    SimdLevelScope() : saved_(sonoscribe::mil::simdLevel()) {}
    ~SimdLevelScope() { sonoscribe::mil::setSimdLevel(saved_); }
    SimdLevelScope(const SimdLevelScope&) = delete;
    SimdLevelScope& operator=(const SimdLevelScope&) = delete;

private:
    SimdLevel saved_;
};

}  // namespace

// Weights in every stored form give what their values give in a plain loop, at every instruction-set level the
// processor has: one activation row to 17 and many more, k below, at and off the vector widths, padded row
// strides, accumulation and a C that must not be read, products run on the calling thread and split over the
// pool.
TEST(Gemm, StoredWeightsMatchAPlainLoopOverTheirValues) {
    const std::vector<WeightCase> cases = {
        {WeightSide::columnsOfC, Format::float16, 7, 3, 5, 0.0f},
        {WeightSide::columnsOfC, Format::float16, 1500, 33, 97, 1.0f},
        {WeightSide::columnsOfC, Format::float16, 8198, 1, 64, 0.0f},
        {WeightSide::columnsOfC, Format::float16, 129, 188, 300, 0.0f},
        {WeightSide::rowsOfC, Format::float16, 1, 50, 9, 1.0f},
        {WeightSide::rowsOfC, Format::float16, 2048, 19, 130, 0.0f},
        {WeightSide::rowsOfC, Format::float16, 37, 1, 641, 0.0f},
        {WeightSide::columnsOfC, Format::float16, 3, 4, 0, 1.0f},
        // Few activation rows: every group size, tails of every length, all formats, both sides.
        {WeightSide::columnsOfC, Format::int8, 61, 1, 17, 0.0f},
        {WeightSide::columnsOfC, Format::int8, 25, 2, 31, 1.0f, true},
        {WeightSide::columnsOfC, Format::uint8, 40, 3, 16, 0.0f, true},
        {WeightSide::columnsOfC, Format::uint8, 33, 4, 47, 0.25f},
        {WeightSide::columnsOfC, Format::float32, 29, 5, 100, 0.0f},
        {WeightSide::columnsOfC, Format::float32, 23, 6, 33, 1.0f},
        {WeightSide::columnsOfC, Format::float16, 50, 7, 129, 0.0f},
        {WeightSide::columnsOfC, Format::float16, 9, 8, 18, 1.0f},
        {WeightSide::columnsOfC, Format::int8, 31, 9, 640, 0.0f, true},
        {WeightSide::columnsOfC, Format::uint8, 26, 13, 21, 1.0f},
        {WeightSide::columnsOfC, Format::float16, 35, 16, 255, 0.0f},
        {WeightSide::columnsOfC, Format::int8, 19, 17, 65, 0.0f},
        {WeightSide::rowsOfC, Format::int8, 45, 7, 40, 1.0f},
        {WeightSide::rowsOfC, Format::uint8, 38, 11, 19, 0.0f, true},
        {WeightSide::rowsOfC, Format::float32, 30, 2, 70, 0.0f},
        {WeightSide::rowsOfC, Format::float16, 12, 16, 1000, 1.0f},
        // Split over the pool by output rows, and sgemm on widened blocks. A decoder step's float32 recurrent
        // product and a streaming chunk's 7 frames split only while the pool lends more than one thread.
        {WeightSide::columnsOfC, Format::float32, 2563, 1, 641, 0.0f},
        {WeightSide::columnsOfC, Format::int8, 1031, 7, 1023, 1.0f},
        {WeightSide::columnsOfC, Format::int8, 3001, 1, 701, 0.0f},
        {WeightSide::columnsOfC, Format::float16, 2560, 16, 640, 1.0f},
        {WeightSide::rowsOfC, Format::uint8, 2050, 13, 1025, 0.0f, true},
        {WeightSide::columnsOfC, Format::float32, 2000, 12, 1025, 0.0f},
        {WeightSide::columnsOfC, Format::int8, 300, 77, 129, 1.0f, true},
        {WeightSide::rowsOfC, Format::int8, 70, 40, 33, 0.0f},
        {WeightSide::rowsOfC, Format::float16, 20, 130, 70, 1.0f},
    };
    SimdLevelScope scope;
    std::mt19937 random(11);
    std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
    for (const WeightCase& c : cases) {
        const StoredCase stored = storedWeights(c, random);
        // columnsOfC takes x as [others, k] and gives C as [others, outputs]. rowsOfC takes x as
        // [k, others] and gives C as [outputs, others]. For example, 1500 x 33 x 97 on columns
        // gives x of 33 x 97 with ldx 99, and C of 33 x 1500 with ldc 1501.
        const bool columns = c.side == WeightSide::columnsOfC;
        const std::int64_t rowsX = columns ? c.others : c.k, colsX = columns ? c.k : c.others;
        const std::int64_t ldx = colsX + 2;
        const std::int64_t rowsC = columns ? c.others : c.outputs, colsC = columns ? c.outputs : c.others;
        const std::int64_t ldc = colsC + 1;
        // At least one element, so x.data() points at storage even when rowsX * ldx is 0.
        std::vector<float> x(static_cast<std::size_t>(std::max<std::int64_t>(rowsX * ldx, 1)));
        for (float& v : x) v = uniform(random);
        std::vector<float> initial(static_cast<std::size_t>(rowsC * ldc));
        for (float& v : initial) v = uniform(random);
        std::vector<double> expected(static_cast<std::size_t>(rowsC * colsC));
        double largest = 0.0;
        for (std::int64_t i = 0; i < rowsC; ++i) {
            for (std::int64_t j = 0; j < colsC; ++j) {
                // output picks the weight row, and other picks the activation row or column,
                // whichever side C takes them from.
                const std::int64_t output = columns ? j : i, other = columns ? i : j;
                double sum = 0.0;
                for (std::int64_t p = 0; p < c.k; ++p) {
                    const float value = columns ? x[other * ldx + p] : x[p * ldx + other];
                    sum += static_cast<double>(stored.values[static_cast<std::size_t>(output * c.k + p)]) * value;
                }
                // gemmWeights has no alpha, so the expected value is the plain sum plus beta times
                // the old C.
                expected[i * colsC + j] = sum + c.beta * initial[i * ldc + j];
                largest = std::max(largest, std::fabs(expected[i * colsC + j]));
            }
        }
        for (const SimdLevel level : supportedLevels()) {
            SCOPED_TRACE(std::string(sonoscribe::mil::simdLevelName(level)) + " " + std::to_string(c.outputs) + "x" +
                         std::to_string(c.others) + "x" + std::to_string(c.k));
            // The level is global, and the scope restores the one in force before the test.
            sonoscribe::mil::setSimdLevel(level);
            std::vector<float> out = initial;
            if (c.beta == 0.0f) {
                for (std::int64_t i = 0; i < rowsC; ++i) std::fill_n(out.begin() + i * ldc, colsC, std::nanf(""));
            }
            sonoscribe::mil::gemmWeights(c.side, c.others, stored.matrix, x.data(), ldx, c.beta, out.data(), ldc);
            // float32 sums of up to 1000 terms, against values up to `largest`.
            const double tolerance = 1e-5 * std::max(1.0, largest) * std::sqrt(static_cast<double>(c.k) + 1.0);
            for (std::int64_t i = 0; i < rowsC; ++i) {
                for (std::int64_t j = 0; j < colsC; ++j) {
                    ASSERT_NEAR(out[i * ldc + j], expected[i * colsC + j], tolerance) << i << ", " << j;
                }
                for (std::int64_t j = colsC; j < ldc; ++j) ASSERT_EQ(out[i * ldc + j], initial[i * ldc + j]);
            }
        }
        // The pool's width (which follows contention) changes how a product is split, never its result.
        std::vector<float> widest;
        // Runs at the last level the loop above set, the last one supportedLevels returns.
        for (std::size_t width = ThreadPool::kMaxConcurrency; width >= 1; --width) {
            const PoolWidth pinned(width);
            std::vector<float> out = initial;
            sonoscribe::mil::gemmWeights(c.side, c.others, stored.matrix, x.data(), ldx, c.beta, out.data(), ldc);
            if (widest.empty()) widest = out;
            ASSERT_EQ(out, widest) << c.outputs << "x" << c.others << "x" << c.k << " on " << width << " threads";
        }
    }
}
