#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "Platform/CoreML/MLModel.hpp"
#include "Platform/CoreML/MLMultiArray.hpp"

namespace sonoscribe {

// The array work the multilingual Nemotron recogniser's chunk pipeline and decoders share: the speech-gate
// settings, the mel cache carried from chunk to chunk, the preprocessor run, single-frame encoder steps, the
// decoder step and the largest logit.
//
// Everything here reads only its arguments, so the next-chunk prefetch may run it on its own thread. Model
// outputs are outside input: every read checks rank, extents and element type (float16 or float32, read as
// declared) and refuses anything else with ASRError::processingFailed naming the output; nothing is read or
// written out of bounds.
struct StreamingNemotronMultilingualBuffers {
    // Speech-gate RMS threshold from SONOSCRIBE_VAD_RMS_THRESHOLD, read once per process: a C-locale number
    // strictly between 0 and 1, else 0 (gate off).
    static float vadRmsThreshold();
    // Quiet chunks still decoded after speech, from SONOSCRIBE_VAD_HANGOVER_CHUNKS, read once per process: a
    // decimal integer above 0, else 2.
    static std::int64_t vadHangoverChunks();
    // The parsing rules of the two settings (null: unset).
    static float parseVadRmsThreshold(const char* text);
    static std::int64_t parseVadHangoverChunks(const char* text);

    // [1, melFeatures, totalMelFrames] float32: the cache's frames from frame 0 (zeros without a cache), then
    // the chunk's frames from preEncodeCache on, as many as fit; the rest zeros.
    static std::shared_ptr<MLMultiArray> prependMelCachePure(const MLMultiArray* melCache, const MLMultiArray& chunkMel,
                                                             std::int64_t totalMelFrames, std::int64_t melFeatures,
                                                             std::int64_t preEncodeCache);
    // The chunk mel's last min(T, preEncodeCache) frames as [1, melFeatures, c] float32.
    static std::shared_ptr<MLMultiArray> extractMelCachePure(const MLMultiArray& chunkMel, std::int64_t melFeatures,
                                                             std::int64_t preEncodeCache);
    // [1, N] float32 holding the samples.
    static std::shared_ptr<MLMultiArray> createAudioArray(std::span<const float> samples);
    // Runs the preprocessor on {"audio", "audio_length"} and returns its "mel" (null when it has none). The two
    // buffers are reused when both are given and the audio buffer is [1, N] float32; otherwise new arrays are
    // made and the buffers stay untouched.
    static std::shared_ptr<MLMultiArray> runPreprocessorPure(std::span<const float> samples,
                                                             const MLModel& preprocessor,
                                                             const std::shared_ptr<MLMultiArray>& audioInputBuf,
                                                             const std::shared_ptr<MLMultiArray>& audioLenBuf);

    // Frame t of "encoded" [1, D, T] into a float32 destination of exactly D elements.
    static void fillEncoderStep(MLMultiArray& destination, const MLMultiArray& encoded, std::int64_t timeIndex);
    // Frame t of "encoder_proj" [1, T, W] into a float32 destination of exactly W elements.
    static void fillEncoderProjStep(MLMultiArray& destination, const MLMultiArray& encoderProj, std::int64_t timeIndex);
    // The same into a new [1, D, 1] / [1, 1, W] float32 array.
    static std::shared_ptr<MLMultiArray> extractEncoderStep(const MLMultiArray& encoded, std::int64_t timeIndex);
    static std::shared_ptr<MLMultiArray> extractEncoderProjStep(const MLMultiArray& encoderProj,
                                                                std::int64_t timeIndex);
    // Position 0 of "decoder_out" [1, H, P] as a new [1, H, 1] float32 array.
    static std::shared_ptr<MLMultiArray> sliceDecoderOutput(const MLMultiArray& decoderOutput);

    // The C-order index of the largest element of "logits", NaN skipped, the first maximum winning;
    // `fallback` when no element is a number.
    static std::int64_t findMaxIndex(const MLMultiArray& logits, std::int64_t fallback);
    // The same over row `row` of a batched joint's "logits" [1, K, 1, V] (axis 1 the row, axis 3 the vocabulary).
    static std::int64_t findMaxIndexInRow(const MLMultiArray& logits, std::int64_t row, std::int64_t fallback);

    // Fills the float32 window batch [1, K, W]: row i < length is frame start + i of "encoder_proj" [1, T, W],
    // the other rows are zeros.
    static void fillWindowBatch(MLMultiArray& batch, const MLMultiArray& encoderProj, std::int64_t start,
                                std::int64_t length);

    // The frame count of "encoded" [1, D, T] (its axis 2), after checking its rank and element type.
    static std::int64_t encodedFrameCount(const MLMultiArray& encoded);
};

}  // namespace sonoscribe
