#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <numeric>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace sonoscribe {

struct StringUtils {
    // The value of an optional "+" or "-" followed by one or more ASCII digits, when it fits a signed 64-bit
    // integer; none for anything else, the empty text and blanks included.
    static std::optional<std::int64_t> integerValue(std::string_view text) noexcept;
    // Every occurrence of `target` (literal bytes, left to right, not overlapping) replaced; none for an empty one.
    static std::string replacingOccurrences(std::string_view text, std::string_view target,
                                            std::string_view replacement);

    // Edit distance between two UTF-8 texts counted in user-perceived characters (extended grapheme clusters);
    // canonically equivalent characters are equal (a precomposed "é" equals "e" + combining acute). Insertion,
    // deletion and substitution cost 1 each. Invalid UTF-8 counts as replacement characters.
    static std::size_t levenshteinDistance(std::string_view a, std::string_view b);
    // The characters that distance compares: grapheme clusters in canonical decomposition, so that equal
    // elements are canonically equivalent characters. Lets a caller measure one text against many.
    static std::vector<std::string> canonicalCharacters(std::string_view text);

    // Edit distance between two sequences of comparable elements.
    template <typename T>
    static std::size_t levenshteinDistance(std::span<const T> a, std::span<const T> b) {
        if (a.empty()) {
            return b.size();
        }
        if (b.empty()) {
            return a.size();
        }
        // Two rows of the (m + 1) x (n + 1) table are all the recurrence needs.
        std::vector<std::size_t> previous(b.size() + 1);
        std::vector<std::size_t> current(b.size() + 1);
        std::iota(previous.begin(), previous.end(), std::size_t{0});
        for (std::size_t i = 1; i <= a.size(); ++i) {
            current[0] = i;
            for (std::size_t j = 1; j <= b.size(); ++j) {
                const std::size_t substitution = previous[j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1);
                current[j] = std::min({previous[j] + 1, current[j - 1] + 1, substitution});
            }
            std::swap(previous, current);
        }
        return previous[b.size()];
    }

    template <typename T>
    static std::size_t levenshteinDistance(const std::vector<T>& a, const std::vector<T>& b) {
        return levenshteinDistance(std::span<const T>(a), std::span<const T>(b));
    }
};

}  // namespace sonoscribe
