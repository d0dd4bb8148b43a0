#pragma once

#include <cstdint>
#include <optional>

#include "Sonoscribe/ModelNames.hpp"

namespace sonoscribe {

// Configuration of the streaming Sortformer diarizer. Lengths are in encoder output frames; one output frame
// covers `subsamplingFactor` mel frames.
struct SortformerConfig {
    std::optional<ModelNames::Sortformer::Variant> modelVariant;  // none for a custom configuration
    std::int64_t subsamplingFactor = 8;
    std::int64_t chunkLen = 6;
    std::int64_t chunkLeftContext = 1;
    std::int64_t chunkRightContext = 7;
    std::int64_t fifoLen = 40;
    std::int64_t spkcacheLen = 188;
    std::int64_t spkcacheUpdatePeriod = 31;

    // The named presets, built once on first use.
    static const SortformerConfig& fastV2();
    static const SortformerConfig& fastV2_1();
    static const SortformerConfig& balancedV2();
    static const SortformerConfig& balancedV2_1();
    static const SortformerConfig& highContextV2();
    static const SortformerConfig& highContextV2_1();
};

}  // namespace sonoscribe
