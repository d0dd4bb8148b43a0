/*
 * Turns a word into phoneme strings with an encoder-decoder model pair and a JSON vocabulary,
 * loaded on first use from a cache folder. One shared instance guards all state with a mutex.
 * phonemize maps grapheme clusters to ids between begin and end tokens and runs the encoder once.
 * It then decodes greedily, one token per step, and maps the generated ids back to phonemes.
 */
#include "Sonoscribe/TTS/G2P/G2PModel.hpp"

#include <cstdlib>
#include <limits>

#include <nlohmann/json.hpp>

#include "Platform/Foundation/FileContents.hpp"
#include "Platform/Foundation/JSONDocument.hpp"
#include "Sonoscribe/ModelNames.hpp"
#include "Sonoscribe/Shared/StringUtils.hpp"
#include "Sonoscribe/Shared/UnicodeText.hpp"
#include "Sonoscribe/TTS/G2P/G2PDecoding.hpp"
#include "Sonoscribe/TTS/Shared/TtsCacheDirectory.hpp"
#include "Sonoscribe/TTS/TtsConstants.hpp"

namespace sonoscribe {

namespace fs = std::filesystem;

namespace {

// A JSON integer as a signed 64-bit value; none for other values and for unsigned ones beyond its range.
std::optional<std::int64_t> jsonInteger(const nlohmann::json& value) {
    // nlohmann reports unsigned numbers as integers too, so this branch must come first to reject
    // values above the int64 maximum.
    if (value.is_number_unsigned()) {
        const auto unsignedValue = value.get<std::uint64_t>();
        if (unsignedValue > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        return static_cast<std::int64_t>(unsignedValue);
    }
    // Floats such as 3.0, strings and other types give none.
    if (value.is_number_integer()) return value.get<std::int64_t>();
    return std::nullopt;
}

// The decoder's causal mask [1, k, k]: -10000 above the diagonal, 0 elsewhere.
std::shared_ptr<MLMultiArray> causalMask(std::int64_t k) {
    auto mask = MLMultiArray::make({1, k, k}, MLMultiArrayDataType::float32);
    const std::span<float> values = mask->storage<float>();
    // The writes set exactly the row-major entries with c > r; for k = 3 these are (0,1), (0,2)
    // and (1,2).
    for (std::int64_t r = 0; r < k; ++r) {
        for (std::int64_t c = r + 1; c < k; ++c) values[static_cast<std::size_t>(r * k + c)] = -10000.0f;
    }
    return mask;
}

}  // namespace

G2PModel& G2PModel::shared() {
    static G2PModel instance;
    return instance;
}

G2PModel::G2PModel() : logger_(std::string(TtsConstants::logSubsystem), "G2PModel") {}

// loadLocked must only run with mutex_ held, so loading never overlaps a phonemize call.
void G2PModel::loadIfNeeded() {
    std::lock_guard lock(mutex_);
    loadLocked();
}

void G2PModel::loadLocked() {
    // The check needs all three members, so a call after a partial failure reloads everything,
    // vocabulary included.
    if (graphemeToId_ && encoder_ && decoder_) return;
    const fs::path folder = TtsCacheDirectory::ensure() / "Models" / "kokoro";

    const fs::path vocabulary = folder / ModelNames::G2P::vocabularyFile;
    if (!fs::exists(vocabulary)) {
        throw G2PModelError::vocabLoadFailed(std::string(ModelNames::G2P::vocabularyFile) + " not found at " +
                                             vocabulary.string());
    }
    loadVocabulary(vocabulary);

    // Both model files are checked before either is loaded, so a missing decoder fails before the
    // encoder loads.
    for (std::string_view name : {ModelNames::G2P::encoderFile, ModelNames::G2P::decoderFile}) {
        if (!fs::exists(folder / name)) {
            throw G2PModelError::modelLoadFailed(std::string(name) + " not found at " + (folder / name).string());
        }
    }
    MLModelConfiguration configuration;
    configuration.computeUnits = MLComputeUnits::cpuOnly;
    encoder_ = MLModel::load(folder / ModelNames::G2P::encoderFile, configuration);
    decoder_ = MLModel::load(folder / ModelNames::G2P::decoderFile, configuration);
    logger_.info("Loaded G2P CoreML models");
}

void G2PModel::loadVocabulary(const fs::path& file) {
    // The root must be an object holding objects "grapheme_to_id" and "id_to_phoneme"; otherwise
    // vocabLoadFailed is thrown.
    const nlohmann::json json = JSONDocument::parse(readFileContents(file), file.string());
    const auto invalid = [] { return G2PModelError::vocabLoadFailed("invalid JSON structure"); };
    if (!json.is_object()) throw invalid();
    const auto graphemes = json.find("grapheme_to_id");
    const auto phonemes = json.find("id_to_phoneme");
    if (graphemes == json.end() || !graphemes->is_object() || phonemes == json.end() || !phonemes->is_object()) {
        throw invalid();
    }

    std::unordered_map<std::string, std::int64_t> graphemeToId;
    // A non-integer id rejects the whole file, while keys of more than one grapheme cluster are
    // skipped. Keys are stored in NFC, so composed and decomposed spellings share one id; if two
    // keys normalize alike, the one iterated later wins.
    for (const auto& [key, value] : graphemes->items()) {
        const auto id = jsonInteger(value);
        if (!id) throw invalid();
        if (UnicodeText::graphemeCount(key) == 1) graphemeToId[UnicodeText::nfc(key)] = *id;
    }
    std::unordered_map<std::int64_t, std::string> idToPhoneme;
    // A non-string phoneme rejects the file, but keys that StringUtils::integerValue does not read
    // as integers are skipped.
    for (const auto& [key, value] : phonemes->items()) {
        if (!value.is_string()) throw invalid();
        if (const auto id = StringUtils::integerValue(key)) idToPhoneme[*id] = value.get<std::string>();
    }
    const std::size_t graphemeCount = graphemeToId.size();
    const std::size_t phonemeCount = idToPhoneme.size();
    // The maps are assigned only after both parse, so a rejected file leaves the members as they
    // were.
    graphemeToId_ = std::move(graphemeToId);
    idToPhoneme_ = std::move(idToPhoneme);
    // Special token ids are optional: a missing key or non-integer value keeps the member's
    // current value.
    for (const auto& [key, field] : {std::pair{"bos_token_id", &bosTokenId_}, std::pair{"eos_token_id", &eosTokenId_},
                                     std::pair{"unk_token_id", &unkTokenId_}}) {
        if (const auto entry = json.find(key); entry != json.end()) {
            if (const auto id = jsonInteger(*entry)) *field = *id;
        }
    }
    logger_.info("Loaded G2P vocab (" + std::to_string(graphemeCount) + " graphemes, " +
                 std::to_string(phonemeCount) + " phonemes)");
}

// Ids are held as 64-bit but fed to the models as int32; an id out of range throws vocabLoadFailed
// even during phonemize.
std::int32_t G2PModel::narrowed(std::int64_t id) const {
    if (id < std::numeric_limits<std::int32_t>::min() || id > std::numeric_limits<std::int32_t>::max()) {
        throw G2PModelError::vocabLoadFailed("token id " + std::to_string(id) + " does not fit 32 bits");
    }
    return static_cast<std::int32_t>(id);
}

std::optional<std::vector<std::string>> G2PModel::phonemize(std::string_view word) {
    std::lock_guard lock(mutex_);
    try {
        loadLocked();
    } catch (...) {
        // Load failures propagate unless the CI environment variable is set, in which case the
        // word gets none and a warning.
        if (std::getenv("CI") == nullptr) throw;
        logger_.warning("G2P unavailable in CI, returning nil for word: " + std::string(word));
        return std::nullopt;
    }
    return phonemizeLocked(word);
}

std::optional<std::vector<std::string>> G2PModel::phonemizeLocked(std::string_view word) {
    if (!graphemeToId_ || !idToPhoneme_ || !encoder_ || !decoder_) return std::nullopt;

    // With bos 1, eos 2 and graphemes h→5, i→6, "hi" gives [1, 5, 6, 2]; unmapped clusters get
    // unkTokenId_.
    std::vector<std::int32_t> inputIds{narrowed(bosTokenId_)};
    for (const std::string& grapheme : UnicodeText::graphemeClusters(word)) {
        const auto entry = graphemeToId_->find(UnicodeText::nfc(grapheme));
        inputIds.push_back(narrowed(entry != graphemeToId_->end() ? entry->second : unkTokenId_));
    }
    inputIds.push_back(narrowed(eosTokenId_));

    const MLDictionaryFeatureProvider encoderInput({{"input_ids", G2PDecoding::idArray(inputIds)}});
    std::shared_ptr<MLMultiArray> hiddenStates;
    // A thrown std::exception and a missing output both end in encoderPredictionFailed.
    try {
        hiddenStates = G2PDecoding::multiArrayOutput(*encoder_->prediction(encoderInput), "encoder_hidden_states");
    } catch (const std::exception&) {
    }
    if (!hiddenStates) throw G2PModelError::encoderPredictionFailed();

    std::vector<std::int32_t> generated{inputIds.front()};
    for (int step = 0; step < maxDecodeSteps; ++step) {
        const auto k = static_cast<std::int64_t>(generated.size());
        std::vector<std::int32_t> positions(generated.size());
        // Position ids start at 2: three generated tokens get 2, 3, 4.
        for (std::size_t i = 0; i < positions.size(); ++i) positions[i] = static_cast<std::int32_t>(i + 2);
        const MLDictionaryFeatureProvider decoderInput({{"decoder_input_ids", G2PDecoding::idArray(generated)},
                                                        {"encoder_hidden_states", hiddenStates},
                                                        {"position_ids", G2PDecoding::idArray(positions)},
                                                        {"causal_mask", causalMask(k)}});
        std::optional<std::int64_t> best;
        try {
            if (const auto logits = G2PDecoding::multiArrayOutput(*decoder_->prediction(decoderInput), "logits")) {
                // Only the last row, k − 1, is read; it scores the token that follows the
                // generated ones.
                best = G2PDecoding::bestIdInRow(*logits, k - 1);
            }
        } catch (const std::exception&) {
        }
        if (!best) throw G2PModelError::decoderPredictionFailed();
        // The end token stops decoding without being appended. Reaching maxDecodeSteps stops with
        // what was generated so far.
        if (*best == eosTokenId_) break;
        generated.push_back(static_cast<std::int32_t>(*best));  // below the vocabulary size, an array dimension
    }

    std::vector<std::string> phonemes;
    for (const std::int32_t id : generated) {
        // Id 0 and the special tokens are skipped, and ids missing from idToPhoneme_ are dropped.
        if (id == 0 || id == bosTokenId_ || id == eosTokenId_ || id == unkTokenId_) continue;
        if (const auto entry = idToPhoneme_->find(id); entry != idToPhoneme_->end()) phonemes.push_back(entry->second);
    }
    // A word that yields no phonemes gives none rather than an empty list.
    if (phonemes.empty()) return std::nullopt;
    return phonemes;
}

}  // namespace sonoscribe
