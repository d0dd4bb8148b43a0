/*
 * Microphone buffers are copied into a locked queue by enqueue, and flushReady or drainAll later
 * release them oldest first: each is scaled by the gain timeline and handed to the caller's emit
 * callback. flushReady releases a buffer once its end is covered by the timeline's readyThrough or
 * lies more than the look-ahead in the past; drainAll releases all of them. flushLock_ serialises
 * whole flushes so emits keep capture order, while lock_ guards the queue only around each pop.
 */
#include "EngineCore/Session/DelayedMicPipeline.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>
#include <utility>

namespace tallowin {

namespace {

// The gain is looked up every 64 frames (about 1.3 ms at 48 kHz) and ramped linearly in between: smooth enough that
// gain changes never click, cheap enough to do on every buffer.
constexpr std::uint32_t kGainStepFrames = 64;

// samples[i * stride] *= g0 + i * step for i < count.
void rampMultiply(float* samples, std::size_t stride, std::uint32_t count, float g0, float step) {
    for (std::uint32_t i = 0; i < count; ++i) {
        samples[i * stride] *= g0 + static_cast<float>(i) * step;
    }
}

}  // namespace

DelayedMicPipeline::DelayedMicPipeline(std::shared_ptr<GainTimeline> timeline, const sonoscribe::AudioFormat& format,
                                       double lookaheadSeconds)
    : timeline_(std::move(timeline)), lookahead_(lookaheadSeconds), format_(format) {}

void DelayedMicPipeline::enqueue(const sonoscribe::PCMBuffer& buffer, double t0) {
    // Dropped before any copy is made, so nothing in the queue lacks frames or float samples.
    if (buffer.frameLength() == 0 || buffer.floatChannelData(0) == nullptr) {
        return;
    }
    // The copy is made before the queue lock is taken; if allocation fails, the buffer is dropped
    // rather than the exception leaving enqueue.
    std::optional<sonoscribe::PCMBuffer> copy;
    try {
        copy.emplace(buffer.copy());
    } catch (const std::bad_alloc&) {
        return;
    }
    std::lock_guard guard(lock_);
    queue_.push_back({std::move(*copy), t0});
}

void DelayedMicPipeline::flushReady(double now, const Emit& emit) {
    // With no readyThrough, -infinity leaves only the look-ahead bound: now 10, look-ahead 0.5
    // releases buffers ending by 9.5, and readyThrough 9.8 would raise that to 9.8.
    const double ready = timeline_->readyThrough().value_or(-std::numeric_limits<double>::infinity());
    flush(std::max(ready, now - lookahead_), emit);
}

// Infinity is at or past every finite end, and non-finite ends pass anyway, so the queue empties.
void DelayedMicPipeline::drainAll(const Emit& emit) { flush(std::numeric_limits<double>::infinity(), emit); }

std::size_t DelayedMicPipeline::queuedBuffers() const {
    std::lock_guard guard(lock_);
    return queue_.size();
}

void DelayedMicPipeline::flush(double upTo, const Emit& emit) {
    // Held for the whole loop, so a second flusher waits instead of emitting interleaved buffers
    // out of order.
    std::lock_guard flushGuard(flushLock_);
    for (;;) {
        std::unique_lock guard(lock_);
        if (queue_.empty()) {
            return;
        }
        const Held& oldest = queue_.front();
        // For example, t0 = 2.0 with 480 frames at 48000 Hz ends at 2.01.
        const double end = oldest.t0 + oldest.buffer.frameLength() / oldest.buffer.format().sampleRate;
        // A buffer with no usable time would block the queue for good; it leaves at once, unattenuated.
        if (std::isfinite(end) && !(upTo >= end)) {
            return;
        }
        Held held = std::move(queue_.front());
        queue_.pop_front();
        // Released before gain and emit so enqueue is not blocked by that work.
        guard.unlock();
        applyGain(held.buffer, held.t0);
        emit(held.buffer, held.t0);
    }
}

void DelayedMicPipeline::applyGain(sonoscribe::PCMBuffer& buffer, double t0) const {
    const std::uint32_t frames = buffer.frameLength();
    if (frames == 0 || buffer.floatChannelData(0) == nullptr) {
        return;
    }
    const double sampleRate = buffer.format().sampleRate;
    const std::uint32_t channels = buffer.format().channelCount;
    const std::size_t stride = buffer.stride();
    float g0 = timeline_->gain(t0);
    for (std::uint32_t h = 0; h < frames; h += kGainStepFrames) {
        const std::uint32_t len = std::min(kGainStepFrames, frames - h);
        // Each 64-frame block ramps from g0 toward the gain at its end: g0 = 1 and g1 = 0 give
        // step -1/64, so the last frame gets 1/64 and the next block starts exactly at 0.
        const float g1 = timeline_->gain(t0 + static_cast<double>(h + len) / sampleRate);
        const float step = (g1 - g0) / static_cast<float>(len);
        for (std::uint32_t c = 0; c < channels; ++c) {
            // Channel c's pointer is offset by h frames of stride, so the same ramp lands on frame
            // h onward in each channel.
            rampMultiply(buffer.floatChannelData(c) + static_cast<std::size_t>(h) * stride, stride, len, g0, step);
        }
        g0 = g1;
    }
}

}  // namespace tallowin
