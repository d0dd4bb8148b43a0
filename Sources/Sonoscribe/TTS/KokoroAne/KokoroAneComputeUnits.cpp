/*
 * Builds the four compute-unit presets as function-local constexpr objects and maps the shared
 * preset choice onto them. Each accessor returns a reference to one static object, so repeated
 * calls yield the same address and references may be held.
 */
#include "Sonoscribe/TTS/KokoroAne/KokoroAneComputeUnits.hpp"

namespace sonoscribe {

namespace {

// Fills all seven stage fields with one unit, in member order from albert to tail.
constexpr KokoroAneComputeUnits uniform(MLComputeUnits units) {
    return {units, units, units, units, units, units, units};
}

}  // namespace

const KokoroAneComputeUnits& KokoroAneComputeUnits::default_() {
    // Positional in member order: albert, postAlbert and alignment get CPU and Neural Engine,
    // prosody and noise all units, vocoder CPU and Neural Engine, tail all units.
    static constexpr KokoroAneComputeUnits preset{
        MLComputeUnits::cpuAndNeuralEngine, MLComputeUnits::cpuAndNeuralEngine, MLComputeUnits::cpuAndNeuralEngine,
        MLComputeUnits::all,                MLComputeUnits::all,                MLComputeUnits::cpuAndNeuralEngine,
        MLComputeUnits::all};
    return preset;
}

const KokoroAneComputeUnits& KokoroAneComputeUnits::cpuAndGpu() {
    static constexpr KokoroAneComputeUnits preset = uniform(MLComputeUnits::cpuAndGPU);
    return preset;
}

const KokoroAneComputeUnits& KokoroAneComputeUnits::allAne() {
    static constexpr KokoroAneComputeUnits preset = uniform(MLComputeUnits::cpuAndNeuralEngine);
    return preset;
}

const KokoroAneComputeUnits& KokoroAneComputeUnits::cpuOnly() {
    static constexpr KokoroAneComputeUnits preset = uniform(MLComputeUnits::cpuOnly);
    return preset;
}

const KokoroAneComputeUnits& KokoroAneComputeUnits::fromPreset(TtsComputeUnitPreset preset) {
    switch (preset) {
        case TtsComputeUnitPreset::default_: return default_();
        case TtsComputeUnitPreset::allAne: return allAne();
        case TtsComputeUnitPreset::cpuAndGpu: return cpuAndGpu();
        case TtsComputeUnitPreset::cpuOnly: return cpuOnly();
    }
    // Reached only for a value outside the four named cases; it falls back to the default preset
    // so the function always returns.
    return default_();
}

}  // namespace sonoscribe
