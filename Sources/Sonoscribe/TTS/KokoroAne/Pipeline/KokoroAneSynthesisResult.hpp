#pragma once

#include <cstdint>
#include <vector>

#include "Sonoscribe/TTS/KokoroAne/KokoroAneConstants.hpp"

namespace sonoscribe {

// Milliseconds of each stage's model prediction (the call alone, without input building or conversions).
struct KokoroAneStageTimings {
    double albert = 0;
    double postAlbert = 0;
    double alignment = 0;
    double prosody = 0;
    double noise = 0;
    double vocoder = 0;
    double tail = 0;

    double totalMs() const noexcept { return albert + postAlbert + alignment + prosody + noise + vocoder + tail; }
    bool operator==(const KokoroAneStageTimings&) const = default;
};

// One utterance from the stage chain.
struct KokoroAneSynthesisResult {
    std::vector<float> samples;  // the Tail stage's "audio" in storage order: not trimmed, faded or normalised
    int sampleRate = KokoroAneConstants::sampleRate;
    std::int64_t encoderTokens = 0;   // ids given to the chain, bos and eos included
    std::int64_t acousticFrames = 0;  // the sum of the integer durations
    KokoroAneStageTimings timings;

    double durationSeconds() const noexcept {
        return static_cast<double>(samples.size()) / static_cast<double>(sampleRate);
    }
};

}  // namespace sonoscribe
