/*
 * Maps phoneme characters to model token ids. The vocabulary comes from a JSON object or from a
 * map, with keys normalised to NFC, and encode splits a phoneme string into grapheme clusters.
 * encode looks each cluster up and frames the found ids with the begin and end ids.
 */
#include "Sonoscribe/TTS/KokoroAne/Assets/KokoroAneVocab.hpp"

#include <limits>
#include <optional>

#include <nlohmann/json.hpp>

#include "Platform/Foundation/FileContents.hpp"
#include "Platform/Foundation/JSONDocument.hpp"
#include "Sonoscribe/Shared/UnicodeText.hpp"
#include "Sonoscribe/TTS/KokoroAne/KokoroAneConstants.hpp"
#include "Sonoscribe/TTS/KokoroAne/KokoroAneError.hpp"

namespace sonoscribe {

namespace {

// Accepts only JSON integers that fit in 32 bits: -1 passes, while 3000000000, 1.5 and strings
// give none.
std::optional<std::int32_t> id(const nlohmann::json& value) {
    constexpr std::int64_t low = std::numeric_limits<std::int32_t>::min();
    constexpr std::int64_t high = std::numeric_limits<std::int32_t>::max();
    // Non-negative values are checked as unsigned first, so values above the int64 range are never
    // read as int64.
    if (value.is_number_unsigned()) {
        const auto number = value.get<std::uint64_t>();
        if (number <= static_cast<std::uint64_t>(high)) return static_cast<std::int32_t>(number);
    } else if (value.is_number_integer()) {
        const auto number = value.get<std::int64_t>();
        if (number >= low && number <= high) return static_cast<std::int32_t>(number);
    }
    return std::nullopt;
}

}  // namespace

KokoroAneVocab::KokoroAneVocab(const Map& map) {
    map_.reserve(map.size());
    // Keys that are equal after NFC collapse into one entry, and the one visited last keeps its
    // id.
    for (const auto& [character, value] : map) map_.insert_or_assign(UnicodeText::nfc(character), value);
}

KokoroAneVocab KokoroAneVocab::load(const std::filesystem::path& location) {
    // The error_code overload makes an unreadable path count as missing instead of throwing.
    if (std::error_code ignored; !std::filesystem::exists(location, ignored)) {
        throw KokoroAneError::vocabMissing(location);
    }
    const nlohmann::json document = JSONDocument::parse(readFileContents(location), location.string());
    if (!document.is_object()) throw KokoroAneError::vocabParseFailed(location, "expected top-level JSON object");
    KokoroAneVocab vocab;
    vocab.map_.reserve(document.size());
    for (const auto& [key, value] : document.items()) {
        const std::optional<std::int32_t> entry = id(value);
        // Entries with a non-integer id or a key longer than one grapheme cluster are skipped
        // silently. If two keys are equal after NFC, the later item wins.
        if (entry && UnicodeText::graphemeCount(key) == 1) vocab.map_.insert_or_assign(UnicodeText::nfc(key), *entry);
    }
    return vocab;
}

std::vector<std::int32_t> KokoroAneVocab::encode(std::string_view phonemes) const {
    const std::vector<std::string> characters = UnicodeText::graphemeClusters(phonemes);
    // The limit counts clusters before framing, so a valid result holds up to maxPhonemeLength + 2
    // ids.
    if (characters.size() > static_cast<std::size_t>(KokoroAneConstants::maxPhonemeLength)) {
        throw KokoroAneError::phonemeSequenceTooLong(static_cast<std::int64_t>(characters.size()));
    }
    std::vector<std::int32_t> ids;
    ids.reserve(characters.size() + 2);
    ids.push_back(KokoroAneConstants::bosTokenId);
    for (const std::string& character : characters) {
        const auto found = map_.find(UnicodeText::nfc(character));
        // Characters missing from the vocabulary are dropped silently: if "?" is unknown, "ab?"
        // encodes as begin, a, b, end.
        if (found != map_.end()) ids.push_back(found->second);
    }
    // The end id is appended even for empty input, giving just the begin and end ids.
    ids.push_back(KokoroAneConstants::eosTokenId);
    return ids;
}

}  // namespace sonoscribe
