#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <pulse/stream.h>

#include "Platform/Audio/PCMBuffer.hpp"
#include "Platform/Pulse/PulseConnection.hpp"

namespace tallowin {

// A record stream that hands its audio on in fixed blocks of planar float32 frames, each with the
// monotonic host time (nanoseconds) of its first frame.
//
// The server delivers in its own fragment sizes and timing; the stream gathers fragments into blocks and
// times them from one anchor (now minus the stream's latency) advanced by the frame count, so consecutive
// blocks are exactly contiguous. The anchor slews slowly towards fresh latency readings to follow clock drift
// and jumps only when a reading is far off (lost data, a stall).
//
// Construction, destruction and state queries require the connection lock; the handlers run on the
// connection's event thread with that lock held. The block handed to `onBlock` is reused afterwards.
class PulseRecordStream {
public:
    static constexpr std::uint32_t kBlockFrames = 4096;

    using BlockHandler = std::function<void(const sonoscribe::PCMBuffer& block, std::uint64_t hostTime)>;
    enum class State { connecting, ready, failed };
    // Called on the event thread when the stream starts recording (error 0) or fails (a libpulse error code).
    using StateHandler = std::function<void(State state, int error)>;

    // Connects a record stream to `device` (empty: the server's default source, following it when it
    // changes) in float32 at format's rate and channel count. Returns at once; see state().
    PulseRecordStream(PulseConnection& connection, const std::string& device, const sonoscribe::AudioFormat& format,
                      const pa_channel_map* channelMap, BlockHandler onBlock, StateHandler onStateChange = {});
    ~PulseRecordStream();
    PulseRecordStream(const PulseRecordStream&) = delete;
    PulseRecordStream& operator=(const PulseRecordStream&) = delete;

    State state() const;
    int error() const { return error_; }

    // With the lock held, from a thread other than the event thread: waits until the stream records or
    // fails; throws PulseError("pa_stream_connect_record", …) on failure.
    void waitUntilReady();

    // The format of the blocks (planar float32).
    const sonoscribe::AudioFormat& format() const { return block_.format(); }

private:
    static void onState(pa_stream* stream, void* userdata);
    static void onRead(pa_stream* stream, std::size_t bytes, void* userdata);
    // When the next unread frame was recorded, if the server's timing tells.
    std::optional<std::uint64_t> estimateHostTime() const;
    // Moves the clock's anchor by a fresh estimate for frame framesRead_.
    void retime(std::optional<std::uint64_t> firstFrameHostTime, std::size_t readableBytes);
    void consume(const float* interleaved, std::size_t frames);

    PulseConnection& connection_;
    pa_stream* stream_ = nullptr;
    BlockHandler onBlock_;
    StateHandler onStateChange_;
    int error_ = 0;
    pa_sample_spec spec_{};
    std::size_t frameBytes_ = 0;
    sonoscribe::PCMBuffer block_;
    std::uint64_t framesRead_ = 0;     // frames consumed from the server since the stream started
    std::uint64_t blockStartFrame_ = 0;  // stream frame index of the first frame in block_
    bool timingRequested_ = false;
    bool anchored_ = false;
    bool provisional_ = false;           // anchored before the server's timing arrived
    double anchorHostTime_ = 0;          // host time (ns) of frame anchorFrame_
    std::uint64_t anchorFrame_ = 0;
    std::uint64_t lastReadingFrame_ = 0;  // framesRead_ at the previous timing reading
};

}  // namespace tallowin
