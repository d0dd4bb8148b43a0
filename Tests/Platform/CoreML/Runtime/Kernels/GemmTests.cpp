#include "Platform/CoreML/Runtime/Kernels/Gemm.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "Platform/CoreML/Float16.hpp"

using sonoscribe::mil::gemm;
using sonoscribe::mil::gemmSerial;

namespace {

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
    std::mt19937 random(7);
    std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
    for (const Case& c : cases) {
        const std::int64_t rowsA = c.transA ? c.k : c.m, colsA = c.transA ? c.m : c.k;
        const std::int64_t rowsB = c.transB ? c.n : c.k, colsB = c.transB ? c.k : c.n;
        const std::int64_t lda = colsA + 3, ldb = colsB + 1, ldc = c.n + 2;
        std::vector<float> a(static_cast<std::size_t>(rowsA * lda)), b(static_cast<std::size_t>(rowsB * ldb));
        std::vector<float> initial(static_cast<std::size_t>(c.m * ldc));
        for (auto* v : {&a, &b, &initial}) {
            for (float& x : *v) x = uniform(random);
        }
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
                for (std::int64_t i = 0; i < c.m; ++i) std::fill_n(out.begin() + i * ldc, c.n, std::nanf(""));
            }
            (split ? gemm : gemmSerial)(c.transA, c.transB, c.m, c.n, c.k, c.alpha, a.data(), lda, b.data(), ldb,
                                        c.beta, out.data(), ldc);
            for (std::int64_t i = 0; i < c.m; ++i) {
                for (std::int64_t j = 0; j < c.n; ++j) {
                    ASSERT_NEAR(out[i * ldc + j], expected[i * c.n + j], 1e-3) << c.m << "x" << c.n << "x" << c.k;
                }
                for (std::int64_t j = c.n; j < ldc; ++j) ASSERT_EQ(out[i * ldc + j], initial[i * ldc + j]);
            }
        }
    }
}

}  // namespace

namespace {

struct HalfCase {
    sonoscribe::mil::WeightSide side;
    std::int64_t outputs, others, k;
    float beta;
};

}  // namespace

// float16 weights widened inside the product give what the widened weights give in a plain loop: single-part and
// many-part splits, one output row or column, padded row strides, accumulation and a C that must not be read.
TEST(Gemm, Float16WeightsMatchAPlainLoopOverTheirWidenedValues) {
    using sonoscribe::mil::WeightSide;
    const std::vector<HalfCase> cases = {
        {WeightSide::columnsOfC, 7, 3, 5, 0.0f},       {WeightSide::columnsOfC, 1500, 33, 97, 1.0f},
        {WeightSide::columnsOfC, 8198, 1, 64, 0.0f},   {WeightSide::columnsOfC, 129, 188, 300, 0.0f},
        {WeightSide::rowsOfC, 1, 50, 9, 1.0f},         {WeightSide::rowsOfC, 2048, 19, 130, 0.0f},
        {WeightSide::rowsOfC, 37, 1, 641, 0.0f},       {WeightSide::columnsOfC, 3, 4, 0, 1.0f},
    };
    std::mt19937 random(11);
    std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
    for (const HalfCase& c : cases) {
        const bool columns = c.side == WeightSide::columnsOfC;
        const std::int64_t ldw = c.k + 3;
        const std::int64_t rowsX = columns ? c.others : c.k, colsX = columns ? c.k : c.others;
        const std::int64_t ldx = colsX + 2;
        const std::int64_t rowsC = columns ? c.others : c.outputs, colsC = columns ? c.outputs : c.others;
        const std::int64_t ldc = colsC + 1;
        std::vector<std::uint16_t> w(static_cast<std::size_t>(c.outputs * ldw));
        for (auto& v : w) v = sonoscribe::floatToHalf(uniform(random));
        std::vector<float> x(static_cast<std::size_t>(std::max<std::int64_t>(rowsX * ldx, 1)));
        for (float& v : x) v = uniform(random);
        std::vector<float> out(static_cast<std::size_t>(rowsC * ldc));
        for (float& v : out) v = uniform(random);
        const std::vector<float> initial = out;
        if (c.beta == 0.0f) {
            for (std::int64_t i = 0; i < rowsC; ++i) std::fill_n(out.begin() + i * ldc, colsC, std::nanf(""));
        }
        sonoscribe::mil::gemmHalfWeights(c.side, c.outputs, c.others, c.k, w.data(), ldw, x.data(), ldx, c.beta,
                                         out.data(), ldc);
        for (std::int64_t i = 0; i < rowsC; ++i) {
            for (std::int64_t j = 0; j < colsC; ++j) {
                const std::int64_t output = columns ? j : i, other = columns ? i : j;
                double sum = 0.0;
                for (std::int64_t p = 0; p < c.k; ++p) {
                    const float weight = sonoscribe::halfToFloat(w[output * ldw + p]);
                    const float value = columns ? x[other * ldx + p] : x[p * ldx + other];
                    sum += static_cast<double>(weight) * value;
                }
                const double expected = sum + c.beta * initial[i * ldc + j];
                ASSERT_NEAR(out[i * ldc + j], expected, 1e-3) << c.outputs << "x" << c.others << "x" << c.k;
            }
            for (std::int64_t j = colsC; j < ldc; ++j) ASSERT_EQ(out[i * ldc + j], initial[i * ldc + j]);
        }
    }
}
