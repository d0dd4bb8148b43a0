/*
 * Maps each voice to its raw name through one table indexed by the case value; fromName
 * upper-cases and then needs the exact match of fromRawValue.
 */
#include "Sonoscribe/TTS/Supertonic3/Supertonic3Voice.hpp"

#include "Sonoscribe/Shared/UnicodeText.hpp"

namespace sonoscribe {

namespace {

// Indexed by Case, so its order must match the enumeration's: m1 is 5 and gives "M1".
constexpr std::array<std::string_view, 10> kRawValues{"F1", "F2", "F3", "F4", "F5", "M1", "M2", "M3", "M4", "M5"};

}  // namespace

std::optional<Supertonic3Voice> Supertonic3Voice::fromRawValue(std::string_view rawValue) noexcept {
    for (Case voice : allCases) {
        if (kRawValues[voice] == rawValue) return Supertonic3Voice(voice);
    }
    return std::nullopt;
}

std::optional<Supertonic3Voice> Supertonic3Voice::fromName(std::string_view name) {
    return fromRawValue(UnicodeText::uppercased(name));
}

std::string_view Supertonic3Voice::rawValue() const noexcept {
    return kRawValues[value_];
}

std::string Supertonic3Voice::fileName() const {
    return "voice_styles/" + std::string(rawValue()) + ".json";
}

}  // namespace sonoscribe
