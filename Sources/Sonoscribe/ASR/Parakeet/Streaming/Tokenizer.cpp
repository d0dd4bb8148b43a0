/*
 * Loads a vocabulary JSON object into a name-to-piece map, and builds a second, id-to-piece map
 * from the names that parse as integers; decoding and piece lookups use the second map.
 */
#include "Sonoscribe/ASR/Parakeet/Streaming/Tokenizer.hpp"

#include <nlohmann/json.hpp>

#include "Platform/Foundation/FileContents.hpp"
#include "Platform/Foundation/JSONDocument.hpp"
#include "Sonoscribe/ASR/Parakeet/ASRError.hpp"
#include "Sonoscribe/ASR/Parakeet/SlidingWindow/CTC/CtcDecoding.hpp"
#include "Sonoscribe/Shared/StringUtils.hpp"
#include "Sonoscribe/Shared/UnicodeText.hpp"

namespace sonoscribe {
Tokenizer::Tokenizer(const std::filesystem::path& vocabPath) {
    const nlohmann::json document = JSONDocument::parse(readFileContents(vocabPath), vocabPath.string());
    if (!document.is_object()) {
        throw ASRError::processingFailed("Invalid tokenizer vocabulary format");
    }
    // Any value that is not text rejects the whole file, even one under a name that is not an id.
    for (const auto& [name, value] : document.items()) {
        if (!value.is_string()) {
            throw ASRError::processingFailed("Invalid tokenizer vocabulary format");
        }
        vocab_.emplace(name, value.get<std::string>());
    }
    // Second pass over the sorted map; names that do not parse as integers stay only in vocab_.
    // When two names give the same id, such as "+7" and "7", the first in sorted order is kept,
    // because emplace does not overwrite.
    for (const auto& [name, piece] : vocab_) {
        if (const auto id = parseTokenId(name)) {
            idToToken_.emplace(*id, piece);
        }
    }
}

std::optional<std::int64_t> Tokenizer::parseTokenId(std::string_view name) noexcept {
    return StringUtils::integerValue(name);
}

std::string Tokenizer::trimBlanks(std::string_view text) {
    return std::string(UnicodeText::trimmed(text, UnicodeText::isHorizontalWhiteSpace));
}

std::string Tokenizer::decode(std::span<const std::int64_t> ids) const { return decodeCtcTokenIds(ids, idToToken_); }

std::optional<std::string> Tokenizer::piece(std::int64_t id) const {
    const auto found = idToToken_.find(id);
    if (found == idToToken_.end()) return std::nullopt;
    return found->second;
}

}  // namespace sonoscribe
