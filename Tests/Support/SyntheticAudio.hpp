#pragma once

#include <vector>

namespace tallowin::test {

// Builds test signals piece by piece: sine bursts at a chosen RMS level and silence.
class SyntheticAudio {
public:
    explicit SyntheticAudio(int sampleRate = 16000) : sampleRate_(sampleRate) {}

    // A sine whose RMS level is dbfs (dB relative to a full-scale square wave).
    SyntheticAudio& tone(double seconds, double dbfs, double frequency = 400);
    // Digital silence.
    SyntheticAudio& silence(double seconds);

    const std::vector<float>& samples() const { return samples_; }
    int sampleRate() const { return sampleRate_; }

private:
    int sampleRate_;
    std::vector<float> samples_;
};

}  // namespace tallowin::test
