#include "Sonoscribe/TTS/Shared/AudioPostProcessor.hpp"

#include <cmath>

namespace sonoscribe::AudioPostProcessor {

namespace {
// The float nearest 6.283185, one step below the float nearest 2π: every filter coefficient follows that value.
constexpr float twoPi = 6.283185f;
}

void removeRumble(std::span<float> samples, float sampleRate, float cutoffHz) {
    if (samples.size() < 2) {
        return;
    }
    const float rc = 1.0f / (twoPi * cutoffHz);
    const float dt = 1.0f / sampleRate;
    const float alpha = rc / (dt + rc);
    float previousOutput = 0.0f;
    float previousInput = samples[0];
    for (std::size_t i = 1; i < samples.size(); ++i) {
        const float input = samples[i];
        const float output = alpha * ((previousOutput + input) - previousInput);
        previousInput = input;
        samples[i] = output;
        previousOutput = output;
    }
}

void deEss(std::span<float> samples, float sampleRate, float cutoffHz, float reductionDb) {
    if (samples.size() < 3) {
        return;
    }
    // A high shelf after the audio-EQ cookbook: A is the square root of the gain (hence dB / 40), and
    // alpha = sin(w0) / (2Q) with Q = 1/√2, written as a division by 1.414.
    const float a = std::pow(10.0f, reductionDb / 40.0f);
    const float w0 = twoPi * cutoffHz / sampleRate;
    const float alpha = std::sin(w0) / 1.414f;
    const float c = std::cos(w0);
    const float twoSqrtAAlpha = 2.0f * std::sqrt(a) * alpha;

    const float a0 = (a + 1) - (a - 1) * c + twoSqrtAAlpha;
    const float b0 = a * ((a + 1) + (a - 1) * c + twoSqrtAAlpha) / a0;
    const float b1 = -2 * a * ((a - 1) + (a + 1) * c) / a0;
    const float b2 = a * ((a + 1) + (a - 1) * c - twoSqrtAAlpha) / a0;
    const float a1 = 2 * ((a - 1) - (a + 1) * c) / a0;
    const float a2 = ((a + 1) - (a - 1) * c - twoSqrtAAlpha) / a0;

    // Transposed direct form II.
    float z1 = 0.0f;
    float z2 = 0.0f;
    for (float& sample : samples) {
        const float x = sample;
        const float y = b0 * x + z1;
        z1 = b1 * x - a1 * y + z2;
        z2 = b2 * x - a2 * y;
        sample = y;
    }
}

void smoothHighFrequencies(std::span<float> samples, float sampleRate, float cutoffHz) {
    if (samples.size() < 2) {
        return;
    }
    const float dt = 1.0f / sampleRate;
    const float rc = 1.0f / (twoPi * cutoffHz);
    const float alpha = dt / (dt + rc);
    float y = samples[0];
    for (std::size_t i = 1; i < samples.size(); ++i) {
        y = (1.0f - alpha) * y + alpha * samples[i];
        samples[i] = y;
    }
}

void applyTtsPostProcessing(std::span<float> samples, float sampleRate, float deEssAmount, bool smoothing) {
    // Below 80 Hz a voice has nothing but rumble; sibilance sits around 6 kHz; above 10 kHz only hiss is smoothed.
    removeRumble(samples, sampleRate, 80.0f);
    if (deEssAmount < 0.0f) {
        deEss(samples, sampleRate, 6000.0f, deEssAmount);
    }
    if (smoothing) {
        smoothHighFrequencies(samples, sampleRate, 10000.0f);
    }
}

}  // namespace sonoscribe::AudioPostProcessor
