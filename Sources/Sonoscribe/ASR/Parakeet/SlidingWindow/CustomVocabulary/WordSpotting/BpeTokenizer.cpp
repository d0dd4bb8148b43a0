/*
 * Loads a byte-pair-encoding tokenizer from a tokenizer.json and encodes text into piece ids. load
 * checks the structure and rejects any model type but BPE. It then fills the vocabulary, the merge
 * rules with their ranks and the added tokens, with every lookup key NFC-normalised. encode
 * normalises the text, marks word boundaries and splits it into user-perceived characters. It
 * repeatedly merges the adjacent pair of lowest rank, then looks each piece up through idOf. State
 * is written only while load builds the object.
 */
#include "Sonoscribe/ASR/Parakeet/SlidingWindow/CustomVocabulary/WordSpotting/BpeTokenizer.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>

#include <nlohmann/json.hpp>

#include "Platform/Foundation/FileContents.hpp"
#include "Platform/Foundation/JSONDocument.hpp"
#include "Sonoscribe/ASR/Parakeet/SlidingWindow/CTC/CtcDecoding.hpp"
#include "Sonoscribe/Shared/UnicodeText.hpp"

namespace sonoscribe {

namespace {

using Json = nlohmann::json;
using Form = UnicodeText::NormalizationForm;

constexpr std::string_view kUnknown = "<unk>";

std::string nfc(std::string_view text) { return UnicodeText::nfc(text); }

// True only for integers that fit in std::int64_t: an unsigned value above INT64_MAX is refused,
// so the later get<std::int64_t> cannot wrap.
bool isInteger(const Json& value) {
    return value.is_number_integer() &&
           (value.is_number_unsigned() ? value.get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX) : true);
}

// "a b" gives (a, b) and "a  b" gives (a, " b"): leading spaces skipped, the first piece up to the next space,
// the second everything after it. Entries without two pieces give none.
std::optional<std::pair<std::string, std::string>> mergeRule(std::string_view entry) {
    // An empty entry, or one of only spaces, is no rule.
    const std::size_t firstBegin = entry.find_first_not_of(' ');
    if (firstBegin == std::string_view::npos) {
        return std::nullopt;
    }
    const std::size_t firstEnd = entry.find(' ', firstBegin);
    // No space after the first piece, or a space as the last character ("a "), would leave the
    // second piece empty, so there is no rule.
    if (firstEnd == std::string_view::npos || firstEnd + 1 == entry.size()) {
        return std::nullopt;
    }
    return std::pair{std::string(entry.substr(firstBegin, firstEnd - firstBegin)),
                     std::string(entry.substr(firstEnd + 1))};
}

}  // namespace

BpeTokenizer::Error BpeTokenizer::Error::fileNotFound(const std::filesystem::path& file) {
    return {Kind::fileNotFound, "tokenizer.json not found at " + file.string(), file.string()};
}
BpeTokenizer::Error BpeTokenizer::Error::invalidJSON(const std::string& text) {
    return {Kind::invalidJSON, "Invalid JSON: " + text, text};
}
BpeTokenizer::Error BpeTokenizer::Error::missingField(const std::string& fieldPath) {
    return {Kind::missingField, "Missing required field: " + fieldPath, fieldPath};
}
BpeTokenizer::Error BpeTokenizer::Error::unsupportedTokenizerType(const std::string& type) {
    return {Kind::unsupportedTokenizerType, "Unsupported tokenizer type: " + type + ". Only 'BPE' is supported.",
            type};
}

// The length prefix keeps apart pairs that concatenate alike: ("ab", "c") gives "2:abc" and ("a",
// "bc") gives "1:abc".
std::string BpeTokenizer::pairKey(std::string_view first, std::string_view second) {
    std::string key = std::to_string(first.size());
    key += ':';
    key += first;
    key += second;
    return key;
}

