#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <span>
#include <string>

#include "Sonoscribe/ASR/Parakeet/Streaming/Tokenizer.hpp"

namespace sonoscribe {

struct NemotronMultilingualDecoded {
    std::string text;
    std::optional<std::string> detectedLanguage;  // of the first language tag with a piece
};

// The multilingual model's decoder of token ids: language-tag tokens (pieces like "<en>") are left out of the
// text and the first one names the language. Immutable after construction; shared read-only.
class NemotronMultilingualTokenizer {
public:
    // Throws what Tokenizer's construction throws.
    NemotronMultilingualTokenizer(const std::filesystem::path& vocabPath, std::set<std::int64_t> langTagTokenIds);

    NemotronMultilingualDecoded decode(std::span<const std::int64_t> ids) const;
    // The tag id whose piece is "<" + language + ">", or none.
    std::optional<std::int64_t> langTagTokenId(const std::string& language) const;

    const Tokenizer& base() const noexcept { return base_; }
    const std::set<std::int64_t>& langTagTokenIds() const noexcept { return langTagTokenIds_; }

private:
    Tokenizer base_;
    std::set<std::int64_t> langTagTokenIds_;
};

}  // namespace sonoscribe
