/*
 * Decodes the multilingual model's token ids by splitting them into text ids, which the base
 * Tokenizer turns into text, and language-tag ids, which are dropped from the text. The first tag
 * that has a piece names the detected language. The tag set is fixed at construction, so decode
 * and langTagTokenId only read shared state.
 */
#include "Sonoscribe/ASR/Parakeet/Streaming/Nemotron/NemotronMultilingualTokenizer.hpp"

#include <vector>

namespace sonoscribe {

NemotronMultilingualTokenizer::NemotronMultilingualTokenizer(const std::filesystem::path& vocabPath,
                                                             std::set<std::int64_t> langTagTokenIds)
    : base_(vocabPath), langTagTokenIds_(std::move(langTagTokenIds)) {}

NemotronMultilingualDecoded NemotronMultilingualTokenizer::decode(std::span<const std::int64_t> ids) const {
    NemotronMultilingualDecoded decoded;
    std::vector<std::int64_t> textIds;
    textIds.reserve(ids.size());
    for (std::int64_t id : ids) {
        if (!langTagTokenIds_.contains(id)) {
            textIds.push_back(id);
            continue;
        }
        // Only the first tag with a piece is recorded. Later tags are still dropped from the text,
        // so ids for "<en> hi <fr>" report "en".
        if (decoded.detectedLanguage) continue;
        if (auto piece = base_.piece(id)) {
            // Brackets are stripped only when both are present, so "<en>" becomes "en", while a
            // bare "en" is kept as is.
            if (piece->size() > 1 && piece->front() == '<' && piece->back() == '>') {
                *piece = piece->substr(1, piece->size() - 2);
            }
            decoded.detectedLanguage = std::move(*piece);
        }
    }
    // Tags between words leave word-start marks side by side; collapse the runs of spaces they make.
    const std::string text = base_.decode(textIds);
    decoded.text.reserve(text.size());
    for (char c : text) {
        // Skipping a space whenever the output already ends in one turns "hi  there" into "hi
        // there". A single leading space is kept.
        if (c == ' ' && !decoded.text.empty() && decoded.text.back() == ' ') continue;
        decoded.text += c;
    }
    return decoded;
}

std::optional<std::int64_t> NemotronMultilingualTokenizer::langTagTokenId(const std::string& language) const {
    const std::string target = "<" + language + ">";
    // Linear scan of the tag set in ascending id order, comparing each piece with the bracketed
    // name. The first match wins.
    for (std::int64_t id : langTagTokenIds_) {
        if (base_.piece(id) == target) return id;
    }
    return std::nullopt;
}

}  // namespace sonoscribe
