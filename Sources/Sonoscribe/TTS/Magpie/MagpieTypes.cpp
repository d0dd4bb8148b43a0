/*
 * Maps the language and speaker cases to their codes and display names through tables indexed by
 * case, and provides the shared default options and a result's duration.
 */
#include "Sonoscribe/TTS/Magpie/MagpieTypes.hpp"

namespace sonoscribe {

namespace {

// Indexed by MagpieLanguage::Case, so the order must match the enumeration's.
constexpr std::array<std::string_view, 8> kLanguageCodes{"en", "es", "de", "fr", "it", "vi", "zh", "hi"};
constexpr std::array<std::string_view, 5> kSpeakerNames{"Speaker 0", "Speaker 1", "Speaker 2", "Speaker 3",
                                                        "Speaker 4"};

}  // namespace

std::optional<MagpieLanguage> MagpieLanguage::fromRawValue(std::string_view rawValue) noexcept {
    for (Case language : allCases) {
        if (kLanguageCodes[language] == rawValue) return MagpieLanguage(language);
    }
    return std::nullopt;
}

std::string_view MagpieLanguage::rawValue() const noexcept { return kLanguageCodes[value_]; }

std::optional<MagpieSpeaker> MagpieSpeaker::fromRawValue(std::int64_t rawValue) noexcept {
    // Rejects out-of-range values before the cast: 3 gives speaker3, while 5 or -1 give none.
    if (rawValue < 0 || rawValue >= static_cast<std::int64_t>(allCases.size())) return std::nullopt;
    return MagpieSpeaker(static_cast<Case>(rawValue));
}

std::string_view MagpieSpeaker::displayName() const noexcept {
    return kSpeakerNames[static_cast<std::size_t>(value_)];
}

const MagpieSynthesisOptions& MagpieSynthesisOptions::default_() {
    static const MagpieSynthesisOptions defaults;
    return defaults;
}

double MagpieSynthesisResult::durationSeconds() const noexcept {
    // Guards the division: 44,100 samples at 22,050 Hz give 2.0 s, and a zero rate gives 0.
    if (sampleRate < 1) return 0;
    return static_cast<double>(samples.size()) / static_cast<double>(sampleRate);
}

}  // namespace sonoscribe
