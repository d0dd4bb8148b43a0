/*
 * Checks that SSMLTagParser returns tags last-first, with byte ranges and attributes whose names
 * match in any case. It also checks that SSMLProcessor replaces sub, say-as and phoneme tags with
 * plain text and phonetic overrides. Each override's word index counts words in the returned text,
 * and tags that lack a required attribute are left as written. The second test covers how phoneme
 * strings split into scalar tokens and spaced tokens, and which strings count as emoji.
 */
#include "Sonoscribe/TTS/SSML/SSMLProcessor.hpp"

#include <gtest/gtest.h>

#include "Sonoscribe/TTS/SSML/SSMLTagParser.hpp"

namespace sonoscribe {
namespace {

using Tag = SSMLParsedTag;

TEST(SSMLTagParserTest, FindsTagsLastFirstWithTheirAttributes) {
    const std::string text = "\u00e9 <say-as interpret-as=\"date\">1/2</say-as> <SUB Alias='x\">S</SUB>"
                             "<phoneme ph='a b' ALPHABET=\"x-sampa\">w</phoneme><phoneme ph=\"p\">v</phoneme>";
    // Values may use single or double quotes, and a phoneme tag without an alphabet attribute gets
    // "ipa".
    const std::vector<Tag> tags = SSMLTagParser::parse(text);
    ASSERT_EQ(tags.size(), 4u);
    EXPECT_EQ(tags[0].type, Tag::TagType(Tag::Phoneme{"ipa", "p", "v"}));
    EXPECT_EQ(tags[1].type, Tag::TagType(Tag::Phoneme{"x-sampa", "a b", "w"}));
    EXPECT_EQ(tags[2].type, Tag::TagType(Tag::Sub{"x", "S"}));
    EXPECT_EQ(tags[3].type, Tag::TagType(Tag::SayAs{"date", std::nullopt, "1/2"}));
    // Byte offsets into the UTF-8 text: "é" is two bytes.
    EXPECT_EQ(tags[3].range, (Tag::Range{3, 43}));
    EXPECT_EQ(text.substr(tags[2].range.begin, tags[2].range.end - tags[2].range.begin), "<SUB Alias='x\">S</SUB>");
    // The last tag ends exactly at text.size(), so range.end is exclusive.
    EXPECT_EQ(tags[0].range.end, text.size());
}

struct Expected {
    std::string text;
    std::vector<TtsPhoneticOverride> overrides;
};

// The scalar tokens are left empty because the cases compare only the other four fields.
TtsPhoneticOverride entry(std::int64_t index, std::vector<std::string> tokens, std::string raw, std::string word) {
    return {index, std::move(tokens), {}, std::move(raw), std::move(word)};
}

TEST(SSMLProcessorTest, TextsAndOverrides) {
    const std::vector<std::string> tomato = {"t", "ə", "m", "eɪ", "t"};
    struct Case {
        const char* input;
        Expected expected;
    };
    // Word indices start at 0. Adjacent tags in one word give overrides last-first (p2 before p1)
    // and all share that word's index. Apostrophes, including U+02BC, keep a word together, and
    // punctuation such as "-" or "/" splits words. An emoji and an invalid byte, which is replaced
    // by U+FFFD, are not counted as words. Phoneme text splits only on spaces, so a tab stays
    // inside a token and all-whitespace text gives one empty token.
    const Case cases[] = {
        {"a > b & c", {"a > b & c", {}}},
        {"Say <phoneme alphabet=\"ipa\" ph=\"t ə m eɪ t\">tomato</phoneme> now",
         {"Say tomato now", {entry(1, tomato, "t ə m eɪ t", "tomato")}}},
        {"Say <phoneme ph='t ə m eɪ t'> tomato\t</phoneme> now",
         {"Say  tomato\t now", {entry(1, tomato, "t ə m eɪ t", "tomato")}}},
        {"I re<phoneme ph='d u'>do</phoneme> it", {"I redo it", {entry(1, {"d", "u"}, "d u", "do")}}},
        {"<SUB ALIAS='World Wide Web'>WWW</SUB>!", {"World Wide Web!", {}}},
        {"<sub>x</sub> <phoneme alphabet='ipa'>y</phoneme> <say-as format='md'>1</say-as> <phoneme ph=abc>z</phoneme>",
         {"<sub>x</sub> <phoneme alphabet='ipa'>y</phoneme> <say-as format='md'>1</say-as> <phoneme ph=abc>z</phoneme>",
          {}}},
        {"<sub alias='S'>a <say-as interpret-as='digits'>12</say-as></sub>", {"<sub alias='S'>a one two</sub>", {}}},
        {"don't rock\u02bcn <phoneme ph='a'>x</phoneme>", {"don't rock\u02bcn x", {entry(2, {"a"}, "a", "x")}}},
        {"#1 * a-b/c:d.e <phoneme ph='a'>x</phoneme>", {"#1 * a-b/c:d.e x", {entry(7, {"a"}, "a", "x")}}},
        {"\U0001F600 <phoneme ph='a'>x</phoneme>", {"\U0001F600 x", {entry(1, {"a"}, "a", "x")}}},
        {"<phoneme ph='p1'>a</phoneme><phoneme ph='p2'>b</phoneme> <phoneme ph='p0'>c</phoneme>",
         {"ab c", {entry(0, {"p2"}, "p2", "b"), entry(0, {"p1"}, "p1", "a"), entry(1, {"p0"}, "p0", "c")}}},
        {"<phoneme ph=''>x</phoneme> <phoneme ph=' \t'>y</phoneme> <phoneme ph='a\tb'>z</phoneme> "
         "<phoneme ph=' a  b '>w</phoneme>",
         {"x y z w",
          {entry(0, {""}, "", "x"), entry(1, {""}, " \t", "y"), entry(2, {"a\tb"}, "a\tb", "z"),
           entry(3, {"a", "b"}, " a  b ", "w")}}},
        {"\xff <phoneme ph='a'>b</phoneme>", {"\ufffd b", {entry(0, {"a"}, "a", "b")}}},
        // Every tag replaced before words are counted, so the index names the word in the returned text.
        {"On <say-as interpret-as='date' format='dmy'>4/7/2021</say-as>, <sub alias='Doctor'>Dr.</sub> "
         "<phoneme ph='s m ɪ θ'>Smith</phoneme> spoke.",
         {"On fourth July twenty twenty-one, Doctor Smith spoke.",
          {entry(7, {"s", "m", "ɪ", "θ"}, "s m ɪ θ", "Smith")}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        const SSMLProcessingResult result = SSMLProcessor::process(c.input);
        EXPECT_EQ(result.text, c.expected.text);
        // ASSERT ends this case before the loop could index past the shorter list.
        ASSERT_EQ(result.phoneticOverrides.size(), c.expected.overrides.size());
        for (std::size_t i = 0; i < result.phoneticOverrides.size(); ++i) {
            const TtsPhoneticOverride& got = result.phoneticOverrides[i];
            const TtsPhoneticOverride& want = c.expected.overrides[i];
            EXPECT_EQ(got.wordIndex, want.wordIndex) << i;
            EXPECT_EQ(got.tokens, want.tokens) << i;
            EXPECT_EQ(got.raw, want.raw) << i;
            EXPECT_EQ(got.word, want.word) << i;
        }
    }
}

TEST(SSMLProcessorTest, ScalarTokensAndCharacterClasses) {
    const auto result = SSMLProcessor::process("a <phoneme ph=\"t\u0259 e\u0301\">b</phoneme>");
    ASSERT_EQ(result.phoneticOverrides.size(), 1u);
    EXPECT_EQ(result.phoneticOverrides[0].scalarTokens,
              (std::vector<std::string>{"t", "\u0259", " ", "e", "\u0301"}));
    EXPECT_EQ(result.phoneticOverrides[0].tokens, (std::vector<std::string>{"t\u0259", "e\u0301"}));

    // Keycap bases such as "#" and "7", a symbol and a skin-toned sequence all count as emoji; a
    // letter, a hyphen, a space and the empty string do not.
    for (const char* emoji : {"\U0001F600", "#", "7", "\u263a", "\U0001F44D\U0001F3FD"}) {
        EXPECT_TRUE(SSMLProcessor::isEmoji(emoji)) << emoji;
    }
    for (const char* other : {"a", "-", " ", ""}) EXPECT_FALSE(SSMLProcessor::isEmoji(other)) << other;
    EXPECT_EQ(SSMLProcessor::phoneticApostropheCharacters.size(), 5u);
}

}  // namespace
}  // namespace sonoscribe
