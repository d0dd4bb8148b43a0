/*
 * Produces the sampler's Gaussian noise. Each nextGaussian() call reads two mixed words derived
 * from the shared state, maps them to uniforms and applies Box-Muller. nextGaussianArray() fills a
 * vector by repeated calls, so the order of calls fixes every value.
 */
#include "Sonoscribe/TTS/StyleTTS2/Pipeline/Sampler/StyleTTS2NoiseSource.hpp"

#include <cmath>
#include <limits>
#include <numbers>

namespace sonoscribe {

namespace {

// The step added to the state for each word drawn.
constexpr std::uint64_t kGamma = 0x9E3779B97F4A7C15ull;

constexpr std::uint64_t mix(std::uint64_t z) {
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

// In [0, 1); a zero becomes the smallest normal double so the logarithm stays finite.
double uniform(std::uint64_t word) {
    // The top 53 bits of the mixed word, scaled by 2^-53, each of which a double holds exactly.
    const double value = static_cast<double>(mix(word) >> 11) * 0x1.0p-53;
    return value > 0 ? value : std::numeric_limits<double>::min();
}

}  // namespace

float StyleTTS2NoiseSource::nextGaussian() {
    // The two words come from state + step and state + 2·step; the state then advances past both,
    // so the next call starts after them.
    const double u1 = uniform(state + kGamma);
    const double u2 = uniform(state + 2 * kGamma);
    state += 2 * kGamma;
    return static_cast<float>(std::sqrt(-2.0 * std::log(u1)) * std::cos(2.0 * std::numbers::pi * u2));
}

std::vector<float> StyleTTS2NoiseSource::nextGaussianArray(std::size_t count) {
    std::vector<float> values(count);
    for (float& value : values) value = nextGaussian();
    return values;
}

}  // namespace sonoscribe
