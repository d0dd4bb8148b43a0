/*
 * Runs SayAsInterpreter::interpret over a table of interpret-as types, formats and content,
 * checking the spoken English it returns. Content that a rule cannot read comes back unchanged,
 * and so does content with an unknown type. interpret-as is trimmed and matched in any case;
 * format is matched in any case but is not trimmed, so " dmy" fails where "DMY" works.
 */
#include "Sonoscribe/TTS/SSML/SayAsInterpreter.hpp"

#include <gtest/gtest.h>

using sonoscribe::SayAsInterpreter;

TEST(SayAsInterpreterTest, EveryRule) {
    struct Case {
        const char* interpretAs;
        std::optional<std::string> format;
        const char* content;
        const char* expected;
    };
    const std::nullopt_t none = std::nullopt;
    // Characters and spell-out drop outer whitespace and keep inner spaces as items. Cardinals
    // accept commas, a sign and a trailing dot; decimals, ranges and values too large to read come
    // back unchanged. Digits keeps only ASCII digits and may return an empty string. Dates default
    // to month-day-year and reject a month above 12 but not a day of 45; an unknown format falls
    // back to the default. Clock times drop seconds and refuse AM/PM. Fractions accept a whole
    // part joined by a space or "+", tolerate "//" and refuse a zero denominator.
    const Case cases[] = {
        {"characters", none, "abc", "a b c"},
        {"spell-out", none, " \tA b ", "A   b"},
        {"characters", none, "e\u0301!", "e\u0301 !"},
        {"cardinal", none, "1,234", "one thousand two hundred thirty-four"},
        {" Cardinal\t", none, "+42", "forty-two"},
        {"number", none, "-7", "minus seven"},
        {"cardinal", none, "4-2", "4-2"},
        {"cardinal", none, "3.5", "3.5"},
        {"cardinal", none, "3.", "three"},
        {"cardinal", none, "no digits", "no digits"},
        {"cardinal", none, "99999999999999999999", "99999999999999999999"},
        {"ordinal", none, "1", "first"},
        {"ordinal", none, "12", "twelfth"},
        {"ordinal", none, "19", "nineteenth"},
        {"ordinal", none, "20", "twentieth"},
        {"ordinal", none, "21", "twenty-first"},
        {"ordinal", none, "23", "twenty-third"},
        {"ordinal", none, "45", "forty-fifth"},
        {"ordinal", none, "58", "fifty-eighth"},
        {"ordinal", none, "99", "ninety-ninth"},
        {"ordinal", none, "104", "one hundred fourth"},
        {"ordinal", none, "100", "one hundredth"},
        {"ordinal", none, "112", "one hundred twelfth"},
        {"ordinal", none, "0", "zeroth"},
        {"ordinal", none, "3rd", "third"},
        {"ordinal", none, "-3", "-3"},
        {"digits", none, "a1b2", "one two"},
        {"digits", none, "letters", ""},
        {"digits", none, "\u0663", ""},
        {"telephone", none, "(555) 12-3", "five five five one two three"},
        {"date", none, "12/25/2024", "December twenty-fifth twenty twenty-four"},
        {"date", "DMY", "25.12.2024", "twenty-fifth December twenty twenty-four"},
        {"date", " dmy", "25.12.2024", "25.12.2024"},
        {"date", "ymd", "1999-07-04", "nineteen ninety-nine July fourth"},
        {"date", none, "12/25", "12/25"},
        {"date", "md", "12/25", "December twenty-fifth"},
        {"date", "dm", "4 7", "fourth July"},
        {"date", none, "13/01/2024", "13/01/2024"},
        {"date", none, "2/45/2000", "February forty-fifth two thousand"},
        {"date", "y", "2005", "two thousand five"},
        {"date", "y", "1900", "nineteen hundred"},
        {"date", "y", "1905", "nineteen oh five"},
        {"date", "y", "2010", "twenty ten"},
        {"date", "y", "999", "nine hundred ninety-nine"},
        {"date", "y", "10000", "ten thousand"},
        {"date", "m", "3", "March"},
        {"date", "d", "3", "third"},
        {"date", "xyz", "1/2/3", "January second three"},
        {"date", none, "undated", "undated"},
        {"time", none, "3:00", "three o'clock"},
        {"time", none, "3:05", "three oh five"},
        {"time", none, "14:30:15", "fourteen thirty"},
        {"time", none, "3:05 PM", "3:05 PM"},
        {"time", none, "1'30\"", "one minute thirty seconds"},
        {"time", none, "0'45\"", "forty-five seconds"},
        {"time", none, "2'", "two minutes"},
        {"time", none, "1\"", "one second"},
        {"time", none, "noon", "noon"},
        {"fraction", none, "1/2", "one half"},
        {"fraction", none, "3/4", "three quarters"},
        {"fraction", none, "3/2", "three halves"},
        {"fraction", none, "2/3", "two thirds"},
        {"fraction", none, "1/3", "one third"},
        {"fraction", none, "1 1/2", "one and one half"},
        {"fraction", none, "1+1/2", "one and one half"},
        {"fraction", none, "1//2", "one half"},
        {"fraction", none, "1/0", "1/0"},
        {"fraction", none, "1/", "1/"},
        {"whisper", none, "  as is ", "  as is "},
    };
    for (const Case& c : cases) {
        // The failure message shows the type, the format or "-", and the quoted content.
        EXPECT_EQ(SayAsInterpreter::interpret(c.content, c.interpretAs, c.format), c.expected)
            << c.interpretAs << " " << c.format.value_or("-") << " \"" << c.content << '"';
    }
}
