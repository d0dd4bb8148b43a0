#include "Platform/Pulse/PulseRecordStream.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>

#include <pulse/error.h>

#include "Platform/Pulse/PulseError.hpp"
#include "Platform/Time/HostTime.hpp"

namespace tallowin {
namespace {

// Latency readings further off than this from the running clock mean lost or stalled data: jump to them.
// Smaller differences are normal (a server that renders a whole period at once jumps by up to that period)
// and are slewed out, the anchor moving towards the readings with this time constant.
constexpr double kReanchorNanoseconds = 200e6;
constexpr double kSlewSeconds = 4.0;
// How much later than its last frame's recording a block is read, at most (see onRead).
constexpr std::chrono::milliseconds kDeliverySlack{8};

pa_sample_spec sampleSpec(const sonoscribe::AudioFormat& format) {
    pa_sample_spec spec{};
    spec.format = PA_SAMPLE_FLOAT32NE;
    spec.rate = static_cast<std::uint32_t>(std::lround(format.sampleRate));
    spec.channels = static_cast<std::uint8_t>(std::min<std::uint32_t>(format.channelCount, PA_CHANNELS_MAX + 1));
    return spec;
}

}  // namespace

PulseRecordStream::PulseRecordStream(PulseConnection& connection, const std::string& device,
                                     const sonoscribe::AudioFormat& format, const pa_channel_map* channelMap,
                                     BlockHandler onBlock, StateHandler onStateChange)
    : connection_(connection),
      onBlock_(std::move(onBlock)),
      onStateChange_(std::move(onStateChange)),
      spec_(sampleSpec(format)),
      block_(sonoscribe::AudioFormat::float32(std::round(format.sampleRate), format.channelCount), kBlockFrames) {
    const pa_sample_spec& spec = spec_;
    if (!::pa_sample_spec_valid(&spec)) {
        throw PulseError("pa_stream_new", PA_ERR_INVALID);
    }
    frameBytes_ = ::pa_frame_size(&spec);
    if (channelMap != nullptr && (!::pa_channel_map_valid(channelMap) || channelMap->channels != spec.channels)) {
        channelMap = nullptr;
    }
    stream_ = ::pa_stream_new(connection.context(), "capture", &spec, channelMap);
    if (stream_ == nullptr) {
        throw PulseError("pa_stream_new", connection.lastError());
    }
    ::pa_stream_set_state_callback(stream_, &PulseRecordStream::onState, this);
    ::pa_stream_set_read_callback(stream_, &PulseRecordStream::onRead, this);

    pa_buffer_attr attributes{};
    attributes.maxlength = static_cast<std::uint32_t>(-1);
    attributes.tlength = static_cast<std::uint32_t>(-1);
    attributes.prebuf = static_cast<std::uint32_t>(-1);
    attributes.minreq = static_cast<std::uint32_t>(-1);
    attributes.fragsize = static_cast<std::uint32_t>(kBlockFrames * ::pa_frame_size(&spec));
    auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_AUTO_TIMING_UPDATE |
                                                PA_STREAM_INTERPOLATE_TIMING);
    if (!device.empty()) {
        // A named device is what the caller asked for: never let the server move us elsewhere.
        flags = static_cast<pa_stream_flags_t>(flags | PA_STREAM_DONT_MOVE);
    }
    if (::pa_stream_connect_record(stream_, device.empty() ? nullptr : device.c_str(), &attributes, flags) < 0) {
        const int error = connection.lastError();
        ::pa_stream_set_state_callback(stream_, nullptr, nullptr);
        ::pa_stream_set_read_callback(stream_, nullptr, nullptr);
        ::pa_stream_unref(stream_);
        throw PulseError("pa_stream_connect_record", error);
    }
}

