#pragma once

#include <filesystem>

namespace sonoscribe::test {

// The folder of the committed "tokenizer.json": a small BPE tokenizer with pieces for "▁hello▁world", the
// rank-order rules (a, b), (b, c) and (a, a), the fi ligature's letters and an added token "fi" (id 30) that
// differs from the vocabulary's (27). Ids: "<unk>" 0, "▁" 1, "a" 2, "b" 3, "c" 4, "ab" 5, "aa" 7, "he" 12,
// "llo" 14, "▁hello" 16, "▁world" 24, "▁a" 28.
inline std::filesystem::path tokenizerFixtureDirectory() {
    return std::filesystem::path(TALLOWIN_TESTS_DIR) /
           "Sonoscribe/ASR/Parakeet/SlidingWindow/CustomVocabulary/Fixtures";
}

}  // namespace sonoscribe::test
