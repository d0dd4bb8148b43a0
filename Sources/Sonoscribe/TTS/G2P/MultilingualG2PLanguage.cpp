/*
 * Maps each language to and from its code string and Kokoro voice names. fromRawValue scans
 * allCases and compares each case's charsiuCode, and prefix wraps that code into the tag the
 * multilingual model reads before a word.
 */
#include "Sonoscribe/TTS/G2P/MultilingualG2PLanguage.hpp"

#include "Sonoscribe/Shared/UnicodeText.hpp"

namespace sonoscribe {

// Linear scan in declaration order; the nine codes differ, so at most one case matches, and an
// empty or unknown string gives none.
std::optional<MultilingualG2PLanguage> MultilingualG2PLanguage::fromRawValue(std::string_view rawValue) noexcept {
    for (Case language : allCases) {
        if (MultilingualG2PLanguage(language).charsiuCode() == rawValue) return language;
    }
    return std::nullopt;
}

std::optional<MultilingualG2PLanguage> MultilingualG2PLanguage::fromKokoroVoice(std::string_view voice) {
    // Whole characters: "a" followed by a combining mark is not the letter "a".
    const std::vector<std::string> characters = UnicodeText::graphemeClusters(voice.substr(0, 16));
    // The first cluster must be one byte and the second exactly "f" or "m": "af_heart" passes as
    // "a", "f", while "a" alone or "ax_1" gives none.
    if (characters.size() < 2 || characters[0].size() != 1 || (characters[1] != "f" && characters[1] != "m")) {
        return std::nullopt;
    }
    switch (characters[0][0]) {
        case 'a': return americanEnglish;
        case 'b': return britishEnglish;
        case 'e': return spanish;
        case 'f': return french;
        case 'h': return hindi;
        case 'i': return italian;
        case 'j': return japanese;
        case 'p': return brazilianPortuguese;
        case 'z': return mandarinChinese;
        default: return std::nullopt;
    }
}

std::string_view MultilingualG2PLanguage::charsiuCode() const noexcept {
    switch (value_) {
        case americanEnglish: return "eng-us";
        case britishEnglish: return "eng-uk";
        case spanish: return "spa";
        case french: return "fra";
        case hindi: return "hin";
        case italian: return "ita";
        case japanese: return "jpn";
        case brazilianPortuguese: return "por-bz";
        case mandarinChinese: return "cmn";
    }
    // Reached only for a value outside the enumeration, for example an integer cast to Case; gives
    // an empty code.
    return {};
}

std::string MultilingualG2PLanguage::prefix() const {
    std::string text = "<";
    // For americanEnglish this builds "<eng-us>: ", ten bytes that go in front of the word.
    text.append(charsiuCode()).append(">: ");
    return text;
}

}  // namespace sonoscribe
