#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "Platform/CoreML/MLModel.hpp"
#include "Platform/CoreML/MLMultiArray.hpp"
#include "Sonoscribe/Shared/AppLogger.hpp"
#include "Sonoscribe/TTS/Magpie/Pipeline/Synthesize/MagpieKvCache.hpp"

namespace sonoscribe {

// Pushes a speaker's context (speakerContextLength embedding rows of dModel values) through the decoder so the
// key-value cache holds it: at once with "decoder_prefill", or one row per "decoder_step" run. Also builds the
// "no text" encoder inputs of the unconditional guidance branch.
//
// Both prefills refuse an embedding that does not hold speakerContextLength × dModel values
// (MagpieError::invalidConstants) before any model runs; model and multi-array errors pass through, cache
// errors are MagpieError::inferenceFailed.
struct MagpiePrefill {
    explicit MagpiePrefill(std::shared_ptr<MLModel> decoderStep);

    AppLogger logger{"MagpiePrefill"};
    std::shared_ptr<MLModel> decoderStep;

    // Tensors of both prefills, for c = speakerContextLength rows of dModel and the encoder's output and mask as
    // the caller made them (conditional: the text encoder's; unconditional: makeUnconditional's):
    //   decoder_prefill in  "audio_embed" float32 [1, c, dModel], "encoder_output", "encoder_mask"
    //                   out per layer i, prefillCacheOutputKeys[i] float16 [2, 1, maxCacheLength, numHeads, headDim]
    //   decoder_step    in  "audio_embed" float32 [1, 1, dModel] (one context row), "encoder_output",
    //                       "encoder_mask", and the cache's "cache_k<i>", "cache_v<i>" float16
    //                       [1, maxCacheLength, numHeads, headDim] and "position<i>" float16 [1]
    //                   out the next keys, values and position of every layer (MagpieKvCache's output keys)
    //
    // One "decoder_prefill" run over the whole context; every position counter ends at speakerContextLength.
    void prefillFast(const MLModel& decoderPrefill, std::span<const float> speakerEmbedding,
                     std::int64_t speakerContextLength, std::int64_t dModel,
                     const std::shared_ptr<MLMultiArray>& encoderOutput,
                     const std::shared_ptr<MLMultiArray>& encoderMask, MagpieKvCache& cache) const;
    // One plain "decoder_step" run per context row, each absorbed into the cache.
    void prefill(std::span<const float> speakerEmbedding, std::int64_t speakerContextLength, std::int64_t dModel,
                 const std::shared_ptr<MLMultiArray>& encoderOutput, const std::shared_ptr<MLMultiArray>& encoderMask,
                 MagpieKvCache& cache) const;

    // An all-zero float32 encoder output of `encoderOutputShape` and a float32 [1, maxTextLen] mask holding 1 at
    // [0, 0] only. Throws the platform's error for an invalid shape.
    static std::pair<std::shared_ptr<MLMultiArray>, std::shared_ptr<MLMultiArray>> makeUnconditional(
        const std::vector<std::int64_t>& encoderOutputShape, std::int64_t maxTextLen);
};

}  // namespace sonoscribe
