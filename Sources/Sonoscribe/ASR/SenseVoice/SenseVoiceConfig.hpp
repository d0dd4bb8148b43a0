#pragma once

#include <array>
#include <cstdint>

namespace sonoscribe {

// The SenseVoice recogniser's fixed numbers. Language and text-normalisation ids are the encoder's own input
// values: the defaults below are passed unless the caller chooses others.
struct SenseVoiceConfig {
    SenseVoiceConfig() = delete;

    static constexpr std::int64_t sampleRate = 16000;  // input samples per second
    static constexpr float waveformScale = 32768.0f;   // applied to every sample before the preprocessor
    static constexpr std::int64_t featureDim = 560;    // width of one preprocessor feature frame
    // Encoder input lengths in feature frames, ascending.
    static constexpr std::array<std::int64_t, 5> buckets{128, 256, 512, 1024, 1800};
    static constexpr std::int64_t maxFrames = 1800;    // most feature frames one transcription uses
    static constexpr std::int64_t numQueryTokens = 4;  // T frames give T + 4 output positions
    static constexpr std::int64_t blankId = 0;
    static constexpr std::int32_t defaultLanguage = 0;
    static constexpr std::int32_t defaultTextNorm = 15;

    // The first bucket holding `frames` (128 for 0 or less); 1800 above that.
    static std::int64_t pickBucket(std::int64_t frames) noexcept;
};

}  // namespace sonoscribe
