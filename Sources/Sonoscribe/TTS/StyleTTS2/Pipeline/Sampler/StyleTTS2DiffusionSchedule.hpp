#pragma once

#include <cstdint>
#include <vector>

namespace sonoscribe {

// The Karras noise schedule of the style diffusion. The fused sampler model carries its own schedule; this one is
// for inspection and for samplers run step by step.
struct StyleTTS2DiffusionSchedule {
    StyleTTS2DiffusionSchedule() = delete;

    // numSteps + 1 levels falling from sigmaMax to sigmaMin, then 0. Throws std::invalid_argument for fewer than
    // two steps.
    static std::vector<double> karrasSigmas(std::int64_t numSteps, double sigmaMin, double sigmaMax, double rho);
};

}  // namespace sonoscribe
