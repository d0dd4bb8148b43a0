#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include "Platform/CoreML/MLModel.hpp"
#include "Platform/CoreML/MLMultiArray.hpp"
#include "Sonoscribe/Shared/BlockingStream.hpp"
#include "Sonoscribe/TTS/PocketTTS/Assets/PocketTtsConstantsBundle.hpp"
#include "Sonoscribe/TTS/PocketTTS/Pipeline/PocketTtsLayerKeys.hpp"
#include "Sonoscribe/TTS/PocketTTS/Pipeline/PocketTtsMimiKeys.hpp"
#include "Sonoscribe/TTS/PocketTTS/Pipeline/SeededRNG.hpp"
#include "Sonoscribe/TTS/PocketTTS/PocketTtsLanguage.hpp"
#include "Sonoscribe/TTS/PocketTTS/Tokenizer/SentencePieceTokenizer.hpp"

namespace sonoscribe {

class AppLogger;
class PocketTtsModelStore;
class PocketTtsSession;

// The PocketTTS synthesis steps, as static operations without stored state.
//
// Text side: the input is cleaned and cut into chunks of at most a token limit (sentences, then clauses, then
// words, each cut measured with the SentencePiece encoder); each chunk is normalised just before it is tokenised
// and its tokens are looked up in the text embedding table.
//
// Key-value cache: the transformer's keys and values live outside the models. Every run takes each layer's cache
// [2, 1, 512, 16, 64] ("cache<i>") and position [1] ("position<i>") and returns their next values under the
// names discovered per model (PocketTtsLayerKeys). Runs never write the arrays they are given; they replace the
// state's arrays by the outputs, layer by layer, so a run that fails part-way leaves the state partly advanced
// and the caller drops it.
//
// Frames: every frame runs the flow-LM step (transformer state and end-of-speech logit), the flow decoder (state
// plus seeded noise to a 32-value latent) and the streaming Mimi decoder (latent to 1920 samples at 24 kHz). The
// entry points read the model store bound to the calling thread (withModelStore); each stream runs on a thread
// of its own that the stream owns.
struct PocketTtsSynthesizer {
    struct TextChunk {
        std::string text;            // as cut from the cleaned input, not yet normalised
        bool isMidSentence = false;  // continues a sentence an earlier chunk began

        bool operator==(const TextChunk&) const = default;
    };

    // Lower-case abbreviations that a "." does not end a sentence after, for French and for every other pack.
    static const std::unordered_set<std::string>& abbreviations();
    static const std::unordered_set<std::string>& frenchAbbreviations();

    // Never empty: a text within the limit stays one chunk; otherwise sentences, with oversized ones cut at
    // clauses and words (parts after the first are mid-sentence), merged greedily while they fit.
    static std::vector<TextChunk> chunkTextWithMetadata(std::string_view text, const SentencePieceTokenizer& tokenizer,
                                                        int maxTokens, PocketTtsLanguage language);
    static std::vector<std::string> splitSentences(std::string_view text, PocketTtsLanguage language);
    static std::vector<std::string> splitOversizedSentence(std::string_view sentence,
                                                           const SentencePieceTokenizer& tokenizer, int maxTokens);
    static std::vector<std::string> splitAtClauseBoundaries(std::string_view text);
    static std::vector<std::string> splitAtWordBoundaries(std::string_view text,
                                                          const SentencePieceTokenizer& tokenizer, int maxTokens);

