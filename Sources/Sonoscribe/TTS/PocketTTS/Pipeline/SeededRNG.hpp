#pragma once

#include <array>
#include <cstdint>

namespace sonoscribe {

// The flow noise source: xoshiro256** seeded through SplitMix64, so a seed gives the same draws on every
// machine. A plain value: copying it forks the sequence.
struct SeededRNG {
    std::array<std::uint64_t, 4> state{};

    explicit SeededRNG(std::uint64_t seed);

    // The next 64-bit value.
    std::uint64_t next();
    // A value below `bound` (> 0) by Lemire's multiply-and-reject on the low 32 bits of next values.
    std::uint32_t nextBounded(std::uint32_t bound);
    // One of the 2^24 + 1 values k / 2^24 in [0, 1].
    float nextUniform();
};

}  // namespace sonoscribe
