/*
 * Tests the vocabulary rescorer, which rewrites transcript words into custom vocabulary terms when
 * CTC evidence favours them. The groups cover set-up, text utilities, candidate matching by full
 * scan and by BK tree, length and stopword guards, the finaliser that applies pending
 * replacements, per-candidate CTC evaluation, and the rescoring passes. Synthetic frames come from
 * codedFrames, which passes its logits through the spotter's own log softmax. A shared 32-piece
 * tokenizer fixture encodes the terms. VocabularyRescorerTestAccess reaches private passes such as
 * word-range lookup and spotter-anchored candidates.
 */
#include "Sonoscribe/ASR/Parakeet/SlidingWindow/CustomVocabulary/Rescorer/VocabularyRescorer.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>

#include <gtest/gtest.h>

#include "Support/TestSupport.hpp"
#include "../TokenizerFixture.hpp"

namespace sonoscribe {

// Reaches the rescorer's private passes.
struct VocabularyRescorerTestAccess {
    using Rescorer = VocabularyRescorer;
    static std::vector<std::int64_t> wordIndices(std::span<const Rescorer::WordTiming> words, double start,
                                                 double end) {
        return Rescorer::wordIndices(words, start, end);
    }
    static std::vector<Rescorer::PendingReplacement> spotterAnchored(const Rescorer& rescorer,
                                                                     std::span<const Rescorer::WordTiming> words,
                                                                     const Rescorer::LogProbs& logProbs) {
        std::vector<Rescorer::PendingReplacement> pending;
        // Runs the spotter-anchored pass with 0.1 s frames, weight 4.5, a 0.5 s margin and the
        // vocabulary's normalized set. The cases below show that set keeps existing forms from
        // being rewritten.
        rescorer.collectSpotterAnchoredCandidates(words, logProbs, 0.1, 4.5f, 0.5,
                                                  rescorer.buildVocabularyNormalizedSet(), pending);
        return pending;
    }
};

namespace {

using Rescorer = VocabularyRescorer;
using Access = VocabularyRescorerTestAccess;
using LogProbs = Rescorer::LogProbs;
using Ids = std::vector<std::int64_t>;
using Words = std::vector<Rescorer::WordTiming>;

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr std::int64_t kPieces = 32;
// The blank is the last of the 32 pieces, index 31.
constexpr std::int64_t kBlank = kPieces - 1;
const std::string kMark = "\xE2\x96\x81";

// Frames of the fixture's 32 pieces (blank last) in which each listed frame's piece, or else the blank, has a
// logit of 20 over 0 for the others.
LogProbs codedFrames(std::int64_t count, const std::map<std::int64_t, std::int64_t>& pieces) {
    // All logits start at 0, and each frame gets 20 on its listed piece or else on the blank, so
    // that piece dominates the frame after the log softmax.
    LogProbs logits(static_cast<std::size_t>(count), std::vector<float>(kPieces, 0.0f));
    for (std::int64_t frame = 0; frame < count; ++frame) {
        const auto found = pieces.find(frame);
        logits[static_cast<std::size_t>(frame)][static_cast<std::size_t>(found == pieces.end() ? kBlank
                                                                                               : found->second)] = 20;
    }
    return CtcKeywordSpotter::applyLogSoftmax(logits, kBlank, 1.0f, 0.0f);
}

CustomVocabularyTerm term(const std::string& text, std::optional<Ids> ctcIds = std::nullopt,
                          std::optional<std::vector<std::string>> aliases = std::nullopt) {
    // Builds a term that has only CTC token ids and aliases, with weight and tokenIds left absent.
    return CustomVocabularyTerm(text, std::nullopt, std::move(aliases), std::nullopt, std::move(ctcIds));
}

CustomVocabularyContext vocabularyOf(std::vector<CustomVocabularyTerm> terms) {
    CustomVocabularyContext vocabulary;
    vocabulary.terms = std::move(terms);
    return vocabulary;
}

std::shared_ptr<const CtcTokenizer> fixtureTokenizer() {
    // The static local loads the fixture once, and every rescorer built here shares it.
    static const auto tokenizer = CtcTokenizer::load(test::tokenizerFixtureDirectory());
    return tokenizer;
}

Rescorer rescorerOf(std::vector<CustomVocabularyTerm> terms, bool useBKTree = false,
                    Rescorer::Config config = Rescorer::Config::defaultConfig(),
                    std::shared_ptr<const CtcTokenizer> tokenizer = fixtureTokenizer()) {
    // Wraps the terms in a vocabulary with default thresholds and pairs it with a spotter over
    // empty models and blank 31. The BK tree stays off unless asked for.
    return Rescorer(CtcKeywordSpotter(CtcModels{}, kBlank), vocabularyOf(std::move(terms)), std::move(tokenizer),
                    config, useBKTree);
}

// A timed token whose remaining fields are fixed at 0 and 0.9.
TokenTiming token(const std::string& text, double start, double end) { return {text, 0, start, end, 0.9f}; }

// One word of each listed text, back to back from `start`, each `length` seconds long.
Words wordsOf(const std::vector<std::string>& texts, double start, double length) {
    // For example, {"a", "b"} from 0 with length 1 gives a over [0, 1] and b over [1, 2].
    Words words;
    for (const std::string& text : texts) {
        words.push_back({text, start, start + length});
        start += length;
    }
    return words;
}

// ---------------------------------------------------------------------------------------------------------------
// Set-up and text utilities

TEST(VocabularyRescorerSetUp, CreateLoadsTheTokenizerOfTheGivenFolderOrFails) {
    const Rescorer rescorer = Rescorer::create(CtcKeywordSpotter(CtcModels{}, kBlank), vocabularyOf({term("abc")}),
                                               Rescorer::Config::defaultConfig(), test::tokenizerFixtureDirectory());
    ASSERT_TRUE(rescorer.ctcTokenizer());
    // "hello" encodes to piece 16 in the fixture, the piece that later tests use for Hello.
    EXPECT_EQ(rescorer.ctcTokenizer()->encode("hello"), Ids{16});
    EXPECT_FALSE(rescorer.useBKTree());
    EXPECT_FALSE(rescorer.bkTree());
    EXPECT_EQ(rescorer.bkTreeMaxDistance(), 3);
    // The defaults are no tree, a tree distance bound of 3, and adaptive thresholds on with a
    // reference of 3 tokens.
    EXPECT_EQ(rescorer.config(), (Rescorer::Config{true, 3}));

    tallowin::test::TemporaryDirectory empty;
    // An empty folder has no tokenizer.json, so create must throw a tokenizerNotFound error before
    // FAIL is reached.
    try {
        (void)Rescorer::create(CtcKeywordSpotter(CtcModels{}, kBlank), vocabularyOf({}), {}, empty.path());
        FAIL() << "no tokenizer.json";
    } catch (const CtcTokenizer::Error& error) {
        EXPECT_EQ(error.kind(), CtcTokenizer::Error::Kind::tokenizerNotFound);
    }

    // Asking for the tree builds one over the single term.
    const Rescorer withTree = rescorerOf({term("hello")}, true);
    EXPECT_TRUE(withTree.useBKTree());
    ASSERT_TRUE(withTree.bkTree());
    EXPECT_EQ(withTree.bkTree()->count(), 1);
}

TEST(VocabularyRescorerText, WordTimingsFromTokens) {
    struct Case {
        const char* name;
        std::vector<TokenTiming> tokens;
        Words expected;
    };
    // A token starting with the mark or a space opens a word, and later plain tokens extend its
    // text and end time. Blank, pad and empty tokens add nothing and don't close a word, so
    // "newer" ends at 0.3. A lone mark's word takes its start from the next plain token (0.5, not
    // 0.1). Words of only whitespace are dropped, and trailing spaces are stripped.
    const std::vector<Case> cases = {
        {"nothing", {}, {}},
        {"only blanks and pads", {token("<blank>", 0, 1), token("<pad>", 1, 2), token("", 2, 3)}, {}},
        {"marks start words",
         {token(kMark + "Hel", 0.0, 0.1), token("lo", 0.1, 0.3), token(kMark + "world", 0.4, 0.6)},
         {{"Hello", 0.0, 0.3}, {"world", 0.4, 0.6}}},
        {"a leading space is a mark too; blanks neither end nor extend a word",
         {token(" new", 0.0, 0.1), token("<blank>", 0.1, 0.2), token("er", 0.2, 0.3), token(" york", 0.3, 0.4)},
         {{"newer", 0.0, 0.3}, {"york", 0.3, 0.4}}},
        {"a first token without a mark starts a word",
         {token("pre", 0.0, 0.1), token("fix", 0.1, 0.2), token(kMark + "x", 0.2, 0.3)},
         {{"prefix", 0.0, 0.2}, {"x", 0.2, 0.3}}},
        {"a lone mark's word takes the next plain token's start",
         {token("a", 0.0, 0.1), token(kMark, 0.1, 0.2), token("b", 0.5, 0.6), token("c", 0.6, 0.7)},
         {{"a", 0.0, 0.1}, {"bc", 0.5, 0.7}}},
        {"words of spaces and tabs vanish", {token(kMark + " \t", 0, 1), token(kMark + "ok ", 1, 2)}, {{"ok", 1, 2}}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Rescorer::buildWordTimings(c.tokens), c.expected) << c.name;
    }
    // A boundary prefix is the mark or a single leading space, and plain or empty strings have
    // none.
    EXPECT_TRUE(isWordBoundary(kMark + "a") && isWordBoundary(" a") && !isWordBoundary("a") && !isWordBoundary(""));
    EXPECT_EQ(stripWordBoundaryPrefix(kMark + "ab"), "ab");
    EXPECT_EQ(stripWordBoundaryPrefix(" ab"), "ab");
    EXPECT_EQ(stripWordBoundaryPrefix("ab"), "ab");
}

TEST(VocabularyRescorerText, NormalisationSimilarityAndCapitalisation) {
    // Normalisation lowercases and drops punctuation except apostrophes and hyphens, as well as
    // underscores. It turns runs of spaces, tabs and newlines into single spaces and trims the
    // ends. Carriage returns and the no-break space vanish without leaving a space. Digits and
    // accented letters stay, and the symbol before 42 is dropped.
    const std::vector<std::pair<std::string, std::string>> normalized = {
        {"  Hello,   World! ", "hello world"},   {"?!.,", ""},          {"O'Brien-Smith", "o'brien-smith"},
        {"snake_case", "snakecase"},            {"a\t\n b", "a b"},     {"a\rb c\u00A0d", "ab cd"},
        {"\u00DCBER caf\u00C9 \u2116 42", "\u00FCber caf\u00E9 42"},
    };
    for (const auto& [text, expected] : normalized) {
        EXPECT_EQ(Rescorer::normalizeForSimilarity(text), expected) << text;
    }

    struct Similar {
        const char* a;
        const char* b;
        float expected;
    };
    // Similarity is 1 minus the edit distance over the longer length, ignoring case. For example,
    // "hello" to "hallo" is one edit in five, giving 0.8. Two empty strings score 1 and one empty
    // string scores 0. The decomposed accent counts as one character, so "café" to "cafés" is also
    // 1 − 1/5.
    for (const Similar& c : std::vector<Similar>{{"", "", 1.0f},
                                                 {"abc", "", 0.0f},
                                                 {"Hello", "hELLO", 1.0f},
                                                 {"hello", "hallo", 0.8f},
                                                 {"cafe\u0301", "caf\u00E9s", 0.8f}}) {
        EXPECT_FLOAT_EQ(Rescorer::stringSimilarity(c.a, c.b), c.expected) << c.a << " / " << c.b;
    }

    struct Capital {
        const char* original;
        const char* replacement;
        const char* expected;
    };
    // An uppercase first letter in the original capitalises only the replacement's first letter,
    // even after an all-caps original. A lowercase, digit or empty original leaves the replacement
    // as given, as does a replacement that is already uppercase or starts with a digit.
    // Uppercasing "ß" yields "SS".
    for (const Capital& c : std::vector<Capital>{{"Turn", "term", "Term"},
                                                 {"turn", "term", "term"},
                                                 {"1turn", "term", "term"},
                                                 {"TURN", "term", "Term"},
                                                 {"Turn", "TERM", "TERM"},
                                                 {"Turn", "1erm", "1erm"},
                                                 {"", "term", "term"},
                                                 {"Turn", "", ""},
                                                 {"\u00C9t\u00E9", "\u00DFig", "SSig"}}) {
        EXPECT_EQ(Rescorer::preserveCapitalization(c.original, c.replacement), c.expected) << c.original;
    }
}

TEST(VocabularyRescorerText, AdaptiveWeightGrowsOnlyPastAPositiveReference) {
    struct Case {
        Rescorer::Config config;
        std::int64_t tokens;
        float expected;
    };
    // The expected values fit base × (1 + 0.3 × log2(tokens / reference)). Six tokens against 3
    // give 3.0 × 1.3 = 3.9, and 12 give 3.0 × 1.6 = 4.8. At or below the reference, with adaptive
    // thresholds off, or with a reference of zero or less, the base 3.0 comes back.
    const std::vector<Case> cases = {
        {{true, 3}, 6, 3.9f}, {{true, 3}, 12, 4.8f}, {{true, 3}, 3, 3.0f}, {{true, 3}, 2, 3.0f},
        {{false, 3}, 12, 3.0f}, {{true, 0}, 12, 3.0f}, {{true, -3}, 12, 3.0f},
    };
    for (const Case& c : cases) {
        EXPECT_FLOAT_EQ(c.config.adaptiveCbw(3.0f, c.tokens), c.expected)
            << c.config.useAdaptiveThresholds << " " << c.config.referenceTokenCount << " " << c.tokens;
    }
}

TEST(VocabularyRescorerText, NormalizedFormsAndTheVocabularySet) {
    // The "hello!" alias normalises to "hello" and merges with the term's own form. The number
    // beside each form matches its word count.
    const Rescorer rescorer = rescorerOf({
        term("Hello", std::nullopt, std::vector<std::string>{"hello!", "Hi there"}),
        term("HELLO", std::nullopt, std::vector<std::string>{"Hullo"}),
        term("World", std::nullopt, std::vector<std::string>{"?!"}),
    });
    using Form = Rescorer::NormalizedForm;
    // An alias equal to the term is one form; the aliases of every term spelled alike come before its own.
    EXPECT_EQ(rescorer.buildNormalizedForms(rescorer.vocabulary().terms[0]),
              (std::vector<Form>{{"hello", 1}, {"hi there", 2}, {"hullo", 1}}));
    EXPECT_EQ(rescorer.buildNormalizedForms(rescorer.vocabulary().terms[1]),
              (std::vector<Form>{{"hello", 1}, {"hi there", 2}, {"hullo", 1}}));
    // A term outside the vocabulary still gets its own form, here of two words.
    EXPECT_EQ(rescorer.buildNormalizedForms(term("Hello World")), (std::vector<Form>{{"hello world", 2}}));
    // The set gathers every form of every term. "?!" normalises to nothing and is left out.
    EXPECT_EQ(rescorer.buildVocabularyNormalizedSet(),
              (std::unordered_set<std::string>{"hello", "hi there", "hullo", "world"}));
}

// ---------------------------------------------------------------------------------------------------------------
// Candidate matching, guards and the finaliser

struct Found {
    std::string term;
    float similarity;
    std::int64_t span;
    bool operator==(const Found& other) const {
        // Similarity is compared within 1e-6, so the float arithmetic of the expected values need
        // not match bit for bit.
        return term == other.term && span == other.span && std::abs(similarity - other.similarity) < 1e-6f;
    }
    friend std::ostream& operator<<(std::ostream& out, const Found& f) {
        return out << f.term << "/" << f.similarity << "/" << f.span;
    }
};

std::vector<Found> found(const Rescorer& rescorer, const std::string& word, const std::vector<std::string>& adjacent,
                         float minSimilarity = 0.5f) {
    std::vector<Found> result;
    for (const auto& match : rescorer.findCandidateTermsForWord(word, adjacent, minSimilarity)) {
        result.push_back({match.term.text(), match.similarity, match.spanLength});
    }
    return result;
}

TEST(VocabularyRescorerMatching, ScanFindsWordsGluedWordsAndPhrasesBestFirst) {
    const auto penalised = [](float similarity, float shorter, float longer) {
        // The penalty for a glued form is the similarity times the square root of the shorter
        // length over the longer.
        return similarity * std::sqrt(shorter / longer);
    };
    struct Case {
        const char* name;
        std::vector<CustomVocabularyTerm> terms;
        std::string word;
        std::vector<std::string> adjacent;
        std::vector<Found> expected;
    };
    // Worked numbers: "mac"+"boo" glues to "macboo", one edit from "macbook" (1 − 1/7), then
    // scaled by √(6/7). "a b c" glues only two words, since "abc" is under six characters, so "ab"
    // scores (1 − 1/3)·√(2/3). Against "new york city now", the 13-character term is four edits
    // over 17. "new york" is five edits over 13. Ties on similarity put the longer span first,
    // then keep term order.
    const std::vector<Case> cases = {
        {"an equal word comes first", {term("Hallo"), term("Hello")}, "hello", {},
         {{"Hello", 1.0f, 1}, {"Hallo", 0.8f, 1}}},
        {"a split word is glued with the square-root penalty", {term("MacBook")}, "mac", {"boo"},
         {{"MacBook", penalised(1.0f - 1.0f / 7, 6, 7), 2}}},
        {"three words glue only past five characters", {term("abc"), term("abcdef")}, "a", {"b", "c"},
         {{"abc", penalised(1.0f - 1.0f / 3, 2, 3), 2}}},
        {"three glued words", {term("abcdef")}, "ab", {"cd", "ef"},
         {{"abcdef", 1.0f, 3}, {"abcdef", penalised(1.0f - 2.0f / 6, 4, 6), 2}}},
        {"no glue with an empty next word", {term("abcdefg")}, "ab", {"", "cdefg"}, {}},
        {"a two-word term needs a following word", {term("New York")}, "new", {}, {}},
        {"phrases of two to four words", {term("New York City")}, "new", {"york", "city", "now"},
         {{"New York City", 1.0f, 3}, {"New York City", 1.0f - 4.0f / 17, 4}, {"New York City", 1.0f - 5.0f / 13, 2}}},
        {"equal similarity: longer span first, then discovery order",
         {term("Hella"), term("Hello"), term("Hallo"), term("Hello World")}, "hello", {"world"},
         {{"Hello World", 1.0f, 2}, {"Hello", 1.0f, 1}, {"Hella", 0.8f, 1}, {"Hallo", 0.8f, 1}}},
        {"nothing for an empty word", {term("Hello")}, "", {"hello"}, {}},
    };
    for (const Case& c : cases) {
        const Rescorer rescorer = rescorerOf(c.terms);
        EXPECT_EQ(found(rescorer, c.word, c.adjacent), c.expected) << c.name;
    }
}

TEST(VocabularyRescorerMatching, TreeModeFindsTheScanMatchesAndPhrasesOfAnyTerm) {
    const std::vector<CustomVocabularyTerm> terms = {term("MacBook"), term("Hello"), term("Hallo"),
                                                     term("New York")};
    const Rescorer scan = rescorerOf(terms);
    const Rescorer tree = rescorerOf(terms, true);
    const auto sorted = [](std::vector<Found> list) {
        std::ranges::sort(list, [](const Found& a, const Found& b) {
            return std::tie(a.term, a.span, a.similarity) < std::tie(b.term, b.span, b.similarity);
        });
        return list;
    };
    // For a single word the tree finds exactly what the scan finds, though maybe in another order.
    EXPECT_EQ(sorted(found(tree, "hello", {})), sorted(found(scan, "hello", {})));
    // Glued, "newyork" lies one edit from "new york": a glued query finds the two-word term too...
    std::vector<Found> newYork = found(scan, "new", {"york"});
    ASSERT_EQ(newYork, (std::vector<Found>{{"New York", 1.0f, 2}}));
    // "newyork" (7 characters) is one edit from "new york" (8), giving 1 − 1/8, then the glue
    // penalty √(7/8).
    newYork.push_back({"New York", (1.0f - 1.0f / 8) * std::sqrt(7.0f / 8), 2});
    EXPECT_EQ(found(tree, "new", {"york"}), newYork);
    // ...and "mac book" lies one edit from "macbook": a phrase query finds the single-word term.
    std::vector<Found> expected = found(scan, "mac", {"book"});
    ASSERT_EQ(expected, (std::vector<Found>{{"MacBook", 1.0f, 2}}));
    // A phrase carries no glue penalty, so "mac book" against "macbook" is just 1 − 1/8.
    expected.push_back({"MacBook", 1.0f - 1.0f / 8, 2});
    EXPECT_EQ(found(tree, "mac", {"book"}), expected);

    // Whatever threshold a vocabulary carries, the distance bound stays within [-1, 3].
    EXPECT_EQ(sorted(found(tree, "hxxxo", {}, -1e30f)), sorted({{"Hello", 0.4f, 1}, {"Hallo", 0.4f, 1}}));
    EXPECT_TRUE(found(tree, "hello", {}, std::numeric_limits<float>::quiet_NaN()).empty());
    EXPECT_TRUE(found(tree, "hello", {}, 1e30f).empty());
}

TEST(VocabularyRescorerGuards, LengthRatioAndStopwordRules) {
    struct Ratio {
        const char* word;
        const char* term;
        float minSimilarity;
        float expected;
    };
    // A two-letter word against a four-letter term raises 0.6 to 0.8 but leaves a higher 0.9
    // alone. A three-letter word (ratio 0.75), a five-letter word at ratio 0.5 and two empty
    // strings all keep 0.6, so the ratio alone does not trigger the rule.
    for (const Ratio& c : std::vector<Ratio>{{"ab", "abcd", 0.6f, 0.8f},
                                             {"ab", "abcd", 0.9f, 0.9f},
                                             {"abc", "abcd", 0.6f, 0.6f},
                                             {"abcde", "abcdefghij", 0.6f, 0.6f},
                                             {"", "", 0.6f, 0.6f}}) {
        EXPECT_FLOAT_EQ(Rescorer::checkLengthRatioRules(c.word, c.term, 0.1f, c.minSimilarity), c.expected)
            << c.word << " " << c.term << " " << c.minSimilarity;
    }

    struct Stop {
        std::vector<std::string> span;
        float current;
        bool skip;
        float adjusted;
    };
    // A lone stopword is skipped. A three-word span with a stopword inside raises 0.55 to 0.85 but
    // never lowers a higher value. "mac" and "went home" pass unchanged.
    for (const Stop& c : std::vector<Stop>{{{"the"}, 0.5f, true, 0.5f},
                                           {{"mac"}, 0.5f, false, 0.5f},
                                           {{"piece", "of", "cake"}, 0.55f, false, 0.85f},
                                           {{"piece", "of", "cake"}, 0.9f, false, 0.9f},
                                           {{"went", "home"}, 0.55f, false, 0.55f}}) {
        const auto decision = Rescorer::checkStopwordRules(c.span.front(), static_cast<std::int64_t>(c.span.size()),
                                                           c.span, "term", c.current);
        EXPECT_EQ(decision.shouldSkip, c.skip) << c.span.front();
        EXPECT_FLOAT_EQ(decision.adjustedMinSimilarity, c.adjusted) << c.span.front();
    }
}

Rescorer::PendingReplacement pendingOf(const std::string& replacement, Ids span, float similarity) {
    Rescorer::CTCMatchCandidate candidate;
    // The original phrase is tagged with the span's first index, or -1 for an empty span.
    candidate.originalPhrase = "orig" + std::to_string(span.empty() ? -1 : span.front());
    candidate.vocabTerm = replacement;
    candidate.spanLength = static_cast<std::int64_t>(span.size());
    candidate.spanIndices = std::move(span);
    candidate.similarity = similarity;
    // Every result replaces, with original score -5, replacement score -1 and reason "why", as the
    // checks below expect.
    return {candidate, {true, -5.0f, -1.0f, replacement, "why"}, similarity};
}

TEST(VocabularyRescorerFinalizer, BucketsThenShorterSpansWinAndSpansAreReplacedOnce) {
    struct Case {
        const char* name;
        std::vector<Rescorer::PendingReplacement> pending;
        std::string text;
        std::vector<std::string> applied;
    };
    // Higher similarity wins across buckets (0.93 over 0.91), and within a bucket (0.90 with 0.91)
    // the shorter span wins. Once a span is written, any span overlapping it is skipped: Z at 0.9
    // takes words 2 and 3, so X and Y, which both overlap it, are dropped. Empty spans and indices
    // outside the four words are ignored.
    const std::vector<Case> cases = {
        {"0.93 beats 0.91 across buckets", {pendingOf("X", {0}, 0.91f), pendingOf("Y", {0, 1}, 0.93f)}, "Y c d",
         {"Y"}},
        {"0.90 and 0.91 share a bucket: the shorter span wins",
         {pendingOf("X", {0, 1}, 0.91f), pendingOf("Y", {1}, 0.90f)}, "a Y c d", {"Y"}},
        {"a two-word span is written once; spans overlapping it are skipped",
         {pendingOf("X", {1, 2}, 0.8f), pendingOf("Y", {3}, 0.6f), pendingOf("Z", {2, 3}, 0.9f)}, "a b Z", {"Z"}},
        {"spans without indices or outside the words are skipped",
         {pendingOf("X", {}, 1.0f), pendingOf("Y", {3, 4}, 1.0f), pendingOf("Z", {-1}, 1.0f)}, "a b c d", {}},
        {"nothing pending", {}, "a b c d", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Words words = wordsOf({"a", "b", "c", "d"}, 0, 1);
        std::set<std::int64_t> replaced;
        std::vector<Rescorer::RescoringResult> results;
        // The replaced set and results vector are passed in and filled, and results must end up
        // equal to the output's replacements.
        const auto output = Rescorer::finalizeReplacements(c.pending, words, replaced, results);
        EXPECT_EQ(output.text, c.text);
        EXPECT_EQ(output.wasModified, !c.applied.empty());
        ASSERT_EQ(output.replacements.size(), c.applied.size());
        for (std::size_t i = 0; i < c.applied.size(); ++i) {
            EXPECT_EQ(output.replacements[i].replacementWord, c.applied[i]);
            EXPECT_EQ(output.replacements[i].replacementScore, -1.0f);
            EXPECT_EQ(output.replacements[i].originalScore, -5.0f);
            EXPECT_TRUE(output.replacements[i].shouldReplace);
            EXPECT_EQ(output.replacements[i].reason, "why");
        }
        EXPECT_EQ(results, output.replacements);
    }
}

// ---------------------------------------------------------------------------------------------------------------
// CTC match evaluation

Rescorer::CTCMatchCandidate candidateOf(const std::string& original, const std::string& vocabTerm, Ids tokens,
                                        double start, double end) {
    Rescorer::CTCMatchCandidate candidate;
    candidate.originalPhrase = original;
    candidate.vocabTerm = vocabTerm;
    candidate.vocabTokens = std::move(tokens);
    // Span length is the number of spaces plus one, so "New york" spans 2 words. The indices are
    // always {0}.
    candidate.spanLength = static_cast<std::int64_t>(std::ranges::count(original, ' ')) + 1;
    candidate.spanIndices = {0};
    candidate.spanStartTime = start;
    candidate.spanEndTime = end;
    return candidate;
}

TEST(VocabularyRescorerEvaluation, SearchRangeIsTheSpanWidenedByTheTruncatedMargin) {
    // 1.00 to 1.40 s at 0.08 s per frame with a 0.5 s margin: frames [12 - 6, 17 + 6).
    const Rescorer rescorer = rescorerOf({});
    for (const auto& [frame, inside] : std::vector<std::pair<std::int64_t, bool>>{
             {5, false}, {6, true}, {22, true}, {23, false}}) {
        // Piece 5 dominates only the listed frame, so a boosted score above -1 shows that frame
        // fell inside the search range. The truncations are 1.00 / 0.08 = 12.5 → 12, 1.40 / 0.08 =
        // 17.5 → 17 and 0.5 / 0.08 = 6.25 → 6.
        const LogProbs frames = codedFrames(40, {{frame, 5}});
        const auto result =
            rescorer.evaluateCTCMatch(candidateOf("turn", "Term", {5}, 1.0, 1.4), frames, 0.08, 0.0f, 0.5);
        EXPECT_EQ(result.boostedVocabScore > -1.0f, inside) << frame;
    }
    // The start is clamped to 0 and the end to the frames at hand.
    // Margins at the ends of the 64-bit range saturate rather than wrap.
    const auto wide = rescorer.evaluateCTCMatch(candidateOf("turn", "Term", {5}, 1.0, 1.4), codedFrames(40, {{30, 5}}),
                                                0.08, 0.0f, -0x1p63 * 0.08);
    EXPECT_EQ(wide.boostedVocabScore, -kInf);
    const auto huge = rescorer.evaluateCTCMatch(candidateOf("turn", "Term", {5}, 1.0, 1.4), codedFrames(40, {{30, 5}}),
                                                0.08, 0.0f, 0x1p62 * 0.08);
    EXPECT_GT(huge.boostedVocabScore, -1.0f);
    // Three seconds at 0.08 s per frame exceeds the ten frames, so the range clamps to all ten and
    // both pieces, in frames 0 and 9, are used.
    const auto edges = rescorer.evaluateCTCMatch(candidateOf("turn", "Term", {5, 6}, 0.0, 3.0),
                                                 codedFrames(10, {{0, 5}, {9, 6}}), 0.08, 0.0f, 0.5);
    EXPECT_GT(edges.boostedVocabScore, -1.0f);
    EXPECT_TRUE(edges.shouldReplace);
}

TEST(VocabularyRescorerEvaluation, DecisionScoresAndReasons) {
    // Every piece at -5.42 except piece 5 at -3.10 in frame 3 and a free blank: the reason of the example, to the
    // character ("turn" is "▁", two unknowns, "r", an unknown: five pieces a blank apart at most).
    LogProbs flat(20, std::vector<float>(kPieces, -5.42f));
    for (auto& frame : flat) frame[kBlank] = 0.0f;
    flat[3][5] = -3.10f;
    const Rescorer rescorer = rescorerOf({});
    // With a bonus of 0, piece 5's -3.10 at frame 3 beats the original's -5.42, so the term
    // replaces the word.
    const auto example = rescorer.evaluateCTCMatch(candidateOf("turn", "Term", {5}, 0.2, 0.4), flat, 0.1, 0.0f, 0.5);
    EXPECT_TRUE(example.shouldReplace);
    EXPECT_EQ(example.reason, "CTC-vs-CTC: 'Term'=-3.10 > 'turn'=-5.42");
    EXPECT_EQ(example.replacement, "Term");

    // The capitalisation of a multi-word span follows its first word; the bonus grows with the chosen tokens.
    const auto multi = rescorer.evaluateCTCMatch(candidateOf("New york", "new york", {5, 7, 5, 7, 5, 7}, 0.2, 0.4),
                                                 flat, 0.1, 3.0f, 0.5);
    EXPECT_EQ(multi.replacement, "New york");
    EXPECT_TRUE(multi.reason.starts_with("CTC-vs-CTC (multi-word): 'new york'=")) << multi.reason;
    EXPECT_NEAR(multi.boostedVocabScore, (5 * -5.42f - 3.10f) / 6 + 3.9f, 1e-4f);

    // A tie keeps the original: the term's own tokens are the original's, and cbw is 0.
    const LogProbs hello = codedFrames(20, {{5, 16}});
    // The original and the term encode to the same piece 16, so both score alike and the tie does
    // not replace.
    const auto tie = rescorer.evaluateCTCMatch(candidateOf("hello", "Hello", {16}, 0.4, 0.6), hello, 0.1, 0.0f, 0.5);
    EXPECT_FALSE(tie.shouldReplace);
    EXPECT_EQ(tie.originalScore, tie.boostedVocabScore);

    // The term's boundary-free pieces ("he", "llo") win when they fit the frames better, and set the bonus.
    const auto inside = rescorer.evaluateCTCMatch(candidateOf("yellow", "hello", {16}, 0.4, 0.6),
                                                  codedFrames(20, {{5, 12}, {6, 14}}), 0.1, 3.0f, 0.5);
    EXPECT_TRUE(inside.shouldReplace);
    EXPECT_GT(inside.boostedVocabScore, 2.9f);

    // A span beyond the frames keeps the original with both scores impossible.
    const auto beyond = rescorer.evaluateCTCMatch(candidateOf("turn", "Term", {5}, 10.0, 11.0), flat, 0.1, 4.5f, 0.5);
    EXPECT_FALSE(beyond.shouldReplace);
    EXPECT_EQ(beyond.originalScore, -kInf);
    EXPECT_EQ(beyond.boostedVocabScore, -kInf);
    EXPECT_EQ(beyond.reason, "CTC-vs-CTC: 'Term'=-inf > 'turn'=-inf");

    // Without a tokenizer the original cannot be scored and stays -inf. The term's given ids still
    // score -3.10, with no bonus added despite the 4.5 passed.
    const auto noTokenizer = rescorerOf({}, false, {}, nullptr).evaluateCTCMatch(
        candidateOf("turn", "Term", {5}, 0.2, 0.4), flat, 0.1, 4.5f, 0.5);
    EXPECT_FALSE(noTokenizer.shouldReplace);
    EXPECT_EQ(noTokenizer.reason, "No tokenizer available");
    EXPECT_EQ(noTokenizer.originalScore, -kInf);
    EXPECT_FLOAT_EQ(noTokenizer.boostedVocabScore, -3.10f);
    EXPECT_EQ(noTokenizer.replacement, "Term");

}

TEST(VocabularyRescorerEvaluation, FrameArithmeticOutsideSixtyFourBitsIsRefused) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        double frameDuration;
        double start;
        double margin;
    };
    const LogProbs frames = codedFrames(20, {{3, 5}});
    const Rescorer rescorer = rescorerOf({});
    // Each case is refused: zero, negative, NaN or infinite frame durations, and 0.2 / 1e-320,
    // which overflows to infinity. An infinite or NaN start is refused too. So are margins of
    // 1e300 / 0.1 and -1e19 / 0.1 = -1e20 frames, beyond the 64-bit range of about ±9.2e18.
    for (const Case& c : std::vector<Case>{{0.0, 0.2, 0.5},
                                           {-0.1, 0.2, 0.5},
                                           {nan, 0.2, 0.5},
                                           {inf, 0.2, 0.5},
                                           {1e-320, 0.2, 0.5},
                                           {0.1, inf, 0.5},
                                           {0.1, nan, 0.5},
                                           {0.1, 0.2, 1e300},
                                           {0.1, 0.2, -1e19}}) {
        const auto result =
            rescorer.evaluateCTCMatch(candidateOf("turn", "Term", {5}, c.start, 0.4), frames, c.frameDuration, 4.5f,
                                      c.margin);
        EXPECT_FALSE(result.shouldReplace) << c.frameDuration << " " << c.start << " " << c.margin;
        EXPECT_EQ(result.originalScore, -kInf);
        EXPECT_EQ(result.boostedVocabScore, -kInf);
        EXPECT_EQ(result.reason, "CTC-vs-CTC: 'Term'=-inf > 'turn'=-inf");
    }
}

// ---------------------------------------------------------------------------------------------------------------
// The rescoring passes

// "mac book hallo" with MacBook's pieces (5, 6, 7) under "mac book" and Hello's (16) under "hallo".
struct MacBookScene {
    std::vector<TokenTiming> tokens = {token(kMark + "mac", 1.0, 1.2), token(kMark + "bo", 1.2, 1.3),
                                       token("ok", 1.3, 1.5), token(kMark + "hal", 3.0, 3.2), token("lo", 3.2, 3.4)};
    // Words run "mac" 1.0–1.2, "book" 1.2–1.5 and "hallo" 3.0–3.4. At 0.1 s per frame, pieces 5, 6
    // and 7 sit at 1.1–1.3 s under "mac book", and piece 16 sits at 3.1 s under "hallo".
    LogProbs frames = codedFrames(40, {{11, 5}, {12, 6}, {13, 7}, {31, 16}});
};

TEST(VocabularyRescorerPasses, BothPassesTurnMacBookIntoTheTermAndLeaveAnotherTermsFormAlone) {
    const MacBookScene scene;
    // Runs the term-centric scan and the word-centric tree path on the same scene.
    for (const bool useBKTree : {false, true}) {
        SCOPED_TRACE(useBKTree ? "word-centric" : "term-centric");
        const Rescorer rescorer =
            rescorerOf({term("MacBook", Ids{5, 6, 7}), term("Hello", Ids{16}), term("Hallo", Ids{4})}, useBKTree);
        // The arguments are 0.1 s frames, bonus 4.5, a 0.5 s margin and a minimum similarity of
        // 0.52.
        const auto output =
            rescorer.ctcTokenRescore("mac book hallo", scene.tokens, scene.frames, 0.1, 4.5f, 0.5, 0.52f);
        EXPECT_EQ(output.text, "MacBook hallo");
        ASSERT_EQ(output.replacements.size(), 1u);
        EXPECT_EQ(output.replacements[0].originalWord, "mac book");
        EXPECT_EQ(output.replacements[0].replacementWord, "MacBook");
        EXPECT_TRUE(output.wasModified);
    }
}

TEST(VocabularyRescorerPasses, NothingToRescoreGivesTheTranscriptBack) {
    const MacBookScene scene;
    for (const bool useBKTree : {false, true}) {
        const Rescorer rescorer = rescorerOf({term("MacBook", Ids{5, 6, 7})}, useBKTree);
        // With no frames or no tokens, the transcript comes back verbatim, double space and all.
        const auto noFrames = rescorer.ctcTokenRescore("as  decoded", scene.tokens, {}, 0.1, 4.5f, 0.5, 0.52f);
        EXPECT_EQ(noFrames, (Rescorer::RescoreOutput{"as  decoded", {}, false}));
        const auto noWords = rescorer.ctcTokenRescore("as  decoded", {}, scene.frames, 0.1, 4.5f, 0.5, 0.52f);
        EXPECT_EQ(noWords, (Rescorer::RescoreOutput{"as  decoded", {}, false}));
        // Already right: the words come back joined, unmodified.
        const std::vector<TokenTiming> right = {token(kMark + "MacBook", 1.0, 1.5), token(kMark + " ", 2, 3),
                                                token(kMark + "rocks", 3.0, 3.2)};
        // When words exist but nothing is replaced, the text is rebuilt from the word timings
        // rather than the given transcript, and the whitespace-only word is dropped.
        EXPECT_EQ(rescorer.ctcTokenRescore("x", right, scene.frames, 0.1, 4.5f, 0.5, 0.52f),
                  (Rescorer::RescoreOutput{"MacBook rocks", {}, false}));
    }
}

TEST(VocabularyRescorerPasses, StopwordsShortWordsAndShortTermsAreNotRewritten) {
    // Piece 16 everywhere a word is spoken: the CTC evidence would favour the terms.
    const LogProbs frames = codedFrames(60, {{5, 16}, {15, 16}, {25, 16}, {35, 16}, {45, 16}});
    const std::vector<TokenTiming> tokens = {token(kMark + "the", 0.4, 0.6), token(kMark + "he", 1.4, 1.6),
                                             token(kMark + "hi", 2.4, 2.6)};
    for (const bool useBKTree : {false, true}) {
        SCOPED_TRACE(useBKTree ? "word-centric" : "term-centric");
        // "the" is a stopword and "the he" holds one; "he" against "Hehe" needs 0.8 as a short word; "Ha" (0.5
        // from "hi") is shorter than three characters.
        const Rescorer rescorer = rescorerOf({term("Thee", Ids{16}), term("Hehe", Ids{16}), term("Ha", Ids{16}),
                                              term("filler1"), term("filler2"), term("filler3"), term("filler4"),
                                              term("filler5"), term("filler6"), term("filler7"), term("filler8")},
                                             useBKTree);
        const auto output = rescorer.ctcTokenRescore("the he hi", tokens, frames, 0.1, 4.5f, 0.5, 0.5f);
        EXPECT_EQ(output.text, "the he hi");
        EXPECT_FALSE(output.wasModified);
    }
}

TEST(VocabularyRescorerPasses, SpotterAnchoredCandidatesOnlyForTenTermsOrFewer) {
    // "zebra" looks nothing like Hello, but Hello's piece is what was spoken there.
    const std::vector<TokenTiming> tokens = {token(kMark + "zebra", 1.0, 1.4)};
    const LogProbs frames = codedFrames(30, {{12, 16}});
    // Piece 16 dominates frame 12 (1.2 s), inside "zebra". Fillers without CTC ids pad the
    // vocabulary to 10 or 11 terms, and only with 10 does the spotter's detection turn "zebra"
    // into Hello.
    for (const std::size_t count : {10u, 11u}) {
        std::vector<CustomVocabularyTerm> terms = {term("Hello", Ids{16})};
        while (terms.size() < count) terms.push_back(term("filler" + std::to_string(terms.size())));
        const auto output =
            rescorerOf(terms).ctcTokenRescore("zebra", tokens, frames, 0.1, 4.5f, 0.5, 0.5f);
        EXPECT_EQ(output.text, count <= 10 ? "Hello" : "zebra") << count;
    }
}

// ---------------------------------------------------------------------------------------------------------------
// Spotter-anchored candidates

TEST(VocabularyRescorerSpotterAnchored, WordIndicesOfARange) {
    struct Case {
        const char* name;
        Words words;
        double start;
        double end;
        Ids expected;
    };
    // Ranges include touching word ends. A range overlapping no word takes the word with the
    // nearest midpoint: for 1.0–1.2 the midpoint 1.1 is 0.65 from b's 1.75 and 0.85 from a's 0.25.
    // For 0.9–1.1 both words are 0.75 away and the earlier one wins. A word ending before it
    // starts stops the run, and an empty range or no words give nothing.
    const std::vector<Case> cases = {
        {"overlapping words", wordsOf({"a", "b", "c", "d"}, 0, 1), 0.5, 2.5, {0, 1, 2}},
        {"touching ends count", wordsOf({"a", "b", "c"}, 0, 1), 1.0, 2.0, {0, 1, 2}},
        {"a pause: the nearest midpoint", {{"a", 0.0, 0.5}, {"b", 1.5, 2.0}}, 1.0, 1.2, {1}},
        {"equally near: the earlier word", {{"a", 0.0, 0.5}, {"b", 1.5, 2.0}}, 0.9, 1.1, {0}},
        {"non-monotonic timings end the run", {{"a", 1.0, 1.2}, {"b", 1.3, 0.5}, {"c", 1.4, 1.6}}, 1.0, 1.6, {0}},
        {"an empty range", wordsOf({"a"}, 0, 1), 0.5, 0.5, {}},
        {"no words", {}, 0.0, 1.0, {}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Access::wordIndices(c.words, c.start, c.end), c.expected) << c.name;
    }
}

TEST(VocabularyRescorerSpotterAnchored, SpansWhereTheSpotterHearsATerm) {
    struct Case {
        const char* name;
        Words words;
        std::map<std::int64_t, std::int64_t> pieces;  // frames of piece 16 ("hello")
        std::vector<Ids> spans;
    };
    // Frame 14 (1.4 s) falls in the pause, nearer alpha's midpoint 0.5 than beta's 2.5. Spans hold
    // at most four words, and a span of only stopwords is skipped. Words that already normalise to
    // a vocabulary form, even another term's, are left alone. "Yello!" normalises to Hello's
    // alias.
    const std::vector<Case> cases = {
        {"a detection in a pause takes the nearest word", {{"alpha", 0.0, 1.0}, {"beta", 2.0, 3.0}}, {{14, 16}},
         {{0}}},
        {"the same term on the same span is weighed once", {{"alpha", 0.0, 1.0}, {"beta", 2.0, 3.0}},
         {{3, 16}, {8, 2}, {14, 16}}, {{0}}},
        {"four words are a span", wordsOf({"ab", "cd", "ef", "gh"}, 1.0, 0.025), {{10, 16}}, {{0, 1, 2, 3}}},
        {"five words are not", wordsOf({"ab", "cd", "ef", "gh", "ij"}, 1.0, 0.02), {{10, 16}}, {}},
        {"a lone stopword", wordsOf({"the"}, 1.0, 0.1), {{10, 16}}, {}},
        {"only stopwords", wordsOf({"of", "the"}, 1.0, 0.05), {{10, 16}}, {}},
        {"a stopword with another word", wordsOf({"of", "cake"}, 1.0, 0.05), {{10, 16}}, {{0, 1}}},
        {"already the term's alias", wordsOf({"Yello!"}, 1.0, 0.1), {{10, 16}}, {}},
        {"already the term", wordsOf({"HELLO"}, 1.0, 0.1), {{10, 16}}, {}},
        {"another term's form", wordsOf({"world"}, 1.0, 0.1), {{10, 16}}, {}},
        {"a misheard word", wordsOf({"jello"}, 1.0, 0.1), {{10, 16}}, {{0}}},
    };
    // Hi shares piece 16 with Hello, yet every expected candidate names Hello.
    const Rescorer rescorer = rescorerOf({term("Hello", Ids{16}, std::vector<std::string>{"yello"}),
                                          term("World", Ids{24}), term("Hi", Ids{16})});
    // Two detections of Hello: one in "alpha", one in the pause after it (piece 2 between them ends the first).
    const auto hello = vocabularyOf({term("Hello", Ids{16})});
    // The second case's frames yield two Hello detections, so its single candidate shows that both
    // were folded into one.
    ASSERT_EQ(rescorer.spotter().spotKeywordsFromLogProbs(codedFrames(40, cases[1].pieces), 0.1, hello, -10.0f)
                  .detections.size(),
              2u);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto pending = Access::spotterAnchored(rescorer, c.words, codedFrames(40, c.pieces));
        ASSERT_EQ(pending.size(), c.spans.size());
        for (std::size_t i = 0; i < pending.size(); ++i) {
            const auto& candidate = pending[i].candidate;
            EXPECT_EQ(candidate.spanIndices, c.spans[i]);
            EXPECT_EQ(candidate.vocabTerm, "Hello");
            // A candidate's times run from its first word's start to its last word's end.
            EXPECT_EQ(candidate.spanStartTime, c.words[static_cast<std::size_t>(c.spans[i].front())].startTime);
            EXPECT_EQ(candidate.spanEndTime, c.words[static_cast<std::size_t>(c.spans[i].back())].endTime);
            EXPECT_TRUE(pending[i].result.shouldReplace);
            EXPECT_EQ(pending[i].similarity, candidate.similarity);
        }
    }
}

}  // namespace
}  // namespace sonoscribe
