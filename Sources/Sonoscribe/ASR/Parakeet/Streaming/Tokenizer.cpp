#include "Sonoscribe/ASR/Parakeet/Streaming/Tokenizer.hpp"

#include <charconv>

#include <nlohmann/json.hpp>

#include "Platform/Foundation/FileContents.hpp"
#include "Sonoscribe/ASR/Parakeet/ASRError.hpp"

namespace sonoscribe {
namespace {

constexpr std::string_view kWordStart = "\xE2\x96\x81";  // U+2581

// Length in bytes of the blank (tab or Unicode space separator) that starts at `text[at]`, 0 when none.
std::size_t blankAt(std::string_view text, std::size_t at) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const std::size_t left = text.size() - at;
    if (text[at] == ' ' || text[at] == '\t') return 1;
    if (left >= 2 && byte(at) == 0xC2 && byte(at + 1) == 0xA0) return 2;  // U+00A0
    if (left < 3) return 0;
    const unsigned a = byte(at), b = byte(at + 1), c = byte(at + 2);
    if (a == 0xE1 && b == 0x9A && c == 0x80) return 3;                            // U+1680
    if (a == 0xE2 && b == 0x80 && ((c >= 0x80 && c <= 0x8A) || c == 0xAF)) return 3;  // U+2000-200A, U+202F
    if (a == 0xE2 && b == 0x81 && c == 0x9F) return 3;                            // U+205F
    if (a == 0xE3 && b == 0x80 && c == 0x80) return 3;                            // U+3000
    return 0;
}

// Length of the blank that ends just before `text[end]`, 0 when none.
std::size_t blankBefore(std::string_view text, std::size_t end) {
    for (std::size_t length = 1; length <= 3 && length <= end; ++length) {
        if (blankAt(text, end - length) == length) return length;
    }
    return 0;
}

}  // namespace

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
    std::size_t begin = 0;
    while (begin < text.size()) {
        const std::size_t length = blankAt(text, begin);
        if (length == 0) break;
        begin += length;
    }
    std::size_t end = text.size();
    while (end > begin) {
        const std::size_t length = blankBefore(text, end);
        if (length == 0) break;
        end -= length;
    }
    return std::string(text.substr(begin, end - begin));
}

std::string Tokenizer::decode(std::span<const std::int64_t> ids) const {
    std::string joined;
    for (std::int64_t id : ids) {
        if (const auto found = idToToken_.find(id); found != idToToken_.end()) {
            joined += found->second;
        }
    }
    std::string spaced;
    spaced.reserve(joined.size());
    for (std::size_t at = 0; at < joined.size();) {
        if (joined.compare(at, kWordStart.size(), kWordStart) == 0) {
            spaced += ' ';
            at += kWordStart.size();
        } else {
            spaced += joined[at++];
        }
    }
    return trimBlanks(spaced);
}

std::optional<std::string> Tokenizer::piece(std::int64_t id) const {
    const auto found = idToToken_.find(id);
    if (found == idToToken_.end()) return std::nullopt;
    return found->second;
}

}  // namespace sonoscribe
