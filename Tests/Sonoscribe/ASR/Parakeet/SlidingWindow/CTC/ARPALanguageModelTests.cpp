/*
 * Checks that the ARPA loader keeps only unigrams and bigrams, with each probability and backoff
 * turned from the file's base-10 logs into natural logs. It must handle tabs, CRLF line ends and
 * single-space fields, and warn on stderr about bad lines and bad UTF-8 while loading the rest.
 * Empty or header-only files give an empty model, and a path that cannot be opened throws
 * ARPAError naming it. The last test checks scoring by bigram with backoff to the unigram.
 */
#include "Sonoscribe/ASR/Parakeet/SlidingWindow/CTC/ARPALanguageModel.hpp"

#include <gtest/gtest.h>

#include "Support/CapturedOutput.hpp"
#include "Support/TestSupport.hpp"

namespace sonoscribe {
namespace {

using Entry = ARPALanguageModel::Entry;

// Fixture files live under the test tree named by TALLOWIN_TESTS_DIR.
std::filesystem::path fixture(const std::string& name) {
    return std::filesystem::path(TALLOWIN_TESTS_DIR) / "Sonoscribe/ASR/Parakeet/SlidingWindow/CTC/Fixtures" / name;
}

// Prefix of each stderr warning for a skipped line; the tests look for it alone or followed by the
// bad line's text.
const std::string kWarning = "Skipping malformed ARPA line: ";

// Both fixtures must give the same model, so a CR before the line feed must never end up in a word
// or number. Expected figures are multiples of ln 10 (2.3025851): a base-10 -1.5 becomes about
// -3.4539.
TEST(ARPALanguageModelTest, readsTabSeparatedFilesWithEitherLineEnd) {
    for (const char* name : {"tabs.arpa", "crlf.arpa"}) {
        SCOPED_TRACE(name);
        // Capture starts before loading so any warning is seen; none is expected, so a backoff
        // that is no number is read as 0 without a warning.
        const tallowin::test::CapturedOutput captured;
        const auto model = ARPALanguageModel::load(fixture(name));
        EXPECT_EQ(model.unigrams.size(), 3u);  // nothing after "\end\"
        EXPECT_EQ(model.unigrams.at("hello"), (Entry{-4.6051702f, -1.1512926f}));
        EXPECT_EQ(model.unigrams.at("world"), (Entry{-2.3025851f, 0.0f}));  // no backoff field
        EXPECT_EQ(model.unigrams.at("the"), (Entry{-1.5f * 2.3025851f, 0.0f}));  // a backoff that is no number
        EXPECT_EQ(model.bigrams.at("the").at("cat"), (Entry{-2.3025851f, -0.6907756f}));
        EXPECT_EQ(model.bigrams.at("hello").at("world"), (Entry{-1.1512926f, 0.0f}));
        EXPECT_EQ(captured.error().find(kWarning), std::string::npos);
    }
}

// Bigrams are nested by previous word, then word, so no key joins the two with a space.
TEST(ARPALanguageModelTest, readsStandardSpacingAndDropsHigherOrders) {
    const auto standard = ARPALanguageModel::load(fixture("standard.arpa"));
    EXPECT_EQ(standard.unigrams.size(), 5u);
    EXPECT_EQ(standard.bigrams.at("the").at("cat"), (Entry{-0.4f * 2.3025851f, 0.0f}));
    EXPECT_EQ(standard.bigrams.at("the").at("hat"), (Entry{-2.6f * 2.3025851f, -0.1f * 2.3025851f}));
    EXPECT_FALSE(standard.bigrams.contains("the cat"));

    // Fields separated by single spaces; the 3-gram section is read and dropped, and its malformed line warned.
    const tallowin::test::CapturedOutput captured;
    // Only one bigram context survives, so no 3-gram line is folded into the bigrams.
    const auto trigram = ARPALanguageModel::load(fixture("trigram.arpa"));
    EXPECT_EQ(trigram.unigrams.at("one"), (Entry{-2.3025851f, -0.2f * 2.3025851f}));
    EXPECT_EQ(trigram.bigrams.at("one").at("two"), (Entry{-0.7f * 2.3025851f, -0.1f * 2.3025851f}));
    EXPECT_EQ(trigram.bigrams.size(), 1u);
    EXPECT_NE(captured.error().find(kWarning + "not-a-number one two two"), std::string::npos);
    EXPECT_EQ(captured.error().find("after end"), std::string::npos);
}

// Bytes that are not UTF-8 show as U+FFFD in the warning, and only that line is lost: the words
// before and after it still load.
TEST(ARPALanguageModelTest, invalidUtf8LineIsSkippedAndLoadingGoesOn) {
    const tallowin::test::CapturedOutput captured;
    const auto model = ARPALanguageModel::load(fixture("invalid-utf8.arpa"));
    EXPECT_EQ(model.unigrams.size(), 2u);
    EXPECT_TRUE(model.unigrams.contains("before"));
    EXPECT_TRUE(model.unigrams.contains("after"));
    EXPECT_NE(captured.error().find(kWarning + "-2.0\tbad\uFFFD\uFFFDword"), std::string::npos) << captured.error();
}

// Two files that open but hold no n-grams give an empty model; a missing file and a directory both
// fail to open and throw ARPAError whose message ends with the path.
TEST(ARPALanguageModelTest, emptyFilesAndOpenFailures) {
    const tallowin::test::TemporaryDirectory directory;
    tallowin::test::writeFile(directory.path() / "empty.arpa", "");
    tallowin::test::writeFile(directory.path() / "header.arpa", "\\data\\\n\\end\\");
    for (const char* name : {"empty.arpa", "header.arpa"}) {
        const auto model = ARPALanguageModel::load(directory.path() / name);
        EXPECT_TRUE(model.unigrams.empty() && model.bigrams.empty()) << name;
    }
    for (const auto& path : {directory.path() / "missing.arpa", directory.path()}) {
        try {
            ARPALanguageModel::load(path);
            ADD_FAILURE() << "loaded " << path;
        } catch (const ARPAError& error) {
            EXPECT_EQ(error.what(), "Cannot open ARPA file: " + path.string());
        }
    }
}

// A score is the bigram when one exists, otherwise the context's backoff (0 for an unknown
// context) plus the word's unigram, with -23.026 for a word that has no unigram. For example,
// "hello" after "hello" has no bigram, so it scores -1.1512926 + -4.6051702 = -5.7564628.
TEST(ARPALanguageModelTest, scoresBigramOrBackoff) {
    const auto model = ARPALanguageModel::load(fixture("tabs.arpa"));
    const struct {
        const char* word;
        std::optional<std::string_view> prev;
        float score;
    } cases[] = {
        {"world", "hello", -1.1512926f},                     // the bigram alone
        {"cat", "the", -2.3025851f},                         // a bigram whose word is no unigram
        {"world", std::nullopt, -2.3025851f},                // the unigram
        {"hello", "hello", -1.1512926f + -4.6051702f},       // backoff of "hello" plus the unigram
        {"zebra", "hello", -1.1512926f + -23.026f},          // an unknown word after a context with a backoff
        {"zebra", std::nullopt, -23.026f},
        {"world", "stranger", -2.3025851f},                  // an unknown context backs off by 0
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.word);
        // Float sums are compared within a few units in the last place, not exactly.
        EXPECT_FLOAT_EQ(model.score(c.word, c.prev), c.score);
    }
}

}  // namespace
}  // namespace sonoscribe
