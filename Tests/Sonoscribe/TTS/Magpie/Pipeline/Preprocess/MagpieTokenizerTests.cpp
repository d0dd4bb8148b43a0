/*
 * Checks two things: how MagpieIpaOverride splits text at bar-delimited IPA spans, and how
 * MagpieTokenizer turns text or prepared phoneme ids into a 256-slot padded id array with a mask
 * and the end id. The fixture writes a small French character map into a temporary tokenizer
 * folder. The tokenizer reads a language's files on first use and keeps the built language, while
 * a failed build is retried on the next call.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "Sonoscribe/TTS/Magpie/MagpieError.hpp"
#include "Sonoscribe/TTS/Magpie/Pipeline/Preprocess/MagpieIpaOverride.hpp"
#include "Sonoscribe/TTS/Magpie/Pipeline/Preprocess/MagpieTokenizer.hpp"
#include "Support/MagpieBundles.hpp"
#include "Support/TestSupport.hpp"

using namespace sonoscribe;
using sonoscribe::test::magpieErrorOf;

namespace {

namespace fs = std::filesystem;
using Ids = std::vector<std::int32_t>;
using Segments = std::vector<MagpieIpaOverride::Segment>;
using Text = MagpieIpaOverride::Text;
using Ipa = MagpieIpaOverride::Ipa;

// The end id handed to the tokenizer. It differs from every id in the maps, so its position is
// unambiguous.
constexpr std::int32_t kEos = 99;

MagpieSynthesisOptions ipa(bool allowed) {
    MagpieSynthesisOptions options;
    options.allowIpaOverride = allowed;
    return options;
}

// The real ids of a tokenisation, checking the padding on the way.
Ids realIds(const MagpieTokenizedText& tokenized) {
    EXPECT_EQ(tokenized.paddedIds.size(), 256u);
    EXPECT_EQ(tokenized.mask.size(), 256u);
    // realLength includes the appended end id.
    const auto length = static_cast<std::size_t>(tokenized.realLength);
    for (std::size_t i = 0; i < tokenized.mask.size(); ++i) {
        EXPECT_EQ(tokenized.mask[i], i < length ? 1.0f : 0.0f) << i;
        if (i >= length) {
            EXPECT_EQ(tokenized.paddedIds[i], 0) << i;
        }
    }
    return Ids(tokenized.paddedIds.begin(), tokenized.paddedIds.begin() + static_cast<std::ptrdiff_t>(length));
}

class MagpieTokenizerTest : public ::testing::Test {
protected:
    // tokenizer_ is constructed before this body runs, so the map file only needs to exist by the
    // first tokenize call.
    MagpieTokenizerTest() {
        // French: a character tokenizer with ids for a, b, h, i, "|" and " ".
        write("french_chartokenizer_token2id.json", {{"a", 1}, {"b", 2}, {"h", 3}, {"i", 4}, {"|", 5}, {" ", 6}});
    }
    void write(const std::string& file, const nlohmann::json& content) const {
        tallowin::test::writeFile(folder() / file, content.dump());
    }
    fs::path folder() const { return directory_.path() / "tokenizer"; }

    tallowin::test::TemporaryDirectory directory_;
    // Declared after directory_, so the folder path exists when the tokenizer is built.
    MagpieTokenizer tokenizer_{folder(), kEos};
};

}  // namespace

TEST(MagpieIpaOverrideTest, SegmentsAtBars) {
    struct Case {
        const char* text;
        Segments segments;
    };
    // A bar with no closing bar stays in the text, and an empty or blank span disappears. IPA
    // symbols are split at any whitespace.
    const std::vector<Case> cases{
        {"Hello |h ə l oʊ| world", {Text{"Hello "}, Ipa{{"h", "ə", "l", "oʊ"}}, Text{" world"}}},
        {"a|b", {Text{"a"}, Text{"|b"}}},
        {"x|", {Text{"x"}, Text{"|"}}},
        {"||", {}},
        {"|   |", {}},
        {"", {}},
        {"plain", {Text{"plain"}}},
        {"|\ta\n  b |c", {Ipa{{"a", "b"}}, Text{"c"}}},
        {"|a||b|", {Ipa{{"a"}}, Ipa{{"b"}}}},
    };
    for (const Case& c : cases) EXPECT_EQ(MagpieIpaOverride::segment(c.text), c.segments) << c.text;
}

TEST_F(MagpieTokenizerTest, EndsAndPadsTheIds) {
    // Even empty text yields the end id, so realLength is at least 1.
    EXPECT_EQ(realIds(tokenizer_.tokenize("", MagpieLanguage::french, ipa(true))), Ids{kEos});
    EXPECT_EQ(realIds(tokenizer_.tokenize("ab", MagpieLanguage::french, ipa(true))), (Ids{1, 2, kEos}));

    const MagpieTokenizedText full = tokenizer_.tokenize(std::string(255, 'a'), MagpieLanguage::french, ipa(true));
    EXPECT_EQ(full.realLength, 256);
    EXPECT_EQ(full.paddedIds.back(), kEos);
    // 256 characters plus the end id make 257, one past the 256 limit.
    const MagpieError tooLong =
        magpieErrorOf([&] { tokenizer_.tokenize(std::string(256, 'a'), MagpieLanguage::french, ipa(true)); });
    EXPECT_EQ(tooLong.kind(), MagpieError::Kind::textTooLong);
    EXPECT_EQ(tooLong.number(), 257);
    EXPECT_EQ(tooLong.limit(), 256);

    struct Case {
        std::size_t count;
        bool endsInEos;
        std::int64_t expected;  // the length, or the count textTooLong reports
        bool fits;
    };
    // pad appends the end id unless the last id already is one, so 3 ids grow to 4 or stay 3, and
    // an empty list becomes the end id alone. An overflow reports the length after appending.
    for (const Case& c : {Case{3, false, 4, true}, Case{3, true, 3, true}, Case{300, false, 301, false},
                          Case{300, true, 300, false}, Case{0, false, 1, true}}) {
        MagpiePhonemeTokens phonemes{Ids(c.count, 7), MagpieLanguage::hindi};  // the language is not consulted
        if (c.endsInEos) phonemes.tokenIds.back() = kEos;
        if (c.fits) {
            const MagpieTokenizedText padded = tokenizer_.pad(phonemes);
            EXPECT_EQ(padded.realLength, c.expected) << c.count;
            EXPECT_EQ(realIds(padded).back(), kEos);
        } else {
            EXPECT_EQ(magpieErrorOf([&] { tokenizer_.pad(phonemes); }).number(), c.expected) << c.count;
        }
    }
}

TEST_F(MagpieTokenizerTest, IpaSpansUseTheLanguagesSymbols) {
    // The span's symbols h and i map through the same French table (3 and 4). The spaces outside
    // the span become space ids (6).
    EXPECT_EQ(realIds(tokenizer_.tokenize("a |h i| b", MagpieLanguage::french, ipa(true))),
              (Ids{1, 6, 3, 4, 6, 2, kEos}));
    // An unmatched bar is a plain character, id 5.
    EXPECT_EQ(realIds(tokenizer_.tokenize("a|b", MagpieLanguage::french, ipa(true))), (Ids{1, 5, 2, kEos}));
    // With overrides off, the bars themselves are tokenized as characters.
    EXPECT_EQ(realIds(tokenizer_.tokenize("a |h| b", MagpieLanguage::french, ipa(false))),
              (Ids{1, 6, 5, 3, 5, 6, 2, kEos}));
    // An IPA symbol missing from the map is reported as invalidConstants, naming the language
    // code.
    const MagpieError unknown =
        magpieErrorOf([&] { tokenizer_.tokenize("|h x|", MagpieLanguage::french, ipa(true)); });
    EXPECT_EQ(unknown.kind(), MagpieError::Kind::invalidConstants);
    EXPECT_EQ(unknown.text(), "IPA override token 'x' is not in fr token2id map");
}

TEST_F(MagpieTokenizerTest, BuildsEachLanguageOnceAndRetriesFailures) {
    EXPECT_EQ(realIds(tokenizer_.tokenize("hi", MagpieLanguage::french, ipa(true))), (Ids{3, 4, kEos}));
    // Deleting the files has no effect, because French was already built and is reused.
    fs::remove_all(folder());
    EXPECT_EQ(realIds(tokenizer_.tokenize("hi", MagpieLanguage::french, ipa(true))), (Ids{3, 4, kEos}));

    // Another language is built from its own files; a failed build is tried again.
    const MagpieError missing = magpieErrorOf([&] { tokenizer_.tokenize("hi", MagpieLanguage::hindi, ipa(true)); });
    EXPECT_EQ(missing.kind(), MagpieError::Kind::tokenizerDataMissing);
    write("hindi_chartokenizer_token2id.json", {{"h", 40}});
    // "i" has no Hindi id and is dropped, leaving only 40.
    EXPECT_EQ(realIds(tokenizer_.tokenize("hi", MagpieLanguage::hindi, ipa(true))), (Ids{40, kEos}));
    // The Mandarin error names the language in text, while the English error names its phoneme map
    // file in detail.
    EXPECT_EQ(magpieErrorOf([&] { tokenizer_.tokenize("hi", MagpieLanguage::mandarin, ipa(true)); }).text(),
              "mandarin");
    EXPECT_EQ(magpieErrorOf([&] { tokenizer_.tokenize("hi", MagpieLanguage::english, ipa(true)); }).detail(),
              "english_phoneme_token2id.json");
}
