#include "Sonoscribe/TTS/Magpie/Shared/MagpieMT19937.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

namespace sonoscribe {

namespace {

constexpr std::size_t kMiddle = 397;
constexpr std::uint32_t kMatrixA = 0x9908B0DFu;
constexpr std::uint32_t kUpperMask = 0x80000000u;
constexpr std::uint32_t kLowerMask = 0x7FFFFFFFu;

}  // namespace

MagpieMT19937::MagpieMT19937(std::uint32_t seed) noexcept {
    mt_[0] = seed;
    for (std::size_t i = 1; i < kStateSize; ++i) {
        mt_[i] = 1812433253u * (mt_[i - 1] ^ (mt_[i - 1] >> 30)) + static_cast<std::uint32_t>(i);
    }
}

void MagpieMT19937::twist() noexcept {
    for (std::size_t i = 0; i < kStateSize; ++i) {
        const std::uint32_t y = (mt_[i] & kUpperMask) | (mt_[(i + 1) % kStateSize] & kLowerMask);
        mt_[i] = mt_[(i + kMiddle) % kStateSize] ^ (y >> 1) ^ ((y & 1u) != 0 ? kMatrixA : 0u);
    }
    mti_ = 0;
}

std::uint32_t MagpieMT19937::genrandInt32() noexcept {
    if (mti_ >= kStateSize) twist();
    std::uint32_t y = mt_[mti_++];
    y ^= y >> 11;
    y ^= (y << 7) & 0x9D2C5680u;
    y ^= (y << 15) & 0xEFC60000u;
    y ^= y >> 18;
    return y;
}

std::uint64_t MagpieMT19937::next() noexcept {
    const std::uint64_t low = genrandInt32();
    return low | static_cast<std::uint64_t>(genrandInt32()) << 32;
}

double MagpieMT19937::uniformDouble() noexcept {
    const std::uint32_t a = genrandInt32() >> 5;
    const std::uint32_t b = genrandInt32() >> 6;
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
    if (!(sum > 0)) return static_cast<std::int64_t>(probs.size()) - 1;
    return inverseCdfIndex(cdf, uniformDouble() * sum);
}

std::int64_t MagpieMT19937::inverseCdfIndex(std::span<const double> cdf, double u) noexcept {
    const auto at = std::upper_bound(cdf.begin(), cdf.end(), u);
    const auto index = static_cast<std::int64_t>(at - cdf.begin());
    return std::min(index, static_cast<std::int64_t>(cdf.size()) - 1);
}

}  // namespace sonoscribe
