#pragma once

#include <filesystem>
#include <span>
#include <vector>

#include "Platform/Audio/AudioFormat.hpp"
#include "Platform/Audio/PCMBuffer.hpp"
#include "Sonoscribe/Shared/AppLogger.hpp"
#include "Sonoscribe/Shared/AudioConverterError.hpp"

namespace sonoscribe {

// Brings any audio into the models' shape: mono 32-bit float at the target rate (16 kHz by default).
//
// Up to two channels are averaged to mono and resampled by libsoxr at its highest quality; three or more
// channels take a channel-mean, linear-interpolation path. Results always hold the first channel of the target
// format. Every call works on objects of its own, so one converter may be used from several threads.
// Failures throw AudioConverterError, or AudioFileError when a file cannot be opened or read.
class AudioConverter {
public:
    // Target: float32, 16000 Hz, mono, non-interleaved.
    AudioConverter();
    // Throws std::invalid_argument for a format without a positive finite rate and at least one channel.
    explicit AudioConverter(const AudioFormat& targetFormat, bool debug = false);
    // Float32 mono non-interleaved at `sampleRate`.
    explicit AudioConverter(double sampleRate, bool debug = false);

    const AudioFormat& targetFormat() const { return targetFormat_; }

    // Reads the whole file (WAV, AIFF, FLAC, Ogg Vorbis/Opus, MP3 and whatever libsndfile decodes).
    std::vector<float> resampleAudioFile(const std::filesystem::path& path) const;
    // Channel 0 as it is when the buffer is in the target format; converted otherwise.
    std::vector<float> resampleBuffer(const PCMBuffer& buffer) const;
    // Mono samples at `sampleRate`; returned unchanged when that is the target rate.
    std::vector<float> resample(std::span<const float> samples, double sampleRate) const;

private:
    std::vector<float> convertBuffer(const PCMBuffer& buffer, const AudioFormat& format) const;
    std::vector<float> linearResample(const PCMBuffer& buffer, const AudioFormat& format) const;
    std::vector<float> resampleWithConverter(std::span<const float> samples, double from, double to) const;
    std::vector<float> convertMono(std::span<const float> mono, double from, double to) const;
    static std::vector<float> extractMonoFloat32(const PCMBuffer& buffer);
    bool isTargetFormat(const AudioFormat& format) const { return format == targetFormat_; }

    AppLogger logger_{"AudioConverter"};
    AudioFormat targetFormat_;
    bool debug_ = false;
};

}  // namespace sonoscribe
