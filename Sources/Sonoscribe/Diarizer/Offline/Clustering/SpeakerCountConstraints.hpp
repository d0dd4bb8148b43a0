#pragma once

#include <cstdint>
#include <optional>

namespace sonoscribe {

// A consistent speaker-count request: 1 <= minSpeakers <= maxSpeakers <= the number of embeddings, and the
// exact count when the two bounds meet.
struct SpeakerCountConstraints {
    std::optional<std::int64_t> numSpeakers;
    std::int64_t minSpeakers = 1;
    std::int64_t maxSpeakers = 1;

    // An exact count wins over the bounds; absent bounds are 1 and the embedding count. A minimum above the
    // maximum is lowered to it, with a warning.
    static SpeakerCountConstraints resolve(std::int64_t numEmbeddings, std::optional<std::int64_t> numSpeakers,
                                           std::optional<std::int64_t> minSpeakers,
                                           std::optional<std::int64_t> maxSpeakers);

    friend bool operator==(const SpeakerCountConstraints&, const SpeakerCountConstraints&) = default;
};

}  // namespace sonoscribe
