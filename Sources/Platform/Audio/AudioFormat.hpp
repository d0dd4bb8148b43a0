#pragma once

#include <cstdint>
#include <string>

namespace sonoscribe {

enum class SampleFormat { float32, int16 };

// A linear PCM stream description: rate, channels, sample type and layout.
struct AudioFormat {
    double sampleRate = 0;
    std::uint32_t channelCount = 0;
    SampleFormat sampleFormat = SampleFormat::float32;
    bool interleaved = false;

    bool isValid() const { return sampleRate > 0 && channelCount > 0; }
    std::uint32_t bytesPerSample() const { return sampleFormat == SampleFormat::float32 ? 4u : 2u; }
    bool operator==(const AudioFormat&) const = default;
    // For log lines: "48000.0 Hz, 2 ch, float32, non-interleaved".
    std::string description() const;

    static AudioFormat float32(double rate, std::uint32_t channels, bool interleaved = false) {
        return {rate, channels, SampleFormat::float32, interleaved};
    }
    static AudioFormat int16(double rate, std::uint32_t channels, bool interleaved = true) {
        return {rate, channels, SampleFormat::int16, interleaved};
    }
};

// A rate as a decimal number with at least one fractional digit: 48000 → "48000.0", 22050.5 → "22050.5".
std::string formatSampleRate(double rate);

}  // namespace sonoscribe
