#include "Platform/CoreML/Runtime/Kernels/VectorMath.hpp"

#include <cmath>
#include <cstring>

namespace sonoscribe::mil {

namespace {

// Four lanes: every x86-64 and ARM64 processor has them, so no dispatch is needed.
using Floats = float __attribute__((vector_size(16)));
using Ints = std::int32_t __attribute__((vector_size(16)));
constexpr std::int64_t kLanes = 4;

Floats splat(float value) { return Floats{value, value, value, value}; }

// Cody-Waite reduction x = n ln2 + r with |r| <= ln2/2, a degree-6 polynomial for e^r, and 2^n put into
// exponent bits.
Floats expLanes(Floats x) {
    constexpr float kHighest = 88.7228393f;  // ln(FLT_MAX)
    constexpr float kLowest = -87.3365479f;  // ln(FLT_MIN)
    constexpr float kRound = 12582912.0f;    // 1.5 * 2^23: adding it rounds to an integer
    Floats clamped = x < kLowest ? splat(kLowest) : x;
    clamped = clamped > kHighest ? splat(kHighest) : clamped;
    const Floats n = (clamped * 1.44269504088896341f + kRound) - kRound;
    const Floats r = (clamped - n * 0.693359375f) - n * -2.12194440e-4f;
    Floats p = splat(1.9875691500e-4f);
    p = p * r + 1.3981999507e-3f;
    p = p * r + 8.3334519073e-3f;
    p = p * r + 4.1665795894e-2f;
    p = p * r + 1.6666665459e-1f;
    p = p * r + 5.0000001201e-1f;
    p = p * r * r + r + 1.0f;
    // 2^n in two factors, since 2^128 itself is not a float.
    const Ints whole = __builtin_convertvector(n, Ints);
    const Ints half = whole >> 1;
    const Ints exponents[2] = {(half + 127) << 23, (whole - half + 127) << 23};
    Floats scales[2];
    std::memcpy(scales, exponents, sizeof scales);
    Floats result = p * scales[0] * scales[1];
    result = x < kLowest ? splat(0.0f) : result;
    result = x > kHighest ? splat(HUGE_VALF) : result;
    return x != x ? x : result;  // NaN stays NaN
}

template <typename Fn>
void lanes(const float* in, float* out, std::int64_t count, Fn fn) {
    std::int64_t i = 0;
    for (; i + kLanes <= count; i += kLanes) {
        Floats x;
        std::memcpy(&x, in + i, sizeof x);
        const Floats y = fn(x);
        std::memcpy(out + i, &y, sizeof y);
    }
    if (i < count) {
        Floats x = splat(0.0f);
        std::memcpy(&x, in + i, static_cast<std::size_t>(count - i) * sizeof(float));
        const Floats y = fn(x);
        std::memcpy(out + i, &y, static_cast<std::size_t>(count - i) * sizeof(float));
    }
}

}  // namespace

void expArray(const float* in, float* out, std::int64_t count) { lanes(in, out, count, expLanes); }

void sigmoidArray(const float* in, float* out, std::int64_t count) {
    lanes(in, out, count, [](Floats x) { return 1.0f / (1.0f + expLanes(-x)); });
}

void siluArray(const float* in, float* out, std::int64_t count) {
    lanes(in, out, count, [](Floats x) { return x / (1.0f + expLanes(-x)); });
}

}  // namespace sonoscribe::mil