std::shared_ptr<const BpeTokenizer> BpeTokenizer::load(const std::filesystem::path& directory) {
    const std::filesystem::path file = directory / "tokenizer.json";
    // With an error_code, exists returns false instead of throwing when the check itself fails, so
    // such a path is reported as not found.
    std::error_code ignored;
    if (!std::filesystem::exists(file, ignored)) {
        throw Error::fileNotFound(file);
    }
    const Json root = JSONDocument::parse(readFileContents(file), file.string());
    if (!root.is_object()) {
        throw Error::invalidJSON("Root is not a dictionary");
    }
    const auto model = root.find("model");
    if (model == root.end() || !model->is_object()) {
        throw Error::missingField("model");
    }
    const auto type = model->find("type");
    if (type == model->end() || !type->is_string()) {
        throw Error::missingField("model.type");
    }
    if (type->get<std::string>() != "BPE") {
        throw Error::unsupportedTokenizerType(type->get<std::string>());
    }
    const auto vocab = model->find("vocab");
    if (vocab == model->end() || !vocab->is_object() ||
        !std::all_of(vocab->begin(), vocab->end(), [](const Json& id) { return isInteger(id); })) {
        throw Error::missingField("model.vocab");
    }
    const auto merges = model->find("merges");
    if (merges == model->end() || !merges->is_array() ||
        !std::all_of(merges->begin(), merges->end(), [](const Json& entry) { return entry.is_string(); })) {
        throw Error::missingField("model.merges");
    }

    // The constructor is private, so the object is built with new here rather than through
    // std::make_shared.
    std::shared_ptr<BpeTokenizer> tokenizer(new BpeTokenizer());
    for (const auto& [piece, id] : vocab->items()) {
        // emplace keeps the first id when two pieces share an NFC form. nlohmann::json walks
        // object keys in sorted order, so the first key in that order wins.
        tokenizer->vocab_.emplace(nfc(piece), id.get<std::int64_t>());
    }
    for (const Json& entry : *merges) {
        if (auto rule = mergeRule(entry.get_ref<const std::string&>())) {
            // The rank is the rule's index in merges_, taken before the push. emplace keeps the
            // earliest rank for a pair listed twice. Keys are NFC, while merges_ keeps the rule as
            // written.
            tokenizer->mergeRanks_.emplace(pairKey(nfc(rule->first), nfc(rule->second)), tokenizer->merges_.size());
            tokenizer->merges_.push_back(std::move(*rule));
        }
    }
    // Added tokens are optional. The whole list is ignored unless it is an array made up only of
    // objects, and entries without a string content and an integer id are skipped.
    if (const auto added = root.find("added_tokens"); added != root.end() && added->is_array() &&
                                                       std::all_of(added->begin(), added->end(), [](const Json& token) {
                                                           return token.is_object();
                                                       })) {
        for (const Json& token : *added) {
            const auto content = token.find("content");
            const auto id = token.find("id");
            if (content != token.end() && content->is_string() && id != token.end() && isInteger(*id)) {
                // insert_or_assign lets a later entry with the same NFC content replace an earlier
                // one.
                tokenizer->addedTokens_.insert_or_assign(nfc(content->get_ref<const std::string&>()),
                                                         id->get<std::int64_t>());
            }
        }
    }
    return tokenizer;
}

std::int64_t BpeTokenizer::idOf(const std::string& symbol) const {
    // Added tokens are tried before the vocabulary, and the same order holds for the "<unk>"
    // fallback. The result is 0 when neither map has the piece.
    for (const auto* map : {&addedTokens_, &vocab_}) {
        if (const auto found = map->find(symbol); found != map->end()) {
            return found->second;
        }
    }
    for (const auto* map : {&addedTokens_, &vocab_}) {
        if (const auto found = map->find(std::string(kUnknown)); found != map->end()) {
            return found->second;
        }
    }
    return 0;
}

std::vector<std::int64_t> BpeTokenizer::encode(std::string_view text, bool /*addSpecialTokens*/,
                                               bool prependWordBoundary) const {
    // Lowercasing comes first: NFKC of a lowercased text can differ from lowercasing an NFKC text.
    const std::string normalized = UnicodeText::normalized(UnicodeText::lowercased(text), Form::nfkc);
    // Testing byte by byte is enough, because a UTF-8 space byte never occurs inside a multi-byte
    // character.
    std::string marked(prependWordBoundary ? kCtcWordBoundary : std::string_view());
    for (const char c : normalized) {
        if (c == ' ') {
            marked += kCtcWordBoundary;
        } else {
            marked += c;
        }
    }
    // Each grapheme cluster is normalised to NFC so that it can match the NFC keys of the maps.
    std::vector<std::string> symbols = UnicodeText::graphemeClusters(marked);
    for (std::string& symbol : symbols) {
        symbol = nfc(symbol);
    }

    while (symbols.size() >= 2) {
        std::size_t bestRank = SIZE_MAX;
        std::size_t bestAt = 0;
        // Every adjacent pair is scanned for the smallest rank. Among equal ranks the first
        // position wins, though only the pair's content is used below.
        for (std::size_t i = 0; i + 1 < symbols.size(); ++i) {
            const auto rank = mergeRanks_.find(pairKey(symbols[i], symbols[i + 1]));
            if (rank != mergeRanks_.end() && rank->second < bestRank) {
                bestRank = rank->second;
                bestAt = i;
            }
        }
        if (bestRank == SIZE_MAX) {
            break;
        }
        // These are copies, because the pieces in symbols are moved from while merging.
        const std::string first = symbols[bestAt];
        const std::string second = symbols[bestAt + 1];
        std::vector<std::string> merged;
        merged.reserve(symbols.size());
        // Every non-overlapping occurrence of the winning pair is merged, left to right: with rule
        // "a a", the pieces a, a, a become aa, a. Each round shortens the list, so the loop ends.
        for (std::size_t i = 0; i < symbols.size();) {
            if (i + 1 < symbols.size() && symbols[i] == first && symbols[i + 1] == second) {
                // The joined piece is normalised again, since concatenating two NFC strings need
                // not give NFC.
                merged.push_back(nfc(first + second));
                i += 2;
            } else {
                merged.push_back(std::move(symbols[i]));
                ++i;
            }
        }
        symbols = std::move(merged);
    }

    std::vector<std::int64_t> ids;
    ids.reserve(symbols.size());
    for (const std::string& symbol : symbols) {
        ids.push_back(idOf(symbol));
    }
    return ids;
}

}  // namespace sonoscribe
