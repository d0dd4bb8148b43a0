#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "Sonoscribe/TTS/KokoroAne/G2P/Mandarin/MandarinJiebaHmmTables.hpp"

namespace sonoscribe {

// Splits a run of Chinese characters into words with the jieba four-state HMM, decoded by Viterbi.
struct MandarinJiebaHmm {
    MandarinJiebaHmmTables tables;

    // Words whose concatenation is the text; one character (grapheme cluster) is a word without running the model.
    // Characters without emissions score unknownCharLogProb in every state. Ties go to the earlier predecessor
    // (begin after end or single, middle after middle or begin, end after begin or middle, single after single or
    // end), and the last character ends a word when end scores at least as high as single.
    std::vector<std::string> segment(std::string_view text) const;
};

}  // namespace sonoscribe
