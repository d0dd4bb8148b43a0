#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "Platform/CoreML/MLModel.hpp"
#include "Platform/CoreML/MLModelConfiguration.hpp"
#include "Platform/CoreML/MLMultiArray.hpp"
#include "Sonoscribe/ASR/Cohere/CohereAsrConfig.hpp"
#include "Sonoscribe/ASR/Cohere/CohereMelSpectrogram.hpp"

namespace sonoscribe {

// The Cohere encoder-decoder recogniser: log-mel features of a 35 s window, one encoder run, greedy decoding after a
// ten-token language prompt with all key/value caches held here (the decoder is "cache-external"), and
// detokenising. Longer audio runs window by window, 35 s every 30 s, joined where the windows' tokens overlap.
//
// The caller loads the models once (loadModels) and hands them to every call; the pipeline keeps only its mel
// extractor. Calls run one at a time. Failures throw CohereAsrError; the runtime's errors (loading, prediction,
// file reading, JSON parsing) pass through unchanged.
class CoherePipeline {
public:
    class DecoderVariant {
    public:
        enum Value : std::uint8_t { v2, v1 };

        constexpr DecoderVariant(Value value) : value_(value) {}  // NOLINT: a variant is its case
        constexpr operator Value() const { return value_; }

        std::string_view name() const;  // "v1", "v2"
        // "cohere_decoder_cache_external.mlmodelc" (v1), "cohere_decoder_cache_external_v2.mlmodelc" (v2).
        std::string_view compiledFileName() const;
        // v2 takes a self-attention mask of all 108 positions; v1 one that grows with the step.
        bool usesStaticSelfMask() const { return value_ == v2; }

    private:
        Value value_;
    };

    // Token id to token piece.
    using Vocabulary = std::unordered_map<std::int64_t, std::string>;

    struct LoadedModels {
        std::shared_ptr<MLModel> encoder;  // "cohere_encoder.mlmodelc"
        std::shared_ptr<MLModel> decoder;  // the variant's compiled decoder
        Vocabulary vocabulary;             // "vocab.json"
        DecoderVariant decoderVariant = DecoderVariant::v2;
    };

    struct TranscriptionResult {
        std::string text;
        std::vector<std::int64_t> tokenIds;  // generated tokens: no prompt, no end token
        double encoderSeconds = 0;           // wall-clock time in encoder runs
        double decoderSeconds = 0;           // in greedy decoding, detokenising excluded
        double totalSeconds = 0;
    };

    struct EncoderOutput {
        std::shared_ptr<MLMultiArray> hidden;  // "hidden_states" as the encoder returned it
        int encoderValidFrames = 0;
    };

    using Language = CohereAsrConfig::Language;

    // The encoder takes 3,500 mel frames per window, which it turns into 438 states.
    static constexpr int encoderMelFrames = 3500;
    static constexpr int encoderFrames = 438;
    // Seam matching of the long-audio path.
    static constexpr int mergeWindowTokens = 32;
    static constexpr int mergeMinMatch = 4;

    // Throws std::invalid_argument for no extractor or one of fewer than 128 mel bands.
    explicit CoherePipeline(std::shared_ptr<const CohereMelSpectrogram> mel);

    const CohereMelSpectrogram& melExtractor() const noexcept { return *melExtractor_; }

    // Loads encoderDir/"cohere_encoder.mlmodelc", the variant's decoder from decoderDir and vocabDir/"vocab.json".
    // Throws modelNotFound when the decoder is missing, decodingFailed when it has no "k_cache_0" input.
    static LoadedModels loadModels(const std::filesystem::path& encoderDir, const std::filesystem::path& decoderDir,
                                   const std::filesystem::path& vocabDir, DecoderVariant decoderVariant,
                                   MLComputeUnits computeUnits);

    // 16 kHz mono samples to text. Up to 35 s run as one window; longer audio goes the transcribeLong way.
    // maxNewTokens bounds the tokens of each window (at most 99 fit the caches); a negative budget, or audio
    // shorter than one hop (160 samples), throws invalidInput.
    TranscriptionResult transcribe(std::span<const float> audio, const LoadedModels& models, Language language,
                                   int maxNewTokens, float repetitionPenalty, int noRepeatNgram);
    // Any length: 35 s windows every 30 s, their token streams joined at the 5 s seams, detokenised once.
    TranscriptionResult transcribeLong(std::span<const float> audio, const LoadedModels& models, Language language,
                                       int maxNewTokens, float repetitionPenalty, int noRepeatNgram);

    // prefix then suffix, joined at the longest run (at least minMatch ids) common to the prefix's last and the
    // suffix's first windowTokens ids: the prefix ends with the run, the suffix continues after it.
    static std::vector<std::int64_t> mergeTokenStreams(std::span<const std::int64_t> prefix,
                                                       std::span<const std::int64_t> suffix, int windowTokens,
                                                       int minMatch);

    // MARK: - Pieces of a transcription

