/*
 * Tests loading a custom vocabulary from JSON and from the line-based text format. It covers how
 * term texts and aliases are sanitised, which warnings are logged, the default thresholds, JSON
 * round-tripping and which inputs fail. The fixture writes each content to a new numbered file in
 * a temporary directory. CapturedOutput collects standard error around a load, and warnings() cuts
 * the logged lines back out so they can be compared exactly.
 */
#include "Sonoscribe/ASR/Parakeet/SlidingWindow/CustomVocabulary/CustomVocabularyContext.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "Support/CapturedOutput.hpp"
#include "Support/TestSupport.hpp"

namespace sonoscribe {
namespace {

namespace fs = std::filesystem;
using tallowin::test::CapturedOutput;
using tallowin::test::TemporaryDirectory;
using Aliases = std::optional<std::vector<std::string>>;

// One expected term: its text, and its aliases, which are nullopt where the loaded term has none.
struct Expected {
    std::string text;
    Aliases aliases;
};

void expectTerms(const CustomVocabularyContext& context, const std::vector<Expected>& expected) {
    // Sizes are asserted first so the indexed loop never reads past the loaded terms.
    ASSERT_EQ(context.terms.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(context.terms[i].text(), expected[i].text) << i;
        EXPECT_EQ(context.terms[i].aliases(), expected[i].aliases) << i;
    }
}

// The warning lines the loader wrote, without their time stamps.
std::vector<std::string> warnings(const std::string& standardError) {
    std::vector<std::string> lines;
    const std::string marker = "[Sonoscribe.CustomVocabulary] ";
    for (std::size_t at = standardError.find(marker); at != std::string::npos;
         at = standardError.find(marker, at + 1)) {
        const std::size_t begin = at + marker.size();
        // A line runs from the marker to the next newline followed by '['. A warning that quotes a
        // term with its own line break, such as ' a\tb\r\n', therefore stays one entry.
        const std::size_t end = standardError.find("\n[", begin);
        std::string line = standardError.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
        // The last line has no following '[' and keeps its trailing newline, which is dropped
        // here.
        if (!line.empty() && line.back() == '\n') line.pop_back();
        lines.push_back(line);
    }
    return lines;
}

class CustomVocabularyFiles : public ::testing::Test {
protected:
    fs::path write(const std::string& content) {
        // ++count_ names the files vocabulary1, vocabulary2 and so on, so each write gets a fresh
        // file.
        const fs::path path = folder.path() / ("vocabulary" + std::to_string(++count_));
        tallowin::test::writeFile(path, content);
        return path;
    }

