/*
 * Tests for belongsToScript, which checks whether UTF-8 text fits the Latin, Cyrillic or Greek
 * script.
 */
#include "Sonoscribe/Shared/Script.hpp"

#include <gtest/gtest.h>

using namespace sonoscribe;

TEST(Script, MembershipTable) {
    struct Case {
        const char* text;
        bool latin;
        bool cyrillic;
        bool greek;
    };
    // Punctuation, digits and empty text fit all three scripts. The combining acute fits Latin and
    // Greek but not Cyrillic. Tab, C1 controls, the word mark and truncated UTF-8 fit none.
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
