#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "Sonoscribe/TTS/Magpie/Pipeline/Preprocess/Tokenizers/MagpieLanguageTokenizer.hpp"

namespace sonoscribe {

// French and Hindi: one id per character (grapheme cluster), looked up as written; characters without an id are
// dropped whole.
class MagpieCharTokenizer final : public MagpieLanguageTokenizer {
public:
    // Reads "<name>_token2id.json" from the folder; throws as MagpiePhonemeTokenizer::loadTokenMap.
    MagpieCharTokenizer(MagpieLanguage language, const std::filesystem::path& tokenizerDir);

    MagpieLanguage language() const noexcept override { return language_; }
    std::vector<std::int32_t> encode(std::string_view text) const override;
    std::vector<std::int32_t> encodeIpaTokens(const std::vector<std::string>& symbols) const override;

private:
    MagpieLanguage language_;
    MagpieTextMap<std::int32_t> token2id_;
};

}  // namespace sonoscribe