PulseRecordStream::~PulseRecordStream() {
    connection_.endQuietSpell(this);
    ::pa_stream_set_state_callback(stream_, nullptr, nullptr);
    ::pa_stream_set_read_callback(stream_, nullptr, nullptr);
    if (PA_STREAM_IS_GOOD(::pa_stream_get_state(stream_))) {
        ::pa_stream_disconnect(stream_);
    }
    ::pa_stream_unref(stream_);
}

PulseRecordStream::State PulseRecordStream::state() const {
    switch (::pa_stream_get_state(stream_)) {
        case PA_STREAM_READY: return State::ready;
        case PA_STREAM_UNCONNECTED:
        case PA_STREAM_CREATING: return State::connecting;
        case PA_STREAM_FAILED:
        case PA_STREAM_TERMINATED: break;
    }
    return State::failed;
}

void PulseRecordStream::waitUntilReady() {
    for (;;) {
        switch (state()) {
            case State::ready: return;
            case State::failed: throw PulseError("pa_stream_connect_record", error_ != 0 ? error_ : PA_ERR_UNKNOWN);
            case State::connecting: break;
        }
        if (!connection_.isConnected()) {
            throw PulseError("pa_stream_connect_record", PA_ERR_CONNECTIONTERMINATED);
        }
        connection_.wait();
    }
}

void PulseRecordStream::onState(pa_stream* stream, void* userdata) {
    auto* self = static_cast<PulseRecordStream*>(userdata);
    const pa_stream_state_t state = ::pa_stream_get_state(stream);
    if (state == PA_STREAM_FAILED) {
        self->error_ = ::pa_context_errno(::pa_stream_get_context(stream));
        if (self->error_ == 0) {
            self->error_ = PA_ERR_UNKNOWN;
        }
    }
    self->connection_.signal();
    if (self->onStateChange_ && (state == PA_STREAM_READY || state == PA_STREAM_FAILED)) {
        self->onStateChange_(state == PA_STREAM_READY ? State::ready : State::failed, self->error_);
    }
}

std::optional<std::uint64_t> PulseRecordStream::estimateHostTime() const {
    // Only timing taken after audio started to flow says anything: the snapshot made at connection time
    // extrapolates from a moment when the source may not have been running yet.
    const pa_timing_info* timing = ::pa_stream_get_timing_info(stream_);
    if (timing == nullptr || timing->write_index_corrupt || timing->read_index_corrupt || timing->write_index <= 0) {
        return std::nullopt;
    }
    // The latency of a record stream is the age of the oldest unread frame: the first one we are about to read.
    // A monitor's is negative: its sink hands the audio on before playing it, and it is heard that much later.
    pa_usec_t latency = 0;
    int negative = 0;
    if (::pa_stream_get_latency(stream_, &latency, &negative) < 0) {
        return std::nullopt;
    }
    const std::uint64_t now = hostTimeNow();
    const std::uint64_t offset = latency * 1000u;
    if (negative != 0) {
        return now + offset;
    }
    return now > offset ? now - offset : 0;
}

void PulseRecordStream::onRead(pa_stream* stream, std::size_t readable, void* userdata) {
    auto* self = static_cast<PulseRecordStream*>(userdata);
    if (!self->timingRequested_) {
        // Ask for fresh timing as soon as audio flows, so that the first block is already timed by it.
        self->timingRequested_ = true;
        if (pa_operation* operation = ::pa_stream_update_timing_info(stream, nullptr, nullptr)) {
            ::pa_operation_unref(operation);
        }
    }
    // Every libpulse call costs a system call (its fork check), and a busy sink sends hundreds of fragments a
    // second: each fragment is peeked and dropped, and the clock is read about once per block's worth of audio.
    for (std::size_t left = readable; left > 0;) {
        const void* data = nullptr;
        std::size_t bytes = 0;
        if (::pa_stream_peek(stream, &data, &bytes) < 0 || bytes == 0) {
            return;
        }
        const std::size_t frames = bytes / self->frameBytes_;
        if (!self->anchored_ || self->provisional_ || self->framesRead_ - self->lastReadingFrame_ >= kBlockFrames) {
            self->retime(self->estimateHostTime(), left);
        }
        // A hole (data lost by the server) reads as silence so that later frames keep their times.
        self->consume(static_cast<const float*>(data), frames);
        ::pa_stream_drop(stream);
        left -= std::min(left, bytes);
    }
    // Nothing is handed on before the block is full: until then the server's packets can wait and be read in
    // one pass. The server sends in its own time, so the wake-up comes a little after the block's last frame
    // would be recorded; woken on the dot it would often find that frame not yet sent and sleep again briefly.
    const double missing = static_cast<double>(kBlockFrames - self->block_.frameLength());
    self->connection_.quietUntil(self, PulseConnection::Clock::now() + kDeliverySlack +
                                           std::chrono::duration_cast<PulseConnection::Clock::duration>(
                                               std::chrono::duration<double>(missing / self->format().sampleRate)));
}

