/*
 * Appends pieces to a growing sample buffer: sine bursts at a requested RMS level, and zeros for
 * silence.
 */
#include "Support/SyntheticAudio.hpp"

#include <cmath>
#include <numbers>

namespace tallowin::test {

SyntheticAudio& SyntheticAudio::tone(double seconds, double dbfs, double frequency) {
    // A sine's RMS is its peak over √2, so the peak is √2 · 10^(dB / 20). For example, −20 dBFS
    // gives a peak of about 0.141 and an RMS of 0.1.
    const double amplitude = std::sqrt(2.0) * std::pow(10.0, dbfs / 20);
    const auto count = static_cast<std::size_t>(std::llround(seconds * sampleRate_));
    // The phase runs on from the previous piece, so bursts join without clicks.
    for (std::size_t i = 0; i < count; ++i) {
        const double n = static_cast<double>(samples_.size());
        samples_.push_back(static_cast<float>(amplitude * std::sin(2 * std::numbers::pi * frequency * n / sampleRate_)));
    }
    return *this;
}

SyntheticAudio& SyntheticAudio::silence(double seconds) {
    // The duration is rounded to whole samples, as in tone.
    samples_.resize(samples_.size() + static_cast<std::size_t>(std::llround(seconds * sampleRate_)), 0.0f);
    return *this;
}

}  // namespace tallowin::test
