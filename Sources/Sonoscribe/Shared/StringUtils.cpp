/*
 * Implements the string helpers: strict integer parsing on top of from_chars, literal replacement,
 * and a grapheme-based edit distance. The edit distance first turns each text into NFD-normalised
 * grapheme clusters through UnicodeText, then runs the generic sequence distance on those strings.
 */
#include "Sonoscribe/Shared/StringUtils.hpp"

#include <charconv>
#include <string>

#include "Sonoscribe/Shared/UnicodeText.hpp"

namespace sonoscribe {

std::optional<std::int64_t> StringUtils::integerValue(std::string_view text) noexcept {
    // from_chars takes a "-" but no "+", and stops quietly at the first non-digit: both handled here.
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
        // A "+" followed by "-" would otherwise reach from_chars as a plain negative number, so
        // "+-5" is rejected.
        if (!text.empty() && text.front() == '-') return std::nullopt;
    }
    std::int64_t value = 0;
    const char* end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, value);
    // An out-of-range value reports result_out_of_range, and trailing bytes leave stop short of
    // end; both give none. Empty text also gives none, since from_chars finds no digits.
    if (error != std::errc() || stop != end) return std::nullopt;
    return value;
}

std::string StringUtils::replacingOccurrences(std::string_view text, std::string_view target,
                                              std::string_view replacement) {
    if (target.empty()) return std::string(text);
    std::string result;
    result.reserve(text.size());
    std::size_t start = 0;
    for (std::size_t found = text.find(target); found != std::string_view::npos; found = text.find(target, start)) {
        result.append(text.substr(start, found - start)).append(replacement);
        // The search resumes after each match, so matches never overlap. Replacing "aa" in "aaa"
        // makes one replacement and keeps the trailing "a".
        start = found + target.size();
    }
    return result.append(text.substr(start));
}

std::vector<std::string> StringUtils::canonicalCharacters(std::string_view text) {
    std::vector<std::string> clusters = UnicodeText::graphemeClusters(text);
    for (std::string& cluster : clusters) {
        // Decomposing each cluster makes canonically equivalent clusters byte-equal, so plain
        // string equality in the distance treats them as one character.
        cluster = UnicodeText::normalized(cluster, UnicodeText::NormalizationForm::nfd);
    }
    return clusters;
}

std::size_t StringUtils::levenshteinDistance(std::string_view a, std::string_view b) {
    return levenshteinDistance(canonicalCharacters(a), canonicalCharacters(b));
}

}  // namespace sonoscribe
