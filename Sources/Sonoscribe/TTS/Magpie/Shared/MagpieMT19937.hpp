#pragma once

#include <cstdint>
#include <random>
#include <span>

namespace sonoscribe {

// The 32-bit Mersenne Twister MT19937 with NumPy's legacy integer seeding (the standard engine's own), so draws
// match numpy.random.RandomState(seed) word for word.
class MagpieMT19937 {
public:
    using result_type = std::uint64_t;

    explicit MagpieMT19937(std::uint32_t seed) noexcept : engine_(seed) {}

    // The next tempered 32-bit word.
    std::uint32_t genrandInt32() noexcept { return static_cast<std::uint32_t>(engine_()); }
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
    std::mt19937 engine_;
};

}  // namespace sonoscribe
