#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

namespace sonoscribe {

// The seven Kokoro stages, in the order the chain runs them, and their model bundles.
class KokoroAneStage {
public:
    enum Value : std::uint8_t { albert, postAlbert, alignment, prosody, noise, vocoder, tail };
    // The last case counts them; the name table is checked against it at compile time.
    static constexpr std::size_t caseCount = std::size_t{tail} + 1;

    constexpr KokoroAneStage(Value value) : value_(value) {}  // NOLINT: a stage is its case
    constexpr operator Value() const { return value_; }

    // One of the seven raw values, case-sensitive; none otherwise.
    static std::optional<KokoroAneStage> fromRawValue(std::string_view rawValue);
    static const std::array<KokoroAneStage, caseCount>& allCases();

    // "albert", "postAlbert", ...
    std::string_view rawValue() const;
    // "KokoroAlbert.mlmodelc", "KokoroPostAlbert.mlmodelc", ...
    std::string_view bundleName() const;

private:
    Value value_;
};

}  // namespace sonoscribe

template <>
struct std::hash<sonoscribe::KokoroAneStage> {
    std::size_t operator()(sonoscribe::KokoroAneStage stage) const noexcept { return static_cast<std::size_t>(stage); }
};
