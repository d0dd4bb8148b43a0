/*
 * Runs the byte-level multilingual grapheme-to-phoneme model. The word, tagged with its language,
 * goes to the encoder as shifted byte ids. The decoder then runs greedily, one id per step,
 * reusing the encoder's hidden state and mask. The decoded ids turn back into bytes and then into
 * characters. Every public call takes the mutex and then loads lazily through loadLocked, so the
 * models load once and are shared.
 */
#include "Sonoscribe/TTS/G2P/MultilingualG2PModel.hpp"

#include <cstdlib>
#include <filesystem>

#include "Sonoscribe/ModelNames.hpp"
#include "Sonoscribe/Shared/UnicodeText.hpp"
#include "Sonoscribe/TTS/G2P/G2PDecoding.hpp"
#include "Sonoscribe/TTS/Shared/TtsCacheDirectory.hpp"
#include "Sonoscribe/TTS/TtsConstants.hpp"

namespace sonoscribe {

namespace fs = std::filesystem;

MultilingualG2PModel& MultilingualG2PModel::shared() {
    static MultilingualG2PModel instance;
    return instance;
}

MultilingualG2PModel::MultilingualG2PModel()
    : logger_(std::string(TtsConstants::logSubsystem), "MultilingualG2PModel") {}

void MultilingualG2PModel::ensureModelsAvailable() {
    std::lock_guard lock(mutex_);
    loadLocked();
}

void MultilingualG2PModel::loadLocked() {
    // Both pointers set means loaded; nothing is ever reloaded or released afterwards.
    if (encoder_ && decoder_) return;
    const fs::path folder = TtsCacheDirectory::ensure() / "Models" / "kokoro";
    namespace names = ModelNames::MultilingualG2P;
    // Both files are checked before either model loads, so a missing one gives modelLoadFailed
    // naming its full path.
    for (std::string_view name : {names::encoderFile, names::decoderFile}) {
        if (!fs::exists(folder / name)) {
            throw MultilingualG2PError::modelLoadFailed(std::string(name) + " not found at " +
                                                        (folder / name).string());
        }
    }
    MLModelConfiguration configuration;
    configuration.computeUnits = MLComputeUnits::cpuOnly;
    encoder_ = MLModel::load(folder / names::encoderFile, configuration);
    decoder_ = MLModel::load(folder / names::decoderFile, configuration);
    logger_.info("Loaded multilingual G2P CoreML models from " + folder.string());
}

std::optional<std::vector<std::string>> MultilingualG2PModel::phonemize(std::string_view word,
                                                                        MultilingualG2PLanguage language) {
    std::lock_guard lock(mutex_);
    try {
        loadLocked();
    } catch (...) {
        // Any value of "CI", even empty, turns the failure into a warning and none; without it,
        // the original exception is rethrown unchanged.
        if (std::getenv("CI") == nullptr) throw;
        logger_.warning("Multilingual G2P unavailable in CI, returning nil for word: " + std::string(word));
        return std::nullopt;
    }
    return phonemizeLocked(word, language);
}

std::optional<std::vector<std::string>> MultilingualG2PModel::phonemizeLocked(std::string_view word,
                                                                              MultilingualG2PLanguage language) {
    if (!encoder_ || !decoder_) return std::nullopt;

    const std::string tagged = language.prefix() + std::string(word);
    std::vector<std::int32_t> inputIds;
    inputIds.reserve(tagged.size());
    // Each byte becomes byte + 3. For example, "<eng-us>: cat" is 13 bytes, so 13 ids, with 'c'
    // (99) becoming 102.
    for (const unsigned char byte : tagged) inputIds.push_back(byte + byteOffset);
    // This all-ones mask has one entry per input id and is passed to the encoder and to every
    // decoder step.
    const auto attentionMask = G2PDecoding::idArray(std::vector<std::int32_t>(inputIds.size(), 1));

    const MLDictionaryFeatureProvider encoderInput(
        {{"input_ids", G2PDecoding::idArray(inputIds)}, {"attention_mask", attentionMask}});
    std::shared_ptr<MLMultiArray> hiddenState;
    try {
        // A thrown std::exception and a missing output both leave hiddenState empty, so either one
        // becomes encoderPredictionFailed.
        hiddenState = G2PDecoding::multiArrayOutput(*encoder_->prediction(encoderInput), "last_hidden_state");
    } catch (const std::exception&) {
    }
    if (!hiddenState) throw MultilingualG2PError::encoderPredictionFailed();

    // Decoding starts from the pad id alone (k = 1), which is why index 0 is skipped when bytes
    // are rebuilt.
    std::vector<std::int32_t> decoderIds{padTokenId};
    // At most 128 ids are appended; if no end id comes, the output is the first 128 ids.
    for (int step = 0; step < maxDecodeSteps; ++step) {
        const auto k = static_cast<std::int64_t>(decoderIds.size());
        const MLDictionaryFeatureProvider decoderInput({{"decoder_input_ids", G2PDecoding::idArray(decoderIds)},
                                                        {"encoder_hidden_states", hiddenState},
                                                        {"encoder_attention_mask", attentionMask}});
        std::optional<std::int64_t> best;
        std::int64_t vocabularySize = 0;
        try {
            if (const auto logits = G2PDecoding::multiArrayOutput(*decoder_->prediction(decoderInput), "logits")) {
                // Row k - 1 holds the logits that follow the last id fed in; its highest-scoring
                // id is the next token.
                best = G2PDecoding::bestIdInRow(*logits, k - 1);
                if (best) vocabularySize = logits->shape()[2];
            }
        } catch (const std::exception&) {
        }
        if (!best) throw MultilingualG2PError::decoderPredictionFailed();
        // The end id stops decoding and is never appended.
        if (vocabularySize != 0 && *best == eosTokenId) break;
        decoderIds.push_back(static_cast<std::int32_t>(*best));  // below the vocabulary size, an array dimension
    }

    std::string bytes;
    // Ids outside 3...258 (pad, end and any other id below 3) carry no byte and are dropped; id
    // 102 becomes byte 99.
    for (std::size_t i = 1; i < decoderIds.size(); ++i) {
        const std::int32_t id = decoderIds[i];
        if (id >= byteOffset && id <= 255 + byteOffset) bytes.push_back(static_cast<char>(id - byteOffset));
    }
    // No bytes at all, or bytes that are not UTF-8, give none. Blank-only output instead gives an
    // empty vector below.
    if (bytes.empty() || !UnicodeText::isValidUTF8(bytes)) return std::nullopt;

    std::vector<std::string> characters;
    for (std::string& character : UnicodeText::graphemeClusters(bytes)) {
        // Blanks and tabs only; a line break is a character of its own.
        if (!UnicodeText::trimmed(character, UnicodeText::isHorizontalWhiteSpace).empty()) {
            characters.push_back(std::move(character));
        }
    }
    return characters;
}

}  // namespace sonoscribe
