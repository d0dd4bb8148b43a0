#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "Sonoscribe/TTS/Magpie/Pipeline/Preprocess/Tokenizers/MagpieLanguageTokenizer.hpp"

namespace sonoscribe {

// English, Spanish, German, Italian and Vietnamese: each run of letters is a word, replaced by its
// pronunciation's phoneme ids or, outside the dictionary (and for German heteronyms), spelled letter by letter;
// every other character is a token of its own, whitespace as one space. English and Spanish are upper-cased
// first; the others look words up as written. Keys compare by canonical equivalence.
class MagpiePhonemeTokenizer final : public MagpieLanguageTokenizer {
public:
    // Reads "<name>_token2id.json", "<name>_phoneme_dict.json" and, for German only, "<name>_heteronyms.json"
    // (optional: unreadable means none) from the folder. Throws MagpieError::tokenizerDataMissing for a missing
    // required file, MagpieError::invalidConstants for an id beyond 32 bits, read and JSON errors unchanged.
    MagpiePhonemeTokenizer(MagpieLanguage language, const std::filesystem::path& tokenizerDir);

    // A "<name>_token2id.json" file. Throws MagpieError::tokenizerDataMissing(file stem, file name) when it is
    // missing, otherwise as MagpieTokenizerJson::tokenIds and its reads.
    static MagpieTextMap<std::int32_t> loadTokenMap(const std::filesystem::path& file);

    MagpieLanguage language() const noexcept override { return language_; }
    std::vector<std::int32_t> encode(std::string_view text) const override;
    // A space's id first (when the space has one), then the symbols'.
    std::vector<std::int32_t> encodeIpaTokens(const std::vector<std::string>& symbols) const override;

    std::size_t heteronymCount() const noexcept { return heteronyms_.size(); }

private:
    struct Piece {
        bool word = false;  // a run of letters; otherwise one separator character (whitespace as " ")
        std::string text;
    };
    static std::vector<Piece> splitWords(std::string_view text);
    void appendId(std::string_view token, std::vector<std::int32_t>& ids) const;

    MagpieLanguage language_;
    MagpieTextMap<std::vector<std::string>> phonemeDict_;
    MagpieTextMap<bool> heteronyms_;
    MagpieTextMap<std::int32_t> token2id_;
};

}  // namespace sonoscribe
