/*
 * Checks the streaming sample-rate converter two ways. A one-second 48 kHz tone fed in uneven
 * chunks must, after flush, give the same samples as one process call plus flush. Equal rates must
 * copy the input through unchanged, and a zero or NaN rate must make the constructor throw
 * std::runtime_error.
 */
#include "Platform/Audio/SampleRateConverter.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <stdexcept>

namespace sonoscribe {
namespace {

// Builds a sine of amplitude 0.5; 700 Hz is far below the 8000 Hz Nyquist limit of the 16000 Hz
// output.
std::vector<float> sine(std::size_t count, double hz, double rate) {
    std::vector<float> out(count);
    for (std::size_t i = 0; i < count; ++i) {
        out[i] = static_cast<float>(0.5 * std::sin(2.0 * std::numbers::pi * hz * static_cast<double>(i) / rate));
    }
    return out;
}

TEST(SampleRateConverterTests, PiecewiseStreamMatchesOneCallAndFlushDeliversTheRest) {
    const auto input = sine(48000, 700.0, 48000);
    SampleRateConverter whole(48000, 16000);
    std::vector<float> expected;
    whole.process(input.data(), input.size(), expected);
    whole.flush(expected);
    EXPECT_EQ(expected.size(), 16000u);

    SampleRateConverter pieces(48000, 16000);
    std::vector<float> got;
    // Chunks of 441 do not divide 48000: there are 108 full chunks and a last one of 372 samples,
    // so chunk edges fall at varying phases of the 3:1 ratio.
    for (std::size_t at = 0; at < input.size(); at += 441) {
        pieces.process(input.data() + at, std::min<std::size_t>(441, input.size() - at), got);
    }
    EXPECT_LT(got.size(), 16000u);  // the filter holds some samples back until the stream ends
    pieces.flush(got);
    ASSERT_EQ(got.size(), expected.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
        ASSERT_NEAR(got[i], expected[i], 1e-5f) << i;
    }
}

TEST(SampleRateConverterTests, EqualRatesPassThroughAndBadRatesAreRefused) {
    SampleRateConverter same(16000, 16000);
    const std::vector<float> input{0.1f, -0.2f, 0.3f};
    std::vector<float> out;
    same.process(input.data(), input.size(), out);
    same.flush(out);
    EXPECT_EQ(out, input);
    EXPECT_THROW(SampleRateConverter(0, 16000), std::runtime_error);
    EXPECT_THROW(SampleRateConverter(48000, std::nan("")), std::runtime_error);
}

}  // namespace
}  // namespace sonoscribe
