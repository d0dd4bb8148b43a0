#include "Sonoscribe/Shared/TokenLanguageFilter.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

using namespace sonoscribe;

TEST(Language, CodesAreExactAndCarryTheirScript) {
    EXPECT_EQ(languageFromCode("sr"), Language::serbian);
    EXPECT_EQ(script(Language::serbian), Script::cyrillic);
    EXPECT_EQ(languageFromCode("el"), Language::greek);
    EXPECT_EQ(script(Language::greek), Script::greek);
    EXPECT_EQ(script(Language::bosnian), Script::latin);
    for (const char* code : {"EN", "auto", ""}) {
        EXPECT_FALSE(languageFromCode(code)) << code;
    }
    for (Language language : allLanguages) {
        EXPECT_EQ(languageFromCode(rawValue(language)), language);
    }
}

TEST(Language, ScriptMembershipTable) {
    struct Case {
        const char* text;
        bool latin;
        bool cyrillic;
        bool greek;
    };
    const Case cases[] = {
        {"\xD0\xBF\xD1\x80\xD0\xB8", false, true, false},  // при
        {"hello", true, false, false},
        {",", true, true, true},
        {"7", true, true, true},
        {"", true, true, true},
        {"\xC3\xA9", true, false, false},  // é
        {"\xC5\x91", true, false, false},  // ő
        {"\xC9\x99", false, false, false}, // ə
        {"\t", false, false, false},
        {"\xC2\x85", false, false, false}, // C1 control
        {"\xCC\x81", true, false, true},   // combining acute
        {"\xE2\x96\x81", false, false, false},  // the word mark itself lies in no script
        {"\xC3", false, false, false},      // truncated UTF-8
    };
    for (const Case& c : cases) {
        EXPECT_EQ(belongsToScript(c.text, Script::latin), c.latin) << c.text;
        EXPECT_EQ(belongsToScript(c.text, Script::cyrillic), c.cyrillic) << c.text;
        EXPECT_EQ(belongsToScript(c.text, Script::greek), c.greek) << c.text;
    }
}

TEST(TokenLanguageFilter, PicksBestQualifyingCandidateWithSoftmaxOverAll) {
    const std::unordered_map<std::int64_t, std::string> vocabulary = {
        {1, "\xE2\x96\x81\xD0\xB4\xD0\xB0"},  // ▁да
        {2, "\xE2\x96\x81yes"},
        {3, "\xE2\x96\x81no"},
        {4, "\xE2\x96\x81"},
    };
    const std::int64_t ids[] = {1, 2};
    const float logits[] = {2.0f, 1.0f};
    auto choice = TokenLanguageFilter::filterTopK(ids, logits, vocabulary, Script::latin);
    ASSERT_TRUE(choice);
    EXPECT_EQ(choice->tokenId, 2);
    EXPECT_NEAR(choice->probability, std::exp(-1.0) / (1 + std::exp(-1.0)), 1e-6);

    const std::int64_t tied[] = {2, 3};
    const float equal[] = {1.0f, 1.0f};
    EXPECT_EQ(TokenLanguageFilter::filterTopK(tied, equal, vocabulary, Script::latin)->tokenId, 2);

    const std::int64_t five[] = {1, 1, 1, 3, 2};
    const float three[] = {5.0f, 5.0f, 5.0f};
    EXPECT_FALSE(TokenLanguageFilter::filterTopK(five, three, vocabulary, Script::latin));

    const std::int64_t missing[] = {99, 3};
    const float missingLogits[] = {9.0f, 0.0f};
    EXPECT_EQ(TokenLanguageFilter::filterTopK(missing, missingLogits, vocabulary, Script::latin)->tokenId, 3);

    const float inf = -std::numeric_limits<float>::infinity();
    const std::int64_t one[] = {1, 4};
    const float allInf[] = {inf, inf};
    auto degenerate = TokenLanguageFilter::filterTopK(one, allInf, vocabulary, Script::greek);
    ASSERT_TRUE(degenerate);
    EXPECT_EQ(degenerate->tokenId, 4);  // only marks: qualifies everywhere
    EXPECT_EQ(degenerate->probability, 0.0f);
}
