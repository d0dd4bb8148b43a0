#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "EngineCore/DSP/GainTimeline.hpp"
#include "Platform/Audio/PCMBuffer.hpp"

namespace tallowin {

// Holds copies of microphone buffers until the gain timeline covers them (or the look-ahead has passed),
// then multiplies each by the gain curve and hands it on, in capture order, one flush at a time.
class DelayedMicPipeline {
public:
    // Receives each buffer handed on with the session time of its first frame, on the flushing thread.
    using Emit = std::function<void(const sonoscribe::PCMBuffer& buffer, double t0)>;

    DelayedMicPipeline(std::shared_ptr<GainTimeline> timeline, const sonoscribe::AudioFormat& format,
                       double lookaheadSeconds);

    // Holds a private copy; buffers without frames or float samples are dropped.
    void enqueue(const sonoscribe::PCMBuffer& buffer, double t0);

    // Hands on every buffer that ends at or before max(readyThrough, now - lookahead).
    void flushReady(double now, const Emit& emit);

    // Hands on every held buffer.
    void drainAll(const Emit& emit);

    std::size_t queuedBuffers() const;
    const sonoscribe::AudioFormat& format() const { return format_; }

private:
    struct Held {
        sonoscribe::PCMBuffer buffer;
        double t0;
    };

    void flush(double upTo, const Emit& emit);
    void applyGain(sonoscribe::PCMBuffer& buffer, double t0) const;

    std::shared_ptr<GainTimeline> timeline_;
    double lookahead_;
    sonoscribe::AudioFormat format_;
    std::deque<Held> queue_;
    mutable std::mutex lock_;
    std::mutex flushLock_;
};

}  // namespace tallowin
