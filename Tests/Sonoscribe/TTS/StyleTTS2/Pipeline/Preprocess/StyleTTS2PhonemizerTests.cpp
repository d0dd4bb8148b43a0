/*
 * Tests the StyleTTS2 phonemizer. It turns text into IPA by looking words up in a case-sensitive
 * table and then a lower-case table, and it falls back to a word model for words neither table
 * resolves. ScriptedWords stands for that model and records each word it is asked for, so the
 * tests show which words reached it. Punctuation becomes separate tokens. Shorthand capitals in
 * tokens are expanded, while text passed through unresolved is not. When no word resolves,
 * phonemize throws phonemizationFailed with the input cut short. A summary line is logged only
 * when lexicon tables are present.
 */
#include "Sonoscribe/TTS/StyleTTS2/Pipeline/Preprocess/StyleTTS2Phonemizer.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <stdexcept>

#include "Sonoscribe/TTS/StyleTTS2/Pipeline/Tokenizer/StyleTTS2TextCleaner.hpp"
#include "Sonoscribe/TTS/StyleTTS2/StyleTTS2Error.hpp"
#include "Support/CapturedOutput.hpp"

namespace sonoscribe {
namespace {

using Table = StyleTTS2Phonemizer::Table;
using Tokens = std::vector<std::string>;
using ::testing::HasSubstr;

// A word model scripted by a table: a listed word gives its tokens, "boom" throws, anything else gives nothing.
// Every word asked for is recorded.
struct ScriptedWords {
    std::map<std::string, Tokens> words;
    // Shared so that each copy of the function writes into the list the test reads and clears.
    std::shared_ptr<std::vector<std::string>> asked = std::make_shared<std::vector<std::string>>();

