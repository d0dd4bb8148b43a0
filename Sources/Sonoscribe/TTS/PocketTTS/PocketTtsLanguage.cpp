#include "Sonoscribe/TTS/PocketTTS/PocketTtsLanguage.hpp"

namespace sonoscribe {

namespace {

constexpr std::array<std::string_view, PocketTtsLanguage::caseCount> kRawValues = {
    "english", "french_24l", "german", "german_24l", "italian", "italian_24l",
    "portuguese", "portuguese_24l", "spanish", "spanish_24l",
};

}  // namespace

std::optional<PocketTtsLanguage> PocketTtsLanguage::fromRawValue(std::string_view rawValue) {
    for (const PocketTtsLanguage language : allCases()) {
        if (language.rawValue() == rawValue) return language;
    }
    return std::nullopt;
}

const std::array<PocketTtsLanguage, PocketTtsLanguage::caseCount>& PocketTtsLanguage::allCases() {
    static const std::array<PocketTtsLanguage, caseCount> cases = {
        english, french24L, german, german24L, italian, italian24L, portuguese, portuguese24L, spanish, spanish24L,
    };
    return cases;
}

std::string_view PocketTtsLanguage::rawValue() const { return kRawValues[value_]; }

int PocketTtsLanguage::transformerLayers() const { return rawValue().ends_with("_24l") ? 24 : 6; }

std::string PocketTtsLanguage::repoSubdirectory() const { return "v2.1/" + std::string(rawValue()); }

}  // namespace sonoscribe
