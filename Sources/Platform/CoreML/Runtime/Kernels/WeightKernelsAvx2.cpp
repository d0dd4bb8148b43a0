/*
 * Provides the AVX2 weight kernel. multiplyAvx2 passes the Part to the shared run<Avx2>, which
 * picks the code type and calls Avx2::tile for each tile. multiplyTile widens eight stored codes
 * at a time to float and subtracts the row offsets if there are any. It accumulates one vector per
 * pair of activation row and output with FMA, sums each vector horizontally, adds the k % 8 tail
 * in scalar code, and leaves scale and beta to store. Built without x86-64 GCC or Clang,
 * multiplyAvx2 calls the portable kernel instead.
 */
#include "Platform/CoreML/Runtime/Kernels/WeightKernels.hpp"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))

#include <immintrin.h>

#include "Platform/CoreML/Float16.hpp"

// Only the functions marked so use these instructions: the rest of the program still runs on processors
// without them, and simdLevel() picks this file's kernels only where they run.
#define TALLOWIN_AVX2_TARGET __attribute__((target("avx2,fma,f16c")))
// Forcing inlining lets these helpers merge into multiplyTile, which carries the same target
// attribute.
#define TALLOWIN_AVX2 TALLOWIN_AVX2_TARGET __attribute__((always_inline)) inline

namespace sonoscribe::mil::weightkernels {

namespace {

// Eight float32 values fill one __m256.
constexpr int kLanes = 8;

// 8 stored values from p as float32.
TALLOWIN_AVX2 __m256 widen8(const float* p) { return _mm256_loadu_ps(p); }
// Reads eight halves, 16 bytes, and converts them with F16C.
TALLOWIN_AVX2 __m256 widen8(const std::uint16_t* p) {
    return _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}
// Loads 8 bytes, sign-extends them to 32-bit integers and converts those to float. The uint8
// overload below zero-extends instead.
TALLOWIN_AVX2 __m256 widen8(const std::int8_t* p) {
    return _mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p))));
}
TALLOWIN_AVX2 __m256 widen8(const std::uint8_t* p) {
    return _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p))));
}

// One stored value as float32, for the last k % 8 of a row.
float widen1(float value) { return value; }
// Scalar half conversion, used for the tail of each row.
float widen1(std::uint16_t value) { return halfToFloat(value); }
float widen1(std::int8_t value) { return static_cast<float>(value); }
float widen1(std::uint8_t value) { return static_cast<float>(value); }

// Adds the upper 128 bits to the lower ones, then pairs of lanes, then the last two. This summing
// order can round differently from a sequential scalar sum.
TALLOWIN_AVX2 float sum8(__m256 v) {
    __m128 s = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
    s = _mm_add_ps(s, _mm_movehl_ps(s, s));
    s = _mm_add_ss(s, _mm_movehdup_ps(s));
    return _mm_cvtss_f32(s);
}

template <int Rows, int Outputs, typename Code, bool offsets>
TALLOWIN_AVX2_TARGET void multiplyTile(const Part& p, std::int64_t i0, std::int64_t o0) {
    const std::int64_t k = p.w.k;
    const std::int64_t ldw = p.w.stride;
    const Code* w = static_cast<const Code*>(p.w.data) + o0 * ldw;
    const float* x = p.x + i0 * p.ldx;
    // Rows × Outputs accumulators stay in registers for the whole vector loop.
    __m256 acc[Rows][Outputs];
    __m256 codes[Outputs];
#pragma GCC unroll 8
    for (int o = 0; o < Outputs; ++o) {
#pragma GCC unroll 8
        for (int i = 0; i < Rows; ++i) acc[i][o] = _mm256_setzero_ps();
    }
    std::int64_t kk = 0;
    for (; kk + kLanes <= k; kk += kLanes) {
#pragma GCC unroll 8
        for (int o = 0; o < Outputs; ++o) {
            codes[o] = widen8(w + o * ldw + kk);
            // Offsets are subtracted after widening, with one broadcast per weight row.
            if constexpr (offsets) codes[o] = _mm256_sub_ps(codes[o], _mm256_broadcast_ss(p.w.offsets + o0 + o));
        }
#pragma GCC unroll 8
        for (int i = 0; i < Rows; ++i) {
            // Each row of x is loaded once and reused against every output's codes.
            const __m256 values = _mm256_loadu_ps(x + i * p.ldx + kk);
#pragma GCC unroll 8
            for (int o = 0; o < Outputs; ++o) acc[i][o] = _mm256_fmadd_ps(values, codes[o], acc[i][o]);
        }
    }
    float sums[Rows * Outputs];
#pragma GCC unroll 8
    for (int i = 0; i < Rows; ++i) {
#pragma GCC unroll 8
        for (int o = 0; o < Outputs; ++o) sums[i * Outputs + o] = sum8(acc[i][o]);
    }
    // The scalar tail, for example the last 4 of k = 20 after two vector steps. Pieces of k can
    // end off a multiple of 8.
    for (; kk < k; ++kk) {
        for (int o = 0; o < Outputs; ++o) {
            const float code = widen1(w[o * ldw + kk]) - (offsets ? p.w.offsets[o0 + o] : 0.0f);
            for (int i = 0; i < Rows; ++i) sums[i * Outputs + o] += x[i * p.ldx + kk] * code;
        }
    }
    // store applies each row's scale and beta.
    store(p, i0, o0, Rows, Outputs, sums);
}

struct Avx2 {
    static constexpr int kMaxRows = 4;

    // Outputs per tile for a group of rows: accumulators, codes and a row of x within 16 registers.
    static constexpr int outputsFor(int rows) {
        // Index 0 is unused because groups hold at least one row. For example, 2 rows take 4
        // outputs, which makes 8 accumulators plus 4 code registers plus 1 x register, 13 of 16.
        constexpr int table[] = {0, 6, 4, 3, 2};
        return table[rows];
    }

    template <int Rows, int Outputs, typename Code, bool offsets>
    static void tile(const Part& p, std::int64_t i0, std::int64_t o0) {
        multiplyTile<Rows, Outputs, Code, offsets>(p, i0, o0);
    }
};

}  // namespace

// The shared driver handles pieces of k, blocks of outputs and groups of rows.
void multiplyAvx2(const Part& part) { run<Avx2>(part); }

}  // namespace sonoscribe::mil::weightkernels

#else

namespace sonoscribe::mil::weightkernels {

// Builds without AVX2 support run the portable kernel.
void multiplyAvx2(const Part& part) { multiplyPortable(part); }

}  // namespace sonoscribe::mil::weightkernels

#endif
