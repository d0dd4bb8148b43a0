#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace sonoscribe {

// A PocketTTS language pack. Every column is computed from the case.
class PocketTtsLanguage {
public:
    enum Value : std::uint8_t {
        english,
        french24L,
        german,
        german24L,
        italian,
        italian24L,
        portuguese,
        portuguese24L,
        spanish,
        spanish24L,
    };
    // The last case counts them; the raw-value table is checked against it at compile time.
    static constexpr std::size_t caseCount = std::size_t{spanish24L} + 1;

    constexpr PocketTtsLanguage(Value value) : value_(value) {}  // NOLINT: a language is its case
    constexpr operator Value() const { return value_; }

    // Exact, case-sensitive match of a raw value, or none.
    static std::optional<PocketTtsLanguage> fromRawValue(std::string_view rawValue);
    static const std::array<PocketTtsLanguage, caseCount>& allCases();

    std::string_view rawValue() const;
    // 6, or 24 for the "_24l" packs: the layer count the models must carry.
    int transformerLayers() const;
    // "v2.1/" + rawValue().
    std::string repoSubdirectory() const;

private:
    Value value_;
};

}  // namespace sonoscribe
