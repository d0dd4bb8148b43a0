#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "Platform/Audio/AudioFormat.hpp"

namespace sonoscribe {

// A block of PCM frames in a given format, either owning zeroed storage or viewing caller memory.
//
// Samples of channel c at frame i live at channelData(c)[i * stride()]: stride() is 1 for planar
// layouts and channelCount for interleaved ones, where channelData(c) points into the one shared block.
class PCMBuffer {
public:
    // Owning buffer with room for frameCapacity frames; frameLength starts at 0.
    PCMBuffer(const AudioFormat& format, std::uint32_t frameCapacity);

    // No-copy view over caller memory: one pointer per channel when planar, one pointer when interleaved.
    // The memory must outlive the view; `release`, when given, runs when the view is destroyed.
    static PCMBuffer wrapping(const AudioFormat& format, std::uint32_t frameLength, std::vector<void*> channelPointers,
                              std::function<void()> release = {});

    PCMBuffer(PCMBuffer&&) noexcept;
    PCMBuffer& operator=(PCMBuffer&&) noexcept;
    PCMBuffer(const PCMBuffer&) = delete;
    PCMBuffer& operator=(const PCMBuffer&) = delete;
    ~PCMBuffer();

    // A deep, owning copy of the valid frames.
    PCMBuffer copy() const;

    const AudioFormat& format() const { return format_; }
    std::uint32_t frameCapacity() const { return frameCapacity_; }
    std::uint32_t frameLength() const { return frameLength_; }
    // Clamped to the capacity.
    void setFrameLength(std::uint32_t frames);
    std::uint32_t stride() const { return format_.interleaved ? format_.channelCount : 1u; }
    bool ownsMemory() const { return !storage_.empty(); }

    // Null when the sample format does not match or the channel is out of range.
    float* floatChannelData(std::uint32_t channel);
    const float* floatChannelData(std::uint32_t channel) const;
    std::int16_t* int16ChannelData(std::uint32_t channel);
    const std::int16_t* int16ChannelData(std::uint32_t channel) const;

    // Sample of one channel as float in [-1, 1] whatever the storage type.
    float sample(std::uint32_t channel, std::uint32_t frame) const;

private:
    PCMBuffer() = default;
    void* channelBase(std::uint32_t channel) const;

    AudioFormat format_;
    std::uint32_t frameCapacity_ = 0;
    std::uint32_t frameLength_ = 0;
    std::vector<std::byte> storage_;   // owning buffers: all channels in one block
    std::vector<void*> channels_;      // first sample of each channel (one entry when interleaved)
    std::function<void()> release_;
};

}  // namespace sonoscribe
