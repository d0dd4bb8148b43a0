#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "Sonoscribe/TTS/Magpie/Pipeline/Preprocess/Tokenizers/MagpieLanguageTokenizer.hpp"

namespace sonoscribe {

// Mandarin in the pinyin style of the pypinyin dictionaries: the longest phrase of the phrase dictionary at each
// position, else the character's own pinyin, gives syllables, each encoded as its phonemes and its tone token;
// Latin letters map through the letter dictionary and any other character that is a token is itself.
class MagpieMandarinTokenizer final : public MagpieLanguageTokenizer {
public:
    // Reads the optional "mandarin_pypinyin_phrase_dict.json" and "mandarin_pypinyin_char_dict.json" (anything
    // unusable reads as empty) and the required pinyin, tone, letter and token files. Throws
    // MagpieError::tokenizerDataMissing for a missing required file, read and JSON errors unchanged.
    explicit MagpieMandarinTokenizer(const std::filesystem::path& tokenizerDir);

    MagpieLanguage language() const noexcept override { return MagpieLanguage::mandarin; }
    std::vector<std::int32_t> encode(std::string_view text) const override;
    std::vector<std::int32_t> encodeIpaTokens(const std::vector<std::string>& symbols) const override;

    // Characters of the longest phrase; at least 1.
    std::int64_t maxPhraseLength() const noexcept { return maxPhraseLength_; }

private:
    void appendPinyin(const std::vector<std::string>& syllables, std::vector<std::int32_t>& ids) const;
    void appendId(std::string_view token, std::vector<std::int32_t>& ids) const;

    MagpieTextMap<std::vector<std::string>> phraseDict_;
    MagpieTextMap<std::vector<std::string>> charDict_;
    MagpieTextMap<std::vector<std::string>> pinyinDict_;
    MagpieTextMap<std::string> toneDict_;
    MagpieTextMap<std::string> asciiLetterDict_;
    MagpieTextMap<std::int32_t> token2id_;
    std::int64_t maxPhraseLength_ = 1;
};

}  // namespace sonoscribe
