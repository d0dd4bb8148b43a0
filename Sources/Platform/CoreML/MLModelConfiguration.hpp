#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace sonoscribe {

// Which processors a model may use; raw values are Core ML's. Every choice is accepted and recorded; all models
// run on the CPU here.
enum class MLComputeUnits : std::int32_t {
    cpuOnly = 0,
    cpuAndGPU = 1,
    all = 2,
    cpuAndNeuralEngine = 3,
};

// "cpuOnly", "cpuAndGPU", "all" or "cpuAndNeuralEngine"; none for any other raw value.
constexpr std::optional<std::string_view> computeUnitsName(MLComputeUnits units) {
    switch (units) {
        case MLComputeUnits::cpuOnly: return "cpuOnly";
        case MLComputeUnits::cpuAndGPU: return "cpuAndGPU";
        case MLComputeUnits::all: return "all";
        case MLComputeUnits::cpuAndNeuralEngine: return "cpuAndNeuralEngine";
    }
    return std::nullopt;
}

// How a model is loaded.
struct MLModelConfiguration {
    MLComputeUnits computeUnits = MLComputeUnits::all;
    bool allowLowPrecisionAccumulationOnGPU = false;
    // The function of a multi-function program to use; none for its main function.
    std::optional<std::string> functionName;
};

}  // namespace sonoscribe
