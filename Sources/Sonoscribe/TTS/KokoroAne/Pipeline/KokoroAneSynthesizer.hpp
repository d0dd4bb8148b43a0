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
    //
    // Tensors, for N ids and T tokens in "pred_dur" (one per id); outputs keep whatever shape the model gives
    // them, and are handed on in the element type of the stage that reads them:
    //   albert      in  "input_ids" int32 [1, N], "attention_mask" int32 [1, N] (all ones)
    //               out "bert_dur"
    //   postAlbert  in  "bert_dur" fp16, "input_ids", "attention_mask", "style_s" fp16 [1, 128], "speed" fp16 [1]
    //               out "duration" (read as float32, one per id), "d", "t_en"
    //   alignment   in  "pred_dur" int32 [1, T] (whole frame counts), "d" fp16, "t_en" fp16
    //               out "en", "asr"
    //   prosody     in  "en" fp16, "style_s" fp16 [1, 128]
    //               out "F0", "N"
    //   noise       in  "F0_curve" fp32 (from "F0"), "style_timbre" fp32 [1, 128]
    //               out "x_source_0", "x_source_1"
    //   vocoder     in  "asr", "F0_curve", "N_pred" (from "N"), "x_source_0", "x_source_1" fp16;
    //                   "style_timbre" fp16 [1, 128]
    //               out "x_pre"
    //   tail        in  "x_pre" fp32
    //               out "audio": the samples, read as float32 in C order
    static KokoroAneSynthesisResult synthesize(std::span<const std::int32_t> inputIds, std::span<const float> styleS,
                                               std::span<const float> styleTimbre, float speed,
                                               const KokoroAneModelStore& store);
};

}  // namespace sonoscribe
