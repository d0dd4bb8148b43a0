/*
 * Maps each language case to its raw string by position, so the enum order and kRawValues must
 * stay aligned. Every other property, including the layer count and the repository path, is
 * computed from that string.
 */
#include "Sonoscribe/TTS/PocketTTS/PocketTtsLanguage.hpp"

#include <utility>

namespace sonoscribe {

namespace {

constexpr auto kRawValues = std::to_array<std::string_view>({
    "english", "french_24l", "german", "german_24l", "italian", "italian_24l",
    "portuguese", "portuguese_24l", "spanish", "spanish_24l",
});

// This check catches a change in the table's length but not two entries that swap places.
static_assert(kRawValues.size() == PocketTtsLanguage::caseCount, "one raw value per language");

}  // namespace

std::optional<PocketTtsLanguage> PocketTtsLanguage::fromRawValue(std::string_view rawValue) {
    for (const PocketTtsLanguage language : allCases()) {
        if (language.rawValue() == rawValue) return language;
    }
    return std::nullopt;
}

const std::array<PocketTtsLanguage, PocketTtsLanguage::caseCount>& PocketTtsLanguage::allCases() {
    static constexpr std::array<PocketTtsLanguage, caseCount> cases =
        []<std::size_t... index>(std::index_sequence<index...>) {
            // Builds one language per enum index 0..caseCount-1, so fromRawValue scans in enum
            // order.
            return std::array<PocketTtsLanguage, caseCount>{PocketTtsLanguage(static_cast<Value>(index))...};
        }(std::make_index_sequence<caseCount>{});
    return cases;
}

std::string_view PocketTtsLanguage::rawValue() const { return kRawValues[value_]; }

// german24L's raw value "german_24l" gives 24, while "english" gives 6.
int PocketTtsLanguage::transformerLayers() const { return rawValue().ends_with("_24l") ? 24 : 6; }

std::string PocketTtsLanguage::repoSubdirectory() const { return "v2.1/" + std::string(rawValue()); }

}  // namespace sonoscribe
