#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace sonoscribe {

// Reads one pinyin syllable, written with tone marks (the dictionary's form) or with a trailing tone digit
// (the custom lexicon's form).
struct MandarinPinyinNormalizer {
    struct Syllable {
        std::string base;  // letters without tone, ü written "v"
        int tone = 5;      // 1 to 4, 5 for the neutral tone
        bool erhua = false;

        bool operator==(const Syllable&) const = default;
    };

    // Marked vowels (and ń, ň, ǹ, ḿ) become plain letters, the last mark giving the tone; every other character
    // is kept as it is. No mark: tone 5. Never fails.
    static Syllable normalize(std::string_view pinyin);
    // Letters a to z or ü (any case), then one tone digit 1 to 5: "zi4", "lü4"; none for anything else.
    static std::optional<Syllable> parseDigitForm(std::string_view pinyin);
};

}  // namespace sonoscribe