    struct NormalizedText {
        std::string text;    // what to tokenise
        int framesAfterEos;  // frames to generate after the end-of-speech signal
    };
    // Trimmed, quotes straightened, white space collapsed; a sentence start is capitalised and closed with "."; a
    // chunk of fewer than 5 words (not mid-sentence) is led by eight spaces and keeps 3 frames after EOS, else 1.
    static NormalizedText normalizeText(std::string_view text, bool isMidSentence, PocketTtsLanguage language);
    // (words + 2) x 12.5 frames: a second per word plus two.
    static int estimateMaxFrames(std::string_view text);
    // One 1024-value row per token; an id outside the table is clamped to it with a warning. Throws
    // PocketTTSError::processingFailed for ids against a table without rows.
    static std::vector<std::vector<float>> embedTokens(std::span<const std::int64_t> tokenIds,
                                                       const PocketTtsConstantsBundle& constants);
    // [1, 1, 32] of quiet NaN: the latent input of a chunk's first frame.
    static std::shared_ptr<MLMultiArray> createNaNSequence();
    // [1, 1, 32] from the first 32 values; throws PocketTTSError::processingFailed for fewer.
    static std::shared_ptr<MLMultiArray> createSequenceFromLatent(std::span<const float> latent);
    // [32] from the first 32 values; throws PocketTTSError::processingFailed for fewer.
    static std::shared_ptr<MLMultiArray> createBosEmbedding(std::span<const float> bosEmbedding);

    struct KVCacheState {
        std::vector<std::shared_ptr<MLMultiArray>> caches;     // per layer, [2, 1, 512, 16, 64]
        std::vector<std::shared_ptr<MLMultiArray>> positions;  // per layer, [1]: cache slots in use
    };

    static KVCacheState emptyKVCacheState(int layers);
    // The snapshot's keys and values in slots 0 to cacheSeqLen - 1 of each layer, its offsets as positions.
    // Throws PocketTTSError::processingFailed for a layer count, length or layer size that does not fit.
    static KVCacheState kvCacheStateFromSnapshot(const PocketTtsVoiceCacheSnapshot& snapshot, int layers);
    // A deep copy sharing no storage with the source.
    static KVCacheState cloneKVCacheState(const KVCacheState& state);
    // [1, 1, dim] of source[offset, offset + dim); throws PocketTTSError::processingFailed past the source.
    static std::shared_ptr<MLMultiArray> createConditioningToken(std::span<const float> source, std::size_t offset,
                                                                 std::size_t dim);

    // The three transformer runs below also take, per layer i, "cache<i>" float32 [2, 1, 512, 16, 64] (keys, then
    // values) and "position<i>" float32 [1], and give the next of both under layerKeys' names; those replace the
    // state's layer by layer. Each refuses, before running, a run that would pass the cache's 512 positions.
    //
    // One conditioning vector ("conditioning" float32 [1, 1, 1024]) through the conditioning-step model.
    static void runCondStep(const std::shared_ptr<MLMultiArray>& conditioning, KVCacheState& state,
                            const MLModel& model, const PocketTtsLayerKeys& layerKeys);
    // tokenCount vectors of 1024 values through the prefill model, in windows of at most 256 ("conditioning"
    // float32 [1, 256, 1024] zero past "valid_len" float32 [1]); nothing for a count below 1.
    static void runCondPrefill(std::span<const float> flatConditioning, int tokenCount, KVCacheState& state,
                               const MLModel& model, const PocketTtsLayerKeys& layerKeys);

    struct FlowLMStepResult {
        std::shared_ptr<MLMultiArray> transformerOut;  // float32 [1, 1, 1024]
        float eosLogit = 0;
    };
    // One latent ("sequence" [1, 1, 32], "bos_emb" [32]) through the flow-LM step model; out come the transformer
    // state (layerKeys.transformerOut, at least 1024 values) and the end-of-speech logit (layerKeys.eosLogit,
    // its first value).
    static FlowLMStepResult runFlowLMStep(const std::shared_ptr<MLMultiArray>& sequence,
                                          const std::shared_ptr<MLMultiArray>& bosEmb, KVCacheState& state,
                                          const MLModel& model, const PocketTtsLayerKeys& layerKeys);

    // --- Flow decoding ---

    // The 32 noise values of one frame: Box-Muller cosines of 64 uniform draws, scaled by sqrt(temperature).
    static std::vector<float> flowNoise(float temperature, SeededRNG& rng);
    // The frame's 32-value latent ("transformer_out" [1, 1024] and "latent_init" [1, 32] through the fused flow
    // decoder; "latent_final", or the only output). `rng` advances by 64 draws only when the call succeeds.
    static std::vector<float> flowDecode(const MLMultiArray& transformerOut, float temperature, const MLModel& model,
                                         SeededRNG& rng);
    // [1, dim] of the first dim values of the source (read through its strides and type).
    static std::shared_ptr<MLMultiArray> reshapeToFlat(const MLMultiArray& source, std::size_t dim);

