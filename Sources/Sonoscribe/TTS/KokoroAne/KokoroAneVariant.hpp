#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "Sonoscribe/Repo.hpp"

namespace sonoscribe {

// The Kokoro language variants and the repository, voice folder and default voice each selects.
class KokoroAneVariant {
public:
    enum Value : std::uint8_t { english, mandarin };

    constexpr KokoroAneVariant(Value value) : value_(value) {}  // NOLINT: a variant is its case
    constexpr operator Value() const { return value_; }

    // Exactly "english" or "mandarin" (case-sensitive); none otherwise.
    static std::optional<KokoroAneVariant> fromRawValue(std::string_view rawValue);
    static const std::array<KokoroAneVariant, 2>& allCases();

    std::string_view rawValue() const;
    Repo repo() const;
    // Voice packs lie in "voices/" of the repository folder rather than at its top level.
    bool useVoicesSubdir() const { return value_ == mandarin; }
    std::string_view defaultVoice() const;

private:
    Value value_;
};

}  // namespace sonoscribe

template <>
struct std::hash<sonoscribe::KokoroAneVariant> {
    std::size_t operator()(sonoscribe::KokoroAneVariant variant) const noexcept {
        return static_cast<std::size_t>(variant);
    }
};
