#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "Platform/CoreML/MLModel.hpp"
#include "Platform/CoreML/MLMultiArray.hpp"
#include "Sonoscribe/Shared/AppLogger.hpp"
#include "Sonoscribe/TTS/Magpie/MagpieTypes.hpp"
#include "Sonoscribe/TTS/Magpie/Pipeline/Preprocess/MagpieChunker.hpp"
#include "Sonoscribe/TTS/Magpie/Pipeline/Preprocess/MagpieTokenizer.hpp"

namespace sonoscribe {

class MagpieKvCache;
class MagpieModelStore;

// Turns text, or ready token ids, into 22,050 Hz mono audio: the text is cut into chunks, each chunk tokenised,
// generated frame by frame (text encoder, speaker prefill, one decoder step and one local-transformer sampling
// per frame) and decoded by the codec on a thread of its own at low priority, so that decoding a chunk overlaps
// generating the next; the chunks are joined with their pauses and the peak optionally normalised.
//
// One mutex is held through each call. Every call reads the models from the store, so a call after the store
// was unloaded throws MagpieError::notInitialized; its caches, generator and buffers are its own.
class MagpieSynthesizer {
public:
    MagpieSynthesizer(std::shared_ptr<MagpieModelStore> store, std::shared_ptr<MagpieTokenizer> tokenizer);
    MagpieSynthesizer(const MagpieSynthesizer&) = delete;
    MagpieSynthesizer& operator=(const MagpieSynthesizer&) = delete;

    // Throws MagpieError (notInitialized, invalidSpeakerIndex, inferenceFailed and the tokenizer's), the models'
    // and the codec's errors. A failing chunk ends the call; a codec job still running is joined first.
    MagpieSynthesisResult synthesize(std::string_view text, MagpieSpeaker speaker, MagpieLanguage language,
                                     const MagpieSynthesisOptions& options);
    // The ids, ended by the end-of-sequence id, in one pass without chunking (the record's language is ignored).
    MagpieSynthesisResult synthesize(const MagpiePhonemeTokens& phonemes, MagpieSpeaker speaker,
                                     const MagpieSynthesisOptions& options);
    // Runs every model once on "." in English for exactly 16 frames; the audio is dropped.
    void warmup();

private:
    friend struct MagpieTestAccess;

    // One chunk's codes: row c holds codebook c's code of every frame.
    struct ChunkFrames {
        std::vector<std::vector<std::int32_t>> codebookRows;
        std::int64_t numFrames = 0;
        bool finishedOnEos = false;
        double textEncoderSeconds = 0;
        double prefillSeconds = 0;
        double arLoopSeconds = 0;
        double decoderStepSeconds = 0;
        double samplerSeconds = 0;
    };

    struct NanocodecJobResult {
        std::int64_t chunkIndex = 0;
        std::vector<float> samples;
        double seconds = 0;
    };
    class NanocodecJob;

    // The one-pass path; the caller holds the mutex.
    MagpieSynthesisResult synthesizeTokenized(const MagpieTokenizedText& tokenized, MagpieSpeaker speaker,
                                              const MagpieSynthesisOptions& options);
    // The overlapped path for two chunks or more; the caller holds the mutex.
    MagpieSynthesisResult synthesizeChunks(const std::vector<MagpieTextChunk>& chunks, MagpieSpeaker speaker,
                                           MagpieLanguage language, const MagpieSynthesisOptions& options);
    ChunkFrames synthesizeFrames(const MagpieTokenizedText& tokenized, MagpieSpeaker speaker,
                                 const MagpieSynthesisOptions& options);

    // (encoder output, the "text_mask" array, which is also the decoder's "encoder_mask"). Tensors:
    //   in  "text_tokens" int32 [1, maxTextLen] (padded ids), "text_mask" float32 [1, maxTextLen] (1 per id)
    //   out "encoder_output" (the shape the model gives; the unconditional branch copies it)
    static std::pair<std::shared_ptr<MLMultiArray>, std::shared_ptr<MLMultiArray>> runTextEncoder(
        const MagpieTokenizedText& tokenized, std::int64_t maxTextLen, const MLModel& model);
    // The step's hidden state as dModel floats; advances the cache by one position. Without output backings
    // once the model has refused them for this cache. Tensors:
    //   in  "audio_embed" float32 [1, 1, dModel], "encoder_output" and "encoder_mask" (runTextEncoder's), and per
    //       layer i "cache_k<i>", "cache_v<i>" float16 [1, maxCacheLength, numHeads, headDim], "position<i>"
    //       float16 [1]
    //   out "input" float16 [1, 1, dModel] (the hidden state, written into `hiddenBacking` when backings are in
    //       use), and per layer the next keys, values and position under MagpieKvCache's output keys
    std::vector<float> runDecoderStep(const std::shared_ptr<MLMultiArray>& audioEmbed,
                                      const std::shared_ptr<MLMultiArray>& encoderOutput,
                                      const std::shared_ptr<MLMultiArray>& encoderMask, MagpieKvCache& cache,
                                      const std::shared_ptr<MLMultiArray>& hiddenBacking, std::int64_t dModel,
                                      const MLModel& model) const;
    // The mean over the codebooks of each code's embedding row, into the float32 "audio_embed" array.
    static void fillAudioEmbed(MLMultiArray& audioEmbed, std::span<const std::int32_t> codes,
                               const std::vector<std::vector<float>>& tables, std::int64_t dModel);

    AppLogger logger_{"MagpieSynthesizer"};
    const std::shared_ptr<MagpieModelStore> store_;
    const std::shared_ptr<MagpieTokenizer> tokenizer_;
    std::mutex mutex_;
};

}  // namespace sonoscribe