    // --- Mimi decoding ---

    // The decoder's streaming memory: one array per state input, carried from frame to frame.
    struct MimiState {
        std::map<std::string, std::shared_ptr<MLMultiArray>> tensors;
    };
    // Every state at zero, or at "constants_bin/mimi_init_state/<name>.bin" (raw little-endian float32 of the
    // state's exact size; another size is logged and ignored). Zero-size states read no file. Throws
    // PocketTTSError::processingFailed, naming the largest, when the states together would pass
    // MemoryBudget::limitBytes.
    static MimiState loadMimiInitialState(const std::filesystem::path& languageRoot, const PocketTtsMimiKeys& keys);
    // One frame: 1920 samples from the first 32 latent values; `state` advances only when the call succeeds.
    // Tensors: in "latent" float32 [1, 32] and every state input (keys.stateMapping) as `state` holds it; out
    // keys.audioOutput (its first 1920 values are the samples) and each state's next value under its output name.
    static std::vector<float> runMimiDecoder(std::span<const float> latent, MimiState& state, const MLModel& model,
                                             const PocketTtsMimiKeys& keys);
    // The first `count` values of a model output as float32; PocketTTSError::processingFailed naming `what` when
    // it holds fewer or another element type.
    static std::vector<float> readFloatArray(const MLMultiArray& array, std::size_t count,
                                             std::string_view what = "array");

    // --- Synthesis ---

    struct AudioFrame {
        std::vector<float> samples;  // 1920 at 24 kHz
        int frameIndex = 0;          // within its chunk, from 0
        int chunkIndex = 0;
        int chunkCount = 0;
        std::optional<int> utteranceIndex;  // sessions only
    };

    struct SynthesisResult {
        std::vector<std::uint8_t> audio;  // WAV of samples at 24 kHz (peak-normalised)
        std::vector<float> samples;       // not normalised; de-essed when asked
        int frameCount = 0;
        std::optional<int> eosStep;  // always none here
    };

    // The frames of one text, produced by a generation thread that the stream owns. Its buffer is unbounded (the
    // generator never waits for the reader). Cancelling or dropping the stream stops generation before its next
    // flow-LM step; dropping also joins the thread.
    class FrameStream {
    public:
        FrameStream(std::shared_ptr<BlockingStream<AudioFrame>> frames, std::jthread generation);
        FrameStream(FrameStream&&) noexcept = default;
        FrameStream& operator=(FrameStream&& other) noexcept;
        ~FrameStream();

        // Blocks for the next frame; none at the end; rethrows the error that ended generation.
        std::optional<AudioFrame> next() { return frames_->next(); }
        std::optional<AudioFrame> next(std::chrono::milliseconds timeout, bool* ended = nullptr) {
            return frames_->next(timeout, ended);
        }
        // Stops reading: buffered frames are dropped and generation stops at its next check.
        void cancel() { frames_->terminate(); }

    private:
        void close() noexcept;

        std::shared_ptr<BlockingStream<AudioFrame>> frames_;
        std::jthread generation_;
    };

    // Whole-text synthesis: the stream drained into samples, de-essed when asked, and encoded as WAV. A seed of
    // none draws a fresh one. Throws PocketTTSError (also for a temperature below 0 or not finite) or the error
    // that ended the stream.
    static SynthesisResult synthesize(std::string_view text, std::string_view voice, float temperature,
                                      std::optional<std::uint64_t> seed, bool deEss, int maxTokensPerChunk,
                                      PocketTtsLanguage language);
    static SynthesisResult synthesize(std::string_view text, const PocketTtsVoiceData& voiceData, float temperature,
                                      std::optional<std::uint64_t> seed, bool deEss, int maxTokensPerChunk,
                                      PocketTtsLanguage language);
    // Checks the bound store and the arguments, then starts generation. Errors during generation end the stream.
    static FrameStream synthesizeStreaming(std::string_view text, std::string_view voice, float temperature,
                                           std::optional<std::uint64_t> seed, int maxTokensPerChunk,
                                           PocketTtsLanguage language);
    static FrameStream synthesizeStreaming(std::string_view text, const PocketTtsVoiceData& voiceData,
                                           float temperature, std::optional<std::uint64_t> seed,
                                           int maxTokensPerChunk, PocketTtsLanguage language);
    // A started session whose voice is conditioned once (PocketTtsSession).
    static std::shared_ptr<PocketTtsSession> makeSession(const PocketTtsVoiceData& voiceData, float temperature,
                                                         std::optional<std::uint64_t> seed,
                                                         PocketTtsLanguage language);

