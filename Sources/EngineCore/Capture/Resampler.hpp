#pragma once

#include <memory>
#include <span>
#include <vector>

#include "Platform/Audio/PCMBuffer.hpp"
#include "Platform/Audio/SampleRateConverter.hpp"

namespace tallowin {

// Turns one capture format's buffers into 16 kHz mono float: channel mean, then one continuous rate
// conversion that is never ended, so its state carries from buffer to buffer. One thread at a time.
class Resampler {
public:
    static constexpr double asrSampleRate = 16000.0;

    // None when the format is unusable or no converter can be made for it.
    static std::unique_ptr<Resampler> make(const sonoscribe::AudioFormat& inputFormat);

    // The samples the converter produced for this buffer (possibly none). Never throws: a conversion
    // failure is logged and yields nothing, as does a buffer in another format.
    std::vector<float> convert(const sonoscribe::PCMBuffer& buffer);
    // The same for a buffer of this format its caller already mixed to mono.
    std::vector<float> convert(std::span<const float> mono);

    const sonoscribe::AudioFormat& inputFormat() const { return inputFormat_; }

private:
    Resampler(const sonoscribe::AudioFormat& inputFormat, sonoscribe::SampleRateConverter converter);

    sonoscribe::SampleRateConverter converter_;
    sonoscribe::AudioFormat inputFormat_;
    std::vector<float> mono_;  // reused downmix target; only grows
};

}  // namespace tallowin