void PulseRecordStream::retime(std::optional<std::uint64_t> firstFrameHostTime, std::size_t readableBytes) {
    if (!firstFrameHostTime) {
        if (anchored_) {
            return;
        }
        // Until the server's timing arrives: the unread audio is at least this old.
        const std::uint64_t now = hostTimeNow();
        const std::uint64_t age = ::pa_bytes_to_usec(readableBytes, &spec_) * 1000u;
        anchored_ = true;
        provisional_ = true;
        anchorHostTime_ = static_cast<double>(now - std::min(age, now));
        anchorFrame_ = framesRead_;
        lastReadingFrame_ = framesRead_;
        return;
    }
    const auto estimate = static_cast<double>(*firstFrameHostTime);
    const double rate = block_.format().sampleRate;
    const double predicted = anchorHostTime_ + static_cast<double>(framesRead_ - anchorFrame_) * 1e9 / rate;
    const double error = estimate - predicted;
    // The slew covers the audio since the previous reading.
    const auto elapsed = static_cast<double>(framesRead_ - lastReadingFrame_) / rate;
    lastReadingFrame_ = framesRead_;
    if (!anchored_ || provisional_ || std::abs(error) > kReanchorNanoseconds) {
        anchored_ = true;
        provisional_ = false;
        anchorHostTime_ = estimate;
        anchorFrame_ = framesRead_;
    } else {
        anchorHostTime_ += error * std::min(1.0, elapsed / kSlewSeconds);
    }
}

void PulseRecordStream::consume(const float* interleaved, std::size_t frames) {
    const std::uint32_t channels = block_.format().channelCount;
    std::size_t done = 0;
    while (done < frames) {
        const std::uint32_t length = block_.frameLength();
        if (length == 0) {
            blockStartFrame_ = framesRead_ + done;
        }
        const auto count = static_cast<std::uint32_t>(std::min<std::size_t>(frames - done, kBlockFrames - length));
        block_.setFrameLength(length + count);
        for (std::uint32_t c = 0; c < channels; ++c) {
            float* out = block_.floatChannelData(c) + length;
            if (interleaved == nullptr) {
                std::fill(out, out + count, 0.0f);
                continue;
            }
            const float* in = interleaved + done * channels + c;
            for (std::uint32_t i = 0; i < count; ++i) {
                out[i] = in[static_cast<std::size_t>(i) * channels];
            }
        }
        done += count;
        if (block_.frameLength() == kBlockFrames) {
            // Timed at delivery, so the block profits from timing that arrived while it filled.
            const double offset = static_cast<double>(blockStartFrame_) - static_cast<double>(anchorFrame_);
            const double hostTime = anchorHostTime_ + offset * 1e9 / block_.format().sampleRate;
            onBlock_(block_, static_cast<std::uint64_t>(std::max(0.0, hostTime)));
            block_.setFrameLength(0);
        }
    }
    framesRead_ += frames;
}

}  // namespace tallowin
