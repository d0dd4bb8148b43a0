#pragma once

#include <filesystem>
#include <span>
#include <vector>

namespace tallowin::test {

// A sine of `frequency` Hz at `amplitude`, `count` samples at `sampleRate`.
std::vector<float> sineWave(double frequency, double sampleRate, std::size_t count, float amplitude = 0.5f);

// Writes interleaved float frames to an audio file through libsndfile; `sndfileFormat` is an SF_FORMAT_*
// combination (container | encoding). Throws std::runtime_error when the file cannot be written.
void writeAudioFile(const std::filesystem::path& path, int sndfileFormat, int sampleRate, int channels,
                    std::span<const float> interleaved);

// The frequency, in Hz, of the strongest bin of the samples' spectrum (resolution sampleRate / count).
double peakFrequency(std::span<const float> samples, double sampleRate);

// Builds a test signal piece by piece: sine bursts at a chosen RMS level and digital silence.
class SyntheticAudio {
public:
    explicit SyntheticAudio(int sampleRate = 16000) : sampleRate_(sampleRate) {}

    // A sine whose RMS level is dbfs (dB relative to full scale); its phase runs on from the samples so far.
    SyntheticAudio& tone(double seconds, double dbfs, double frequency = 400);
    SyntheticAudio& silence(double seconds);

    const std::vector<float>& samples() const { return samples_; }

private:
    int sampleRate_;
    std::vector<float> samples_;
};

}  // namespace tallowin::test
