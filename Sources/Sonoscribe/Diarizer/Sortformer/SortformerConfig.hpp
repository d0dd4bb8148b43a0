#pragma once

#include <cstdint>
#include <optional>

#include "Sonoscribe/ModelNames.hpp"

namespace sonoscribe {

// Configuration of the streaming Sortformer diarizer. Lengths are in encoder output frames (0.08 s) unless
// named otherwise; one output frame covers `subsamplingFactor` mel frames. The static members are the model's
// fixed geometry; the others may be changed on a copy (SortformerDiarizer checks them when it is built).
struct SortformerConfig {
    static constexpr std::int64_t numSpeakers = 4;
    static constexpr std::int64_t preEncoderDims = 512;  // width of one FIFO or speaker-cache row
    static constexpr std::int64_t subsamplingFactor = 8;
    static constexpr std::int64_t sampleRate = 16000;  // Hz
    static constexpr std::int64_t melWindow = 400;     // samples
    static constexpr std::int64_t melStride = 160;     // samples
    static constexpr std::int64_t melFeatures = 128;   // mel bands per feature frame
    static constexpr std::int64_t maxIndex = 99999;    // sentinel index of empty speaker-cache slots

    std::optional<ModelNames::Sortformer::Variant> modelVariant;  // none for a custom configuration
    std::int64_t chunkLen = 6;              // core frames per chunk
    std::int64_t chunkLeftContext = 1;
    std::int64_t chunkRightContext = 7;     // look-ahead
    std::int64_t fifoLen = 40;              // FIFO capacity
    std::int64_t spkcacheLen = 188;         // speaker-cache capacity
    std::int64_t spkcacheUpdatePeriod = 31; // fewest frames moved from an overflowing FIFO into the cache
    std::int64_t spkcacheSilFramesPerSpk = 3;  // silence rows per speaker in a compressed cache
    bool debugMode = false;                 // one summary line on standard error after a whole recording
    float silenceThreshold = 0.2f;          // a frame whose probabilities sum below this is silence
    float predScoreThreshold = 0.25f;       // probability floor of cache scoring, within [0, 1]
    float scoresBoostLatest = 0.05f;        // bonus of the frames that just entered the cache
    float strongBoostRate = 0.75f;          // share of a speaker's cache budget given the strong bonus
    float weakBoostRate = 1.5f;             // share given the weak bonus
    float minPosScoresRate = 0.5f;          // share of confident frames that lets a speaker drop unconfident ones

    SortformerConfig() = default;
    // Clamps chunkLen to at least 1, spkcacheLen to at least (spkcacheSilFramesPerSpk + 1) × 4 and
    // spkcacheUpdatePeriod into [chunkLen, fifoLen + chunkLen]; stores the rest as given.
    SortformerConfig(std::optional<ModelNames::Sortformer::Variant> modelVariant, std::int64_t chunkLen,
                     std::int64_t chunkLeftContext, std::int64_t chunkRightContext, std::int64_t fifoLen,
                     std::int64_t spkcacheLen, std::int64_t spkcacheUpdatePeriod, float silenceThreshold,
                     std::int64_t spkcacheSilFramesPerSpk, float predScoreThreshold, float scoresBoostLatest,
                     float strongBoostRate, float weakBoostRate, float minPosScoresRate, bool debugMode);

    // Seconds per output frame, in single precision (0.08).
    float frameDurationSeconds() const {
        return static_cast<float>(subsamplingFactor) * static_cast<float>(melStride) / static_cast<float>(sampleRate);
    }
    // Mel frames of the model's chunk input, and mel frames one chunk advances.
    std::int64_t chunkMelFrames() const {
        return (chunkLen + chunkLeftContext + chunkRightContext) * subsamplingFactor;
    }
    std::int64_t coreFrames() const { return subsamplingFactor * chunkLen; }

    // Same model input shapes: chunk length in mel frames, FIFO and speaker-cache capacity.
    bool isCompatible(const SortformerConfig& other) const {
        return chunkMelFrames() == other.chunkMelFrames() && fifoLen == other.fifoLen &&
               spkcacheLen == other.spkcacheLen;
    }

    // The named presets, built once on first use; defaultConfig() equals fastV2_1().
    static const SortformerConfig& defaultConfig();
    static const SortformerConfig& fastV2();
    static const SortformerConfig& fastV2_1();
    static const SortformerConfig& balancedV2();
    static const SortformerConfig& balancedV2_1();
    static const SortformerConfig& highContextV2();
    static const SortformerConfig& highContextV2_1();

    bool operator==(const SortformerConfig&) const = default;
};

}  // namespace sonoscribe
