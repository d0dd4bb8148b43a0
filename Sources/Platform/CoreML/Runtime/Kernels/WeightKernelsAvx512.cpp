#include "Platform/CoreML/Runtime/Kernels/WeightKernels.hpp"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))

#include <immintrin.h>

#if defined(__GNUC__) && !defined(__clang__)
// GCC 12 takes the intrinsics' own placeholders for an undefined source register as uninitialised reads.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#endif

// Only the functions marked so use these instructions: the rest of the program still runs on processors
// without them, and simdLevel() picks this file's kernels only where they run.
#define TALLOWIN_AVX512_TARGET __attribute__((target("avx512f,avx512bw,avx512vl,avx2,fma,f16c")))
#define TALLOWIN_AVX512 TALLOWIN_AVX512_TARGET __attribute__((always_inline)) inline

namespace sonoscribe::mil::weightkernels {

namespace {

constexpr int kLanes = 16;

// 16 stored values from p as float32; the masked forms read only the lanes of `mask` and zero the others.
TALLOWIN_AVX512 __m512 widen16(const float* p) { return _mm512_loadu_ps(p); }
TALLOWIN_AVX512 __m512 widen16(const float* p, __mmask16 mask) { return _mm512_maskz_loadu_ps(mask, p); }
TALLOWIN_AVX512 __m512 widen16(const std::uint16_t* p) {
    return _mm512_cvtph_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)));
}
TALLOWIN_AVX512 __m512 widen16(const std::uint16_t* p, __mmask16 mask) {
    return _mm512_cvtph_ps(_mm256_maskz_loadu_epi16(mask, p));
}
TALLOWIN_AVX512 __m512 widen16(const std::int8_t* p) {
    return _mm512_cvtepi32_ps(_mm512_cvtepi8_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))));
}
TALLOWIN_AVX512 __m512 widen16(const std::int8_t* p, __mmask16 mask) {
    return _mm512_cvtepi32_ps(_mm512_cvtepi8_epi32(_mm_maskz_loadu_epi8(mask, p)));
}
TALLOWIN_AVX512 __m512 widen16(const std::uint8_t* p) {
    return _mm512_cvtepi32_ps(_mm512_cvtepu8_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))));
}
TALLOWIN_AVX512 __m512 widen16(const std::uint8_t* p, __mmask16 mask) {
    return _mm512_cvtepi32_ps(_mm512_cvtepu8_epi32(_mm_maskz_loadu_epi8(mask, p)));
}

// acc[i][o] += x_i[k..k+16) * codes_o[k..k+16), lane by lane; masked lanes of x are zero.
template <int Rows, int Outputs, bool masked>
TALLOWIN_AVX512 void multiplyAdd(__m512 (&acc)[Rows][Outputs], const __m512 (&codes)[Outputs], const float* x,
                                 std::int64_t ldx, __mmask16 mask) {
#pragma GCC unroll 8
    for (int i = 0; i < Rows; ++i) {
        __m512 values = masked ? _mm512_maskz_loadu_ps(mask, x + i * ldx) : _mm512_loadu_ps(x + i * ldx);
        // Loaded once into a register for all its products: folded into each one, the loads would outnumber what
        // the core issues beside the multiplies.
        __asm__("" : "+v"(values));
#pragma GCC unroll 8
        for (int o = 0; o < Outputs; ++o) acc[i][o] = _mm512_fmadd_ps(values, codes[o], acc[i][o]);
    }
}

template <int Rows, int Outputs, typename Code, bool offsets>
TALLOWIN_AVX512_TARGET void multiplyTile(const Part& p, std::int64_t i0, std::int64_t o0) {
    const std::int64_t k = p.w.k;
    const std::int64_t ldw = p.w.stride;
    const Code* w = static_cast<const Code*>(p.w.data) + o0 * ldw;
    const float* x = p.x + i0 * p.ldx;
    __m512 acc[Rows][Outputs];
    __m512 offset[Outputs];
    __m512 codes[Outputs];
#pragma GCC unroll 8
    for (int o = 0; o < Outputs; ++o) {
        offset[o] = _mm512_set1_ps(offsets ? p.w.offsets[o0 + o] : 0.0f);
#pragma GCC unroll 8
        for (int i = 0; i < Rows; ++i) acc[i][o] = _mm512_setzero_ps();
    }
    std::int64_t kk = 0;
    for (; kk + kLanes <= k; kk += kLanes) {
#pragma GCC unroll 8
        for (int o = 0; o < Outputs; ++o) {
            codes[o] = widen16(w + o * ldw + kk);
            if constexpr (offsets) codes[o] = _mm512_sub_ps(codes[o], offset[o]);
        }
        multiplyAdd<Rows, Outputs, false>(acc, codes, x + kk, p.ldx, 0);
    }
    if (kk < k) {
        const auto mask = static_cast<__mmask16>((1u << (k - kk)) - 1u);
#pragma GCC unroll 8
        for (int o = 0; o < Outputs; ++o) {
            codes[o] = widen16(w + o * ldw + kk, mask);
            if constexpr (offsets) codes[o] = _mm512_sub_ps(codes[o], offset[o]);
        }
        multiplyAdd<Rows, Outputs, true>(acc, codes, x + kk, p.ldx, mask);
    }
    float sums[Rows * Outputs];
#pragma GCC unroll 8
    for (int i = 0; i < Rows; ++i) {
#pragma GCC unroll 8
        for (int o = 0; o < Outputs; ++o) sums[i * Outputs + o] = _mm512_reduce_add_ps(acc[i][o]);
    }
    store(p, i0, o0, Rows, Outputs, sums);
}

struct Avx512 {
    static constexpr int kMaxRows = 8;

    // Outputs per tile for a group of rows: accumulators, codes, offsets and a row of x within 32 registers.
    static constexpr int outputsFor(int rows) {
        constexpr int table[] = {0, 8, 7, 6, 4, 4, 3, 3, 3};
        return table[rows];
    }

    template <int Rows, int Outputs, typename Code, bool offsets>
    static void tile(const Part& p, std::int64_t i0, std::int64_t o0) {
        multiplyTile<Rows, Outputs, Code, offsets>(p, i0, o0);
    }
};

}  // namespace

void multiplyAvx512(const Part& part) { run<Avx512>(part); }

}  // namespace sonoscribe::mil::weightkernels

#else

namespace sonoscribe::mil::weightkernels {

void multiplyAvx512(const Part& part) { multiplyPortable(part); }

}  // namespace sonoscribe::mil::weightkernels

#endif
