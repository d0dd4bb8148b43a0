/*
 * Computes Karras noise levels. It steps linearly from sigmaMax^(1/rho) to sigmaMin^(1/rho),
 * raises each point back to the power rho, and leaves a trailing 0.
 */
#include "Sonoscribe/TTS/StyleTTS2/Pipeline/Sampler/StyleTTS2DiffusionSchedule.hpp"

#include <cmath>
#include <stdexcept>

namespace sonoscribe {

std::vector<double> StyleTTS2DiffusionSchedule::karrasSigmas(std::int64_t numSteps, double sigmaMin,
                                                             double sigmaMax, double rho) {
    // At least two steps are needed, since numSteps − 1 is the divisor below.
    if (numSteps < 2) throw std::invalid_argument("karrasSigmas needs at least 2 steps");
    const double inverse = 1.0 / rho;
    const double high = std::pow(sigmaMax, inverse);
    const double low = std::pow(sigmaMin, inverse);
    const double span = low - high;
    std::vector<double> sigmas(static_cast<std::size_t>(numSteps) + 1, 0.0);
    for (std::int64_t i = 0; i < numSteps; ++i) {
        // With numSteps 3, sigmaMin 1, sigmaMax 16 and rho 2, high is 4 and low is 1. Fractions 0,
        // 0.5 and 1 give 16, 6.25 and 1, so the result is {16, 6.25, 1, 0}.
        const double fraction = static_cast<double>(i) / static_cast<double>(numSteps - 1);
        sigmas[static_cast<std::size_t>(i)] = std::pow(high + fraction * span, rho);
    }
    return sigmas;
}

}  // namespace sonoscribe
