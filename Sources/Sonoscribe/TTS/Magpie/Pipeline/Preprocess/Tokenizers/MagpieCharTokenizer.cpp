/*
 * Encodes French and Hindi text one grapheme cluster at a time against a single token-to-id map
 * loaded from the language's token file. Clusters without an id are skipped. Override symbols go
 * through the shared IPA lookup, which throws instead.
 */
#include "Sonoscribe/TTS/Magpie/Pipeline/Preprocess/Tokenizers/MagpieCharTokenizer.hpp"

#include "Sonoscribe/Shared/UnicodeText.hpp"
#include "Sonoscribe/TTS/Magpie/Assets/MagpieResourceDownloader.hpp"
#include "Sonoscribe/TTS/Magpie/Pipeline/Preprocess/Tokenizers/MagpiePhonemeTokenizer.hpp"

namespace sonoscribe {

// The file name comes from MagpieTokenizerFiles::tokenizerName. The language's raw value appears
// only in IPA error messages.
MagpieCharTokenizer::MagpieCharTokenizer(MagpieLanguage language, const std::filesystem::path& tokenizerDir)
    : language_(language),
      token2id_(MagpiePhonemeTokenizer::loadTokenMap(
          tokenizerDir / (std::string(MagpieTokenizerFiles::tokenizerName(language)) + "_token2id.json"))) {}

std::vector<std::int32_t> MagpieCharTokenizer::encode(std::string_view text) const {
    std::vector<std::int32_t> ids;
    for (const std::string& character : UnicodeText::graphemeClusters(text)) {
        // Lookups use the NFC key, so a decomposed accented letter finds a precomposed entry.
        if (const std::int32_t* id = token2id_.find(character)) ids.push_back(*id);
    }
    return ids;
}

std::vector<std::int32_t> MagpieCharTokenizer::encodeIpaTokens(const std::vector<std::string>& symbols) const {
    std::vector<std::int32_t> ids;
    appendMagpieIpaIds(token2id_, symbols, language_.rawValue(), ids);
    return ids;
}

}  // namespace sonoscribe
