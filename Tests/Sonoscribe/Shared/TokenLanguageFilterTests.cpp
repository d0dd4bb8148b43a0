/*
 * Tests how filterTopK picks from parallel arrays of top-k token ids and logits. It keeps only
 * candidates whose vocabulary text fits the requested script and returns the one with the highest
 * logit. The probability it reports comes from a softmax over every candidate, not just the ones
 * that qualify.
 */
#include "Sonoscribe/Shared/TokenLanguageFilter.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

using namespace sonoscribe;

TEST(TokenLanguageFilter, PicksBestQualifyingCandidateWithSoftmaxOverAll) {
    const std::unordered_map<std::int64_t, std::string> vocabulary = {
        {1, "\xE2\x96\x81\xD0\xB4\xD0\xB0"},  // ▁да
        {2, "\xE2\x96\x81yes"},
        {3, "\xE2\x96\x81no"},
        {4, "\xE2\x96\x81"},
    };
    const std::int64_t ids[] = {1, 2};
    const float logits[] = {2.0f, 1.0f};
    // Token 1 has the larger logit but fails the Latin check, so token 2 is chosen.
    auto choice = TokenLanguageFilter::filterTopK(ids, logits, vocabulary, Script::latin);
    ASSERT_TRUE(choice);
    EXPECT_EQ(choice->tokenId, 2);
    // e^1/(e^2+e^1) = e^-1/(1+e^-1) ≈ 0.269. A softmax over the lone survivor would give 1.
    EXPECT_NEAR(choice->probability, std::exp(-1.0) / (1 + std::exp(-1.0)), 1e-6);

    const std::int64_t tied[] = {2, 3};
    const float equal[] = {1.0f, 1.0f};
    // When logits are equal, the earlier candidate wins.
    EXPECT_EQ(TokenLanguageFilter::filterTopK(tied, equal, vocabulary, Script::latin)->tokenId, 2);

    const std::int64_t five[] = {1, 1, 1, 3, 2};
    const float three[] = {5.0f, 5.0f, 5.0f};
    // Five ids against three logits is a length mismatch, which gives no choice at all.
    EXPECT_FALSE(TokenLanguageFilter::filterTopK(five, three, vocabulary, Script::latin));

    const std::int64_t missing[] = {99, 3};
    const float missingLogits[] = {9.0f, 0.0f};
    // Id 99 has no vocabulary entry, so it is skipped even though it has the top logit.
    EXPECT_EQ(TokenLanguageFilter::filterTopK(missing, missingLogits, vocabulary, Script::latin)->tokenId, 3);

    const float inf = -std::numeric_limits<float>::infinity();
    const std::int64_t one[] = {1, 4};
    const float allInf[] = {inf, inf};
    auto degenerate = TokenLanguageFilter::filterTopK(one, allInf, vocabulary, Script::greek);
    ASSERT_TRUE(degenerate);
    EXPECT_EQ(degenerate->tokenId, 4);  // only marks: qualifies everywhere
    // With every logit at negative infinity, the probability is 0, not the NaN a plain softmax
    // would give.
    EXPECT_EQ(degenerate->probability, 0.0f);
}
