#pragma once

// How a multilingual recogniser adopts a model set; shared by its sources, not for users of the recogniser.

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "Platform/CoreML/MLMultiArray.hpp"
#include "Platform/CoreML/MLPredictionOptions.hpp"
#include "Platform/CoreML/MLState.hpp"
#include "Sonoscribe/ASR/Parakeet/Streaming/Nemotron/StreamingNemotronMultilingualAsrManager.hpp"

namespace sonoscribe {

// Everything one adoption of a model set replaces in a recogniser: the models, and the per-stream state and
// buffers made for them (encoder state and caches, decoder state, prediction options with their output arrays,
// step buffers). Made in full before the recogniser changes, so a failure leaves the recogniser as it was.
struct StreamingNemotronMultilingualAsrManager::Adoption {
    // The width of a projected encoder frame, fixed by the exported models.
    static constexpr std::int64_t projectionWidth = 640;

    // Whether the preprocessor's audio inputs are preallocated too (not for a shared set's adopters).
    enum class AudioBuffers { none, preallocated };

    // Fresh state and buffers for `models`: caches [cacheChannelShape], [cacheTimeShape] and [1] (holding 1),
    // decoder state h and c [decoderLayers, 1, decoderHidden] zeros, step buffers encoder [1, encoderDim, 1] and
    // projected encoder [1, 1, 640] float32, token [1, 1] and token length [1] (holding 1) int32 and, with
    // AudioBuffers::preallocated, audio [1, chunkSamples] float32 and audio length [1] int32. Throws array-creation
    // errors of the caches and decoder state only.
    static Adoption make(const SharedNemotronMultilingualModels& models, AudioBuffers audioBuffers);
    // A new array, or null when it cannot be made (buffers whose absence the decoders tolerate).
    static std::shared_ptr<MLMultiArray> tryMakeArray(const std::vector<std::int64_t>& shape,
                                                      MLMultiArrayDataType dataType);

    SharedNemotronMultilingualModels models;
    std::int64_t batchedK = 8;
    // Fresh caches, encoder state (null for a stateless encoder) and no mel cache.
    EncoderCaches caches;
    // Zero recurrent state and the blank token.
    DecoderState decoderState;
    PredictionOptions options;
    // encoderStepBuf, encoderProjStepBuf null: creation failed, the field becomes absent. tokenInputBuf,
    // tokenLenBuf, audioInputBuf, audioLenBuf null: not made, the field keeps its value. The reusable batches
    // are never made here.
    StepBuffers stepBuffers;
};

}  // namespace sonoscribe
