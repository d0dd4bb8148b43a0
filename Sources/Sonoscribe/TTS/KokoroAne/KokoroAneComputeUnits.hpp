#pragma once

#include "Platform/CoreML/MLModelConfiguration.hpp"
#include "Sonoscribe/TTS/Shared/TtsComputeUnitPreset.hpp"

namespace sonoscribe {

// The compute units each Kokoro stage's model is loaded with.
struct KokoroAneComputeUnits {
    MLComputeUnits albert;
    MLComputeUnits postAlbert;
    MLComputeUnits alignment;
    MLComputeUnits prosody;
    MLComputeUnits noise;
    MLComputeUnits vocoder;
    MLComputeUnits tail;

    // Prosody, Noise and Tail may use every unit; the other stages the CPU and the Neural Engine only.
    static const KokoroAneComputeUnits& default_();
    static const KokoroAneComputeUnits& cpuAndGpu();
    static const KokoroAneComputeUnits& allAne();
    static const KokoroAneComputeUnits& cpuOnly();
    // The preset of the shared synthesis choice of the same name.
    static const KokoroAneComputeUnits& fromPreset(TtsComputeUnitPreset preset);

    bool operator==(const KokoroAneComputeUnits&) const = default;
};

}  // namespace sonoscribe
