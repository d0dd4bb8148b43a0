/*
 * Checks that language codes parse only in their exact form and round-trip for every language, and
 * that each language reports its script.
 */
#include "Sonoscribe/ASR/Parakeet/Language.hpp"

#include <gtest/gtest.h>

using namespace sonoscribe;

TEST(Language, CodesAreExactAndCarryTheirScript) {
    EXPECT_EQ(languageFromCode("sr"), Language::serbian);
    EXPECT_EQ(script(Language::serbian), Script::cyrillic);
    EXPECT_EQ(languageFromCode("el"), Language::greek);
    EXPECT_EQ(script(Language::greek), Script::greek);
    EXPECT_EQ(script(Language::bosnian), Script::latin);
    // Wrong case, the auto placeholder and empty text all yield no language.
    for (const char* code : {"EN", "auto", ""}) {
        EXPECT_FALSE(languageFromCode(code)) << code;
    }
    for (Language language : allLanguages) {
        EXPECT_EQ(languageFromCode(rawValue(language)), language);
    }
}
