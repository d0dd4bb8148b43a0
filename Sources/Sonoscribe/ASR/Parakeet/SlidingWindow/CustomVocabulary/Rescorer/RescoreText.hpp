#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

namespace sonoscribe {

// Small text measures the vocabulary rescorer and its passes share.
namespace RescoreText {

// User-perceived characters, the unit every similarity and length rule counts in.
std::int64_t lengthOf(std::string_view text);

// The pieces between single spaces, empty ones left out.
std::vector<std::string> splitAtSpaces(std::string_view text);

// Candidates and pending replacements are ranked by similarity; one that is not a number ranks last.
inline float rankOf(float similarity) {
    return std::isnan(similarity) ? -std::numeric_limits<float>::infinity() : similarity;
}

// The projected items joined by single spaces.
template <typename Strings, typename Project>
std::string joined(const Strings& items, Project project) {
    std::string text;
    bool first = true;
    for (const auto& item : items) {
        if (!first) text += ' ';
        text += project(item);
        first = false;
    }
    return text;
}

}  // namespace RescoreText

}  // namespace sonoscribe
