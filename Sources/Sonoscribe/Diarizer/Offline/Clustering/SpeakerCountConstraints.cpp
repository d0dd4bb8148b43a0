/*
 * Turns an optional speaker-count request into bounds within [1, numEmbeddings], collapsing them
 * to an exact count when they meet, and logs the result.
 */
#include "Sonoscribe/Diarizer/Offline/Clustering/SpeakerCountConstraints.hpp"

#include <algorithm>
#include <string>

#include "Sonoscribe/Shared/AppLogger.hpp"

namespace sonoscribe {

namespace {

const AppLogger& logger() {
    static const AppLogger instance("SpeakerCountConstraints");
    return instance;
}

}  // namespace

SpeakerCountConstraints SpeakerCountConstraints::resolve(std::int64_t numEmbeddings,
                                                         std::optional<std::int64_t> numSpeakers,
                                                         std::optional<std::int64_t> minSpeakers,
                                                         std::optional<std::int64_t> maxSpeakers) {
    // An exact numSpeakers replaces both bounds; 7 speakers for 5 embeddings clamps both to 5,
    // giving an exact count of 5.
    const std::int64_t upper = numSpeakers.value_or(maxSpeakers.value_or(numEmbeddings));
    const std::int64_t lower = numSpeakers.value_or(minSpeakers.value_or(1));
    // With no embeddings, both bounds still come out as 1.
    const std::int64_t max = std::max<std::int64_t>(std::min(upper, numEmbeddings), 1);
    std::int64_t min = std::max<std::int64_t>(std::min(lower, numEmbeddings), 1);
    // Example: 5 embeddings with min 3 and max 2 lower min to 2, which gives an exact count of 2.
    if (min > max) {
        logger().warning("minSpeakers (" + std::to_string(min) + ") > maxSpeakers (" + std::to_string(max) +
                         "); clamping minSpeakers to " + std::to_string(max));
        min = max;
    }
    const std::optional<std::int64_t> exact = min == max ? std::optional(min) : std::nullopt;
    logger().debug("Resolved constraints: numSpeakers=" + (exact ? std::to_string(*exact) : std::string("nil")) +
                   ", min=" + std::to_string(min) + ", max=" + std::to_string(max));
    return {exact, min, max};
}

}  // namespace sonoscribe
