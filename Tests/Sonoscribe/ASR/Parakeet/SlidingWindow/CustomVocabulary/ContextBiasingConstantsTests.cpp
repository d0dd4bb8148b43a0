/*
 * Pins the vocabulary-size tiers of the rescorer configuration, and the sizes, overlap and sharing
 * of the two stopword sets.
 */
#include "Sonoscribe/ASR/Parakeet/SlidingWindow/CustomVocabulary/ContextBiasingConstants.hpp"

#include <gtest/gtest.h>

#include "Sonoscribe/ASR/Parakeet/SlidingWindow/CustomVocabulary/Rescorer/VocabularyRescorer.hpp"

namespace sonoscribe {
namespace {

TEST(ContextBiasingConstantsTest, vocabularySizeTiers) {
    // Up to ten terms, including zero and negative counts, give 0.5, 11 to 100 give 0.55, and more
    // give 0.6. The second value is 4.5 in every tier.
    const struct {
        std::int64_t terms;
        float minSimilarity;
    } cases[] = {{-1, 0.5f}, {0, 0.5f}, {1, 0.5f}, {10, 0.5f}, {11, 0.55f}, {100, 0.55f}, {101, 0.6f}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.terms);
        EXPECT_EQ(ContextBiasingConstants::rescorerConfig(c.terms),
                  (ContextBiasingConstants::VocabSizeConfig{c.minSimilarity, 4.5f}));
    }
}

TEST(ContextBiasingConstantsTest, stopwordSets) {
    const auto& single = VocabularyRescorer::stopwords();
    const auto& multi = VocabularyRescorer::multiWordStopwords();
    EXPECT_EQ(single.size(), 122u);
    EXPECT_EQ(multi.size(), 83u);
    EXPECT_TRUE(single.contains("been"));
    EXPECT_TRUE(single.contains("thought"));
    EXPECT_TRUE(multi.contains("been"));
    EXPECT_FALSE(multi.contains("thought"));
    // Every multi-word stopword must also be a single-word stopword.
    for (const auto& word : multi) {
        EXPECT_TRUE(single.contains(word)) << word;
    }
    // Equal addresses show that stopwords() hands back the same set on each call.
    EXPECT_EQ(&single, &VocabularyRescorer::stopwords());  // built once
}

}  // namespace
}  // namespace sonoscribe
