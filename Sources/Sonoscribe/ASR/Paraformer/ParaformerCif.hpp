#pragma once

#include <span>
#include <vector>

namespace sonoscribe {

// Continuous integrate-and-fire: condenses alpha-weighted encoder rows into one vector per token.
struct ParaformerCif {
    ParaformerCif() = delete;

    // Walks the rows accumulating alphas[t] · row t; each time the accumulated weight reaches 1.0 the frame fires
    // once, emitting the accumulator completed by the frame's share, and the rest of its weight starts the next
    // one (a leftover of 1.0 or more waits for the next frame to fire; a negative share applies as it stands).
    // A zero tail frame of weight 0.45 follows the last row. Alphas beyond the rows are ignored; with no rows
    // the width is 512. Throws std::invalid_argument for rows of unequal width or fewer alphas than rows.
    static std::vector<std::vector<float>> integrateAndFire(const std::vector<std::vector<float>>& encRows,
                                                            std::span<const float> alphas);
};

}  // namespace sonoscribe
