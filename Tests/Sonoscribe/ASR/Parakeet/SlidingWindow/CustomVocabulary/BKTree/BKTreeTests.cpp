/*
 * Checks BK-tree search against a brute-force Levenshtein scan, and pins down how it handles case,
 * duplicate records, distance bounds and an empty tree. Every query is compared as a multiset of
 * (lowercased stored text, distance) pairs, because the tree promises no result order and each
 * duplicate must appear. Random words come from a fixed seed and mix one-byte letters with a
 * two-byte one. Fixed queries add uppercase and a combining accent.
 */
#include "Sonoscribe/ASR/Parakeet/SlidingWindow/CustomVocabulary/BKTree/BKTree.hpp"

#include <limits>
#include <random>
#include <set>

#include <gtest/gtest.h>

#include "Sonoscribe/Shared/StringUtils.hpp"
#include "Sonoscribe/Shared/UnicodeText.hpp"

namespace sonoscribe {
namespace {

// Wraps each text in a term through the one-argument constructor and keeps the input order.
std::vector<CustomVocabularyTerm> termsOf(const std::vector<std::string>& texts) {
    std::vector<CustomVocabularyTerm> terms;
    for (const std::string& text : texts) terms.emplace_back(text);
    return terms;
}

// (stored text, distance) of every result, as a set: the search promises no order.
std::multiset<std::pair<std::string, std::int64_t>> found(const BKTree& tree, std::string_view query,
                                                          std::int64_t maxDistance) {
    std::multiset<std::pair<std::string, std::int64_t>> results;
    for (const BKTree::SearchResult& result : tree.search(query, maxDistance)) {
        // Each result's normalized text must be its own term's lowercased text, which is what the
        // brute-force side computes with UnicodeText::lowercased.
        EXPECT_EQ(result.term.textLowercased(), result.normalizedText);
        results.emplace(result.normalizedText, result.distance);
    }
    return results;
}

TEST(BKTreeTest, AgreesWithABruteForceScanOfRandomWords) {
    std::mt19937 random(7);
    const std::string letters = "abcdeé";  // a two-byte letter among them
    auto word = [&] {
        std::string text;
        const int length = std::uniform_int_distribution<int>(1, 7)(random);
        for (int i = 0; i < length; ++i) {
            const int pick = std::uniform_int_distribution<int>(0, 5)(random);
            // Index 5 of letters would be only the first byte of the two-byte letter, so pick 5
            // appends the whole string instead.
            text += pick == 5 ? std::string("é") : std::string(1, letters[static_cast<std::size_t>(pick)]);
        }
        return text;
    };
    std::vector<std::string> words;
    // Indices 0, 17, ..., 187 give twelve copies of "Ab", so queries must return duplicates one by
    // one.
    for (int i = 0; i < 200; ++i) words.push_back(i % 17 == 0 ? "Ab" : word());
    const BKTree tree(termsOf(words));
    EXPECT_EQ(tree.count(), 200);
    for (int q = 0; q < 60; ++q) {
        // Query 0 differs from the stored "Ab" only in case. Query 1 writes the accent as a
        // combining mark, unlike the precomposed letter in the words.
        const std::string query = q == 0 ? "AB" : (q == 1 ? "abe\u0301" : word());
        // Bounds cycle through 0, 1, 2 and 3 as q advances.
        const std::int64_t maxDistance = q % 4;
        std::multiset<std::pair<std::string, std::int64_t>> expected;
        for (const std::string& text : words) {
            const std::string stored = UnicodeText::lowercased(text);
            const auto d =
                static_cast<std::int64_t>(StringUtils::levenshteinDistance(UnicodeText::lowercased(query), stored));
            if (d <= maxDistance) expected.emplace(stored, d);
        }
        EXPECT_EQ(found(tree, query, maxDistance), expected) << query << " within " << maxDistance;
    }
}

TEST(BKTreeTest, BoundsDuplicatesAndCase) {
    const BKTree tree(termsOf({"Hello", "hello", "help", "yellow", "world"}));
    EXPECT_FALSE(tree.isEmpty());
    EXPECT_EQ(tree.count(), 5);
    using Found = std::multiset<std::pair<std::string, std::int64_t>>;
    // "Hello" and "hello" both lowercase to "hello", so one exact query returns two records.
    EXPECT_EQ(found(tree, "HELLO", 0), (Found{{"hello", 0}, {"hello", 0}}));
    // At bound 2, "help" (a substitution and a deletion) and "yellow" (a substitution and an
    // insertion) join, while "world" stays out.
    EXPECT_EQ(found(tree, "hello", 2), (Found{{"hello", 0}, {"hello", 0}, {"help", 2}, {"yellow", 2}}));
    EXPECT_EQ(found(tree, "hello", 1), (Found{{"hello", 0}, {"hello", 0}}));
    // A negative bound returns nothing, not even exact matches.
    EXPECT_TRUE(tree.search("hello", -1).empty());
    // The largest bound returns every record.
    EXPECT_EQ(tree.search("zzzzz", std::numeric_limits<std::int64_t>::max()).size(), 5u);
    const auto results = tree.search("Hello", 0);
    ASSERT_EQ(results.size(), 2u);
    EXPECT_NE(results[0].term.text(), results[1].term.text());  // both records, kept whole

    const BKTree empty(std::vector<CustomVocabularyTerm>{});
    EXPECT_TRUE(empty.isEmpty());
    EXPECT_EQ(empty.count(), 0);
    EXPECT_TRUE(empty.search("anything", 5).empty());
}

TEST(BKTreeTest, ManyDuplicatesAreAllFound) {
    std::vector<std::string> texts(20000, "same");
    texts.push_back("sa\u0301me");  // canonically different: one edit away
    texts.push_back("SAME");
    const BKTree tree(termsOf(texts));
    // The 20000 copies of "same" plus "SAME" match at bound 0. The combining-accent spelling is
    // one edit away and joins at bound 1.
    EXPECT_EQ(tree.search("same", 0).size(), 20001u);
    EXPECT_EQ(tree.search("same", 1).size(), 20002u);
}

}  // namespace
}  // namespace sonoscribe
