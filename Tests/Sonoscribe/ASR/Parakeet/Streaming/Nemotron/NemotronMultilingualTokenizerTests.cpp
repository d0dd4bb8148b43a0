/*
 * Tests NemotronMultilingualTokenizer against a small tokenizer.json that the fixture writes into
 * a temporary directory. decode leaves every id of the given tag set out of the text, joins pieces
 * at their word-start markers, and reports a language from the first tag id that has a piece,
 * stripping one pair of enclosing angle brackets. langTagTokenId goes the other way, from a bare
 * language code to a tag id.
 */
#include "Sonoscribe/ASR/Parakeet/Streaming/Nemotron/NemotronMultilingualTokenizer.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "Support/TestSupport.hpp"

using namespace sonoscribe;

namespace {

class MultilingualTokenizer : public ::testing::Test {
protected:
    MultilingualTokenizer() {
        // Ids 5 to 8 and 13 are tag candidates whose brackets differ, 9 has no piece at all, and
        // 12 is a run of three word-start markers.
        std::ofstream(directory_.path() / "tokenizer.json") << R"({"5": "<en>", "6": "<de>", "7": "fr", "8": "<x",
            "10": "\u2581hello", "11": "\u2581world", "12": "\u2581\u2581\u2581", "13": "<>"})";
    }
    // Each call builds a tokenizer over the same file, so tests can choose which ids count as
    // tags.
    NemotronMultilingualTokenizer make(std::set<std::int64_t> tags) {
        return NemotronMultilingualTokenizer(directory_.path() / "tokenizer.json", std::move(tags));
    }
    tallowin::test::TemporaryDirectory directory_;
};

}  // namespace

TEST_F(MultilingualTokenizer, LeavesTagsOutAndReportsTheFirstLanguage) {
    const auto tokenizer = make({5, 6, 7, 8, 9, 13});
    const auto decode = [&](std::vector<std::int64_t> ids) { return tokenizer.decode(ids); };
    EXPECT_EQ(decode({5, 10, 11}).text, "hello world");
    EXPECT_EQ(decode({5, 10, 11}).detectedLanguage, "en");
    EXPECT_EQ(decode({10, 6, 11, 5}).text, "hello world");
    EXPECT_EQ(decode({10, 6, 11, 5}).detectedLanguage, "de");
    EXPECT_EQ(decode({9, 10, 6}).detectedLanguage, "de");  // a tag without a piece detects nothing
    EXPECT_EQ(decode({7}).detectedLanguage, "fr");
    // "<x" lacks its closing bracket and is reported as written, while "<>" below loses both
    // brackets and leaves an empty code.
    EXPECT_EQ(decode({8}).detectedLanguage, "<x");
    EXPECT_EQ(decode({13}).detectedLanguage, "");
    // Tags alone give empty text but still a language, whereas no ids at all give no language.
    EXPECT_EQ(decode({5, 6}).text, "");
    EXPECT_EQ(decode({5, 6}).detectedLanguage, "en");
    EXPECT_EQ(decode({}).text, "");
    EXPECT_EQ(decode({}).detectedLanguage, std::nullopt);
    EXPECT_EQ(decode({10, 12, 11}).text, "hello world");  // runs of spaces collapse
}

TEST_F(MultilingualTokenizer, FindsTagIdsByLanguage) {
    const auto tokenizer = make({5, 6});
    EXPECT_EQ(tokenizer.langTagTokenId("de"), 6);
    // 7 is not in this tokenizer's tag set, so "fr" finds nothing; lookup also takes the bare
    // code, not the bracketed piece.
    EXPECT_EQ(tokenizer.langTagTokenId("fr"), std::nullopt);
    EXPECT_EQ(tokenizer.langTagTokenId("<de>"), std::nullopt);
    // A missing file surfaces as the filesystem's own error rather than being folded into an empty
    // vocabulary.
    EXPECT_THROW(NemotronMultilingualTokenizer(directory_.path() / "no.json", {}), std::filesystem::filesystem_error);
}
