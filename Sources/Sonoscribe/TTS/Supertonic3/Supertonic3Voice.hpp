#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace sonoscribe {

// One of the ten preset voices. Converts to its case, so voices compare and switch like an enumeration.
class Supertonic3Voice {
public:
    enum Case : std::uint8_t { f1, f2, f3, f4, f5, m1, m2, m3, m4, m5 };

    constexpr Supertonic3Voice(Case value) noexcept : value_(value) {}
    constexpr operator Case() const noexcept { return value_; }

    // In declaration order.
    static constexpr std::array<Case, 10> allCases{f1, f2, f3, f4, f5, m1, m2, m3, m4, m5};
    // `default` is a keyword.
    static constexpr Case default_ = m1;

    // Exact, case-sensitive match of "F1" ... "M5".
    static std::optional<Supertonic3Voice> fromRawValue(std::string_view rawValue) noexcept;
    // The name upper-cased first: "m1" and "M1" give m1.
    static std::optional<Supertonic3Voice> fromName(std::string_view name);

    std::string_view rawValue() const noexcept;
    // "voice_styles/" + raw value + ".json", relative to the model folder.
    std::string fileName() const;

private:
    Case value_;
};

}  // namespace sonoscribe

template <>
struct std::hash<sonoscribe::Supertonic3Voice> {
    std::size_t operator()(sonoscribe::Supertonic3Voice voice) const noexcept {
        return std::hash<std::string_view>{}(voice.rawValue());
    }
};
