/*
 * Builds a complete in-memory WAV file from float samples. It checks the rate and the length, then
 * finds the peak of the finite samples. ByteWriter writes the 44-byte RIFF header, then each
 * sample scaled by that peak as a signed 16-bit value. The writer moves through a block sized up
 * front, so the header fields and the sample loop must write exactly 44 + 2 × samples bytes
 * between them.
 */
#include "Sonoscribe/Shared/AudioWAV.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace sonoscribe::AudioWAV {

namespace {

// Writes little-endian numbers and tags into a preallocated block.
class ByteWriter {
public:
    explicit ByteWriter(std::uint8_t* out) : out_(out) {}
    void tag(const char* text) {
        for (int i = 0; i < 4; ++i) {
            *out_++ = static_cast<std::uint8_t>(text[i]);
        }
    }
    void u32(std::uint32_t value) {
        for (int shift = 0; shift < 32; shift += 8) {
            *out_++ = static_cast<std::uint8_t>(value >> shift);
        }
    }
    void u16(std::uint16_t value) {
        *out_++ = static_cast<std::uint8_t>(value);
        *out_++ = static_cast<std::uint8_t>(value >> 8);
    }

private:
    std::uint8_t* out_;
};

}  // namespace

std::vector<std::uint8_t> data(std::span<const float> samples, double sampleRate) {
    // The range test is negated so that a NaN rate, which fails every comparison, is rejected too.
    if (!(sampleRate >= 0 && sampleRate <= 2147483647.0)) {
        throw std::invalid_argument("AudioWAV: sample rate out of range");
    }
    // Two bytes per sample plus 36 header bytes must fit the RIFF size field; the bound is
    // computed this way so the check itself cannot overflow.
    if (samples.size() > (0xFFFFFFFFu - 36u) / 2u) {
        throw std::length_error("AudioWAV: too many samples for a WAV file");
    }
    float peak = 0.0f;
    for (float x : samples) {
        if (std::isfinite(x)) {
            peak = std::max(peak, std::abs(x));
        }
    }

    const auto dataBytes = static_cast<std::uint32_t>(samples.size() * 2);
    std::vector<std::uint8_t> out(44 + std::size_t{dataBytes});
    ByteWriter writer(out.data());
    writer.tag("RIFF");
    writer.u32(dataBytes + 36);
    writer.tag("WAVE");
    writer.tag("fmt ");
    writer.u32(16);
    writer.u16(1);  // PCM
    writer.u16(1);  // channels
    writer.u32(static_cast<std::uint32_t>(sampleRate));
    // Byte rate is one channel of two bytes per frame, so 48000 Hz gives 96000.
    writer.u32(static_cast<std::uint32_t>(sampleRate * 2));
    writer.u16(2);   // block align
    writer.u16(16);  // bits per sample
    writer.tag("data");
    writer.u32(dataBytes);

    for (float x : samples) {
        float v = std::isfinite(x) ? x : 0.0f;
        // When every sample is silent or non-finite, peak stays 0 and samples are written unscaled
        // rather than divided by zero. For example, with peak 0.5 a sample of 0.25 becomes 0.5 and
        // is written as 16383.
        if (peak > 0.0f) {
            v /= peak;
        }
        // Full negative scale is -32767, never -32768.
        const auto value = v >= 1.0f ? std::int16_t{32767} : static_cast<std::int16_t>(std::max(v, -1.0f) * 32767.0f);
        writer.u16(static_cast<std::uint16_t>(value));
    }
    return out;
}

}  // namespace sonoscribe::AudioWAV
