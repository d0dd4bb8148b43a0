/*
 * Records what the default output plays, through its monitor source. start resolves the default
 * sink, builds a stream on its monitor, waits until it is ready, then subscribes to server
 * changes. On each change the event thread reads the new default; if it differs from the
 * pending-or-current anchor, it marks that sink pending and requests its details. reanchor then
 * swaps the stream, and the new stream's state callback either commits or abandons the switch.
 * Every reply whose uid no longer matches pendingOutputUID_ is ignored, so a later change
 * overtakes an earlier one. All these callbacks run on the event thread under the connection lock.
 */
#include "EngineCore/Capture/SystemAudioTap.hpp"

#include <pulse/error.h>

#include "EngineCore/Capture/AudioDevices.hpp"
#include "EngineCore/Capture/CaptureError.hpp"
#include "EngineCore/Util/Log.hpp"

namespace tallowin {
namespace {

// The sound server refusing a client is the only permission refusal Linux has.
CaptureError startError(const PulseError& error) {
    if (error.code() == PA_ERR_ACCESS) {
        return CaptureError::tccDeniedSystem("system audio capture permission denied (" + error.call() + ": " +
                                             error.reason() + ")");
    }
    return CaptureError::tapFailed(error.what());
}

std::string label(const std::string& uid, const PulseSink* sink) {
    return sink != nullptr && !sink->description.empty() ? sink->description + " [" + uid + "]" : uid;
}

}  // namespace

SystemAudioTap::~SystemAudioTap() {
    release();
}

void SystemAudioTap::start(BufferHandler onBuffer) {
    if (running_) {
        return;
    }
    // Every stream forwards through onBuffer_, so a rebuilt stream reaches the same handler
    // without being given it again.
    onBuffer_ = std::move(onBuffer);
    std::unique_ptr<PulseConnection> connection;
    try {
        connection = std::make_unique<PulseConnection>(AudioDevices::kClientName);
    } catch (const PulseError& error) {
        throw startError(error);
    }
    // Throws CaptureError internalError directly; the local connection is destroyed on the way
    // out.
    const std::string uid = AudioDevices::defaultOutputDeviceUID(*connection);
    std::optional<PulseSink> sink;
    try {
        sink = connection->sink(uid);
    } catch (const PulseError& error) {
        throw CaptureError::internalError(error.what());
    }
    if (!sink) {
        throw CaptureError::internalError("no default output device");
    }

    // Stored before building because buildTap uses connection_; on failure release() clears it
    // again.
    connection_ = std::move(connection);
    tapFormat_ = sonoscribe::AudioFormat::float32(sink->rate, sink->channels);
    try {
        PulseConnection::Lock lock(*connection_);
        buildTap(uid, *sink, {});
        stream_->waitUntilReady();
        currentOutputUID_ = uid;
        pendingOutputUID_.reset();
        running_ = true;
    } catch (const PulseError& error) {
        release();
        throw startError(error);
    }
    installDefaultOutputListener();
    log("system tap started — anchored to " + label(uid, &*sink) + " (format: " + tapFormat_->description() + ")");
}

void SystemAudioTap::buildTap(const std::string& uid, const PulseSink& sink,
                              PulseRecordStream::StateHandler onState) {
    // Falls back to the sink name plus ".monitor" when the sink reports no monitor source name.
    stream_ = std::make_unique<PulseRecordStream>(
        *connection_, sink.monitorSourceName.empty() ? uid + ".monitor" : sink.monitorSourceName, *tapFormat_,
        &sink.channelMap,
        [this](const sonoscribe::PCMBuffer& buffer, std::uint64_t hostTime) {
            // stop() clears onBuffer_, so the handler is checked before each call.
            if (onBuffer_) {
                onBuffer_(buffer, hostTime);
            }
        },
        std::move(onState));
}

void SystemAudioTap::teardownTap() {
    stream_.reset();
}

void SystemAudioTap::installDefaultOutputListener() {
    try {
        connection_->subscribeServerChanges([this] { handleDefaultOutputChange(); });
    } catch (const PulseError& error) {
        log("failed to observe default-output changes (" + error.call() + ": " + error.reason() +
            "); tap won't follow device switches");
    }
}

// On the event thread, lock held.
void SystemAudioTap::handleDefaultOutputChange() {
    if (!running_) {
        return;
    }
    connection_->requestServerInfo([this](int error, PulseServerInfo info) {
        const std::string& uid = info.defaultSinkName;
        if (!running_ || error != 0 || uid.empty()) {
            return;
        }
        // The anchor is the pending switch if one is in flight, else the current sink. Example:
        // current A, pending B, new default A: A differs from B, so A becomes pending and the tap
        // is rebuilt on A.
        const std::optional<std::string>& anchor = pendingOutputUID_ ? pendingOutputUID_ : currentOutputUID_;
        if (anchor && *anchor == uid) {
            return;
        }
        pendingOutputUID_ = uid;
        connection_->requestSink(uid, [this, uid](int error, PulseSink sink) { reanchor(uid, error, sink); });
    });
}

// On the event thread, lock held.
void SystemAudioTap::reanchor(const std::string& uid, int error, const PulseSink& sink) {
    // A reply whose uid is no longer the pending one, or that arrives after stop, is dropped.
    if (!running_ || pendingOutputUID_ != uid) {
        return;  // stopped, or a later change overtook this one
    }
    const std::string name = label(uid, error == 0 ? &sink : nullptr);
    log("default output changed → re-anchoring system tap to " + name);
    // The old stream is removed before the new sink's reply is checked; after a failed switch no
    // stream records until another change arrives.
    teardownTap();
    const auto failed = [this, name](const std::string& why) {
        log("re-anchor to " + name + " failed: " + why);
        pendingOutputUID_.reset();
    };
    if (error != 0) {
        failed(PulseError("pa_context_get_sink_info_by_name", error).what());
        return;
    }
    try {
        // No wait here: readiness arrives through the state callback. A ready state commits the
        // switch, and any other state abandons it.
        buildTap(uid, sink, [this, uid, failed](PulseRecordStream::State state, int streamError) {
            if (pendingOutputUID_ != uid) {
                return;
            }
            if (state == PulseRecordStream::State::ready) {
                currentOutputUID_ = uid;
                pendingOutputUID_.reset();
            } else {
                failed(startError(PulseError("pa_stream_connect_record", streamError)).what());
            }
        });
    } catch (const PulseError& buildError) {
        // Drops a partly built stream before reporting the failure.
        teardownTap();
        failed(startError(buildError).what());
    }
}

void SystemAudioTap::stop() {
    release();
    // Cleared after release, once no callback can still be running.
    onBuffer_ = nullptr;
    log("system tap stopped");
}

void SystemAudioTap::release() {
    if (connection_) {
        {
            // Callbacks run under this lock: once we hold it none is running, and none follows the teardown.
            PulseConnection::Lock lock(*connection_);
            // Set under the lock, so a callback that runs next sees the tap stopped.
            running_ = false;
            connection_->unsubscribeServerChanges();
            teardownTap();
        }
        connection_.reset();  // joins the event thread; pending replies die with it
    }
    // Also reached without a connection, for example on destruction of a tap that never started.
    running_ = false;
    pendingOutputUID_.reset();
}

}  // namespace tallowin
