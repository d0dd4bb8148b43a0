#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "Sonoscribe/TTS/KokoroAne/G2P/Mandarin/MandarinPinyinNormalizer.hpp"

namespace sonoscribe {

// Tone changes over a sequence of syllables: 不 and 一 before another tone, then the third-tone rule.
struct MandarinToneSandhi {
    // bu4 before a fourth tone becomes bu2; yi1 becomes yi4 before tones 1 to 3 and yi2 before tone 4 (looking at
    // the next syllable's tone before this pass). Then in every run of two or more third tones all but the last
    // become second tones.
    static void apply(std::vector<MandarinPinyinNormalizer::Syllable>& syllables);
};

// The same rules aware of words and their parts of speech, for callers with a tagged segmentation.
struct MandarinToneSandhiPOS {
    // A word: the half-open range [start, end) of its syllable indexes.
    struct WordRange {
        std::size_t start = 0;
        std::size_t end = 0;
    };

    // bu keeps tone 4 between two syllables of one base (shi bu shi); a one-syllable yi tagged "m" (numeral)
    // keeps tone 1. Third tones change within each word first, then across each pair of adjacent words.
    // Throws std::invalid_argument when `words` and `tags` differ in length or a range leaves the syllables.
    static void apply(std::vector<MandarinPinyinNormalizer::Syllable>& syllables, const std::vector<WordRange>& words,
                      const std::vector<std::string>& tags);
};

}  // namespace sonoscribe
