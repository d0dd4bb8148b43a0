#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "Platform/CoreML/MLModel.hpp"
#include "Sonoscribe/Shared/AppLogger.hpp"

namespace sonoscribe {

// The English word-to-phoneme model: a small encoder-decoder run greedily over one word at a time, for words no
// lexicon covers. Its files ("g2p_vocab.json", "G2PEncoder.mlmodelc", "G2PDecoder.mlmodelc") must already lie in
// <synthesis cache>/Models/kokoro; nothing here downloads them.
//
// One shared instance; each operation holds its lock throughout, so loads and words never overlap. Once loaded
// it stays loaded for the life of the process.
class G2PModel {
public:
    class G2PModelError : public std::runtime_error {
    public:
        enum class Kind { vocabLoadFailed, modelLoadFailed, encoderPredictionFailed, decoderPredictionFailed };

        static G2PModelError vocabLoadFailed(const std::string& message) {
            return {Kind::vocabLoadFailed, "Failed to load G2P g2p_vocab.json: " + message, message};
        }
        static G2PModelError modelLoadFailed(const std::string& message) {
            return {Kind::modelLoadFailed, "Failed to load G2P CoreML model: " + message, message};
        }
        static G2PModelError encoderPredictionFailed() {
            return {Kind::encoderPredictionFailed, "G2P encoder prediction failed.", {}};
        }
        static G2PModelError decoderPredictionFailed() {
            return {Kind::decoderPredictionFailed, "G2P decoder prediction failed.", {}};
        }

        Kind kind() const noexcept { return kind_; }
        const std::string& message() const noexcept { return message_; }

    private:
        G2PModelError(Kind kind, const std::string& description, std::string message)
            : std::runtime_error(description), kind_(kind), message_(std::move(message)) {}

        Kind kind_;
        std::string message_;
    };

    static constexpr int maxDecodeSteps = 64;

    static G2PModel& shared();

    G2PModel(const G2PModel&) = delete;
    G2PModel& operator=(const G2PModel&) = delete;

    // Loads the vocabulary, then both models on the CPU, unless all three are loaded. Throws G2PModelError for a
    // missing file or a malformed vocabulary; file-system, JSON and model-loading errors as they come.
    void loadIfNeeded();

    // The phonemes of one word, which the caller has already cut out, stripped of punctuation and lower-cased;
    // none when the model produces nothing. When loading fails and the environment holds "CI", logs a warning
    // and gives none; otherwise throws the load error, or G2PModelError for a failed prediction or an id outside
    // 32 bits.
    //
    // Tensors, for a word of n grapheme clusters (ids framed by begin and end: t = n + 2) and k ids decoded so far:
    //   encoder in  "input_ids" int32 [1, t]
    //           out "encoder_hidden_states" [1, t, hidden]
    //   decoder in  "decoder_input_ids" int32 [1, k] (begin id first), "encoder_hidden_states" as above,
    //               "position_ids" int32 [1, k] (2, 3, ...), "causal_mask" float32 [1, k, k] (-10000 above the
    //               diagonal)
    //           out "logits" [1, k, vocabulary] (float32, float16, float64 or int32); row k - 1 gives the next id
    std::optional<std::vector<std::string>> phonemize(std::string_view word);

private:
    friend struct G2PModelTestAccess;

    G2PModel();

    void loadLocked();
    void loadVocabulary(const std::filesystem::path& file);
    std::int32_t narrowed(std::int64_t id) const;
    std::optional<std::vector<std::string>> phonemizeLocked(std::string_view word);

    AppLogger logger_;
    std::mutex mutex_;
    // Keys are single grapheme clusters in NFC, so canonically equivalent spellings find one entry.
    std::optional<std::unordered_map<std::string, std::int64_t>> graphemeToId_;
    std::optional<std::unordered_map<std::int64_t, std::string>> idToPhoneme_;
    std::int64_t bosTokenId_ = 1;
    std::int64_t eosTokenId_ = 2;
    std::int64_t unkTokenId_ = 3;
    std::shared_ptr<MLModel> encoder_;
    std::shared_ptr<MLModel> decoder_;
};

}  // namespace sonoscribe
