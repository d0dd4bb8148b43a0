/*
 * Tests the half-precision conversions. floatToHalf must round to nearest even, halfToFloat must
 * widen exactly, and the bulk convertHalfToFloat and convertFloatToHalf must agree bit for bit
 * with the scalar ones. The fixed cases cover signed zeros, the largest finite value, subnormals
 * and their ties, the infinities and NaN. Widening is checked over all 65536 patterns, against the
 * compiler's _Float16 where available, and narrowing is compared with _Float16 on random floats.
 */
#include "Platform/CoreML/Float16.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

namespace sonoscribe {
namespace {

TEST(Float16Test, narrowsToNearestEven) {
    struct Case {
        float value;
        std::uint16_t bits;
    };
    const float tiny = std::ldexp(1.0f, -24);  // smallest subnormal half
    const Case cases[] = {
        {1.0f, 0x3c00},
        {-2.0f, 0xc000},
        {0.0f, 0x0000},
        {-0.0f, 0x8000},
        {65504.0f, 0x7bff},                      // largest finite
        {65519.996f, 0x7bff},                    // just below the tie with infinity
        {65520.0f, 0x7c00},                      // tie rounds to even: infinity
        {std::ldexp(1.0f, -14), 0x0400},         // smallest normal
        {tiny, 0x0001},
        {tiny * 0.5f, 0x0000},                   // tie between 0 and 1: even
        {std::nextafter(tiny * 0.5f, 1.0f), 0x0001},
        {tiny * 1.5f, 0x0002},                   // tie between 1 and 2: even
        {tiny * 2.5f, 0x0002},                   // tie between 2 and 3: even
        {1.0f + std::ldexp(1.0f, -11), 0x3c00},  // tie between 0x3c00 and 0x3c01: even
        {1.0f + 3 * std::ldexp(1.0f, -11), 0x3c02},
        {std::ldexp(1023.5f, -24), 0x0400},      // largest subnormal tie carries into the exponent
        {std::numeric_limits<float>::infinity(), 0x7c00},
        {-std::numeric_limits<float>::infinity(), 0xfc00},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(floatToHalf(c.value), c.bits);
    }
    // A NaN payload may vary, so the test only requires an all-ones exponent and a nonzero
    // mantissa; a zero mantissa would read as infinity.
    const std::uint16_t nan = floatToHalf(std::numeric_limits<float>::quiet_NaN());
    EXPECT_EQ(nan & 0x7c00, 0x7c00);
    EXPECT_NE(nan & 0x03ff, 0);
}

TEST(Float16Test, widensEveryHalfExactlyAndRoundTrips) {
    // A 32-bit counter lets the loop reach 0xffff and stop; a 16-bit one would wrap to 0 and never
    // end.
    for (std::uint32_t bits = 0; bits <= 0xffff; ++bits) {
        const auto half = static_cast<std::uint16_t>(bits);
        const float wide = halfToFloat(half);
        // NaN patterns only need to widen to NaN; their payload is not compared and they skip the
        // round trip.
        if (std::isnan(wide)) {
            EXPECT_EQ(half & 0x7c00, 0x7c00);
            continue;
        }
#ifdef __FLT16_MANT_DIG__
        _Float16 reference;
        std::memcpy(&reference, &half, sizeof half);
        ASSERT_EQ(wide, static_cast<float>(reference)) << std::hex << bits;
#endif
        // Each non-NaN pattern, including -0 and both infinities, must narrow back to itself.
        ASSERT_EQ(floatToHalf(wide), half) << std::hex << bits;
    }
}

TEST(Float16Test, bulkWideningMatchesTheScalarOne) {
    // Index i wraps through uint16, so the last 5 entries repeat 0 to 4.
    std::vector<std::uint16_t> halves(65536 + 5);  // a length that leaves a tail after whole vectors
    for (std::size_t i = 0; i < halves.size(); ++i) {
        halves[i] = static_cast<std::uint16_t>(i);
    }
    std::vector<float> wide(halves.size());
    convertHalfToFloat(halves.data(), wide.data(), halves.size());
    for (std::size_t i = 0; i < halves.size(); ++i) {
        const float expected = halfToFloat(halves[i]);
        if (std::isnan(expected)) {
            ASSERT_TRUE(std::isnan(wide[i]));
        } else {
            // Comparing bits tells -0 from +0, which == on floats would not.
            ASSERT_EQ(std::bit_cast<std::uint32_t>(wide[i]), std::bit_cast<std::uint32_t>(expected)) << i;
        }
    }
}

#ifdef __FLT16_MANT_DIG__
TEST(Float16Test, narrowingMatchesTheCompilersConversion) {
    // The fixed seed keeps the random inputs the same on every run.
    std::mt19937 random(7);
    std::uniform_int_distribution<std::uint32_t> bits;
    // 4099 is odd, so any even-sized block processing leaves a remainder.
    float source[4099];
    std::uint16_t converted[4099];
    for (float& value : source) {
        // NaN is redrawn, since its conversion has no single expected bit pattern.
        do {
            value = std::bit_cast<float>(bits(random));
        } while (std::isnan(value));
        // Keep most values in the interesting range of half precision.
        if (std::fabs(value) > 1e6f || std::fabs(value) < 1e-9f) {
            // Outliers are replaced by fmod(value, 2) scaled by a power of two from 2^-28 up to
            // 2^15.
            value = std::ldexp(std::fmod(value, 2.0f), static_cast<int>(bits(random) % 44) - 28);
        }
    }
    convertFloatToHalf(source, converted, 4099);
    for (std::size_t i = 0; i < 4099; ++i) {
        // The compiler's conversion is the reference for both the bulk and the scalar path.
        const auto reference = static_cast<_Float16>(source[i]);
        std::uint16_t expected;
        std::memcpy(&expected, &reference, sizeof expected);
        ASSERT_EQ(converted[i], expected) << source[i];
        ASSERT_EQ(floatToHalf(source[i]), expected) << source[i];
    }
}
#endif

}  // namespace
}  // namespace sonoscribe
