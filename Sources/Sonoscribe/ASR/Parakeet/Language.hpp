#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace sonoscribe {

enum class Script { latin, cyrillic, greek };

// The 28 recognisable languages; the raw value is the two-letter code.
enum class Language {
    english, spanish, french, german, italian, portuguese, romanian, dutch, danish, swedish, finnish, hungarian,
    estonian, latvian, lithuanian, maltese, polish, czech, slovak, slovenian, croatian, bosnian, russian,
    ukrainian, belarusian, bulgarian, serbian, greek,
};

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
std::string_view rawValue(Language language);
Script script(Language language);

// Whether every Unicode scalar of a UTF-8 text lies in the script's accepted ranges. Empty text belongs to
// every script; malformed UTF-8 belongs to none.
bool belongsToScript(std::string_view utf8, Script script);

// A vocabulary piece without its word-boundary marks (U+2581), as the script tests see it.
std::string withoutWordBoundaries(std::string_view piece);

}  // namespace sonoscribe
