/*
 * Checks audio samples and speaker embeddings against fixed limits and reports RMS energy.
 * validateAudio collects each failed check as a message, and decides isValid from that list only
 * once the energy check has passed.
 */
#include "Sonoscribe/Diarizer/Segmentation/AudioValidation.hpp"

#include <cmath>

namespace sonoscribe::AudioValidation {

namespace {

double sumOfSquares(std::span<const float> values) {
    double sum = 0;
    for (float v : values) {
        sum += static_cast<double>(v) * v;
    }
    return sum;
}

}  // namespace

AudioValidationResult validateAudio(std::span<const float> samples) {
    AudioValidationResult result;
    // The sample rate is fixed at 16000 Hz here, so 16000 samples is exactly 1.0 s and passes,
    // while 15999 samples does not.
    result.durationSeconds = static_cast<float>(samples.size()) / 16000.0f;
    if (result.durationSeconds < 1.0f) {
        result.issues.emplace_back("Audio too short (minimum 1 second)");
    }
    // Empty input collects three issues in order: too short, no data and, because its RMS is 0,
    // too quiet.
    if (samples.empty()) {
        result.issues.emplace_back("No audio data");
    }
    // Non-finite audio has no usable energy either: it must not pass as valid.
    if (!(calculateRMSEnergy(samples) >= 0.01f)) {
        result.issues.emplace_back("Audio too quiet or silent");
        return result;
    }
    result.isValid = result.issues.empty();
    return result;
}

bool validateEmbedding(std::span<const float> embedding) {
    if (embedding.empty()) {
        return false;
    }
    for (float v : embedding) {
        if (!std::isfinite(v)) {
            return false;
        }
    }
    // The bound is strict, so an embedding whose norm is exactly 0.1 fails.
    return std::sqrt(sumOfSquares(embedding)) > 0.1;
}

float calculateRMSEnergy(std::span<const float> samples) {
    if (samples.empty()) {
        return 0.0f;
    }
    // The squares are summed in double. For example, {0.02, -0.02} gives sqrt(0.0008 / 2) = 0.02,
    // which clears validateAudio's 0.01 floor.
    return static_cast<float>(std::sqrt(sumOfSquares(samples) / static_cast<double>(samples.size())));
}

}  // namespace sonoscribe::AudioValidation
