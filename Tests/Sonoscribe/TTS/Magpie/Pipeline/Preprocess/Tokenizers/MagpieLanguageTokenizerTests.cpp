/*
 * Checks the three Magpie tokenizers (dictionary phonemes, grapheme clusters and Mandarin pinyin).
 * Each test writes small JSON data files into a temporary folder, builds a tokenizer from that
 * folder and compares the ids that encode and encodeIpaTokens return. Every expected Ids vector
 * can be read against the token list written just before it, because the tokens helper numbers
 * entries from 1 in order. The remaining checks pin which files are required and which are
 * optional or tolerated when unreadable. They also pin whether a bad file surfaces as a
 * MagpieError or as nlohmann's own exception.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "Sonoscribe/TTS/Magpie/MagpieError.hpp"
#include "Sonoscribe/TTS/Magpie/Pipeline/Preprocess/Tokenizers/MagpieCharTokenizer.hpp"
#include "Sonoscribe/TTS/Magpie/Pipeline/Preprocess/Tokenizers/MagpieMandarinTokenizer.hpp"
#include "Sonoscribe/TTS/Magpie/Pipeline/Preprocess/Tokenizers/MagpiePhonemeTokenizer.hpp"
#include "Support/MagpieBundles.hpp"
#include "Support/TestSupport.hpp"

using namespace sonoscribe;
using sonoscribe::test::magpieErrorOf;

namespace {

namespace fs = std::filesystem;
using Ids = std::vector<std::int32_t>;
using Kind = MagpieError::Kind;

const char* const kDecomposedE = "e\u0301";  // "é" as two scalars
// The precomposed form of the same letter. Paired with kDecomposedE, it shows that dictionary keys
// and input match under canonical equivalence, whichever form each side uses.
const char* const kComposedE = "\u00e9";

class MagpieLanguageTokenizerTest : public ::testing::Test {
protected:
    fs::path folder() const { return directory_.path(); }
    void write(const std::string& file, const nlohmann::json& content) const {
        tallowin::test::writeFile(folder() / file, content.dump());
    }
    // Writes the exact bytes, for files that must be malformed, where write would always produce
    // valid JSON.
    void writeRaw(const std::string& file, const std::string& content) const {
        tallowin::test::writeFile(folder() / file, content);
    }
    // Token ids 1, 2, ... in the order given.
    static nlohmann::json tokens(const std::vector<std::string>& texts) {
        nlohmann::json map = nlohmann::json::object();
        // Assigning through operator[] keeps only the last id of a repeated text, so each list
        // needs distinct texts for the numbered comments to hold.
        for (std::size_t i = 0; i < texts.size(); ++i) map[texts[i]] = static_cast<int>(i + 1);
        return map;
    }

    // gtest builds a new fixture for each test, so each test starts from its own folder.
    tallowin::test::TemporaryDirectory directory_;
};

using MagpiePhonemeTokenizerTest = MagpieLanguageTokenizerTest;
using MagpieCharTokenizerTest = MagpieLanguageTokenizerTest;
using MagpieMandarinTokenizerTest = MagpieLanguageTokenizerTest;

}  // namespace

TEST_F(MagpiePhonemeTokenizerTest, EnglishUpperCasesLooksUpWordsAndSpellsTheRest) {
    //                    1     2     3    4     5    6    7    8    9    10
    write("english_phoneme_token2id.json", tokens({"HH", "AH", "L", "OW", ",", " ", "W", "O", "R", "D"}));
    // "NO-ID" has no token id and is skipped, so "Hello" gives 1 2 3 4. "WORLD!" never matches,
    // because "world" upper-cases to "WORLD"; that word is spelled as 7 8 9 3 10, with "," and " "
    // giving 5 and 6.
    write("english_phoneme_phoneme_dict.json", {{"HELLO", {"HH", "AH", "L", "OW", "NO-ID"}}, {"WORLD!", {"HH"}}});
    const MagpiePhonemeTokenizer english(MagpieLanguage::english, folder());
    EXPECT_EQ(english.language(), MagpieLanguage::english);
    EXPECT_EQ(english.encode("Hello, world"), (Ids{1, 2, 3, 4, 5, 6, 7, 8, 9, 3, 10}));
    EXPECT_EQ(english.encode(""), Ids{});
    // Two spaces are two separators, a tab or line feed is a space; digits are never looked up.
    EXPECT_EQ(english.encode("hello  \t\nw7"), (Ids{1, 2, 3, 4, 6, 6, 6, 6, 7}));
    // The phoneme tokenizer puts the space id 6 before an override span, then maps each token
    // directly.
    EXPECT_EQ(english.encodeIpaTokens({"HH", "OW"}), (Ids{6, 1, 4}));
    const MagpieError error = magpieErrorOf([&] { english.encodeIpaTokens({"HH", "x"}); });
    // An unknown override token is refused rather than skipped, and the message names the short
    // language code.
    EXPECT_EQ(error.kind(), Kind::invalidConstants);
    EXPECT_EQ(error.text(), "IPA override token 'x' is not in en token2id map");
}

TEST_F(MagpiePhonemeTokenizerTest, OtherLanguagesLookUpWordsAsWritten) {
    write("italian_phoneme_token2id.json", tokens({"C", "i", "a", "o", "tʃ", " ", "b", "c", "1", "3", "'", "t"}));
    write("italian_phoneme_phoneme_dict.json",
          {{"ciao", {"tʃ", "a", "o"}}, {std::string("caff") + kDecomposedE, {"c"}}});
    const MagpiePhonemeTokenizer italian(MagpieLanguage::italian, folder());
    EXPECT_EQ(italian.encode("Ciao"), (Ids{1, 2, 3, 4}));  // only "ciao" is in the dictionary: spelled
    // Outside English no case folding happens: lower-case "ciao" hits the dictionary as tʃ a o,
    // giving 5 3 4.
    EXPECT_EQ(italian.encode("ciao"), (Ids{5, 3, 4}));
    EXPECT_EQ(italian.encode("abc 123"), (Ids{3, 7, 8, 6, 9, 10}));  // "2" has no id
    EXPECT_EQ(italian.encode("ciao't"), (Ids{5, 3, 4, 11, 12}));     // an apostrophe splits the word
    // Canonically equivalent keys match whichever way either side is written.
    EXPECT_EQ(italian.encode(std::string("caff") + kComposedE), Ids{8});
    EXPECT_EQ(italian.encodeIpaTokens({}), Ids{6});  // the space leads even an empty span
}

TEST_F(MagpiePhonemeTokenizerTest, GermanHeteronymsAreSpelled) {
    write("german_phoneme_token2id.json", tokens({"M", "o", "d", "e", "m", "ɔ"}));
    write("german_phoneme_phoneme_dict.json", {{"Mode", {"m", "ɔ", "d", "e"}}, {"Modem", {"m", "o"}}});
    // Listing "Mode" as a heteronym makes the tokenizer spell it despite its dictionary reading: M
    // o d e gives 1 2 3 4. "Modem" still takes its reading m o, giving 5 2.
    write("german_phoneme_heteronyms.json", {"Mode"});
    const MagpiePhonemeTokenizer german(MagpieLanguage::german, folder());
    EXPECT_EQ(german.heteronymCount(), 1u);
    EXPECT_EQ(german.encode("Mode Modem"), (Ids{1, 2, 3, 4, 5, 2}));  // " " has no id

    // An object, non-JSON text and a list of numbers are all ignored rather than refused. "Mode"
    // then falls back to its dictionary reading m ɔ d e, giving 5 6 3 4.
    for (const char* unreadable : {"{\"Mode\": 1}", "not json", "[1, 2]"}) {
        writeRaw("german_phoneme_heteronyms.json", unreadable);
        const MagpiePhonemeTokenizer lenient(MagpieLanguage::german, folder());
        EXPECT_EQ(lenient.encode("Mode"), (Ids{5, 6, 3, 4})) << unreadable;
    }
    // With no heteronym file at all the result is the same, so the file is optional.
    fs::remove(folder() / "german_phoneme_heteronyms.json");
    EXPECT_EQ(MagpiePhonemeTokenizer(MagpieLanguage::german, folder()).encode("Mode"), (Ids{5, 6, 3, 4}));
}

TEST_F(MagpiePhonemeTokenizerTest, MissingOrCorruptFilesAreRefused) {
    // The token map is read first: with an empty folder, the error names the map and not the
    // dictionary.
    EXPECT_EQ(magpieErrorOf([&] { MagpiePhonemeTokenizer(MagpieLanguage::spanish, folder()); }).detail(),
              "spanish_phoneme_token2id.json");
    write("spanish_phoneme_token2id.json", tokens({"A"}));
    const MagpieError noDictionary = magpieErrorOf([&] { MagpiePhonemeTokenizer(MagpieLanguage::spanish, folder()); });
    EXPECT_EQ(noDictionary.kind(), Kind::tokenizerDataMissing);
    EXPECT_EQ(noDictionary.text(), "spanish_phoneme_phoneme_dict");
    EXPECT_EQ(noDictionary.detail(), "spanish_phoneme_phoneme_dict.json");

    // Malformed dictionary content is not wrapped in a MagpieError. A non-list entry escapes as
    // nlohmann's type_error, and truncated JSON escapes as its parse_error.
    writeRaw("spanish_phoneme_phoneme_dict.json", R"({"A": "not a list"})");
    EXPECT_THROW(MagpiePhonemeTokenizer(MagpieLanguage::spanish, folder()), nlohmann::json::type_error);
    writeRaw("spanish_phoneme_phoneme_dict.json", "{");
    EXPECT_THROW(MagpiePhonemeTokenizer(MagpieLanguage::spanish, folder()), nlohmann::json::parse_error);

    // An empty but valid dictionary confines the failures that follow to the token map.
    write("spanish_phoneme_phoneme_dict.json", nlohmann::json::object());
    for (const char* corrupt : {R"({"A": 1.5})", R"({"A": "1"})", "[1]"}) {
        writeRaw("spanish_phoneme_token2id.json", corrupt);
        EXPECT_THROW(MagpiePhonemeTokenizer(MagpieLanguage::spanish, folder()), nlohmann::json::type_error) << corrupt;
    }
    // Integers one past either int32 limit parse as JSON, but they are refused as
    // invalidConstants, with the file named in the text.
    for (const char* beyond : {R"({"A": 2147483648})", R"({"A": -2147483649})"}) {
        writeRaw("spanish_phoneme_token2id.json", beyond);
        const MagpieError error = magpieErrorOf([&] { MagpiePhonemeTokenizer(MagpieLanguage::spanish, folder()); });
        EXPECT_EQ(error.kind(), Kind::invalidConstants) << beyond;
        EXPECT_NE(error.text().find("spanish_phoneme_token2id.json"), std::string::npos) << error.text();
    }
    // The int32 limits themselves pass through unchanged. Here the lower-case input reaches the
    // "A" and "B" keys.
    writeRaw("spanish_phoneme_token2id.json", R"({"A": 2147483647, "B": -2147483648})");
    EXPECT_EQ(MagpiePhonemeTokenizer(MagpieLanguage::spanish, folder()).encode("ab"), (Ids{2147483647, -2147483648}));
}

TEST_F(MagpieCharTokenizerTest, EncodesGraphemeClustersAsWritten) {
    // "E" plus a combining acute is one cluster and one key, id 2.
    write("french_chartokenizer_token2id.json", tokens({"t", std::string("E") + "\u0301", "h", "i", " "}));
    const MagpieCharTokenizer french(MagpieLanguage::french, folder());
    EXPECT_EQ(french.language(), MagpieLanguage::french);
    // The precomposed "É" still reaches the decomposed key 2. The lower-case "é" is a different
    // cluster with no key, so it is dropped, like the emoji.
    EXPECT_EQ(french.encode("\u00c9t\u00e9 \U0001F600"), (Ids{2, 1, 5}));  // "é" and the emoji have no id
    EXPECT_EQ(french.encodeIpaTokens({"h", "i"}), (Ids{3, 4}));           // no leading space
    EXPECT_EQ(magpieErrorOf([&] { french.encodeIpaTokens({"h", "?"}); }).text(),
              "IPA override token '?' is not in fr token2id map");

    write("hindi_chartokenizer_token2id.json", tokens({"\u0915\u093f", "\u0915"}));  // "कि", "क"
    const MagpieCharTokenizer hindi(MagpieLanguage::hindi, folder());
    EXPECT_EQ(hindi.encode("\u0915\u093f\u0915\u0940"), (Ids{1}));  // "की" is one cluster without an id

    // A folder that does not exist reports the missing map, with the stem as text and the file
    // name as detail.
    const MagpieError missing = magpieErrorOf([&] { MagpieCharTokenizer(MagpieLanguage::french, folder() / "none"); });
    EXPECT_EQ(missing.kind(), Kind::tokenizerDataMissing);
    EXPECT_EQ(missing.text(), "french_chartokenizer_token2id");
    EXPECT_EQ(missing.detail(), "french_chartokenizer_token2id.json");
}

TEST_F(MagpieMandarinTokenizerTest, EncodesPhrasesCharactersLettersAndTokens) {
    write("mandarin_pypinyin_phrase_dict.json",
          {{"中国", {"zhong1", "guo2"}}, {"中国人", {"zhong1", "guo2", "ren2"}}, {"银行", {"yin2", "hang2"}}});
    write("mandarin_pypinyin_char_dict.json", {{"行", {"xing2"}}, {"吗", {"ma"}}, {"嗯", {"ng4"}}});
    write("mandarin_phoneme_pinyin_dict.json", {{"zhong", {"zh", "ong"}}, {"guo", {"g", "uo"}}, {"ren", {"r", "en"}},
                                                {"yin", {"y", "in"}}, {"hang", {"h", "ang"}}, {"xing", {"x", "ing"}},
                                                {"ma", {"m", "a"}}});
    write("mandarin_phoneme_tone_dict.json", {{"1", "#1"}, {"2", "#2"}, {"4", "#4"}});
    write("mandarin_phoneme_ascii_letter_dict.json", {{"A", "EY"}, {"B", "NO-ID"}});
    //                                          1     2      3    4     5    6     7    8    9    10
    write("mandarin_phoneme_token2id.json", tokens({"zh", "ong", "#1", "g", "uo", "#2", "r", "en", "y", "in",
                                                    //  11   12     13   14     15   16   17    18    19   20
                                                    "h", "ang", "x", "ing", "m", "a", "EY", "\uFF0C", "B", "ng"}));
    const MagpieMandarinTokenizer mandarin(folder());
    EXPECT_EQ(mandarin.language(), MagpieLanguage::mandarin);
    // The longest phrase key counted in characters: "中国人" gives 3.
    EXPECT_EQ(mandarin.maxPhraseLength(), 3);
    // Each syllable becomes its pinyin-dictionary pieces followed by the token its tone digit maps
    // to. For example, zhong1 becomes zh ong #1, which is 1 2 3.
    EXPECT_EQ(mandarin.encode("中国人"), (Ids{1, 2, 3, 4, 5, 6, 7, 8, 6}));  // the longest phrase first
    EXPECT_EQ(mandarin.encode("中国"), (Ids{1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(mandarin.encode("银行"), (Ids{9, 10, 6, 11, 12, 6}));  // the phrase's reading of 行 wins
    EXPECT_EQ(mandarin.encode("行吗"), (Ids{13, 14, 6, 15, 16}));    // ma has no tone digit
    // A base outside the pinyin dictionary is its own token; the tone "4" has a token without an id.
    EXPECT_EQ(mandarin.encode("嗯"), (Ids{20}));
    EXPECT_EQ(mandarin.encode("A，B?"), (Ids{17, 18, 19}));           // "B" has no letter id, so its own; "?" none
    EXPECT_EQ(mandarin.encode(""), Ids{});
    EXPECT_EQ(mandarin.encodeIpaTokens({"zh", "ong"}), (Ids{1, 2}));
    EXPECT_EQ(magpieErrorOf([&] { mandarin.encodeIpaTokens({"q"}); }).text(),
              "IPA override token 'q' is not in mandarin token2id map");

    // Without usable pypinyin dictionaries every character falls through to the tokens.
    writeRaw("mandarin_pypinyin_phrase_dict.json", "[broken");
    fs::remove(folder() / "mandarin_pypinyin_char_dict.json");
    // A broken phrase dictionary and a missing character dictionary are both tolerated, and with
    // no phrases the maximum phrase length falls back to 1.
    const MagpieMandarinTokenizer plain(folder());
    EXPECT_EQ(plain.maxPhraseLength(), 1);
    // With no readings, "中" and "国" match no token and are dropped. Only "A" remains, through
    // "EY", as 17.
    EXPECT_EQ(plain.encode("中国A"), (Ids{17}));
}

TEST_F(MagpieMandarinTokenizerTest, RequiredFilesAreNamed) {
    const std::vector<std::string> required{"mandarin_phoneme_pinyin_dict.json", "mandarin_phoneme_tone_dict.json",
                                            "mandarin_phoneme_ascii_letter_dict.json"};
    // The three files are demanded in this order. Each pass expects the error to name the next
    // missing file, then writes that file as an empty object so the following pass moves on.
    for (const std::string& file : required) {
        const MagpieError error = magpieErrorOf([&] { MagpieMandarinTokenizer{folder()}; });
        EXPECT_EQ(error.kind(), Kind::tokenizerDataMissing);
        EXPECT_EQ(error.text(), "mandarin");
        EXPECT_EQ(error.detail(), file);
        write(file, nlohmann::json::object());
    }
    // The token map is checked last. Its error text is its own stem, unlike the three files above,
    // which all report "mandarin".
    EXPECT_EQ(magpieErrorOf([&] { MagpieMandarinTokenizer{folder()}; }).text(), "mandarin_phoneme_token2id");
    write("mandarin_phoneme_token2id.json", nlohmann::json::object());
    // With every required file present but empty, a character with no reading and no token encodes
    // to nothing instead of failing.
    EXPECT_EQ(MagpieMandarinTokenizer(folder()).encode("中"), Ids{});
}
