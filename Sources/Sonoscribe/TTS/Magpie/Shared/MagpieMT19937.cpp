/*
 * Builds MagpieMT19937's outputs on the standard mt19937: 64-bit words from two draws, 53-bit
 * doubles, and NumPy-style weighted choice by searching running sums.
 */
#include "Sonoscribe/TTS/Magpie/Shared/MagpieMT19937.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

namespace sonoscribe {

std::uint64_t MagpieMT19937::next() noexcept {
    const std::uint64_t low = genrandInt32();
    return low | static_cast<std::uint64_t>(genrandInt32()) << 32;
}

double MagpieMT19937::uniformDouble() noexcept {
    // MT19937's genrand_res53: 27 and 26 random bits make the 53 of a double in [0, 1), as numpy draws them.
    const std::uint32_t a = genrandInt32() >> 5;
    const std::uint32_t b = genrandInt32() >> 6;
    // 67108864 is 2^26, so a is shifted up 26 bits above b to make one 53-bit integer, which 2^-53
    // scales into [0, 1); for example, a = 1 and b = 0 give 2^26 / 2^53.
    return (static_cast<double>(a) * 67108864.0 + static_cast<double>(b)) * 0x1.0p-53;
}

std::int64_t MagpieMT19937::numpyChoice(std::span<const double> probs) noexcept {
    if (probs.empty()) return -1;
    std::vector<double> cdf(probs.size());
    double sum = 0;
    for (std::size_t i = 0; i < probs.size(); ++i) {
        sum += std::isnan(probs[i]) ? 0.0 : std::max(probs[i], 0.0);
        cdf[i] = sum;
    }
    // Also catches a sum that is NaN or zero, and returns before any draw, so the generator state
    // is left unchanged.
    if (!(sum > 0)) return static_cast<std::int64_t>(probs.size()) - 1;
    return inverseCdfIndex(cdf, uniformDouble() * sum);
}

std::int64_t MagpieMT19937::inverseCdfIndex(std::span<const double> cdf, double u) noexcept {
    const auto at = std::upper_bound(cdf.begin(), cdf.end(), u);
    const auto index = static_cast<std::int64_t>(at - cdf.begin());
    // The cap covers a u at or past the last running sum, where upper_bound returns the end.
    return std::min(index, static_cast<std::int64_t>(cdf.size()) - 1);
}

}  // namespace sonoscribe
