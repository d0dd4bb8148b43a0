#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace sonoscribe {

// A pronunciation given for one word of a processed text.
struct TtsPhoneticOverride {
    std::int64_t wordIndex = 0;             // the word of the processed text, from 0
    std::vector<std::string> tokens;        // the phoneme tokens: the trimmed value split at blanks
    std::vector<std::string> scalarTokens;  // every Unicode scalar of the value as it was written
    std::string raw;                        // the value as it was written
    std::string word;                       // the tag's content without surrounding blanks and tabs

    bool operator==(const TtsPhoneticOverride&) const = default;
};

struct SSMLProcessingResult {
    std::string text;
    std::vector<TtsPhoneticOverride> phoneticOverrides;  // by word index; ties keep the later tag first
};

// Turns text with SSML phoneme, sub and say-as tags into the plain text to speak and one phonetic override per
// phoneme tag. Other markup passes through as text. Pure; safe from any thread.
struct SSMLProcessor {
    // Characters that keep a word going when words are counted, besides letters, numbers and emoji.
    static constexpr std::array<char32_t, 5> phoneticApostropheCharacters = {U'\u0027', U'\u02BC', U'\u201B',
                                                                             U'\u2035', U'\u2032'};

    // Whether any scalar of the character (one grapheme cluster) has the Emoji or Emoji_Presentation property.
    static bool isEmoji(std::string_view character);

    // Each say-as tag becomes its spoken words, each sub tag its alias, each phoneme tag its content as written.
    // An override's word index counts the words of the returned text before the tag's content; a word the content
    // continues is not counted. Ill-formed UTF-8 comes back as U+FFFD.
    static SSMLProcessingResult process(std::string_view text);
};

}  // namespace sonoscribe