    StyleTTS2Phonemizer::WordPhonemizer function() const {
        // Copies the table into the function, so later changes to `words` do not reach a
        // phonemizer already built.
        return [words = words, asked = asked](std::string_view word) -> std::optional<Tokens> {
            asked->emplace_back(word);
            if (word == "boom") throw std::runtime_error("model exploded");
            if (const auto found = words.find(std::string(word)); found != words.end()) return found->second;
            return std::nullopt;
        };
    }
};

StyleTTS2Phonemizer lexiconPhonemizer(const ScriptedWords& model) {
    // Tokens use shorthand capitals such as "O" and "W", which phonemize expands: "ˈO" becomes
    // "ˈoʊ".
    const Table lower{
        {"hello", {"h", "ə", "l", "ˈO"}}, {"don't", {"d", "ˈO", "n", "t"}}, {"stop", {"s", "t", "ˈɑ", "p"}},
        {"now", {"n", "ˈW"}},             {"helloworld", {"x"}},           {"polish", {"p", "ˈɑ", "l", "ɪ", "ʃ"}},
        {"nasa", {"z"}},                  {"empty", {}},                   {"caf\u00e9", {"k", "æ", "f", "A"}},
    };
    const Table caseSensitive{
        {"Polish", {"p", "ˈO", "l", "ɪ", "ʃ"}}, {"nasa", {"n", "ˈA", "s", "ə"}}, {"hola", {"ˈO", "l", "ə"}},
    };
    return StyleTTS2Phonemizer(lower, caseSensitive, model.function());
}

TEST(StyleTTS2PhonemizerTest, wordsResolveThroughLexiconThenModel) {
    ScriptedWords model{{{"world", {"w", "ˈɜ", "l", "d"}}, {"Zed", {"A"}}, {"empty", {"ɛ", "m"}}}};
    const StyleTTS2Phonemizer phonemizer = lexiconPhonemizer(model);
    struct Case {
        const char* text;
        const char* ipa;
        Tokens asked;
    };
    // Worked rows: "hello" comes from the lexicon, so only "world" reaches the model. "NASA"
    // lower-cases to "nasa", which the case-sensitive table answers before the lower table's "z".
    // "empty" has an empty entry, so the model's "ɛ m" is used. The model's "A" for "Zed" expands
    // to "eɪ", while the unresolved "AI" is passed through unchanged.
    const std::vector<Case> cases{
        {"Hello, world!", "həlˈoʊ , wˈɜld !", {"world"}},
        {"   \n", "", {}},
        {"!!!", "! ! !", {}},
        {"¡Hola!", "¡ ˈoʊlə !", {}},
        {"Don't stop—now!", "dˈoʊnt stˈɑp — nˈaʊ !", {}},
        {"Hello-World", "x", {}},                        // the normalised key
        {"Polish polish", "pˈoʊlɪʃ pˈɑlɪʃ", {}},          // as written, then lower-cased
        {"NASA", "nˈeɪsə", {}},                          // the key in the case-sensitive table first
        {"cafe\u0301", "kæfeɪ", {}},                     // canonically equivalent key
        {"empty", "ɛm", {"empty"}},                      // an entry without tokens goes to the model
        {"Zed AI", "eɪ AI", {"Zed", "AI"}},             // graphemes passed on are not expanded
        {"(hello)", "( həlˈoʊ )", {"(", ")"}},            // "(" is not punctuation here
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        model.asked->clear();
        EXPECT_EQ(phonemizer.phonemize(c.text), c.ipa);
        EXPECT_EQ(*model.asked, c.asked);
    }
    // encode feeds the phonemized text to the text cleaner's encode with its flag set.
    EXPECT_EQ(phonemizer.encode("Hello"), StyleTTS2TextCleaner::encode("həlˈoʊ", true));
    // Only the capitals expand (A→eɪ, O→oʊ, I→aɪ, Y→ɔɪ, W→aʊ); lower-case letters stay as they
    // are.
    EXPECT_EQ(StyleTTS2Phonemizer::expandMisakiShorthand("AOIYW aoiyw"), "eɪoʊaɪɔɪaʊ aoiyw");
}

TEST(StyleTTS2PhonemizerTest, unresolvedInputFailsAndModelErrorsPassGraphemes) {
    ScriptedWords model{{{"world", {"w", "ɜ", "l", "d"}}}};
    const StyleTTS2Phonemizer phonemizer = lexiconPhonemizer(model);
    tallowin::test::CapturedOutput captured;
    captured.copySystemLog();

    // A throwing model and a model returning nothing both keep the word's own letters, and the
    // call still succeeds because another word resolved.
    EXPECT_EQ(phonemizer.phonemize("boom world"), "boom wɜld");
    EXPECT_EQ(phonemizer.phonemize("qqq hello"), "qqq həlˈoʊ");

    // The shown input is cut to 40 characters: the 45-character text keeps "e" with its combining
    // accent as one character, plus 39 "q".
    const std::string longText = "e\u0301" + std::string(44, 'q');  // 45 characters, the first of two scalars
    // "(" and "boom" pass through as text, but no word resolves, so each fails.
    for (const auto& [text, shown] :
         std::vector<std::pair<std::string, std::string>>{{"(", "("}, {"boom", "boom"},
                                                          {longText, "e\u0301" + std::string(39, 'q')}}) {
        try {
            phonemizer.phonemize(text);
            ADD_FAILURE() << "resolved " << text;
        } catch (const StyleTTS2Error& error) {
            EXPECT_EQ(error.kind(), StyleTTS2Error::Kind::phonemizationFailed);
            EXPECT_EQ(error.text(), "no words resolved by lexicon or G2P (input='" + shown + "')");
        }
    }
    captured.restore();
    const std::string log = captured.error();
    EXPECT_THAT(log, HasSubstr("G2P failed for 'boom': model exploded; passing graphemes"));
    EXPECT_THAT(log, HasSubstr("G2P returned nil for 'qqq'; passing graphemes"));
    // Comes from "qqq hello": two tokens, one resolved from the lexicon, and no model result
    // because "qqq" got nothing.
    EXPECT_THAT(log, HasSubstr("Phonemized 2 tokens \u2014 lexicon hits: 1, G2P fallback: 0"));

    // Without a lexicon every word goes to the model and no summary is logged.
    tallowin::test::CapturedOutput bare;
    bare.copySystemLog();
    model.asked->clear();
    // With both tables empty, every word goes to the model; "hello" is unknown to it and passes
    // through as text.
    EXPECT_EQ(StyleTTS2Phonemizer({}, {}, model.function()).phonemize("hello world"), "hello wɜld");
    EXPECT_EQ(*model.asked, (Tokens{"hello", "world"}));
    bare.restore();
    EXPECT_THAT(bare.error(), ::testing::Not(HasSubstr("Phonemized")));
}

}  // namespace
}  // namespace sonoscribe
