#pragma once

#include <vector>

#include "Sonoscribe/TTS/KokoroAne/G2P/Mandarin/MandarinPinyinNormalizer.hpp"

namespace sonoscribe {

// Folds an "er" syllable into the syllable before it (花儿 hua er becomes hua with erhua).
struct MandarinErhua {
    // From the end: an "er" of tone 2 or 5 (儿) after a non-empty base other than "er" sets that syllable's erhua
    // flag and is removed (its tone dropped). "er er" stays two syllables, as does any syllable before er3 or er4.
    static void merge(std::vector<MandarinPinyinNormalizer::Syllable>& syllables);
};

}  // namespace sonoscribe
