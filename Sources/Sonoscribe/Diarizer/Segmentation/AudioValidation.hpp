#pragma once

#include <span>

#include "Sonoscribe/Diarizer/Core/DiarizerTypes.hpp"

namespace sonoscribe {

// Checks of audio and speaker embeddings before diarization uses them.
namespace AudioValidation {

// Mono samples at 16 kHz: valid when at least one second long and not silent (RMS 0.01 or more).
AudioValidationResult validateAudio(std::span<const float> samples);

// Finite values whose Euclidean norm exceeds 0.1.
bool validateEmbedding(std::span<const float> embedding);

// Root mean square; 0 for no samples.
float calculateRMSEnergy(std::span<const float> samples);

}  // namespace AudioValidation

}  // namespace sonoscribe
