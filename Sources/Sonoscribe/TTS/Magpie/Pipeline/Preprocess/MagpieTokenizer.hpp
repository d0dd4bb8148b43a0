#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "Sonoscribe/Shared/AppLogger.hpp"
#include "Sonoscribe/TTS/Magpie/MagpieTypes.hpp"
#include "Sonoscribe/TTS/Magpie/Pipeline/Preprocess/Tokenizers/MagpieLanguageTokenizer.hpp"

namespace sonoscribe {

// The text encoder's input: the ids with the end-of-sequence id, zero-padded to 256, and a mask of the real
// positions.
struct MagpieTokenizedText {
    std::vector<std::int32_t> paddedIds;  // 256 entries
    std::vector<float> mask;              // 256 entries: 1 at real positions, then 0
    std::int64_t realLength = 0;          // 1...256, the end-of-sequence id included

    bool operator==(const MagpieTokenizedText&) const = default;
};

// Turns a chunk's text into the text encoder's input with the language's tokenizer, which it builds from the
// tokenizer folder on the language's first use and keeps (a build that fails keeps nothing, so the next call
// tries again). Text between "|" characters may be IPA (MagpieIpaOverride). One mutex is held through each
// tokenisation, so a language's tokenizer is built once.
class MagpieTokenizer {
public:
    // Reads nothing yet.
    MagpieTokenizer(std::filesystem::path tokenizerDir, std::int32_t eosId);
    MagpieTokenizer(const MagpieTokenizer&) = delete;
    MagpieTokenizer& operator=(const MagpieTokenizer&) = delete;

    // Reads only options.allowIpaOverride. Throws the tokenizer's construction and IPA errors and
    // MagpieError::textTooLong(count, 256) for more than 256 ids with the end-of-sequence id.
    MagpieTokenizedText tokenize(std::string_view text, MagpieLanguage language,
                                 const MagpieSynthesisOptions& options);
    // The ids as they are (their language is ignored), ended and padded as by tokenize.
    MagpieTokenizedText pad(const MagpiePhonemeTokens& phonemes) const;

    const std::filesystem::path& tokenizerDir() const noexcept { return tokenizerDir_; }
    std::int32_t eosId() const noexcept { return eosId_; }

private:
    std::shared_ptr<const MagpieLanguageTokenizer> tokenizer(MagpieLanguage language);
    std::shared_ptr<const MagpieLanguageTokenizer> makeTokenizer(MagpieLanguage language) const;
    MagpieTokenizedText padded(std::vector<std::int32_t> ids) const;

    AppLogger logger_{"MagpieTokenizer"};
    const std::filesystem::path tokenizerDir_;
    const std::int32_t eosId_;

    std::mutex mutex_;
    std::unordered_map<MagpieLanguage, std::shared_ptr<const MagpieLanguageTokenizer>> cache_;
};

}  // namespace sonoscribe
