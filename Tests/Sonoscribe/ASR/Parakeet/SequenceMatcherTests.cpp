/*
 * Checks the three SequenceMatcher searches; a match gives the start in the first sequence, the
 * start in the second and the length, so {2, 0, 2} pairs previous[2..3] with current[0..1].
 * Suffix-prefix needs an overlap of at least two, bounded search keeps the longest and then the
 * earliest run, and the subsequence search returns its runs in order.
 */
#include "Sonoscribe/ASR/Parakeet/SequenceMatcher.hpp"

#include <gtest/gtest.h>

using namespace sonoscribe;

namespace {
const auto same = [](auto a, auto b) { return a == b; };
// Helpers wrap vectors as spans; decltype(same) ties the matcher to this lambda.
auto suffixPrefix(const std::vector<int>& p, const std::vector<int>& c, std::int64_t maxOverlap, decltype(same) m) {
    return SequenceMatcher::findSuffixPrefixMatch(std::span<const int>(p), std::span<const int>(c), maxOverlap, m);
}
auto bounded(const std::vector<int>& p, const std::vector<int>& c, std::int64_t maxLength, std::int64_t bound,
             decltype(same) m) {
    return SequenceMatcher::findBoundedSubstringMatch(std::span<const int>(p), std::span<const int>(c), maxLength, bound, m);
}
auto lcs(const std::vector<char>& l, const std::vector<char>& r, decltype(same) m) {
    return SequenceMatcher::findLongestCommonSubsequence(std::span<const char>(l), std::span<const char>(r), m);
}
}  // namespace

TEST(SequenceMatcher, SuffixPrefixNeedsTwoElements) {
    const std::vector<int> previous = {5, 6, 7, 8};
    const std::vector<int> current = {7, 8, 9};
    EXPECT_EQ(suffixPrefix(previous, current, 12, same), (SequenceMatch{2, 0, 2}));
    const std::vector<int> single = {8, 1};
    EXPECT_FALSE(suffixPrefix(previous, single, 12, same));
    // A cap of 1 is below the two-element minimum, so even the 7, 8 overlap is refused.
    EXPECT_FALSE(suffixPrefix(previous, current, 1, same));
}

TEST(SequenceMatcher, BoundedSearchPrefersLongestThenEarliest) {
    const std::vector<int> previous = {1, 2, 3, 4, 5};
    const std::vector<int> current = {9, 3, 4, 10};
    EXPECT_EQ(bounded(previous, current, 15, 20, same),
              (SequenceMatch{2, 1, 2}));
    // The run lies beyond the boundary bound of current positions.
    EXPECT_FALSE(bounded(previous, current, 15, 1, same));
    const std::vector<int> repeated = {3, 4, 3, 4};
    const std::vector<int> probe = {3, 4};
    // {3, 4} occurs at 0 and at 2 with equal length, and the earlier start wins.
    EXPECT_EQ(bounded(repeated, probe, 15, 20, same),
              (SequenceMatch{0, 0, 2}));
}

TEST(SequenceMatcher, LongestCommonSubsequenceBreaksTiesTowardRight) {
    const std::vector<char> left = {'a', 'b', 'c'};
    const std::vector<char> right = {'b', 'a', 'c'};
    const auto matches = lcs(left, right, same);
    EXPECT_EQ(matches, (std::vector<SequenceMatch>{{1, 0, 1}, {2, 2, 1}}));
    EXPECT_TRUE((lcs({}, right, same)).empty());
}
