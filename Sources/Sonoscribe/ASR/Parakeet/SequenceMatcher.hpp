#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace sonoscribe {

// One aligned run of two sequences.
struct SequenceMatch {
    std::int64_t leftStartIndex = 0;
    std::int64_t rightStartIndex = 0;
    std::int64_t length = 0;
    bool operator==(const SequenceMatch&) const = default;
};

// Alignment searches over two sequences; the matcher is always called as matcher(left element, right element).
namespace SequenceMatcher {

// Does the end of `previous` reappear at the very start of `current`? Runs of one element are never reported.
template <typename L, typename R, typename Matcher>
std::optional<SequenceMatch> findSuffixPrefixMatch(std::span<const L> previous, std::span<const R> current,
                                                   std::int64_t maxOverlap, Matcher matcher) {
    const auto previousCount = static_cast<std::int64_t>(previous.size());
    const std::int64_t longest = std::min({previousCount, static_cast<std::int64_t>(current.size()), maxOverlap});
    for (std::int64_t n = longest; n >= 2; --n) {
        bool matched = true;
        for (std::int64_t i = 0; i < n && matched; ++i) {
            matched = matcher(previous[static_cast<std::size_t>(previousCount - n + i)], current[static_cast<std::size_t>(i)]);
        }
        if (matched) {
            return SequenceMatch{previousCount - n, 0, n};
        }
    }
    return std::nullopt;
}

// Does a run from the tail of `previous` reappear near the start of `current`? Longest run first, then the
// earliest start in `previous`, then the earliest start in `current`.
template <typename L, typename R, typename Matcher>
std::optional<SequenceMatch> findBoundedSubstringMatch(std::span<const L> previous, std::span<const R> current,
                                                       std::int64_t maxSearchLength, std::int64_t boundarySearchFrames,
                                                       Matcher matcher) {
    const auto previousCount = static_cast<std::int64_t>(previous.size());
    const auto currentCount = static_cast<std::int64_t>(current.size());
    if (previousCount < 2 || currentCount < 2) {
        return std::nullopt;
    }
    const std::int64_t longest = std::min(currentCount, maxSearchLength);
    for (std::int64_t n = longest; n >= 2; --n) {
        for (std::int64_t j = std::max<std::int64_t>(0, previousCount - maxSearchLength); j <= previousCount - n; ++j) {
            const std::int64_t kEnd = std::min(currentCount - n + 1, boundarySearchFrames);
            for (std::int64_t k = 0; k < kEnd; ++k) {
                bool matched = true;
                for (std::int64_t i = 0; i < n && matched; ++i) {
                    matched = matcher(previous[static_cast<std::size_t>(j + i)], current[static_cast<std::size_t>(k + i)]);
                }
                if (matched) {
                    return SequenceMatch{j, k, n};
                }
            }
        }
    }
    return std::nullopt;
}

// Longest common subsequence as single-element matches with both indices ascending.
template <typename L, typename R, typename Matcher>
std::vector<SequenceMatch> findLongestCommonSubsequence(std::span<const L> left, std::span<const R> right,
                                                        Matcher matcher) {
    const std::size_t rows = left.size() + 1;
    const std::size_t columns = right.size() + 1;
    std::vector<std::int64_t> table(rows * columns, 0);
    auto at = [&](std::size_t i, std::size_t j) -> std::int64_t& { return table[i * columns + j]; };
    for (std::size_t i = 1; i < rows; ++i) {
        for (std::size_t j = 1; j < columns; ++j) {
            at(i, j) = matcher(left[i - 1], right[j - 1]) ? at(i - 1, j - 1) + 1 : std::max(at(i - 1, j), at(i, j - 1));
        }
    }
    std::vector<SequenceMatch> matches;
    std::size_t i = left.size();
    std::size_t j = right.size();
    while (i >= 1 && j >= 1) {
        if (matcher(left[i - 1], right[j - 1])) {
            matches.push_back({static_cast<std::int64_t>(i - 1), static_cast<std::int64_t>(j - 1), 1});
            --i;
            --j;
        } else if (at(i - 1, j) > at(i, j - 1)) {
            --i;
        } else {
            --j;
        }
    }
    std::reverse(matches.begin(), matches.end());
    return matches;
}

}  // namespace SequenceMatcher

}  // namespace sonoscribe
