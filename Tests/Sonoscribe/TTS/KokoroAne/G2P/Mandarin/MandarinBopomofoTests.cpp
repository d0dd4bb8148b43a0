/*
 * Checks three pieces. Pinyin normalization turns tone-marked text into a base plus a tone number.
 * A stricter parser accepts only digit-suffixed pinyin. An encoder maps a base, tone and erhua
 * flag to a symbol string and reports bases it cannot map as nullopt.
 */
#include <gtest/gtest.h>

#include "Sonoscribe/TTS/KokoroAne/G2P/Mandarin/MandarinBopomofoMap.hpp"
#include "Sonoscribe/TTS/KokoroAne/G2P/Mandarin/MandarinPinyinNormalizer.hpp"

namespace sonoscribe {
namespace {

using Syllable = MandarinPinyinNormalizer::Syllable;

// Unmarked text gets tone 5, ü becomes v and case is kept. A combining macron counts like a
// precomposed mark, and digit suffixes are left in the base. With two marks, the result carries
// tone 4, the tone of the later mark.
TEST(KokoroMandarinPinyin, toneMarkAndToneDigitForms) {
    const struct {
        const char* text;
        Syllable syllable;
    } marked[] = {
        {"zhōng", {"zhong", 1, false}}, {"lǜ", {"lv", 4, false}},    {"nü", {"nv", 5, false}},
        {"ńg", {"ng", 2, false}},       {"de", {"de", 5, false}},    {"zhong1", {"zhong1", 5, false}},
        {"a\u0304", {"a", 1, false}},   {"hḿ", {"hm", 2, false}},   {"Xíng", {"Xing", 2, false}},
        {"ǎò", {"ao", 4, false}},       {"", {"", 5, false}},
    };
    for (const auto& c : marked) {
        EXPECT_EQ(MandarinPinyinNormalizer::normalize(c.text), c.syllable) << c.text;
    }

    const struct {
        const char* text;
        std::optional<Syllable> syllable;
    } digits[] = {
        {"zi4", Syllable{"zi", 4, false}}, {"ZI4", Syllable{"zi", 4, false}}, {"lü4", Syllable{"lv", 4, false}},
        {"LÜ3", Syllable{"lv", 3, false}}, {"zi0", std::nullopt},           {"zi6", std::nullopt},
        {"zi", std::nullopt},              {"4", std::nullopt},             {"zi'4", std::nullopt},
        {"", std::nullopt},                {"zǐ3", std::nullopt},           {"zi４", std::nullopt},
    };
    // Only a base followed by one ASCII digit from 1 to 5 parses, with upper case and ü folded to
    // lower case and v. A tone of 0 or 6, a missing base or digit, an apostrophe, a tone mark or a
    // full-width digit yields nullopt.
    for (const auto& c : digits) {
        EXPECT_EQ(MandarinPinyinNormalizer::parseDigitForm(c.text), c.syllable) << c.text;
    }
}

TEST(KokoroMandarinBopomofo, encodesSyllables) {
    const struct {
        const char* base;
        int tone;
        bool erhua;
        std::optional<std::string> symbols;
    } cases[] = {
        {"zhong", 1, false, "ㄓ中1"}, {"shi", 4, false, "ㄕ十4"},  {"zi", 3, false, "ㄗㄭ3"},
        {"yi", 1, false, "ㄧ1"},      {"jiu", 3, false, "ㄐ又3"},  {"gui", 4, false, "ㄍ为4"},
        {"xue", 2, false, "ㄒ月2"},   {"yuan", 2, false, "元2"},   {"lv", 4, false, "ㄌㄩ4"},
        {"er", 2, false, "ㄦ2"},      {"hua", 1, true, "ㄏ穵ㄦ1"}, {"ju", 1, false, "ㄐㄩ1"},
        {"lu", 1, false, "ㄌㄨ1"},    {"qun", 2, false, "ㄑ云2"},  {"xuan", 3, false, "ㄒ元3"},
        {"dun", 4, false, "ㄉ文4"},   {"ri", 4, false, "ㄖ十4"},   {"ci", 2, false, "ㄘㄭ2"},
        {"wo", 3, false, "我3"},      {"zh", 1, false, "ㄓ1"},     {"ma", 0, false, "ㄇㄚ"},
        {"hua", 5, true, "ㄏ穵ㄦ5"},  {"ma", 6, false, "ㄇㄚ"},    {"hm", 2, false, std::nullopt},
        {"ng", 2, false, std::nullopt}, {"hello", 1, false, std::nullopt}, {"", 1, false, std::nullopt},
    };
    // Tones 0 and 6 add no digit; bases with no table entry, such as hm, ng, hello and the empty
    // string, give nullopt.
    for (const auto& c : cases) {
        EXPECT_EQ(MandarinBopomofoMap::encode(c.base, c.tone, c.erhua), c.symbols) << c.base << c.tone;
    }
    // These counts pin the sizes of the initial, final and punctuation tables.
    EXPECT_EQ(MandarinBopomofoMap::initialMap().size(), 21u);
    EXPECT_EQ(MandarinBopomofoMap::finalMap().size(), 38u);
    EXPECT_EQ(MandarinBopomofoMap::allowedPunctuation().size(), 15u);
    EXPECT_TRUE(MandarinBopomofoMap::allowedPunctuation().contains("—"));
}

}  // namespace
}  // namespace sonoscribe
