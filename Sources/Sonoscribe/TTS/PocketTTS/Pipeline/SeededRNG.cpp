/*
 * Implements the seeded generator. The constructor expands a 64-bit seed into four state words
 * with SplitMix64 rounds, next advances xoshiro256**, and nextBounded and nextUniform derive
 * ranged values from next, so each call uses at least one 64-bit draw.
 */
#include "Sonoscribe/TTS/PocketTTS/Pipeline/SeededRNG.hpp"

#include <bit>

namespace sonoscribe {

namespace {

constexpr std::uint32_t kUniformBound = (1u << 24) + 1;
constexpr float kUniformScale = 1.0f / static_cast<float>(1u << 24);

}  // namespace

SeededRNG::SeededRNG(std::uint64_t seed) {
    for (std::uint64_t k = 0; k < 4; ++k) {
        // Word k mixes seed + (k+1) times the increment, which equals k+1 SplitMix64 steps from
        // the seed.
        std::uint64_t z = seed + (k + 1) * 0x9E3779B97F4A7C15ull;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        state[k] = z ^ (z >> 31);
    }
}

std::uint64_t SeededRNG::next() {
    auto& [s0, s1, s2, s3] = state;
    const std::uint64_t result = std::rotl(s1 * 5, 7) * 9;
    const std::uint64_t t = s1 << 17;
    s2 ^= s0;
    s3 ^= s1;
    s1 ^= s2;
    s0 ^= s3;
    s2 ^= t;
    s3 = std::rotl(s3, 45);
    return result;
}

std::uint32_t SeededRNG::nextBounded(std::uint32_t bound) {
    std::uint64_t m = static_cast<std::uint64_t>(static_cast<std::uint32_t>(next())) * bound;
    // The high 32 bits of m are the result. Rejection is considered only when the low half falls
    // below bound, and then only draws whose low half is under 2^32 mod bound are redrawn, which
    // removes the bias.
    if (static_cast<std::uint32_t>(m) < bound) {
        const std::uint32_t threshold = (0u - bound) % bound;  // 2^32 mod bound
        while (static_cast<std::uint32_t>(m) < threshold) {
            m = static_cast<std::uint64_t>(static_cast<std::uint32_t>(next())) * bound;
        }
    }
    return static_cast<std::uint32_t>(m >> 32);
}

// With bound 2^24 + 1 the integer spans 0..2^24, so the largest draw gives exactly 1.0f and the
// smallest gives 0.0f.
float SeededRNG::nextUniform() { return static_cast<float>(nextBounded(kUniformBound)) * kUniformScale; }

}  // namespace sonoscribe
