#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace sonoscribe {

// The 32-bit Mersenne Twister MT19937 with NumPy's legacy integer seeding, so draws match
// numpy.random.RandomState(seed) word for word.
class MagpieMT19937 {
public:
    using result_type = std::uint64_t;

    explicit MagpieMT19937(std::uint32_t seed) noexcept;

    // The next tempered 32-bit word.
    std::uint32_t genrandInt32() noexcept;
    // Two words: the first in the low half, the second in the high half.
    std::uint64_t next() noexcept;
    // A double in [0, 1) with 53 random bits, from two words.
    double uniformDouble() noexcept;
    // NumPy's legacy choice with probabilities: one uniformDouble() scaled by the probabilities' sum, located
    // among their running sums (kept in 64 bits). Negative and NaN probabilities count as 0; a sum that is not
    // positive gives the last index without a draw. Needs at least one probability (else returns -1).
    std::int64_t numpyChoice(std::span<const double> probs) noexcept;

    // The random-engine contract, so the generator can drive the standard distributions.
    static constexpr result_type min() noexcept { return 0; }
    static constexpr result_type max() noexcept { return UINT64_MAX; }
    result_type operator()() noexcept { return next(); }

    // The smallest index whose running sum exceeds u (strictly), capped at the last; cdf must not be empty.
    static std::int64_t inverseCdfIndex(std::span<const double> cdf, double u) noexcept;

private:
    static constexpr std::size_t kStateSize = 624;

    void twist() noexcept;

    std::array<std::uint32_t, kStateSize> mt_{};
    std::size_t mti_ = kStateSize;
};

}  // namespace sonoscribe
