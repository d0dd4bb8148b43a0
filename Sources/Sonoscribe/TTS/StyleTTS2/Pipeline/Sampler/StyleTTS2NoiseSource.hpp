#pragma once

#include <cstdint>
#include <vector>

namespace sonoscribe {

// The seeded Gaussian noise of the style sampler: SplitMix64 words through Box-Muller, keeping only the cosine
// value, so every value takes two words. Equal seeds give equal streams on every platform; seed 0 stands for
// 0xDEADBEEFCAFEBABE.
struct StyleTTS2NoiseSource {
    static constexpr std::uint64_t zeroSeedReplacement = 0xDEADBEEFCAFEBABEull;

    explicit StyleTTS2NoiseSource(std::uint64_t seed) : state(seed == 0 ? zeroSeedReplacement : seed) {}

    float nextGaussian();
    std::vector<float> nextGaussianArray(std::size_t count);

    std::uint64_t state;
};

}  // namespace sonoscribe
