#include "Sonoscribe/Shared/StringUtils.hpp"

#include <charconv>
#include <memory>
#include <string>

#include <unicode/brkiter.h>
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

namespace sonoscribe {

namespace {

// The text's grapheme clusters, each in canonical decomposition so that equality is canonical equivalence.
std::vector<std::u16string> graphemeClusters(std::string_view text) {
    const icu::UnicodeString unicode =
        icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
    std::vector<std::u16string> clusters;
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(status);
    std::unique_ptr<icu::BreakIterator> breaks(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status) || nfd == nullptr || !breaks) {
        // Without ICU data, fall back to code units: still a distance, only coarser.
        for (std::int32_t i = 0; i < unicode.length(); ++i) {
            clusters.emplace_back(1, unicode.charAt(i));
        }
        return clusters;
    }
    breaks->setText(unicode);
    std::int32_t start = breaks->first();
    for (std::int32_t end = breaks->next(); end != icu::BreakIterator::DONE; start = end, end = breaks->next()) {
        icu::UnicodeString cluster;
        unicode.extractBetween(start, end, cluster);
        UErrorCode normalizeStatus = U_ZERO_ERROR;
        icu::UnicodeString decomposed = nfd->normalize(cluster, normalizeStatus);
        const icu::UnicodeString& chosen = U_SUCCESS(normalizeStatus) ? decomposed : cluster;
        clusters.emplace_back(reinterpret_cast<const char16_t*>(chosen.getBuffer()),
                              static_cast<std::size_t>(chosen.length()));
    }
    return clusters;
}

}  // namespace

std::optional<std::int64_t> StringUtils::integerValue(std::string_view text) noexcept {
    // from_chars takes a "-" but no "+", and stops quietly at the first non-digit: both handled here.
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
        if (!text.empty() && text.front() == '-') return std::nullopt;
    }
    std::int64_t value = 0;
    const char* end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, value);
    if (error != std::errc() || stop != end) return std::nullopt;
    return value;
}

std::size_t StringUtils::levenshteinDistance(std::string_view a, std::string_view b) {
    return levenshteinDistance(graphemeClusters(a), graphemeClusters(b));
}

}  // namespace sonoscribe
