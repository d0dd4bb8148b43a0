#pragma once

#include <span>

namespace sonoscribe {

// Clean-up filters for synthesised speech. Each works in place, in single precision; inputs too short to
// filter are left unchanged.
namespace AudioPostProcessor {

// One-pole high-pass; the first sample is kept.
void removeRumble(std::span<float> samples, float sampleRate, float cutoffHz);

// High-shelf biquad whose gain above the corner is reductionDb decibels (negative values cut).
void deEss(std::span<float> samples, float sampleRate, float cutoffHz, float reductionDb);

// One-pole low-pass; the first sample is kept.
void smoothHighFrequencies(std::span<float> samples, float sampleRate, float cutoffHz);

// Rumble filter at 80 Hz, then a 6 kHz shelf of deEssAmount dB when it is negative, then smoothing at 10 kHz
// when asked.
void applyTtsPostProcessing(std::span<float> samples, float sampleRate, float deEssAmount, bool smoothing);

}  // namespace AudioPostProcessor

}  // namespace sonoscribe
