/*
 * Checks the StyleTTS2 symbol table and text encoding. Symbols and dictionary both hold 177
 * entries, and chosen ids map to their characters both ways. Encoding keeps only known characters
 * after canonical composition and can prepend the pad id 0.
 */
#include "Sonoscribe/TTS/StyleTTS2/Pipeline/Tokenizer/StyleTTS2TextCleaner.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace sonoscribe {
namespace {

using Cleaner = StyleTTS2TextCleaner;
using ::testing::ElementsAre;
using Ids = std::vector<std::int32_t>;

TEST(StyleTTS2TextCleanerTest, symbolTableHoldsOneEntryPerCharacter) {
    EXPECT_EQ(Cleaner::ipaLetters.size(), 223u);
    EXPECT_EQ(Cleaner::vocabularySize(), 177u);
    EXPECT_EQ(Cleaner::dictionary().size(), 177u);
    const std::vector<std::string>& symbols = Cleaner::symbols();
    struct Entry {
        std::int32_t id;
        const char* character;
    };
    // Each entry is checked by index in symbols and by string in the dictionary. Id 174 is an
    // apostrophe plus a combining mark, which is a different entry from the plain apostrophe at
    // 175.
    for (const Entry entry : {Entry{0, "$"}, {1, ";"}, {4, "."}, {9, "—"}, {10, "…"}, {11, "\""}, {16, " "},
                              {17, "A"}, {43, "a"}, {69, "ɑ"}, {72, "æ"}, {83, "ə"}, {92, "ɡ"}, {123, "ɹ"},
                              {156, "ˈ"}, {158, "ː"}, {173, "↘"}, {174, "'\u0329"}, {175, "'"}, {176, "ᵻ"}}) {
        EXPECT_EQ(symbols[static_cast<std::size_t>(entry.id)], entry.character);
        EXPECT_EQ(Cleaner::dictionary().at(entry.character), entry.id);
    }
}

TEST(StyleTTS2TextCleanerTest, encodingKeepsKnownCharactersUnderCanonicalEquivalence) {
    struct Case {
        const char* text;
        bool pad;
        Ids ids;
    };
    const std::vector<Case> cases{
        {"", true, {0}},
        {"", false, {}},
        {"hə", true, {0, 50, 83}},
        {"ᵻ", false, {176}},
        {"'\u0329", false, {174}},
        {"'", false, {175}},
        {"a1-(b)", false, {43, 44}},       // digits, hyphen and parentheses vanish
        {"ç", false, {78}},                // precomposed
        {"c\u0327", false, {78}},          // decomposed
        {"n\u0329a", false, {43}},         // a letter that a mark makes another character is dropped whole
        {"ðə kæt.", false, {81, 83, 16, 53, 72, 62, 4}},
    };
    for (const Case& c : cases) EXPECT_EQ(Cleaner::encode(c.text, c.pad), c.ids) << c.text;
}

}  // namespace
}  // namespace sonoscribe
