/*
 * Converts between 32-bit floats and IEEE binary16 bit patterns, either one value at a time
 * through integer operations on the float's bits, or in bulk. On x86-64 the bulk forms use F16C
 * instructions eight lanes at a time when the processor reports support; that check is made once
 * and cached. Any remainder after the last group of eight goes through the scalar functions. On
 * other targets the bulk forms simply loop over the scalar functions.
 */
#include "Platform/CoreML/Float16.hpp"

#include <bit>

#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
#endif

namespace sonoscribe {

std::uint16_t floatToHalf(float value) noexcept {
    const auto bits = std::bit_cast<std::uint32_t>(value);
    const auto sign = static_cast<std::uint16_t>((bits >> 16) & 0x8000u);
    const std::uint32_t magnitude = bits & 0x7fffffffu;

    if (magnitude >= 0x7f800000u) {  // infinity or NaN
        if (magnitude == 0x7f800000u) {
            return sign | 0x7c00u;
        }
        return static_cast<std::uint16_t>(sign | 0x7e00u | ((magnitude >> 13) & 0x03ffu));
    }
    if (magnitude >= 0x477ff000u) {  // 65520 and above round to infinity
        return sign | 0x7c00u;
    }
    // Subtracting 0x38000000 moves the exponent from float bias 127 to half bias 15. For 1.0f
    // (0x3f800000) that leaves 0x07800000, which shifted right by 13 gives 0x3c00 with a zero
    // remainder.
    if (magnitude >= 0x38800000u) {  // normal half: re-bias the exponent, round away the 13 low bits
        const std::uint32_t rebiased = magnitude - 0x38000000u;
        std::uint32_t half = rebiased >> 13;
        const std::uint32_t rest = rebiased & 0x1fffu;
        // 0x1000 is half the range of the 13 dropped bits. A remainder above it rounds up; a
        // remainder exactly at it rounds up only when that makes the result even.
        if (rest > 0x1000u || (rest == 0x1000u && (half & 1u) != 0)) {
            ++half;  // a carry into the exponent is the correct result
        }
        return static_cast<std::uint16_t>(sign | half);
    }
    if (magnitude < 0x33000000u) {  // below half the smallest subnormal: zero
        return sign;
    }
    // Subnormal half: value = h * 2^-24 with h = mantissa * 2^(exponent - 126).
    const std::uint32_t exponent = magnitude >> 23;
    const std::uint32_t mantissa = (magnitude & 0x007fffffu) | 0x00800000u;
    const std::uint32_t shift = 126u - exponent;  // 14 ... 24
    std::uint32_t half = mantissa >> shift;
    const std::uint32_t rest = mantissa & ((1u << shift) - 1u);
    const std::uint32_t midpoint = 1u << (shift - 1u);
    // Example: 2^-24 has exponent 103, so shift is 23 and the mantissa 0x800000 becomes 1, the
    // smallest subnormal. Exactly 2^-25 gives shift 24 and a remainder equal to the midpoint, so
    // ties-to-even leaves 0.
    if (rest > midpoint || (rest == midpoint && (half & 1u) != 0)) {
        ++half;  // may become the smallest normal, which has the same encoding
    }
    return static_cast<std::uint16_t>(sign | half);
}

float halfToFloat(std::uint16_t bits) noexcept {
    const std::uint32_t sign = static_cast<std::uint32_t>(bits & 0x8000u) << 16;
    const std::uint32_t exponent = (bits >> 10) & 0x1fu;
    std::uint32_t fraction = bits & 0x03ffu;

    std::uint32_t result;
    if (exponent == 0x1fu) {
        result = sign | 0x7f800000u | (fraction << 13);
    } else if (exponent != 0) {
        // Adding 112 turns half bias 15 back into float bias 127. The 10 fraction bits move to the
        // top of the float's 23.
        result = sign | ((exponent + 112u) << 23) | (fraction << 13);
    } else if (fraction == 0) {
        result = sign;
    } else {
        // Subnormal: normalise the fraction.
        std::uint32_t e = 113u;
        // Shifts until the leading 1 reaches the hidden-bit position, lowering the exponent once
        // per step. For 0x0001 that takes ten steps and ends at e = 103, which encodes 2^-24.
        while ((fraction & 0x0400u) == 0) {
            fraction <<= 1;
            --e;
        }
        result = sign | (e << 23) | ((fraction & 0x03ffu) << 13);
    }
    return std::bit_cast<float>(result);
}

#if defined(__x86_64__)
namespace {

// Eight lanes per instruction on processors with the half-precision conversion extension.
__attribute__((target("avx,f16c"))) void convertFloatToHalfF16c(const float* source, std::uint16_t* destination,
                                                                std::size_t count) noexcept {
    std::size_t i = 0;
    for (; i + 8 <= count; i += 8) {
        const __m256 wide = _mm256_loadu_ps(source + i);
        // The immediate operand asks the instruction to round to nearest even, the same mode the
        // scalar path uses.
        _mm_storeu_si128(reinterpret_cast<__m128i*>(destination + i), _mm256_cvtps_ph(wide, _MM_FROUND_TO_NEAREST_INT));
    }
    // When fewer than eight values remain, they go through the scalar conversion.
    for (; i < count; ++i) {
        destination[i] = floatToHalf(source[i]);
    }
}

__attribute__((target("avx,f16c"))) void convertHalfToFloatF16c(const std::uint16_t* source, float* destination,
                                                                std::size_t count) noexcept {
    std::size_t i = 0;
    for (; i + 8 <= count; i += 8) {
        const __m128i narrow = _mm_loadu_si128(reinterpret_cast<const __m128i*>(source + i));
        _mm256_storeu_ps(destination + i, _mm256_cvtph_ps(narrow));
    }
    for (; i < count; ++i) {
        destination[i] = halfToFloat(source[i]);
    }
}

bool hasF16c() noexcept {
    // CPUID leaf 1 names both features in ECX (AVX bit 28, F16C bit 29); every compiler knows this query.
    static const bool supported = [] {
        unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
        return __get_cpuid(1, &eax, &ebx, &ecx, &edx) != 0 && (ecx & (1u << 28)) != 0 && (ecx & (1u << 29)) != 0;
    }();
    return supported;
}

}  // namespace
#endif

void convertFloatToHalf(const float* source, std::uint16_t* destination, std::size_t count) noexcept {
#if defined(__x86_64__)
    if (hasF16c()) {
        convertFloatToHalfF16c(source, destination, count);
        return;
    }
#endif
    for (std::size_t i = 0; i < count; ++i) {
        destination[i] = floatToHalf(source[i]);
    }
}

void convertHalfToFloat(const std::uint16_t* source, float* destination, std::size_t count) noexcept {
#if defined(__x86_64__)
    if (hasF16c()) {
        convertHalfToFloatF16c(source, destination, count);
        return;
    }
#endif
    for (std::size_t i = 0; i < count; ++i) {
        destination[i] = halfToFloat(source[i]);
    }
}

}  // namespace sonoscribe
