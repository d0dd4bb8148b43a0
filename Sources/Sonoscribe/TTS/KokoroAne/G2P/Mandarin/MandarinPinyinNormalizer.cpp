/*
 * Converts one pinyin syllable into a Syllable of plain base letters and a tone number.
 * normalize() handles the tone-mark spelling: it looks up each grapheme cluster, after NFC, in a
 * table of marked letters. parseDigitForm() handles the trailing-digit spelling and accepts only
 * the letters a to z and ü before the digit. Both write ü as "v", and neither sets erhua.
 */
#include "Sonoscribe/TTS/KokoroAne/G2P/Mandarin/MandarinPinyinNormalizer.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include "Sonoscribe/Shared/UnicodeText.hpp"

namespace sonoscribe {

namespace {

// Maps one marked letter to its plain base letter ('v' for the ü forms) and its tone.
struct ToneMark {
    std::string_view marked;
    char letter;
    int tone;  // 0: the character carries no tone
};

// Plain ü has tone 0: it changes the base letter to 'v' but never sets a tone.
constexpr std::array<ToneMark, 29> kToneMarks{{
    {"ā", 'a', 1}, {"á", 'a', 2}, {"ǎ", 'a', 3}, {"à", 'a', 4}, {"ē", 'e', 1}, {"é", 'e', 2},
    {"ě", 'e', 3}, {"è", 'e', 4}, {"ī", 'i', 1}, {"í", 'i', 2}, {"ǐ", 'i', 3}, {"ì", 'i', 4},
    {"ō", 'o', 1}, {"ó", 'o', 2}, {"ǒ", 'o', 3}, {"ò", 'o', 4}, {"ū", 'u', 1}, {"ú", 'u', 2},
    {"ǔ", 'u', 3}, {"ù", 'u', 4}, {"ǖ", 'v', 1}, {"ǘ", 'v', 2}, {"ǚ", 'v', 3}, {"ǜ", 'v', 4},
    {"ü", 'v', 0}, {"ń", 'n', 2}, {"ň", 'n', 3}, {"ǹ", 'n', 4}, {"ḿ", 'm', 2},
}};

bool isAscii(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Returns a pointer into the static table, valid for the life of the program, or null when the
// character is not a marked letter.
const ToneMark* toneMark(const std::string& character) {
    // Characters compare by canonical equivalence: "a" + combining macron is ā.
    const std::string composed = UnicodeText::nfc(character);
    for (const ToneMark& mark : kToneMarks) {
        if (mark.marked == composed) {
            return &mark;
        }
    }
    return nullptr;
}

}  // namespace

MandarinPinyinNormalizer::Syllable MandarinPinyinNormalizer::normalize(std::string_view pinyin) {
    // Text that is all ASCII cannot hold a tone mark, so it is kept verbatim, case included, with
    // the neutral tone: "ma" gives base "ma", tone 5.
    if (isAscii(pinyin)) {
        return {.base = std::string(pinyin), .tone = 5, .erhua = false};  // plain letters carry no tone mark
    }
    Syllable syllable;
    for (const std::string& character : UnicodeText::graphemeClusters(pinyin)) {
        if (const ToneMark* mark = toneMark(character)) {
            syllable.base += mark->letter;
            // An unmarked syllable keeps the default tone 5: "lü" gives base "lv", tone 5.
            if (mark->tone != 0) {
                syllable.tone = mark->tone;
            }
        } else {
            syllable.base += character;
        }
    }
    return syllable;
}

std::optional<MandarinPinyinNormalizer::Syllable> MandarinPinyinNormalizer::parseDigitForm(std::string_view pinyin) {
    std::vector<std::string> characters = UnicodeText::graphemeClusters(pinyin);
    if (characters.empty()) {
        return std::nullopt;
    }
    const std::string& last = characters.back();
    // The tone must be its own single ASCII cluster, '1' to '5': "ma" and "ma6" both give none.
    if (last.size() != 1 || last[0] < '1' || last[0] > '5') {
        return std::nullopt;
    }
    const int tone = last[0] - '0';
    characters.pop_back();
    std::string rest;
    for (const std::string& character : characters) {
        rest += character;
    }
    // Lowercased before the letter check, so "Zi4" gives base "zi". A digit with nothing before
    // it, such as "4", gives none.
    rest = UnicodeText::lowercased(rest);
    if (rest.empty()) {
        return std::nullopt;
    }
    Syllable syllable{.base = {}, .tone = tone, .erhua = false};
    for (const std::string& character : UnicodeText::graphemeClusters(rest)) {
        if (character.size() == 1 && character[0] >= 'a' && character[0] <= 'z') {
            syllable.base += character;
        } else if (UnicodeText::nfc(character) == "ü") {
            syllable.base += 'v';
        } else {
            // Any other cluster, such as a tone-marked vowel or a space, rejects the whole
            // syllable.
            return std::nullopt;
        }
    }
    return syllable;
}

}  // namespace sonoscribe
