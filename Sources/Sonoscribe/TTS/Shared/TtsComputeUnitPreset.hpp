#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "Platform/CoreML/MLModelConfiguration.hpp"

namespace sonoscribe {

// Where a synthesis engine's models run, as one choice for all of them. Converts to its case, so presets
// compare and switch like an enumeration.
class TtsComputeUnitPreset {
public:
    // `default_`: each model keeps the compute units its engine chooses (`default` is a keyword).
    enum Case : std::uint8_t { default_, allAne, cpuAndGpu, cpuOnly };

    constexpr TtsComputeUnitPreset(Case value) noexcept : value_(value) {}
    constexpr operator Case() const noexcept { return value_; }

    // In declaration order.
    static constexpr std::array<Case, 4> allCases{default_, allAne, cpuAndGpu, cpuOnly};

    // Exact, case-sensitive match of a raw text ("default", "allAne", "cpuAndGpu", "cpuOnly").
    static std::optional<TtsComputeUnitPreset> fromRawValue(std::string_view rawValue) noexcept;
    // A command-line spelling, lower-cased first (not trimmed): "default"; "all-ane", "ane", "neural-engine";
    // "cpu-and-gpu", "cpuandgpu", "gpu"; "cpu-only", "cpu", "cpuonly". None for anything else.
    static std::optional<TtsComputeUnitPreset> fromCliValue(std::string_view cliValue);

    std::string_view rawValue() const noexcept;
    // "default", "all-ane", "cpu-and-gpu", "cpu-only".
    std::string_view cliValue() const noexcept;
    // The Core ML units every model takes; none for default_. No preset means `all`.
    std::optional<MLComputeUnits> uniformUnits() const noexcept;

private:
    Case value_;
};

}  // namespace sonoscribe
