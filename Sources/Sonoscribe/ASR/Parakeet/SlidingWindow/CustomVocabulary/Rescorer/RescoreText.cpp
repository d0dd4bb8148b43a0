/*
 * Measures length in grapheme clusters through UnicodeText and splits text at spaces for the
 * rescorer.
 */
#include "Sonoscribe/ASR/Parakeet/SlidingWindow/CustomVocabulary/Rescorer/RescoreText.hpp"

#include <algorithm>

#include "Sonoscribe/Shared/UnicodeText.hpp"

namespace sonoscribe::RescoreText {

std::int64_t lengthOf(std::string_view text) { return static_cast<std::int64_t>(UnicodeText::graphemeCount(text)); }

std::vector<std::string> splitAtSpaces(std::string_view text) {
    std::vector<std::string> pieces;
    std::size_t at = 0;
    // The loop runs up to size() inclusive so the last piece is taken, and npos from find is
    // clamped to size(). Example: " a  b" gives "a" and "b", with the empty pieces skipped.
    while (at <= text.size()) {
        const std::size_t end = std::min(text.find(' ', at), text.size());
        if (end > at) pieces.emplace_back(text.substr(at, end - at));
        at = end + 1;
    }
    return pieces;
}

}  // namespace sonoscribe::RescoreText
