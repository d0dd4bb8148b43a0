/*
 * Declares the recognisable languages, their ordered list and the lookups between a language, its
 * code and its script.
 */
#pragma once

#include <array>
#include <optional>
#include <string_view>

#include "Sonoscribe/Shared/Script.hpp"

namespace sonoscribe {

// The 28 recognisable languages; the raw value is the two-letter code.
enum class Language {
    english, spanish, french, german, italian, portuguese, romanian, dutch, danish, swedish, finnish, hungarian,
    estonian, latvian, lithuanian, maltese, polish, czech, slovak, slovenian, croatian, bosnian, russian,
    ukrainian, belarusian, bulgarian, serbian, greek,
};

// Lists every language in declaration order, so allLanguages[i] has underlying value i;
// languageFromCode depends on this order matching kCodes.
inline constexpr std::array<Language, 28> allLanguages = {
    Language::english, Language::spanish, Language::french, Language::german, Language::italian,
    Language::portuguese, Language::romanian, Language::dutch, Language::danish, Language::swedish,
    Language::finnish, Language::hungarian, Language::estonian, Language::latvian, Language::lithuanian,
    Language::maltese, Language::polish, Language::czech, Language::slovak, Language::slovenian,
    Language::croatian, Language::bosnian, Language::russian, Language::ukrainian, Language::belarusian,
    Language::bulgarian, Language::serbian, Language::greek,
};

// Exact, case-sensitive match of the code; anything else ("EN", "auto", "") gives none.
std::optional<Language> languageFromCode(std::string_view code);
// The two-letter code, for example "de" for german.
std::string_view rawValue(Language language);
// Cyrillic for Russian, Ukrainian, Belarusian, Bulgarian and Serbian, Greek for Greek, and Latin
// for the rest.
Script script(Language language);

}  // namespace sonoscribe
