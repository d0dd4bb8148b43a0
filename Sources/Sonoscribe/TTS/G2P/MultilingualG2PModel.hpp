#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/CoreML/MLModel.hpp"
#include "Sonoscribe/Shared/AppLogger.hpp"
#include "Sonoscribe/TTS/G2P/MultilingualG2PLanguage.hpp"

namespace sonoscribe {

// The multilingual grapheme-to-phoneme model's error. what() is the description text.
class MultilingualG2PError : public std::runtime_error {
public:
    enum class Kind { modelLoadFailed, encoderPredictionFailed, decoderPredictionFailed };

    static MultilingualG2PError modelLoadFailed(const std::string& message) {
        return {Kind::modelLoadFailed, "Failed to load multilingual G2P CoreML model: " + message, message};
    }
    static MultilingualG2PError encoderPredictionFailed() {
        return {Kind::encoderPredictionFailed, "Multilingual G2P encoder prediction failed.", {}};
    }
    static MultilingualG2PError decoderPredictionFailed() {
        return {Kind::decoderPredictionFailed, "Multilingual G2P decoder prediction failed.", {}};
    }

    Kind kind() const noexcept { return kind_; }
    const std::string& message() const noexcept { return message_; }

private:
    MultilingualG2PError(Kind kind, const std::string& description, std::string message)
        : std::runtime_error(description), kind_(kind), message_(std::move(message)) {}

    Kind kind_;
    std::string message_;
};

// A byte-level CharsiuG2P encoder-decoder: the word, after its language's tag, goes in as UTF-8 bytes and its
// pronunciation comes back as UTF-8 bytes, one text per character. Its two compiled models must already lie in
// <synthesis cache>/Models/kokoro; nothing here downloads them.
//
// One shared instance; each operation holds its lock throughout. Once loaded it stays loaded.
class MultilingualG2PModel {
public:
    static constexpr std::int32_t padTokenId = 0;  // also the decoder's start id
    static constexpr std::int32_t eosTokenId = 1;
    static constexpr std::int32_t byteOffset = 3;  // id of a byte = byte + 3
    static constexpr int maxDecodeSteps = 128;

    static MultilingualG2PModel& shared();

    MultilingualG2PModel(const MultilingualG2PModel&) = delete;
    MultilingualG2PModel& operator=(const MultilingualG2PModel&) = delete;

    // Loads both models on the CPU unless loaded. Throws MultilingualG2PError for a missing file, model-loading
    // and file-system errors as they come.
    void ensureModelsAvailable();

    // The pronunciation of one word, one text per character with blanks and tabs left out (possibly none); none
    // when the model's bytes are empty or not UTF-8. When loading fails and the environment holds "CI", logs a
    // warning and gives none; otherwise throws the load error or MultilingualG2PError for a failed prediction.
    //
    // Tensors, for b bytes of the language tag and the word, and k ids decoded so far (pad id first):
    //   encoder in  "input_ids" int32 [1, b] (byte + byteOffset), "attention_mask" int32 [1, b] (all ones)
    //           out "last_hidden_state" [1, b, hidden]
    //   decoder in  "decoder_input_ids" int32 [1, k], "encoder_hidden_states" as above,
    //               "encoder_attention_mask" as the encoder's
    //           out "logits" [1, k, vocabulary] (float32, float16, float64 or int32); row k - 1 gives the next id
    std::optional<std::vector<std::string>> phonemize(std::string_view word, MultilingualG2PLanguage language);

private:
    friend struct MultilingualG2PModelTestAccess;

    MultilingualG2PModel();

    void loadLocked();
    std::optional<std::vector<std::string>> phonemizeLocked(std::string_view word, MultilingualG2PLanguage language);

    AppLogger logger_;
    std::mutex mutex_;
    std::shared_ptr<MLModel> encoder_;
    std::shared_ptr<MLModel> decoder_;
};

}  // namespace sonoscribe
