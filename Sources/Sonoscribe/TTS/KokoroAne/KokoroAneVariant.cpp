/*
 * Gives each language variant its raw name, repository and default voice by a two-way test on the
 * case, so any value other than english is treated as mandarin.
 */
#include "Sonoscribe/TTS/KokoroAne/KokoroAneVariant.hpp"

#include "Sonoscribe/TTS/KokoroAne/KokoroAneConstants.hpp"

namespace sonoscribe {

std::optional<KokoroAneVariant> KokoroAneVariant::fromRawValue(std::string_view rawValue) {
    for (const KokoroAneVariant variant : allCases()) {
        if (variant.rawValue() == rawValue) {
            return variant;
        }
    }
    return std::nullopt;
}

// Listed in enum order; fromRawValue scans only this list, so a new case must be added here to be
// parsed.
const std::array<KokoroAneVariant, 2>& KokoroAneVariant::allCases() {
    static const std::array<KokoroAneVariant, 2> cases{english, mandarin};
    return cases;
}

std::string_view KokoroAneVariant::rawValue() const {
    return value_ == english ? "english" : "mandarin";
}

Repo KokoroAneVariant::repo() const {
    return value_ == english ? Repo::kokoroAne : Repo::kokoroAneZh;
}

std::string_view KokoroAneVariant::defaultVoice() const {
    return value_ == english ? KokoroAneConstants::defaultVoice : KokoroAneConstants::defaultVoiceMandarin;
}

}  // namespace sonoscribe
