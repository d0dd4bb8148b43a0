/*
 * Tests the Qwen3 ASR language list and constants. Language::from accepts codes and English names
 * in any ASCII case, while fromRawValue takes only the exact lowercase code. The thirty languages
 * have distinct codes and names, and each parses back to its language. The end-token set holds the
 * turn-end id and 151643, and the encoder's output width equals the hidden size.
 */
#include "Sonoscribe/ASR/Qwen3/Qwen3AsrConfig.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <set>
#include <string>

namespace sonoscribe {
namespace {

using Language = Qwen3AsrConfig::Language;

TEST(Qwen3AsrConfigTest, lenientLanguageParsingTakesCodesAndEnglishNamesInAnyCase) {
    struct Case {
        std::string text;
        std::optional<Language> expected;
    };
    const Case cases[] = {
        {"yue", Language::cantonese},   {"YUE", Language::cantonese},  {"Yue", Language::cantonese},
        {"cantonese", Language::cantonese}, {"Cantonese", Language::cantonese}, {"EN", Language::english},
        {"en", Language::english},      {"ENGLISH", Language::english}, {"English", Language::english},
        {"Fil", Language::filipino},    {"\u00C9N", std::nullopt},      {"zh-CN", std::nullopt},
        {"en ", std::nullopt},          {"", std::nullopt},             {"xx", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(Language::from(c.text), c.expected);
    }
    EXPECT_FALSE(Language::fromRawValue("EN"));
    EXPECT_EQ(Language::fromRawValue("en"), Language::english);
    EXPECT_FALSE(Language::fromRawValue("English"));
}

TEST(Qwen3AsrConfigTest, thirtyLanguagesWithDistinctCodesAndNamesThatParseBack) {
    const auto& all = Language::allCases();
    // The count and the first, second and last entries pin the order of allCases.
    ASSERT_EQ(all.size(), 30U);
    EXPECT_EQ(all[0], Language::chinese);
    EXPECT_EQ(all[1], Language::english);
    EXPECT_EQ(all[29], Language::romanian);
    std::set<std::string> codes;
    std::set<std::string> names;
    for (const Language language : all) {
        codes.emplace(language.rawValue());
        names.emplace(language.englishName());
        EXPECT_EQ(Language::fromRawValue(language.rawValue()), language);
        EXPECT_EQ(Language::from(language.englishName()), language);
    }
    EXPECT_EQ(codes.size(), 30U);
    EXPECT_EQ(names.size(), 30U);
    EXPECT_EQ(Language(Language::macedonian).rawValue(), "mk");
    EXPECT_EQ(Language(Language::persian).englishName(), "Persian");
}

TEST(Qwen3AsrConfigTest, endTokensAreTheTurnEndAndTheTextEnd) {
    const auto& ends = Qwen3AsrConfig::eosTokenIds;
    // isEndToken must agree with eosTokenIds, and the start id is not an end.
    EXPECT_NE(std::find(ends.begin(), ends.end(), Qwen3AsrConfig::imEndTokenId), ends.end());
    EXPECT_NE(std::find(ends.begin(), ends.end(), 151643), ends.end());
    EXPECT_TRUE(Qwen3AsrConfig::isEndToken(151643));
    EXPECT_FALSE(Qwen3AsrConfig::isEndToken(Qwen3AsrConfig::imStartTokenId));
    EXPECT_EQ(Qwen3AsrConfig::encoderOutputDim, Qwen3AsrConfig::hiddenSize);
}

}  // namespace
}  // namespace sonoscribe
