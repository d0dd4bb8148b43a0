/*
 * Owns or wraps PCM sample memory described by an AudioFormat. The owning constructor allocates
 * one zeroed byte block and points channels_ into it: one pointer when interleaved, one per
 * channel otherwise. wrapping() adopts caller pointers plus a release callback, which runs on
 * destruction or when the buffer is move-assigned over. channelBase() maps a channel to its first
 * sample, and the typed accessors and sample() read through it. Moves hand over the storage, the
 * pointers and the callback, leaving the source empty.
 */
#include "Platform/Audio/PCMBuffer.hpp"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <utility>

namespace sonoscribe {

PCMBuffer::PCMBuffer(const AudioFormat& format, std::uint32_t frameCapacity)
    : format_(format), frameCapacity_(frameCapacity) {
    if (!format.isValid()) {
        throw std::invalid_argument("PCMBuffer: invalid audio format");
    }
    // Widened to size_t before multiplying, so a large capacity times channels does not overflow
    // 32 bits.
    const std::size_t samples = static_cast<std::size_t>(frameCapacity) * format.channelCount;
    // At least one byte is allocated, so data() points into a real block even when the capacity is
    // 0.
    storage_.assign(std::max<std::size_t>(samples * format.bytesPerSample(), 1), std::byte{0});
    if (format.interleaved) {
        channels_.push_back(storage_.data());
    } else {
        for (std::uint32_t c = 0; c < format.channelCount; ++c) {
            // Channel c starts c * capacity * bytesPerSample bytes in: 2 channels of float32 with
            // capacity 100 put channel 1 at byte 400.
            channels_.push_back(storage_.data() + static_cast<std::size_t>(c) * frameCapacity * format.bytesPerSample());
        }
    }
}

PCMBuffer PCMBuffer::wrapping(const AudioFormat& format, std::uint32_t frameLength, std::vector<void*> channelPointers,
                              std::function<void()> release) {
    // An interleaved format needs exactly one pointer; a non-interleaved one needs one pointer per
    // channel.
    const std::size_t expected = format.interleaved ? 1u : format.channelCount;
    if (!format.isValid() || channelPointers.size() != expected) {
        throw std::invalid_argument("PCMBuffer: channel pointers do not match the format");
    }
    for (void* pointer : channelPointers) {
        // Null pointers are allowed only when the view holds no frames.
        if (pointer == nullptr && frameLength > 0) {
            throw std::invalid_argument("PCMBuffer: null channel pointer");
        }
    }
    PCMBuffer view;
    view.format_ = format;
    // Capacity equals length, so setFrameLength can shorten a wrapped view but never lengthen it.
    view.frameCapacity_ = frameLength;
    view.frameLength_ = frameLength;
    view.channels_ = std::move(channelPointers);
    // storage_ stays empty, so the view owns no samples; release_ is its only tie to the caller's
    // memory.
    view.release_ = std::move(release);
    return view;
}

// The release callback is swapped out of the source, so only one object ever runs it.
PCMBuffer::PCMBuffer(PCMBuffer&& other) noexcept
    : format_(other.format_),
      frameCapacity_(other.frameCapacity_),
      frameLength_(other.frameLength_),
      storage_(std::move(other.storage_)),
      channels_(std::move(other.channels_)),
      release_(std::exchange(other.release_, {})) {
    other.frameCapacity_ = 0;
    other.frameLength_ = 0;
}

PCMBuffer& PCMBuffer::operator=(PCMBuffer&& other) noexcept {
    if (this != &other) {
        // The current callback runs before the other's is adopted, so each wrapped block is
        // released exactly once.
        if (release_) {
            release_();
        }
        format_ = other.format_;
        frameCapacity_ = std::exchange(other.frameCapacity_, 0);
        frameLength_ = std::exchange(other.frameLength_, 0);
        // Moving the vector hands over its heap block, so the moved channel pointers still point
        // into valid storage.
        storage_ = std::move(other.storage_);
        channels_ = std::move(other.channels_);
        release_ = std::exchange(other.release_, {});
    }
    return *this;
}

PCMBuffer::~PCMBuffer() {
    if (release_) {
        release_();
    }
}

PCMBuffer PCMBuffer::copy() const {
    // The copy always owns its memory, with capacity equal to the frame length, even when the
    // source is a wrapped view.
    PCMBuffer result(format_, frameLength_);
    result.frameLength_ = frameLength_;
    // Bytes of one channel's run; the interleaved case copies this times the channel count in one
    // block.
    const std::size_t bytesPerChannelRun = static_cast<std::size_t>(frameLength_) * format_.bytesPerSample();
    if (format_.interleaved) {
        // A wrapped view may be empty with a null pointer; nothing is copied then.
        if (!channels_.empty() && channels_[0] != nullptr) {
            std::memcpy(result.channels_[0], channels_[0], bytesPerChannelRun * format_.channelCount);
        }
    } else {
        for (std::uint32_t c = 0; c < format_.channelCount; ++c) {
            if (channels_[c] != nullptr) {
                std::memcpy(result.channels_[c], channels_[c], bytesPerChannelRun);
            }
        }
    }
    return result;
}

void PCMBuffer::setFrameLength(std::uint32_t frames) {
    // Lengths above the capacity are clamped: with a capacity of 512, asking for 600 sets 512.
    frameLength_ = std::min(frames, frameCapacity_);
}

void* PCMBuffer::channelBase(std::uint32_t channel) const {
    // Returns null for an out-of-range channel and for a moved-from buffer, whose channels_ is
    // empty.
    if (channel >= format_.channelCount || channels_.empty()) {
        return nullptr;
    }
    if (format_.interleaved) {
        // In interleaved data, channel c starts c samples past the frame base: stereo float32 puts
        // channel 1 at byte 4.
        return static_cast<std::byte*>(channels_[0]) + static_cast<std::size_t>(channel) * format_.bytesPerSample();
    }
    return channels_[channel];
}

float* PCMBuffer::floatChannelData(std::uint32_t channel) {
    // Returns null when the sample type differs, which is how mixToMono detects int16 data.
    return format_.sampleFormat == SampleFormat::float32 ? static_cast<float*>(channelBase(channel)) : nullptr;
}

const float* PCMBuffer::floatChannelData(std::uint32_t channel) const {
    return format_.sampleFormat == SampleFormat::float32 ? static_cast<const float*>(channelBase(channel)) : nullptr;
}

std::int16_t* PCMBuffer::int16ChannelData(std::uint32_t channel) {
    return format_.sampleFormat == SampleFormat::int16 ? static_cast<std::int16_t*>(channelBase(channel)) : nullptr;
}

const std::int16_t* PCMBuffer::int16ChannelData(std::uint32_t channel) const {
    return format_.sampleFormat == SampleFormat::int16 ? static_cast<const std::int16_t*>(channelBase(channel))
                                                       : nullptr;
}

float PCMBuffer::sample(std::uint32_t channel, std::uint32_t frame) const {
    // Frames past the current length read as 0.
    if (frame >= frameLength_) {
        return 0.0f;
    }
    const std::size_t index = static_cast<std::size_t>(frame) * stride();
    if (const float* data = floatChannelData(channel)) {
        return data[index];
    }
    if (const std::int16_t* data = int16ChannelData(channel)) {
        // Dividing by 32768 maps int16 to [-1, 1): -32768 gives -1.0 and 32767 gives about
        // 0.99997.
        return static_cast<float>(data[index]) / 32768.0f;
    }
    return 0.0f;
}

}  // namespace sonoscribe
