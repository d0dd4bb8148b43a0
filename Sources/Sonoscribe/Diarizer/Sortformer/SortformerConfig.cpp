/*
 * Defines the six named Sortformer presets and how configuration values are clamped. All presets
 * go through one helper that fixes the shared values and passes four differing lengths to the
 * clamping constructor. Each preset is a function-local static, so it is built once on first use
 * with thread-safe initialization. Each model variant maps back to its preset, and that mapping
 * drives both the compatibility check and the bundle lookup.
 */
#include "Sonoscribe/Diarizer/Sortformer/SortformerConfig.hpp"

#include <algorithm>

namespace sonoscribe {

namespace {

using Variant = ModelNames::Sortformer::Variant;

// What sets the variants apart: how much audio one step takes and how long the FIFO holds it.
struct PresetShape {
    Variant variant;
    std::int64_t chunkLen;
    std::int64_t chunkRightContext;
    std::int64_t fifoLen;
    std::int64_t spkcacheUpdatePeriod;
};

// Every preset shares a left context of 1, a speaker cache of 188 frames, and the same thresholds
// and boost rates. Because the helper calls the clamping constructor, presets obey the same bounds
// as custom configurations.
SortformerConfig preset(const PresetShape& shape) {
    return {shape.variant,
            shape.chunkLen,
            /*chunkLeftContext=*/1,
            shape.chunkRightContext,
            shape.fifoLen,
            /*spkcacheLen=*/188,
            shape.spkcacheUpdatePeriod,
            /*silenceThreshold=*/0.2f,
            /*spkcacheSilFramesPerSpk=*/3,
            /*predScoreThreshold=*/0.25f,
            /*scoresBoostLatest=*/0.05f,
            /*strongBoostRate=*/0.75f,
            /*weakBoostRate=*/1.5f,
            /*minPosScoresRate=*/0.5f,
            /*debugMode=*/false};
}

}  // namespace

// Members are initialized in declaration order, with chunkLen before spkcacheUpdatePeriod. That is
// why the clamp below can use the already clamped this->chunkLen.
SortformerConfig::SortformerConfig(std::optional<Variant> modelVariant, std::int64_t chunkLen,
                                   std::int64_t chunkLeftContext, std::int64_t chunkRightContext,
                                   std::int64_t fifoLen, std::int64_t spkcacheLen, std::int64_t spkcacheUpdatePeriod,
                                   float silenceThreshold, std::int64_t spkcacheSilFramesPerSpk,
                                   float predScoreThreshold, float scoresBoostLatest, float strongBoostRate,
                                   float weakBoostRate, float minPosScoresRate, bool debugMode)
    : modelVariant(modelVariant),
      chunkLen(std::max<std::int64_t>(1, chunkLen)),
      chunkLeftContext(chunkLeftContext),
      chunkRightContext(chunkRightContext),
      fifoLen(fifoLen),
      spkcacheLen(std::max(spkcacheLen, (spkcacheSilFramesPerSpk + 1) * numSpeakers)),
      spkcacheUpdatePeriod(std::max(this->chunkLen, std::min(fifoLen + this->chunkLen, spkcacheUpdatePeriod))),
      spkcacheSilFramesPerSpk(spkcacheSilFramesPerSpk),
      debugMode(debugMode),
      silenceThreshold(silenceThreshold),
      predScoreThreshold(predScoreThreshold),
      scoresBoostLatest(scoresBoostLatest),
      strongBoostRate(strongBoostRate),
      weakBoostRate(weakBoostRate),
      minPosScoresRate(minPosScoresRate) {}

// This returns the same object as fastV2_1(), not a copy, so the two compare equal.
const SortformerConfig& SortformerConfig::defaultConfig() { return fastV2_1(); }

const SortformerConfig& SortformerConfig::fastV2() {
    // The fast presets use 6 + 1 + 7 = 14 output frames, which is 112 mel frames per chunk.
    static const SortformerConfig config = preset({.variant = Variant::fastV2,
                                                   .chunkLen = 6,
                                                   .chunkRightContext = 7,
                                                   .fifoLen = 40,
                                                   .spkcacheUpdatePeriod = 31});
    return config;
}

const SortformerConfig& SortformerConfig::fastV2_1() {
    static const SortformerConfig config = preset({.variant = Variant::fastV2_1,
                                                   .chunkLen = 6,
                                                   .chunkRightContext = 7,
                                                   .fifoLen = 40,
                                                   .spkcacheUpdatePeriod = 31});
    return config;
}

const SortformerConfig& SortformerConfig::balancedV2() {
    // The balanced presets use a FIFO of 188 frames, and their update period of 144 stays below
    // the ceiling of 188 + 6 = 194, so it is unchanged.
    static const SortformerConfig config = preset({.variant = Variant::balancedV2,
                                                   .chunkLen = 6,
                                                   .chunkRightContext = 7,
                                                   .fifoLen = 188,
                                                   .spkcacheUpdatePeriod = 144});
    return config;
}

const SortformerConfig& SortformerConfig::balancedV2_1() {
    static const SortformerConfig config = preset({.variant = Variant::balancedV2_1,
                                                   .chunkLen = 6,
                                                   .chunkRightContext = 7,
                                                   .fifoLen = 188,
                                                   .spkcacheUpdatePeriod = 144});
    return config;
}

const SortformerConfig& SortformerConfig::highContextV2() {
    // The high-context presets use (340 + 1 + 40) × 8 = 3048 mel frames. Their period of 340 sits
    // at both bounds, since max(340, min(380, 340)) = 340.
    static const SortformerConfig config = preset({.variant = Variant::highContextV2,
                                                   .chunkLen = 340,
                                                   .chunkRightContext = 40,
                                                   .fifoLen = 40,
                                                   .spkcacheUpdatePeriod = 340});
    return config;
}

const SortformerConfig& SortformerConfig::highContextV2_1() {
    static const SortformerConfig config = preset({.variant = Variant::highContextV2_1,
                                                   .chunkLen = 340,
                                                   .chunkRightContext = 40,
                                                   .fifoLen = 40,
                                                   .spkcacheUpdatePeriod = 340});
    return config;
}

// MARK: The presets each model variant stands for

const SortformerConfig& ModelNames::Sortformer::Variant::defaultConfiguration() const {
    switch (value_) {
        case fastV2: return SortformerConfig::fastV2();
        case fastV2_1: return SortformerConfig::fastV2_1();
        case balancedV2: return SortformerConfig::balancedV2();
        case balancedV2_1: return SortformerConfig::balancedV2_1();
        case highContextV2: return SortformerConfig::highContextV2();
        // Control leaves the switch here, so highContextV2_1 and any value that matches no case
        // both get the last preset.
        case highContextV2_1: break;
    }
    return SortformerConfig::highContextV2_1();
}

bool ModelNames::Sortformer::Variant::isCompatible(const SortformerConfig& config) const {
    // The V2 and V2_1 presets of each tier share chunk length, FIFO size and cache size, so each
    // is compatible with the other's configuration.
    return config.isCompatible(defaultConfiguration());
}

std::optional<std::string> ModelNames::Sortformer::bundle(const SortformerConfig& config) {
    // A custom configuration has no variant and therefore no bundle name.
    if (!config.modelVariant) {
        return std::nullopt;
    }
    return config.modelVariant->fileName();
}

}  // namespace sonoscribe