    // Runs `operation` with `store` bound to the calling thread, where the entry points find it; the previous
    // binding comes back when it ends, normally or by an exception.
    template <typename Operation>
    static decltype(auto) withModelStore(std::shared_ptr<PocketTtsModelStore> store, Operation&& operation) {
        const ModelStoreBinding binding(std::move(store));
        return std::forward<Operation>(operation)();
    }
    // The store bound to the calling thread, or null.
    static std::shared_ptr<PocketTtsModelStore> boundModelStore();

    // --- Generation shared by streams and sessions ---

    // What generation reads from a loaded store, checked once at set-up.
    struct GenerationModels {
        std::shared_ptr<const PocketTtsConstantsBundle> constants;
        std::shared_ptr<MLModel> condModel;
        std::shared_ptr<MLModel> condPrefillModel;  // the conditioning-step model when prefill is not used
        bool useCondPrefill = false;
        std::shared_ptr<MLModel> stepModel;
        std::shared_ptr<MLModel> flowModel;
        std::shared_ptr<MLModel> mimiModel;
        PocketTtsLayerKeys condLayerKeys;
        std::optional<PocketTtsLayerKeys> condPrefillLayerKeys;
        PocketTtsLayerKeys flowlmLayerKeys;
        PocketTtsMimiKeys mimiKeys;
        std::filesystem::path languageRoot;
    };

    // The per-stream (or per-session) state that runs on across chunks.
    struct Generation {
        GenerationModels models;
        MimiState mimiState;
        std::shared_ptr<MLMultiArray> bosEmb;
        SeededRNG rng{0};
        float temperature = 0;
        PocketTtsLanguage language = PocketTtsLanguage::english;
    };

    enum class LogStyle { stream, session };

    // The bound store; PocketTTSError::processingFailed when none is bound.
    static std::shared_ptr<PocketTtsModelStore> requireModelStore();
    // The store's models, keys, constants and language folder, checked in order (PocketTTSError texts).
    static GenerationModels requireGenerationModels(const PocketTtsModelStore& store);
    // Set-up shared by streams and sessions: checks the temperature and the voice, loads the Mimi state and the
    // start-of-sequence input, and seeds the noise.
    static Generation startGeneration(GenerationModels models, const PocketTtsVoiceData& voiceData,
                                      float temperature, std::optional<std::uint64_t> seed,
                                      PocketTtsLanguage language);
    // The key-value cache after the voice: its snapshot, or bos_before_voice and the cloned prompt conditioned.
    static KVCacheState primeVoice(const PocketTtsVoiceData& voiceData, const GenerationModels& models);
    // Conditions the chunk's text on `state` and yields its frames (end-of-speech rule and frame budget) into
    // `frames`. Returns false when it stopped because a stop was requested.
    static bool generateChunk(Generation& generation, const TextChunk& chunk, KVCacheState state, int chunkIndex,
                              int chunkCount, std::optional<int> utteranceIndex, BlockingStream<AudioFrame>& frames,
                              std::stop_token stop, LogStyle style);

private:
    class ModelStoreBinding {
    public:
        explicit ModelStoreBinding(std::shared_ptr<PocketTtsModelStore> store);
        ~ModelStoreBinding();
        ModelStoreBinding(const ModelStoreBinding&) = delete;
        ModelStoreBinding& operator=(const ModelStoreBinding&) = delete;

    private:
        std::shared_ptr<PocketTtsModelStore> previous_;
    };
};

}  // namespace sonoscribe
