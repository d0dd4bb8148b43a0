/*
 * Converts a compute-unit preset to and from its stored spelling and its command-line spelling,
 * and maps it to one ML compute-unit setting. Stored values match exactly; command-line values
 * match after lower-casing and accept several aliases per preset.
 */
#include "Sonoscribe/TTS/Shared/TtsComputeUnitPreset.hpp"

#include <string>
#include <utility>

namespace sonoscribe {

std::optional<TtsComputeUnitPreset> TtsComputeUnitPreset::fromRawValue(std::string_view rawValue) noexcept {
    // An exact, case-sensitive match against each case's stored spelling, so "allane" finds
    // nothing.
    for (Case preset : allCases) {
        if (TtsComputeUnitPreset(preset).rawValue() == rawValue) return preset;
    }
    return std::nullopt;
}

std::optional<TtsComputeUnitPreset> TtsComputeUnitPreset::fromCliValue(std::string_view cliValue) {
    // ASCII lower-casing suffices: no other character lower-cases into one of these spellings.
    std::string lowered(cliValue);
    for (char& c : lowered) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    // Several spellings map to one preset: "ane", "all-ane" and "neural-engine" all give allAne.
    static constexpr std::pair<std::string_view, Case> spellings[] = {
        {"default", default_},       {"all-ane", allAne},     {"ane", allAne},       {"neural-engine", allAne},
        {"cpu-and-gpu", cpuAndGpu},  {"cpuandgpu", cpuAndGpu}, {"gpu", cpuAndGpu},    {"cpu-only", cpuOnly},
        {"cpu", cpuOnly},            {"cpuonly", cpuOnly},
    };
    for (const auto& [spelling, preset] : spellings) {
        if (lowered == spelling) return preset;
    }
    return std::nullopt;
}

std::string_view TtsComputeUnitPreset::rawValue() const noexcept {
    switch (value_) {
        case default_: return "default";
        case allAne: return "allAne";
        case cpuAndGpu: return "cpuAndGpu";
        case cpuOnly: return "cpuOnly";
    }
    // Reached only for a value outside the enumerators; the empty view then matches no spelling.
    return {};
}

std::string_view TtsComputeUnitPreset::cliValue() const noexcept {
    switch (value_) {
        case default_: return "default";
        case allAne: return "all-ane";
        case cpuAndGpu: return "cpu-and-gpu";
        case cpuOnly: return "cpu-only";
    }
    return {};
}

std::optional<MLComputeUnits> TtsComputeUnitPreset::uniformUnits() const noexcept {
    switch (value_) {
        // The default preset names no single setting for every unit.
        case default_: return std::nullopt;
        case allAne: return MLComputeUnits::cpuAndNeuralEngine;
        case cpuAndGpu: return MLComputeUnits::cpuAndGPU;
        case cpuOnly: return MLComputeUnits::cpuOnly;
    }
    return std::nullopt;
}

}  // namespace sonoscribe
