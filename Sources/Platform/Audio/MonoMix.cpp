/*
 * Averages a PCMBuffer's channels into one float array. Buffers without float data go through
 * sample(). Float buffers take a direct path for interleaved stereo, or else sum each channel at
 * the buffer's stride and scale the sum by 1/channels.
 */
#include "Platform/Audio/MonoMix.hpp"

#include <cmath>
#include <cstddef>

namespace sonoscribe {

namespace {

// NaN and infinities become 0.
float finite(float value) { return std::isfinite(value) ? value : 0.0f; }

}  // namespace

void mixToMono(const PCMBuffer& buffer, float* out) {
    const std::uint32_t frames = buffer.frameLength();
    const std::uint32_t channels = buffer.format().channelCount;
    const std::size_t stride = buffer.stride();
    // A null float pointer means the samples are int16, so sample() converts each one; int16
    // values are always finite.
    if (buffer.floatChannelData(0) == nullptr) {
        for (std::uint32_t i = 0; i < frames; ++i) {
            float sum = 0;
            for (std::uint32_t c = 0; c < channels; ++c) {
                sum += buffer.sample(c, i);
            }
            out[i] = sum / static_cast<float>(channels);
        }
        return;
    }
    const float* first = buffer.floatChannelData(0);
    if (channels == 2 && buffer.format().interleaved) {
        for (std::uint32_t i = 0; i < frames; ++i) {
            // In interleaved stereo, frame i's two samples sit at indices 2i and 2i + 1.
            out[i] = (finite(first[2 * i]) + finite(first[2 * i + 1])) * 0.5f;
        }
        return;
    }
    for (std::uint32_t i = 0; i < frames; ++i) {
        // As in PCMBuffer::sample, frame i of a channel is at index i * stride from that channel's
        // base pointer. The first channel initialises out, so it needs no zeroing beforehand.
        out[i] = finite(first[i * stride]);
    }
    // A single channel is already its own mean.
    if (channels == 1) {
        return;
    }
    for (std::uint32_t c = 1; c < channels; ++c) {
        const float* data = buffer.floatChannelData(c);
        for (std::uint32_t i = 0; i < frames; ++i) {
            out[i] += finite(data[i * stride]);
        }
    }
    // The sum is scaled once at the end: with 3 channels each sum is multiplied by 1/3.
    const float scale = 1.0f / static_cast<float>(channels);
    for (std::uint32_t i = 0; i < frames; ++i) {
        out[i] *= scale;
    }
}

}  // namespace sonoscribe
