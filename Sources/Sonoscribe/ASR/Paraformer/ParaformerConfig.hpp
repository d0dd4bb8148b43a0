#pragma once

#include <array>
#include <cstdint>

namespace sonoscribe {

// The Paraformer recogniser's fixed numbers: those of its four models and of integrate-and-fire.
struct ParaformerConfig {
    ParaformerConfig() = delete;

    static constexpr std::int64_t sampleRate = 16000;     // input samples per second
    static constexpr float waveformScale = 32768.0f;      // applied to every sample before the preprocessor
    static constexpr std::int64_t featureDim = 560;       // width of one preprocessor feature frame
    static constexpr std::int64_t encoderDim = 512;       // width of one encoder output row
    // Encoder input lengths in feature frames, ascending.
    static constexpr std::array<std::int64_t, 5> encoderBuckets{128, 256, 512, 1024, 1800};
    static constexpr std::int64_t decoderEncFrames = 512;  // encoder rows the decoder takes; most frames used
    static constexpr std::int64_t decoderMaxTokens = 128;  // token slots the decoder takes
    static constexpr std::int64_t blankId = 0;
    static constexpr std::int64_t sosId = 1;
    static constexpr std::int64_t eosId = 2;
    static constexpr float cifThreshold = 1.0f;       // accumulated weight at which a token fires
    static constexpr float cifTailThreshold = 0.45f;  // weight of the zero frame appended after the last one

    // The first bucket holding `frames` (128 for 0 or less); the largest when none does, so the caller must have
    // cut its input to 1800 frames.
    static std::int64_t pickEncoderBucket(std::int64_t frames) noexcept;
};

}  // namespace sonoscribe