    // "input_features" [1, 128, 3500] float32 from the first 3,500 values of the first 128 rows and
    // "feature_length" [1] int32 give "hidden_states" [1, S, D] (S encoder frames, read from its axis 1); throws
    // invalidInput for a smaller spectrogram and encodingFailed for a missing or shapeless "hidden_states".
    static EncoderOutput runEncoder(const std::vector<std::vector<float>>& paddedMel, int featureLength,
                                    const MLModel& encoder);
    // ceil(featureLength * encoderFrames / melFrames), at most encoderSeqLen, at least 1.
    static int encoderValidFrames(int featureLength, std::int64_t encoderSeqLen, int melFrames, int encoderFrames);
    // A JSON object of decimal ids to pieces; other keys are skipped. Throws modelNotFound("Invalid vocab.json
    // format") for anything but an object of texts.
    static Vocabulary loadVocabulary(const std::filesystem::path& vocabDir);

    // MARK: - Greedy decoding

    // The language's prompt is fed one token per step, then each step's choice, until the end token or
    // min(9 + maxNewTokens, 108) steps: at most maxNewTokens tokens. Scores are penalised for the tokens fed before
    // the step, then n-grams are banned; the highest wins (lowest index among equals; NaN never wins). The caches
    // the decoder returns go back in as they are. Throws invalidInput for a negative budget, decodingFailed for
    // missing, empty or all-NaN "logits" or an updated cache that is missing or not of the caches' shape and type.
    // Each step feeds "input_id" and "position_id" [1, 1] int32, "encoder_hidden_states" [1, S, D] as the
    // encoder gave it, "cross_attention_mask" [1, 1, 1, S] (0 for the valid frames, -10000 after them),
    // "attention_mask" [1, 1, 1, step + 1] zeros (static: [1, 1, 1, 108], -10000 after the step) and the caches
    // "k_cache_i"/"v_cache_i" [1, 8, 108, 128] for the 8 layers, all of the caches' element type; it reads
    // "logits" (every value a score, read as float32) and "k_cache_i_out"/"v_cache_i_out" of the caches' shape.
    static std::vector<std::int64_t> decodeCacheExternal(const std::shared_ptr<MLMultiArray>& encoderHidden,
                                                         int encoderValidFrames, Language language, int maxNewTokens,
                                                         float repetitionPenalty, int noRepeatNgram,
                                                         const MLModel& decoder, bool useStaticSelfMask);

    // The element type the decoder declares for "k_cache_0", float16 when it declares none.
    static MLMultiArrayDataType cacheDataType(const MLModel& decoder);
    static void zeroFill(MLMultiArray& array);
    // [1, 1, 1, encoderSeqLen]: 0 below the valid count, -10000 from it on.
    static std::shared_ptr<MLMultiArray> buildCrossAttentionMask(std::int64_t encoderSeqLen, std::int64_t encoderValid,
                                                                 MLMultiArrayDataType dtype);
    // Static: [1, 1, 1, 108], open (0) up to the step and -10000 after. Growing: [1, 1, 1, step + 1] of zeros.
    static std::shared_ptr<MLMultiArray> buildSelfAttentionMask(int step, bool useStatic, MLMultiArrayDataType dtype);
    // Every element in C order, as float32; throws decodingFailed for an empty array.
    static std::vector<float> copyLogitsFloat32(const MLMultiArray& logits);
    // Each distinct valid id of the history once: a score v >= 0 becomes v / penalty, a negative one v * penalty.
    static void applyRepetitionPenalty(std::span<float> scores, std::span<const std::int64_t> history, float penalty);
    // Sets -1e9 for every id that would repeat an n-gram of the history (n = 1: every id of the history).
    static void applyNoRepeatNgram(std::span<float> scores, std::span<const std::int64_t> history, int n);

    // MARK: - Detokenising

    // "<0xE2>" gives 226: six characters, "<0x", two hexadecimal digits (either case), ">".
    static std::optional<std::uint8_t> parseByteFallback(std::string_view piece);
    // Pieces joined in order: ids 0 to 4, unknown ids, empty and "<|" pieces skipped; runs of byte pieces decoded
    // as UTF-8 (U+FFFD for each invalid sequence); "▁" as a space; spaces and tabs trimmed at both ends.
    static std::string convertTokensToText(std::span<const std::int64_t> ids, const Vocabulary& vocabulary);

private:
    struct WindowTokens {
        std::vector<std::int64_t> tokens;
        double encoderSeconds = 0;
        double decoderSeconds = 0;
    };

    WindowTokens recogniseWindow(std::span<const float> audio, const LoadedModels& models, Language language,
                                 int maxNewTokens, float repetitionPenalty, int noRepeatNgram) const;
    TranscriptionResult transcribeLocked(std::span<const float> audio, const LoadedModels& models, Language language,
                                         int maxNewTokens, float repetitionPenalty, int noRepeatNgram) const;

    const std::shared_ptr<const CohereMelSpectrogram> melExtractor_;
    std::mutex mutex_;  // held through each transcription
};

}  // namespace sonoscribe
