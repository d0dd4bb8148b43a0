/*
 * Checks the tone rules applied to pinyin syllables. MandarinToneSandhi changes 一, 不 and
 * third-tone runs from the tones alone, and MandarinToneSandhiPOS also uses word ranges and
 * part-of-speech tags. MandarinErhua folds an er syllable into the one before it. Two helpers turn
 * compact strings like "ni3 hao3" into syllables and back.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <stdexcept>

#include "Sonoscribe/TTS/KokoroAne/G2P/Mandarin/MandarinErhua.hpp"
#include "Sonoscribe/TTS/KokoroAne/G2P/Mandarin/MandarinToneSandhi.hpp"

namespace sonoscribe {
namespace {

using Syllable = MandarinPinyinNormalizer::Syllable;
using Word = MandarinToneSandhiPOS::WordRange;

// "yi1 ge4" to syllables and back; erhua shows as "+r".
std::vector<Syllable> syllables(const std::string& text) {
    // Each whitespace-separated token splits into a base and a final tone digit; erhua starts
    // false.
    std::vector<Syllable> result;
    std::istringstream words(text);
    for (std::string word; words >> word;) {
        result.push_back({word.substr(0, word.size() - 1), word.back() - '0', false});
    }
    return result;
}

// Reverses syllables(): joins with single spaces and marks erhua as +r before the tone.
std::string text(const std::vector<Syllable>& syllables) {
    std::string result;
    for (const Syllable& s : syllables) {
        result += (result.empty() ? "" : " ") + s.base + (s.erhua ? "+r" : "") + std::to_string(s.tone);
    }
    return result;
}

// yi takes tone 2 before a fourth tone and 4 before other full tones, but stays 1 after di, at the
// end and before a neutral tone. bu takes 2 only before a fourth tone. In a run of third tones all
// but the last become 2, and a neutral syllable breaks the run.
TEST(KokoroMandarinToneSandhi, buYiAndThirdTones) {
    const struct {
        const char* before;
        const char* after;
    } cases[] = {
        {"yi1 ge4", "yi2 ge4"},          {"yi1 tian1", "yi4 tian1"}, {"yi1 qi3", "yi4 qi3"},
        {"di4 yi1", "di4 yi1"},          {"yi1", "yi1"},             {"yi1 ma5", "yi1 ma5"},
        {"bu4 dui4", "bu2 dui4"},        {"bu4 hao3", "bu4 hao3"},   {"bu4 bu4", "bu2 bu4"},
        {"ni3 hao3", "ni2 hao3"},        {"wo3 ye3 hen3 hao3", "wo2 ye2 hen2 hao3"},
        {"hao3 ma5 hao3", "hao3 ma5 hao3"}, {"yi1 yi1 qi3", "yi4 yi4 qi3"},  // each yi sees the next's old tone
    };
    for (const auto& c : cases) {
        std::vector<Syllable> s = syllables(c.before);
        MandarinToneSandhi::apply(s);
        EXPECT_EQ(text(s), c.after) << c.before;
    }
}

// Word ranges are half-open syllable spans, each paired with one tag. bu between a repeated verb
// keeps tone 4, and yi tagged m before a q word keeps 1. Third-tone runs cross word boundaries, an
// empty word list leaves the tones alone, and an empty range is skipped.
TEST(KokoroMandarinToneSandhi, wordAwareRules) {
    const struct {
        const char* before;
        std::vector<Word> words;
        std::vector<std::string> tags;
        const char* after;
    } cases[] = {
        {"shi4 bu4 shi4", {{0, 1}, {1, 2}, {2, 3}}, {"v", "d", "v"}, "shi4 bu4 shi4"},
        {"bu4 shi4", {{0, 1}, {1, 2}}, {"d", "v"}, "bu2 shi4"},
        {"yi1 ge4", {{0, 1}, {1, 2}}, {"m", "q"}, "yi1 ge4"},
        {"yi1 ge4", {{0, 1}, {1, 2}}, {"n", "q"}, "yi2 ge4"},
        {"yi1 ge4", {{0, 2}}, {"m"}, "yi2 ge4"},
        {"zhan3 lan3 guan3", {{0, 2}, {2, 3}}, {"n", "n"}, "zhan2 lan2 guan3"},
        {"zhan3 lan3 guan3", {{0, 3}}, {"n"}, "zhan2 lan2 guan3"},
        {"wo3 hen3 hao3", {{0, 1}, {1, 2}, {2, 3}}, {"r", "d", "a"}, "wo2 hen2 hao3"},
        {"ni3 hao3", {}, {}, "ni3 hao3"},
        {"ni3 hao3", {{0, 0}, {0, 2}}, {"x", "l"}, "ni2 hao3"},
    };
    for (const auto& c : cases) {
        std::vector<Syllable> s = syllables(c.before);
        MandarinToneSandhiPOS::apply(s, c.words, c.tags);
        EXPECT_EQ(text(s), c.after) << c.before;
    }
    std::vector<Syllable> s = syllables("ni3 hao3");
    // Missing tags, a range past the last syllable and a reversed range all throw
    // std::invalid_argument. The final check shows the syllables are left unchanged.
    EXPECT_THROW(MandarinToneSandhiPOS::apply(s, {{0, 2}}, {}), std::invalid_argument);
    EXPECT_THROW(MandarinToneSandhiPOS::apply(s, {{0, 3}}, {"l"}), std::invalid_argument);
    EXPECT_THROW(MandarinToneSandhiPOS::apply(s, {{2, 1}}, {"l"}), std::invalid_argument);
    EXPECT_EQ(text(s), "ni3 hao3");
}

// er with tone 2 or 5 merges into the syllable before it, which keeps its own tone. An er at the
// start, or one that follows an er, stays separate, and er4 or er3 never merges.
TEST(KokoroMandarinErhua, foldsTrailingEr) {
    const struct {
        const char* before;
        const char* after;
    } cases[] = {
        {"hua1 er2", "hua+r1"},       {"er2 er2", "er2 er2"}, {"hua1 er2 er2", "hua+r1 er2"},
        {"er2", "er2"},               {"ya3 er2 hua1 er2", "ya+r3 hua+r1"},
        {"hua1 er5", "hua+r1"},
        // The numeral 二 and er3 stay syllables of their own.
        {"shi2 er4", "shi2 er4"},     {"ling2 er4 si4", "ling2 er4 si4"}, {"mu4 er3", "mu4 er3"},
    };
    for (const auto& c : cases) {
        std::vector<Syllable> s = syllables(c.before);
        MandarinErhua::merge(s);
        EXPECT_EQ(text(s), c.after) << c.before;
    }
}

}  // namespace
}  // namespace sonoscribe
