/*
 * Picks, from a joint's top-K candidates, the highest-logit token whose vocabulary piece is
 * written in the preferred script. It then reports that token's softmax probability over all
 * considered logits, not just over the qualifying ones.
 */
#include "Sonoscribe/Shared/TokenLanguageFilter.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace sonoscribe::TokenLanguageFilter {

std::optional<Choice> filterTopK(std::span<const std::int64_t> topKIds, std::span<const float> topKLogits,
                                 const std::unordered_map<std::int64_t, std::string>& vocabulary,
                                 Script preferredScript) {
    // Spans of different lengths are cut to the shorter one. Ids missing from the vocabulary are
    // skipped.
    const std::size_t n = std::min(topKIds.size(), topKLogits.size());
    std::optional<std::size_t> winner;
    for (std::size_t i = 0; i < n; ++i) {
        const auto piece = vocabulary.find(topKIds[i]);
        if (piece == vocabulary.end()) {
            continue;
        }
        if (!belongsToScript(withoutWordBoundaries(piece->second), preferredScript)) {
            continue;
        }
        // The comparison is strictly greater, so the earliest of tied logits wins.
        if (!winner || topKLogits[i] > topKLogits[*winner]) {
            winner = i;
        }
    }
    if (!winner) {
        return std::nullopt;
    }

    float maxLogit = -std::numeric_limits<float>::infinity();
    for (std::size_t i = 0; i < n; ++i) {
        if (topKLogits[i] > maxLogit) {
            maxLogit = topKLogits[i];
        }
    }
    float probability = 0;
    // Subtracting the largest logit keeps exp from overflowing. With no finite maximum (all -inf,
    // or a +inf present), the probability stays 0.
    if (std::isfinite(maxLogit)) {
        float sum = 0;
        for (std::size_t i = 0; i < n; ++i) {
            sum += std::exp(topKLogits[i] - maxLogit);
        }
        if (sum > 0) {
            probability = std::exp(topKLogits[*winner] - maxLogit) / sum;
            // A NaN ratio is reported as 1, and rounding error is clamped into [0, 1].
            probability = std::isnan(probability) ? 1.0f : std::clamp(probability, 0.0f, 1.0f);
        }
    }
    return Choice{topKIds[*winner], probability};
}

}  // namespace sonoscribe::TokenLanguageFilter
