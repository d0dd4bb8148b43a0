#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "Platform/CoreML/MLMultiArray.hpp"
#include "Sonoscribe/ASR/Qwen3/Qwen3AsrConfig.hpp"
#include "Sonoscribe/ASR/Qwen3/Qwen3AsrModels.hpp"
#include "Sonoscribe/ASR/Qwen3/Qwen3RoPE.hpp"
#include "Sonoscribe/ASR/Qwen3/WhisperMelSpectrogram.hpp"

namespace sonoscribe {

// The Qwen3 speech recogniser: 16 kHz mono samples in, transcript out, in one pass over the whole input.
//
// The log-mel spectrogram is cut into 100-frame windows for the audio encoder; a chat prompt whose system turn
// may name the language carries one placeholder per encoder row; the prompt's token embeddings, with encoder
// rows in the placeholders' places, are prefilled into the stateful decoder, which then generates greedily
// until an end token or its 512-position capacity; the tokens after the transcript marker become the text.
//
// Operations run one at a time (one mutex held through each). loadModels() loads outside the lock and swaps
// the set in under it, so transcriptions meanwhile see the previous set; a failed load keeps it. Log lines go
// to syslog only ("Qwen3AsrManager").
class Qwen3AsrManager {
public:
    using Language = Qwen3AsrConfig::Language;
    // 128 rows (mel bins), each of the same number of frame values.
    using MelSpectrogram = std::vector<std::vector<float>>;

    Qwen3AsrManager();
    Qwen3AsrManager(const Qwen3AsrManager&) = delete;
    Qwen3AsrManager& operator=(const Qwen3AsrManager&) = delete;

    // Qwen3AsrModels::load; the loader's errors pass through.
    void loadModels(const std::filesystem::path& folder, MLComputeUnits computeUnits,
                    const Qwen3AsrModels::PackageCompiler& compiler = {});

    // `language` is a code or English name in any letter case; an unknown one is logged and the model decides.
    // Throws Qwen3AsrError::generationFailed for fewer than 160 samples ("Audio too short to extract mel
    // spectrogram") and without models ("Models not loaded"), the other Qwen3AsrError cases for model outputs
    // that break the contract, and the runtime's prediction errors unchanged.
    std::string transcribe(std::span<const float> audioSamples,
                           const std::optional<std::string>& language = std::nullopt, int maxNewTokens = 512);
    std::string transcribe(std::span<const float> audioSamples, std::optional<Language> language,
                           int maxNewTokens = 512);
    // From a spectrogram of WhisperMelSpectrogram; fewer than 128 rows is generationFailed.
    std::string transcribe(const MelSpectrogram& melSpectrogram,
                           const std::optional<std::string>& language = std::nullopt, int maxNewTokens = 512);

    // The instruction ids of each language's system turn.
    static const std::map<Language, std::vector<std::int32_t>>& taskTokens();
    // The GPT-2 byte-level alphabet inverted: character scalar to byte.
    static const std::unordered_map<char32_t, std::uint8_t>& bpeUnicodeToByte();

private:
    friend struct Qwen3AsrManagerTestAccess;

    std::string transcribeLocked(const MelSpectrogram& melSpectrogram, const std::optional<std::string>& language,
                                 int maxNewTokens);

    // The audio encoder, once per window of 100 mel frames: "mel_input" [1, 128, 100] float32 (a short last
    // window zero-padded) gives "audio_features", read in order as rows of 1024 values, of which the first 13
    // are taken (ceil(frames / 8) for a short window). Returns the taken rows of every window in order.
    static std::vector<std::vector<float>> encodeAudio(const MelSpectrogram& melSpectrogram,
                                                       const Qwen3AsrModels& models);
    // [1, 128, padTo] float32: frames offset..offset + windowSize of each mel row, then zeros.
    static std::shared_ptr<MLMultiArray> createMelInput(const MelSpectrogram& melSpectrogram, std::size_t offset,
                                                        std::size_t windowSize, std::size_t padTo);
    static std::vector<std::int32_t> buildPromptTokens(std::size_t numAudioFrames,
                                                       const std::optional<Language>& language);
    static std::vector<std::vector<float>> embedAndMerge(std::span<const std::int32_t> promptTokens,
                                                         const std::vector<std::vector<float>>& audioFeatures,
                                                         const Qwen3AsrModels& models);
    // Greedy generation with the stateful decoder (its state holds 512 positions). Each call takes
    // "hidden_states" [1, L, 1024], "position_cos" and "position_sin" [1, L, 128] and "attention_mask"
    // [1, 1, L, P] float32 (0 where a position may be attended, -1e9 where not) and gives "logits" whose first
    // 151,936 values are the next token's scores. The prefill runs the L = P = promptLength positions at once
    // under a causal mask; each later step feeds one token's embedding (L = 1) with P the positions so far.
    std::vector<std::int32_t> generate(const std::vector<std::vector<float>>& initialEmbeddings,
                                       std::int64_t promptLength, std::int64_t maxNewTokens,
                                       const Qwen3AsrModels& models) const;
    static std::string decodeTokens(std::span<const std::int32_t> tokens, const Qwen3Vocabulary& vocabulary);

    mutable std::mutex mutex_;  // held through each operation
    std::shared_ptr<const Qwen3AsrModels> models_;
    Qwen3RoPE rope_;
    WhisperMelSpectrogram melExtractor_;
};

}  // namespace sonoscribe
