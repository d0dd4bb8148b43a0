#include "Sonoscribe/ASR/Parakeet/Streaming/Tokenizer.hpp"

#include <charconv>

#include <nlohmann/json.hpp>

#include "Platform/Foundation/FileContents.hpp"
#include "Sonoscribe/ASR/Parakeet/ASRError.hpp"
#include "Sonoscribe/ASR/Parakeet/SlidingWindow/CTC/CtcDecoding.hpp"
#include "Sonoscribe/Shared/UnicodeText.hpp"

namespace sonoscribe {
Tokenizer::Tokenizer(const std::filesystem::path& vocabPath) {
    const nlohmann::json document = nlohmann::json::parse(readFileContents(vocabPath));
    if (!document.is_object()) {
        throw ASRError::processingFailed("Invalid tokenizer vocabulary format");
    }
    for (const auto& [name, value] : document.items()) {
        if (!value.is_string()) {
            throw ASRError::processingFailed("Invalid tokenizer vocabulary format");
        }
        vocab_.emplace(name, value.get<std::string>());
    }
    for (const auto& [name, piece] : vocab_) {
        if (const auto id = parseTokenId(name)) {
            idToToken_.emplace(*id, piece);
        }
    }
}

std::optional<std::int64_t> Tokenizer::parseTokenId(std::string_view name) noexcept {
    std::string_view digits = name;
    bool negative = false;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
    }
    if (digits.empty()) return std::nullopt;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    // Parse the magnitude unsigned so that the most negative id is reachable.
    std::uint64_t magnitude = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
    if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    constexpr std::uint64_t maxPositive = static_cast<std::uint64_t>(INT64_MAX);
    if (!negative) {
        if (magnitude > maxPositive) return std::nullopt;
        return static_cast<std::int64_t>(magnitude);
    }
    if (magnitude > maxPositive + 1) return std::nullopt;
    return magnitude == maxPositive + 1 ? INT64_MIN : -static_cast<std::int64_t>(magnitude);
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
