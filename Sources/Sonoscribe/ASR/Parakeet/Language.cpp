/*
 * Maps languages to and from their two-letter codes and to their writing system. This relies on
 * kCodes listing the codes in the same order as the Language enumerators and allLanguages.
 */
#include "Sonoscribe/ASR/Parakeet/Language.hpp"

namespace sonoscribe {

namespace {

constexpr std::array<std::string_view, 28> kCodes = {
    "en", "es", "fr", "de", "it", "pt", "ro", "nl", "da", "sv", "fi", "hu", "et", "lv",
    "lt", "mt", "pl", "cs", "sk", "sl", "hr", "bs", "ru", "uk", "be", "bg", "sr", "el",
};

}  // namespace

std::optional<Language> languageFromCode(std::string_view code) {
    for (std::size_t i = 0; i < kCodes.size(); ++i) {
        if (kCodes[i] == code) {
            return allLanguages[i];
        }
    }
    return std::nullopt;
}

std::string_view rawValue(Language language) {
    // Indexes by the enumerator's underlying value, which equals its place in kCodes.
    return kCodes[static_cast<std::size_t>(language)];
}

Script script(Language language) {
    switch (language) {
        case Language::russian:
        case Language::ukrainian:
        case Language::belarusian:
        case Language::bulgarian:
        case Language::serbian:
            return Script::cyrillic;
        case Language::greek:
            return Script::greek;
        // Every language not listed above uses the Latin script.
        default:
            return Script::latin;
    }
}

}  // namespace sonoscribe
