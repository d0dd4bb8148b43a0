#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "Platform/CoreML/MLModel.hpp"
#include "Platform/CoreML/MLMultiArray.hpp"
#include "Sonoscribe/TTS/PocketTTS/Assets/PocketTtsConstantsBundle.hpp"
#include "Sonoscribe/TTS/PocketTTS/Pipeline/PocketTtsLayerKeys.hpp"
#include "Sonoscribe/TTS/PocketTTS/PocketTtsLanguage.hpp"
#include "Sonoscribe/TTS/PocketTTS/Tokenizer/SentencePieceTokenizer.hpp"

namespace sonoscribe {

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

    // One conditioning vector ("conditioning" [1, 1, 1024]) through the conditioning-step model.
    static void runCondStep(const std::shared_ptr<MLMultiArray>& conditioning, KVCacheState& state,
                            const MLModel& model, const PocketTtsLayerKeys& layerKeys);
    // tokenCount vectors of 1024 values through the prefill model, in windows of at most 256 ("conditioning"
    // [1, 256, 1024] zero past "valid_len" [1]); nothing for a count below 1.
    static void runCondPrefill(std::span<const float> flatConditioning, int tokenCount, KVCacheState& state,
                               const MLModel& model, const PocketTtsLayerKeys& layerKeys);

    struct FlowLMStepResult {
        std::shared_ptr<MLMultiArray> transformerOut;  // float32 [1, 1, 1024]
        float eosLogit = 0;
    };
    // One latent ("sequence" [1, 1, 32], "bos_emb" [32]) through the flow-LM step model.
    static FlowLMStepResult runFlowLMStep(const std::shared_ptr<MLMultiArray>& sequence,
                                          const std::shared_ptr<MLMultiArray>& bosEmb, KVCacheState& state,
                                          const MLModel& model, const PocketTtsLayerKeys& layerKeys);
};

}  // namespace sonoscribe
