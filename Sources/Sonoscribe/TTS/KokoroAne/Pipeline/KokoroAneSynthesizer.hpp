#pragma once

#include <cstdint>
#include <span>

#include "Sonoscribe/TTS/KokoroAne/Pipeline/KokoroAneModelStore.hpp"
#include "Sonoscribe/TTS/KokoroAne/Pipeline/KokoroAneSynthesisResult.hpp"

namespace sonoscribe {

// The Kokoro stage chain: one encoded phoneme sequence and one voice-pack row become 24 kHz mono samples through
// the seven stage models, in order Albert, PostAlbert, Alignment, Prosody, Noise, Vocoder, Tail. Between PostAlbert
// and Alignment the predicted durations become whole frame counts (nearest, ties away from zero, at least 1),
// whose total may not exceed 2000.
//
// Stateless: each call owns its tensors and only reads the store's models, fetching each just before its stage
// runs, so any number of calls may run at once.
struct KokoroAneSynthesizer {
    KokoroAneSynthesizer() = delete;

    // `inputIds` with bos and eos; `styleS` and `styleTimbre` of 128 values each (std::invalid_argument
    // otherwise). Throws KokoroAneError: inputProcessingFailed for a speed that is not a finite value above 0 in
    // half precision (before any model runs) or a duration that cannot be a frame count, acousticFramesExceedCap,
    // modelNotLoaded for a stage model the store lacks, predictionFailed, unexpectedOutputShape for a missing
    // output. Array creation errors pass up.
    static KokoroAneSynthesisResult synthesize(std::span<const std::int32_t> inputIds, std::span<const float> styleS,
                                               std::span<const float> styleTimbre, float speed,
                                               const KokoroAneModelStore& store);
};

}  // namespace sonoscribe
