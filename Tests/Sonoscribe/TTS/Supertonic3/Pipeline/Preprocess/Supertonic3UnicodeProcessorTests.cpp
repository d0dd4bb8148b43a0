/*
 * Checks the text processor in three stages. preprocess turns raw text into a normalised string
 * wrapped in language tags. encode turns each preprocessed text into a fixed 128-wide row of ids,
 * looked up in an indexer table, plus a matching float mask. mask builds those masks from lengths
 * alone. preprocess and mask are called statically, while encode needs a processor built over an
 * indexer.
 */
#include "Sonoscribe/TTS/Supertonic3/Pipeline/Preprocess/Supertonic3UnicodeProcessor.hpp"

#include <gtest/gtest.h>

#include "Sonoscribe/TTS/Supertonic3/Supertonic3Error.hpp"

namespace sonoscribe {
namespace {

using Processor = Supertonic3UnicodeProcessor;

// Each row pins one exact output. A full stop is added unless the text already ends with ?, a
// closing quote or similar, and empty or emoji-only text gives bare tags. The rows also pin the
// order of rewrites: "A  , b" keeps one space before its comma, while "Wait , what" loses it.
TEST(Supertonic3UnicodeProcessor, Preprocess) {
    const struct {
        const char* text;
        const char* lang;
        const char* processed;
    } cases[] = {
        {"Hello world", "en", "<en>Hello world.</en>"},
        {"Really?", "en", "<en>Really?</en>"},
        {"\u00ABQuoted\u00BB", "fr", "<fr>\u00ABQuoted\u00BB</fr>"},
        {"\u3053\u3093\u306B\u3061\u306F\u3002", "ja", "<ja>\u3053\u3093\u306B\u3061\u306F\u3002</ja>"},
        {"A  , b", "en", "<en>A , b.</en>"},
        {"Mail me @ home", "en", "<en>Mail me at home.</en>"},
        {"e.g., this", "en", "<en>for example, this.</en>"},
        {"i.e., that", "en", "<en>that is, that.</en>"},
        {"Say \"\"\"hi\"\"\"", "en", "<en>Say \"hi\"</en>"},
        {"It'''s", "en", "<en>It's.</en>"},
        {"``a``", "en", "<en>'a'</en>"},
        {"\u00BD", "en", "<en>1\u20442.</en>"},
        {"\uFF21\uFF22\uFF23", "en", "<en>ABC.</en>"},
        {"5\u00B0C", "en", "<en>5\u00B0C.</en>"},
        {"\U0001F600", "en", "<en></en>"},
        {"Hi \U0001F600 there \u2764\uFE0F \U0001F1FA\U0001F1F8", "en", "<en>Hi there \uFE0F.</en>"},
        // The decomposition comes first: U+2011 is U+2010 by then, so its replacement never applies.
        {"a\u2013b\u2014c\u2011d", "en", "<en>a-b-c\u2010d.</en>"},
        {"\u201CQuote\u201D and \u2018single\u2019", "en", "<en>\"Quote\" and'single'</en>"},
        {"snake_case [x] a|b c/d #tag \u2192 \u2190 end", "en", "<en>snake case x a b c d tag end.</en>"},
        {"I \u2665 \u2606 \u2661 \u00A9 back\\slash", "en", "<en>I backslash.</en>"},
        {"Wait , what ? Yes ! ok ; so : it 's", "en", "<en>Wait, what? Yes! ok; so: it's.</en>"},
        {"  tabs\tand\nlines\u3000here  ", "en", "<en>tabs and lines here.</en>"},
        {"", "en", "<en></en>"},
    };
    for (const auto& row : cases) {
        // Tags any failure with the input text, so one bad row does not hide which case broke.
        SCOPED_TRACE(row.text);
        EXPECT_EQ(Processor::preprocess(row.text, row.lang), row.processed);
    }
}

// Every id is offset by 1000, so a real id is never confused with the 0 used for padding columns.
TEST(Supertonic3UnicodeProcessor, Encode) {
    // id = scalar value + 1000 for the first 128 scalar values; -1 beyond the table.
    std::vector<std::int64_t> indexer(128);
    for (std::size_t v = 0; v < indexer.size(); ++v) indexer[v] = static_cast<std::int64_t>(v) + 1000;
    const Processor processor(indexer);

    // The é comes back decomposed into e plus U+0301 (769), which lies past the 128-entry table
    // and so maps to -1.
    const auto encoded = processor.encode({"Hi \u00E9"}, {"en"});
    ASSERT_EQ(encoded.ids.size(), 1U);
    // The row width stays 128 whatever the text length; here only 15 columns carry scalars.
    ASSERT_EQ(encoded.ids[0].size(), 128U);
    // "<en>Hi e\u0301.</en>": 4 + 5 + 1 + 5 scalars; the combining acute lies beyond the table.
    const std::u32string expected = U"<en>Hi e\u0301.</en>";
    for (std::size_t j = 0; j < 128; ++j) {
        std::int64_t id = 0;
        // Columns past the text must be 0, which is distinct from the -1 given to scalars missing
        // from the table.
        if (j < expected.size()) id = expected[j] < 128 ? static_cast<std::int64_t>(expected[j]) + 1000 : -1;
        EXPECT_EQ(encoded.ids[0][j], id) << j;
    }
    ASSERT_EQ(encoded.mask.size(), 1U);
    // The mask is shaped [batch][1][128], one float row per text.
    ASSERT_EQ(encoded.mask[0].size(), 1U);
    const std::vector<float>& row = encoded.mask[0][0];
    EXPECT_EQ(std::count(row.begin(), row.end(), 1.0f), static_cast<long>(expected.size()));
    // These two checks together show the ones form a leading prefix that ends exactly at the last
    // scalar.
    EXPECT_EQ(row[expected.size() - 1], 1.0f);
    EXPECT_EQ(row[expected.size()], 0.0f);

    // 128 scalars fill the row exactly; one more is refused rather than cut.
    const std::string fits(128 - 10, 'a');  // tags 9 and the full stop
    const auto full = processor.encode({fits}, {"en"});
    EXPECT_EQ(std::count(full.mask[0][0].begin(), full.mask[0][0].end(), 1.0f), 128);
    // Column 127 holds the final '>' of "</en>", so the closing tag sits fully inside the row: 62
    // + 1000.
    EXPECT_EQ(full.ids[0][127], '>' + 1000);
    try {
        // With 119 letters plus 9 tag scalars and the full stop, the count is 129. The error
        // reports the count and the limit instead of truncating the text.
        processor.encode({fits + "a"}, {"en"});
        FAIL() << "encoded 129 scalars";
    } catch (const Supertonic3Error& error) {
        EXPECT_EQ(error.kind(), Supertonic3Error::Kind::textTooLong);
        EXPECT_EQ(error.charCount(), 129);
        EXPECT_EQ(error.maxLength(), 128);
    }

    const struct {
        std::vector<std::string> texts;
        std::vector<std::string> languages;
        Supertonic3Error::Kind kind;
        std::string text;
    } failures[] = {
        {{"hello"}, {"xx"}, Supertonic3Error::Kind::unsupportedLanguage, "xx"},
        {{"\U0001F600"}, {"en"}, Supertonic3Error::Kind::emptyText, ""},
        {{"   "}, {"ko"}, Supertonic3Error::Kind::emptyText, ""},
        // The first failing pair ends the encoding; later ones are not looked at.
        {{"\U0001F600", "hi"}, {"en", "xx"}, Supertonic3Error::Kind::emptyText, ""},
        {{"hi", "\U0001F600"}, {"EN", "en"}, Supertonic3Error::Kind::unsupportedLanguage, "EN"},
    };
    for (const auto& row : failures) {
        try {
            processor.encode(row.texts, row.languages);
            // ADD_FAILURE, unlike FAIL, lets the loop go on to the remaining rows.
            ADD_FAILURE() << "encoded " << row.texts.front();
        } catch (const Supertonic3Error& error) {
            EXPECT_EQ(error.kind(), row.kind);
            EXPECT_EQ(error.text(), row.text);
        }
    }
    // A count mismatch between texts and languages is a plain std::invalid_argument, not a
    // Supertonic3Error.
    EXPECT_THROW(processor.encode({"a", "b"}, {"en"}), std::invalid_argument);
}

TEST(Supertonic3UnicodeProcessor, Mask) {
    // Lengths 0, 2 and 7 over width 4 give no ones, two ones, and a full row; a length past the
    // width is clamped rather than refused.
    const auto mask = Processor::mask({0, 2, 7}, 4);
    ASSERT_EQ(mask.size(), 3U);
    EXPECT_EQ(mask[0], (std::vector<std::vector<float>>{{0, 0, 0, 0}}));
    EXPECT_EQ(mask[1], (std::vector<std::vector<float>>{{1, 1, 0, 0}}));
    EXPECT_EQ(mask[2], (std::vector<std::vector<float>>{{1, 1, 1, 1}}));
    // An empty batch yields an empty mask, whatever the width.
    EXPECT_TRUE(Processor::mask({}, 128).empty());
}

}  // namespace
}  // namespace sonoscribe