    TemporaryDirectory folder;

private:
    int count_ = 0;
};

TEST_F(CustomVocabularyFiles, JsonTermsAreSanitisedWithTheirWarningsLogged) {
    struct Case {
        const char* name;
        std::string term;  // the JSON text of one term object
        std::vector<Expected> terms;
        std::vector<std::string> logged;
    };
    // Empty and whitespace-only aliases are dropped, and a list left empty becomes nullopt.
    // Without control characters, spacing is kept as written. Control characters trigger a
    // warning: tabs and line breaks become single spaces with the ends trimmed, other controls
    // such as escape and NUL are removed, and a joiner stays. A text left empty is skipped with a
    // second warning.
    const std::vector<Case> cases = {
        {"plain", R"({"text": "Tallowin", "aliases": ["tallow in", "", "\t"]})", {{"Tallowin", Aliases{{"tallow in"}}}},
         {}},
        {"two spaces, no control", R"({"text": "two  words "})", {{"two  words ", std::nullopt}}, {}},
        {"accent kept", R"({"text": "caf\u00e9"})", {{"café", std::nullopt}},
         {"Term 'café': contains diacritics - consider adding ASCII alias"}},
        {"digits", R"({"text": "R2-D2"})", {{"R2-D2", std::nullopt}},
         {"Term 'R2-D2': contains numbers, contains unusual characters"}},
        {"lone tab", R"({"text": "\t"})", {},
         {"Term '\t': contains control characters", "Term '\t' is empty after sanitization, skipping"}},
        {"tab between words", R"({"text": " a\tb\r\n"})", {{"a b", std::nullopt}},
         {"Term ' a\tb\r\n': contains control characters"}},
        {"escape and NUL", R"({"text": "ab\u001bc\u0000d"})", {{"abcd", std::nullopt}},
         {std::string("Term 'ab\x1b" "c") + '\0' + "d': contains control characters"}},
        {"joiner kept", R"({"text": "a\u200db"})", {{"a\u200db", std::nullopt}},
         {"Term 'a\u200db': contains control characters, contains unusual characters"}},
        {"only empty aliases", R"({"text": "abc", "aliases": ["\n", ""]})", {{"abc", std::nullopt}}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case's term object is wrapped in a terms array to make a whole file.
        const fs::path path = write(R"({"terms": [)" + c.term + "]}");
        CapturedOutput output;
        const CustomVocabularyContext context = CustomVocabularyContext::load(path);
        // Output is restored before the checks, so only what the load wrote is compared.
        output.restore();
        expectTerms(context, c.terms);
        EXPECT_EQ(warnings(output.error()), c.logged);
    }
}

TEST_F(CustomVocabularyFiles, JsonCarriesFieldsAndThresholdsOrTheirDefaults) {
    // Empty terms and an unknown key give the default-constructed context, whose thresholds are
    // checked next.
    const CustomVocabularyContext defaults = CustomVocabularyContext::load(write(R"({"terms": [], "other": 1})"));
    EXPECT_EQ(defaults, CustomVocabularyContext{});
    EXPECT_EQ(defaults.alpha, 0.5f);
    EXPECT_EQ(defaults.minCtcScore, -12.0f);
    EXPECT_EQ(defaults.minSimilarity, 0.52f);
    EXPECT_EQ(defaults.minCombinedConfidence, 0.54f);
    EXPECT_EQ(defaults.minTermLength, 3);

    // Captures the diacritics warning that the accented term raises.
    CapturedOutput quiet;  // the accent's warning
    // An integer minCtcScore reads as a float and a null weight counts as absent. Token ids may be
    // negative, and an empty ctcTokenIds list stays present but empty.
    const CustomVocabularyContext given = CustomVocabularyContext::load(write(R"({
        "alpha": 0.7, "minCtcScore": -9, "minSimilarity": 0.6, "minCombinedConfidence": 0.8, "minTermLength": 2,
        "terms": [{"text": "ÜBER", "weight": 2.5, "tokenIds": [4, -1], "ctcTokenIds": []},
                  {"text": "plain", "weight": null}]})"));
    quiet.restore();
    EXPECT_EQ(given.alpha, 0.7f);
    EXPECT_EQ(given.minCtcScore, -9.0f);
    EXPECT_EQ(given.minSimilarity, 0.6f);
    EXPECT_EQ(given.minCombinedConfidence, 0.8f);
    EXPECT_EQ(given.minTermLength, 2);
    ASSERT_EQ(given.terms.size(), 2u);
    const CustomVocabularyTerm& first = given.terms[0];
    EXPECT_EQ(first.textLowercased(), "über");
    EXPECT_EQ(first.weight(), 2.5f);
    EXPECT_EQ(first.tokenIds(), (std::vector<std::int64_t>{4, -1}));
    EXPECT_EQ(first.ctcTokenIds(), std::vector<std::int64_t>{});
    // A null weight and an omitted tokenIds both read back as absent.
    EXPECT_FALSE(given.terms[1].weight());
    EXPECT_FALSE(given.terms[1].tokenIds());
}

TEST_F(CustomVocabularyFiles, JsonThatDoesNotFitFailsWhole) {
    // Each of these fails with a JSON exception rather than a partial load: no terms key, a term
    // without text, terms as an object, non-string text, a string weight, a fractional token id, a
    // top-level array, and cut-off JSON.
    for (const char* content : {R"({"alpha": 1})", R"({"terms": [{"weight": 1}]})", R"({"terms": {"text": "a"}})",
                                R"({"terms": [{"text": 5}]})", R"({"terms": [{"text": "a", "weight": "x"}]})",
                                R"({"terms": [{"text": "a", "tokenIds": [1.5]}]})", R"(["a"])", "{\"terms\": ["}) {
        SCOPED_TRACE(content);
        EXPECT_THROW(CustomVocabularyContext::load(write(content)), nlohmann::json::exception);
    }
    // A missing file throws a filesystem error, not a JSON one.
    EXPECT_THROW(CustomVocabularyContext::load(folder.path() / "missing.json"), fs::filesystem_error);
}

TEST(CustomVocabularyRecords, JsonEncodingWritesPresentKeysInFieldOrderAndReadsBack) {
    CustomVocabularyConfig config;
    config.alpha = 0.25f;
    config.terms = {CustomVocabularyTerm("Ada", 1.5f, std::vector<std::string>{"ada l"}, std::vector<std::int64_t>{1},
                                         std::vector<std::int64_t>{2, 3}),
                    CustomVocabularyTerm("Bo")};
    config.minTermLength = 4;
    // Only the keys that were set are written, in field order. The term built from text alone
    // writes just its text.
    const std::string encoded = config.toJson().dump();
    EXPECT_EQ(encoded, R"({"alpha":0.25,"terms":[{"text":"Ada","weight":1.5,"aliases":["ada l"],"tokenIds":[1],)"
                       R"("ctcTokenIds":[2,3]},{"text":"Bo"}],"minTermLength":4})");
    // Parsing the ordered encoding back gives an equal config.
    EXPECT_EQ(CustomVocabularyConfig::fromJson(nlohmann::ordered_json::parse(encoded)), config);
    EXPECT_EQ(config.terms[0].textLowercased(), "ada");
}

TEST_F(CustomVocabularyFiles, TextLinesGiveTermsAndAliasesWithWeightTenAndDefaults) {
    struct Case {
        const char* name;
        std::string content;
        std::vector<Expected> terms;
    };
    // Each line is a term, and its first colon splits off a comma-separated alias list, so "a:b:c"
    // keeps "b:c" whole. Aliases are trimmed and empty ones dropped, and a line with nothing
    // before its colon is skipped. '#' starts a comment only as a line's first non-blank
    // character. Line breaks include CR, CRLF, vertical tab, form feed and three Unicode
    // separators. Tabs become spaces with the ends trimmed, and an alias holding a control
    // character is dropped.
    const std::vector<Case> cases = {
        {"word and aliases", "Tallowin\nSonoscribe: sono scribe, sonny scribe\n",
         {{"Tallowin", std::nullopt}, {"Sonoscribe", Aliases{{"sono scribe", "sonny scribe"}}}}},
        {"comments and blanks", "# heading\n\n   # indented\n  \t\nkept # not a comment\n",
         {{"kept # not a comment", std::nullopt}}},
        {"colons", "a:b:c\n:orphan\nbare:\nx: , ,y ,\n",
         {{"a", Aliases{{"b:c"}}}, {"bare", std::nullopt}, {"x", Aliases{{"y"}}}}},
        {"CRLF and other breaks", "one\r\ntwo\rthree\vfour\ffive\u0085six\u2028seven\u2029eight\r\n",
         {{"one"}, {"two"}, {"three"}, {"four"}, {"five"}, {"six"}, {"seven"}, {"eight"}}},
        {"tabs inside", "\ttab\tinside\t\nalias: a\tb", {{"tab inside"}, {"alias", Aliases{{"a b"}}}}},
        {"control alias dropped", "term: \x1b, ok", {{"term", Aliases{{"ok"}}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CapturedOutput output;
        const CustomVocabularyContext context = CustomVocabularyContext::loadFromSimpleFormat(write(c.content));
        output.restore();
        expectTerms(context, c.terms);
        for (const CustomVocabularyTerm& term : context.terms) {
            EXPECT_EQ(term.weight(), 10.0f);
            EXPECT_FALSE(term.tokenIds());
            EXPECT_FALSE(term.ctcTokenIds());
        }
        // Equality with a context built from the terms alone shows that the text format sets no
        // thresholds.
        EXPECT_EQ(context, CustomVocabularyContext{context.terms});
        // None of these inputs logs a warning.
        EXPECT_TRUE(warnings(output.error()).empty());
    }
    // A line of raw high bytes makes the whole load throw a filesystem error, as a missing file
    // does.
    EXPECT_THROW(CustomVocabularyContext::loadFromSimpleFormat(write("ok\n\xff\xfe\n")), fs::filesystem_error);
    EXPECT_THROW(CustomVocabularyContext::loadFromSimpleFormat(folder.path() / "missing.txt"), fs::filesystem_error);
}

}  // namespace
}  // namespace sonoscribe
