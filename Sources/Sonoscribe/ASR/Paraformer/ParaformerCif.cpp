/*
 * Condenses encoder rows into one vector per token by integrate-and-fire: each row adds its
 * alpha-weighted values to a running accumulator, and when the running weight reaches the
 * threshold the accumulator is emitted and the row's remaining weight starts the next one.
 */
#include "Sonoscribe/ASR/Paraformer/ParaformerCif.hpp"

#include <stdexcept>
#include <string>

#include "Sonoscribe/ASR/Paraformer/ParaformerConfig.hpp"

namespace sonoscribe {

namespace {

// Reads row[i] for every accumulator index, so the row must be at least as wide as the
// accumulator; integrateAndFire checks that every row has the accumulator's width before calling
// this.
void multiplyAdd(std::vector<float>& accumulator, float weight, const std::vector<float>& row) {
    for (std::size_t i = 0; i < accumulator.size(); ++i) {
        accumulator[i] += weight * row[i];
    }
}

}  // namespace

std::vector<std::vector<float>> ParaformerCif::integrateAndFire(const std::vector<std::vector<float>>& encRows,
                                                                std::span<const float> alphas) {
    if (alphas.size() < encRows.size()) {
        throw std::invalid_argument("integrate-and-fire needs one alpha per row: " + std::to_string(encRows.size()) +
                                    " rows, " + std::to_string(alphas.size()) + " alphas");
    }
    // With no rows the loop never runs and the tail check sees a weight of 0 (0 + 0.45 < 1), so
    // the result is empty.
    const std::size_t width =
        encRows.empty() ? static_cast<std::size_t>(ParaformerConfig::encoderDim) : encRows.front().size();
    for (const auto& row : encRows) {
        if (row.size() != width) {
            throw std::invalid_argument("integrate-and-fire needs rows of one width: " + std::to_string(width) +
                                        " and " + std::to_string(row.size()));
        }
    }
    constexpr float threshold = ParaformerConfig::cifThreshold;
    std::vector<std::vector<float>> fired;
    std::vector<float> accumulator(width, 0.0f);
    float weight = 0.0f;
    for (std::size_t t = 0; t < encRows.size(); ++t) {
        const float alpha = alphas[t];
        const auto& row = encRows[t];
        weight += alpha;
        if (weight < threshold) {
            multiplyAdd(accumulator, alpha, row);
            continue;
        }
        // Alphas 0.6 then 0.7: row 0 only accumulates (weight 0.6); at row 1 the weight is 1.3, so
        // leftover = 0.3 and share = 0.4; the token fires with 0.6·row0 + 0.4·row1, and 0.3·row1
        // starts the next token.
        const float leftover = weight - threshold;
        const float share = alpha - leftover;
        multiplyAdd(accumulator, share, row);
        fired.push_back(std::move(accumulator));
        accumulator.assign(width, 0.0f);
        multiplyAdd(accumulator, alpha - share, row);
        weight = leftover;
    }
    // The zero tail row adds nothing to the accumulator, only its weight.
    if (weight + ParaformerConfig::cifTailThreshold >= threshold) {
        fired.push_back(std::move(accumulator));
    }
    return fired;
}

}  // namespace sonoscribe
