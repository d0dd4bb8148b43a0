/*
 * Tests for RealFFT's forward transform of n real samples into n/2 packed complex bins, and for
 * normalizedHannWindow. The packed result is twice the DFT, with the DC term in realp[0] and the
 * real Nyquist term in imagp[0]; the first test checks this against a direct double-precision DFT
 * of fixed-seed noise.
 */
#include "Platform/Accelerate/RealFFT.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <numbers>
#include <random>
#include <stdexcept>

namespace sonoscribe {
namespace {

TEST(RealFFTTests, PacksTwiceTheDftWithNyquistInBinZero) {
    constexpr std::size_t n = 512;
    // A fixed seed keeps the noise, and any failure, reproducible.
    std::mt19937 random(7);
    std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
    std::vector<float> input(n);
    for (float& x : input) {
        x = uniform(random);
    }
    RealFFT fft(n);
    std::vector<float> realp(n / 2), imagp(n / 2);
    fft.forward(input.data(), realp.data(), imagp.data());

    // Direct sum over all n samples for bin k: slow, but precise enough to check against.
    auto dft = [&](std::size_t k) {
        std::complex<double> sum;
        for (std::size_t i = 0; i < n; ++i) {
            sum += static_cast<double>(input[i]) * std::polar(1.0, -2.0 * std::numbers::pi * double(k * i) / n);
        }
        return sum;
    };
    EXPECT_NEAR(realp[0], 2.0 * dft(0).real(), 1e-3);
    // For real input the Nyquist term is real, so its value fits in imagp[0], which bin 0's zero
    // imaginary part leaves free.
    EXPECT_NEAR(imagp[0], 2.0 * dft(n / 2).real(), 1e-3);
    for (std::size_t k : {1u, 5u, 100u, 255u}) {
        const auto expected = 2.0 * dft(k);
        EXPECT_NEAR(realp[k], expected.real(), 1e-3) << k;
        EXPECT_NEAR(imagp[k], expected.imag(), 1e-3) << k;
    }
}

TEST(RealFFTTests, SineLandsInItsBinWithTheExpectedPower) {
    constexpr std::size_t n = 512;
    std::vector<float> input(n);
    for (std::size_t i = 0; i < n; ++i) {
        // 32 whole cycles over 512 samples put all the energy in bin 32.
        input[i] = std::cos(2.0f * std::numbers::pi_v<float> * 32.0f * static_cast<float>(i) / n);
    }
    RealFFT fft(n);
    std::vector<float> realp(n / 2), imagp(n / 2);
    fft.forward(input.data(), realp.data(), imagp.data());
    // DFT of a unit cosine at bin 32 is n/2; packed output doubles it.
    EXPECT_NEAR(realp[32], static_cast<float>(n), 1e-2);
    EXPECT_NEAR(imagp[32], 0.0f, 1e-2);
    // The neighbouring bin stays empty because the cosine fits the frame exactly.
    EXPECT_NEAR(realp[31], 0.0f, 1e-2);
}

TEST(RealFFTTests, RejectsSizesThatAreNotPowersOfTwo) {
    EXPECT_THROW(RealFFT(300), std::invalid_argument);
    // 2 is a power of two yet still refused, so sizes also have a lower bound.
    EXPECT_THROW(RealFFT(2), std::invalid_argument);
}

TEST(RealFFTTests, NormalisedHannWindow) {
    const auto window = normalizedHannWindow(512);
    ASSERT_EQ(window.size(), 512u);
    // Zero at index 0, peak 1.633 at the midpoint, half of that at the quarter point, and w[1]
    // equals w[511] because the window is symmetric about index 256.
    EXPECT_FLOAT_EQ(window[0], 0.0f);
    EXPECT_FLOAT_EQ(window[256], 1.633f);
    EXPECT_FLOAT_EQ(window[128], 0.8165f);
    EXPECT_FLOAT_EQ(window[1], window[511]);
}

}  // namespace
}  // namespace sonoscribe
