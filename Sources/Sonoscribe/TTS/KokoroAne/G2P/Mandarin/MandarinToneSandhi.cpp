/*
 * Applies Mandarin tone sandhi in place to a sequence of syllables. MandarinToneSandhi::apply
 * works by position alone: it applies the bu and yi rule at each adjacent pair, then turns
 * third-tone runs over the whole sequence into tone 2. MandarinToneSandhiPOS::apply takes word
 * ranges with one tag per word. It vetoes the bu change in an A-not-A pattern and the yi change in
 * a one-syllable word tagged "m". It runs the third-tone rule inside each word, then across each
 * pair of consecutive words. In both, the bu and yi pass reads each next syllable's tone before
 * any third-tone change.
 */
#include "Sonoscribe/TTS/KokoroAne/G2P/Mandarin/MandarinToneSandhi.hpp"

#include <optional>
#include <stdexcept>

namespace sonoscribe {

namespace {

using Syllable = MandarinPinyinNormalizer::Syllable;

// The bu and yi rule for syllable j before syllable j + 1; `keepBu`/`keepYi` veto the change.
void buYi(std::vector<Syllable>& syllables, std::size_t j, bool keepBu, bool keepYi) {
    // Only syllable j changes. The caller guarantees that j + 1 exists.
    Syllable& syllable = syllables[j];
    const int next = syllables[j + 1].tone;
    // bu4 before a fourth tone becomes bu2. yi1 before tones 1 to 3 becomes yi4, and before tone 4
    // becomes yi2. Before the neutral tone 5, yi is left as it is.
    if (syllable.base == "bu" && syllable.tone == 4 && next == 4) {
        if (!keepBu) {
            syllable.tone = 2;
        }
    } else if (syllable.base == "yi" && syllable.tone == 1 && !keepYi) {
        if (next >= 1 && next <= 3) {
            syllable.tone = 4;
        } else if (next == 4) {
            syllable.tone = 2;
        }
    }
}

// In every maximal run of two or more third tones within [start, end), all but the last become tone 2.
void thirdToneRuns(std::vector<Syllable>& syllables, std::size_t start, std::size_t end) {
    std::size_t i = start;
    while (i < end) {
        if (syllables[i].tone != 3) {
            ++i;
            continue;
        }
        std::size_t runEnd = i;
        // The run ends at `end` even if the third tones continue past it, which keeps the per-word
        // calls inside their word.
        while (runEnd < end && syllables[runEnd].tone == 3) {
            ++runEnd;
        }
        // The last syllable of the run keeps tone 3: 3, 3, 3 becomes 2, 2, 3.
        for (std::size_t k = i; k + 1 < runEnd; ++k) {
            syllables[k].tone = 2;
        }
        i = runEnd;
    }
}

}  // namespace

void MandarinToneSandhi::apply(std::vector<Syllable>& syllables) {
    if (syllables.size() < 2) {
        return;
    }
    for (std::size_t j = 0; j + 1 < syllables.size(); ++j) {
        buYi(syllables, j, /*keepBu=*/false, /*keepYi=*/false);
    }
    thirdToneRuns(syllables, 0, syllables.size());
}

void MandarinToneSandhiPOS::apply(std::vector<Syllable>& syllables, const std::vector<WordRange>& words,
                                  const std::vector<std::string>& tags) {
    // Both checks run before any syllable changes, so a throw leaves the input as it was.
    if (words.size() != tags.size()) {
        throw std::invalid_argument("MandarinToneSandhiPOS: " + std::to_string(words.size()) + " words but " +
                                    std::to_string(tags.size()) + " tags");
    }
    for (const WordRange& word : words) {
        if (word.start > word.end || word.end > syllables.size()) {
            throw std::invalid_argument("MandarinToneSandhiPOS: word range [" + std::to_string(word.start) + ", " +
                                        std::to_string(word.end) + ") is outside the " +
                                        std::to_string(syllables.size()) + " syllables");
        }
    }
    if (syllables.size() < 2) {
        return;
    }

    // applyBuYiSandhi
    std::vector<std::optional<std::size_t>> wordOf(syllables.size());
    for (std::size_t w = 0; w < words.size(); ++w) {
        for (std::size_t i = words[w].start; i < words[w].end; ++i) {
            // Records the word that covers each syllable. A syllable outside every word has none,
            // and where ranges overlap the later word wins.
            wordOf[i] = w;
        }
    }
    for (std::size_t j = 0; j + 1 < syllables.size(); ++j) {
        // The same base on both sides, as in shi bu shi, keeps bu4. It vetoes only the bu change.
        const bool aNotA = j > 0 && syllables[j - 1].base == syllables[j + 1].base;
        // yi that makes up a whole one-syllable word tagged "m" keeps tone 1.
        const bool numeral = wordOf[j] && words[*wordOf[j]].end - words[*wordOf[j]].start == 1 &&
                             tags[*wordOf[j]] == "m";
        buYi(syllables, j, aNotA, numeral);
    }

    // applyThirdToneSandhi
    for (const WordRange& word : words) {
        thirdToneRuns(syllables, word.start, word.end);
    }
    // Runs after the per-word pass, so only a word's final third tone can still meet the next
    // word's first. For words [ni3] [hao3], ni3 becomes ni2. Empty words are skipped.
    for (std::size_t w = 0; w + 1 < words.size(); ++w) {
        const WordRange& left = words[w];
        const WordRange& right = words[w + 1];
        if (left.start == left.end || right.start == right.end) {
            continue;
        }
        if (syllables[left.end - 1].tone == 3 && syllables[right.start].tone == 3) {
            syllables[left.end - 1].tone = 2;
        }
    }
}

}  // namespace sonoscribe
