/*
 * Starts microphone capture in three steps: open a private connection, resolve the source (named
 * or default) and check its rate and channel count, then build a PulseRecordStream under the
 * connection lock and wait until it is ready. Only after all three succeed are the connection kept
 * and running_ set, so a failed start leaves the object stopped. Server errors are mapped: access
 * refusal becomes tccDeniedMic, a missing named device becomes deviceGone, and anything else
 * becomes tapFailed. release destroys the stream under the lock before dropping the connection.
 */
#include "EngineCore/Capture/MicCapture.hpp"

#include <pulse/error.h>

#include "EngineCore/Capture/AudioDevices.hpp"
#include "EngineCore/Capture/CaptureError.hpp"
#include "EngineCore/Util/Log.hpp"

namespace tallowin {
namespace {

// The sound server refusing a client is the only permission refusal Linux has.
CaptureError startError(const PulseError& error) {
    if (error.code() == PA_ERR_ACCESS) {
        return CaptureError::tccDeniedMic("microphone permission denied");
    }
    return CaptureError::tapFailed(error.what());
}

}  // namespace

MicCapture::~MicCapture() {
    release();
}

void MicCapture::start(const std::string& deviceUID, BufferHandler onBuffer) {
    if (running_) {
        return;
    }
    std::unique_ptr<PulseConnection> connection;
    try {
        connection = std::make_unique<PulseConnection>(AudioDevices::kClientName);
    } catch (const PulseError& error) {
        throw startError(error);
    }

    std::optional<PulseSource> source;
    // Only a named device updates deviceName_; the default input leaves the previous name,
    // initially "Microphone", in place.
    if (!deviceUID.empty()) {
        source = AudioDevices::device(*connection, deviceUID);
        if (!source) {
            throw CaptureError::deviceGone("no input device with uid " + deviceUID);
        }
        deviceName_ = source->description.empty() ? "Microphone" : source->description;
    } else {
        try {
            const std::string name = connection->serverInfo().defaultSourceName;
            if (!name.empty()) {
                source = connection->source(name);
            }
        } catch (const PulseError&) {
            // No readable default input: the format check below reports it.
        }
    }

    // A missing source gives rate 0 and zero channels, so the check below throws tapFailed.
    // Writing !(rate > 0) also rejects a NaN rate.
    const double rate = source ? source->rate : 0;
    const std::uint32_t channels = source ? source->channels : 0;
    if (!(rate > 0) || channels == 0) {
        throw CaptureError::tapFailed("mic input format unavailable (rate " + sonoscribe::formatSampleRate(rate) +
                                      ", ch " + std::to_string(channels) + ")");
    }
    // Set before the stream is built, so it stays set even when building the stream fails below.
    captureFormat_ = sonoscribe::AudioFormat::float32(rate, channels);

    try {
        PulseConnection::Lock lock(*connection);
        // An empty uid records the default input and follows it when the user picks another one.
        auto stream = std::make_unique<PulseRecordStream>(*connection, deviceUID, *captureFormat_,
                                                          &source->channelMap, std::move(onBuffer));
        stream->waitUntilReady();
        stream_ = std::move(stream);
    } catch (const PulseError& error) {
        // A vanished named device is reported as deviceGone; the same error for the default input
        // is reported as tapFailed.
        if (error.code() == PA_ERR_NOENTITY && !deviceUID.empty()) {
            throw CaptureError::deviceGone("failed to select input device " + deviceUID + ": " + error.reason());
        }
        throw startError(error);
    }
    // The connection is kept only on success; on any throw above, the local unique_ptr destroys
    // it.
    connection_ = std::move(connection);
    running_ = true;
    log("mic capture started (" + deviceName_ + ", " + sonoscribe::formatSampleRate(rate) + " Hz, " +
        std::to_string(channels) + " ch)");
}

void MicCapture::stop() {
    if (!running_) {
        return;
    }
    release();
    log("mic capture stopped");
}

void MicCapture::release() {
    running_ = false;
    if (connection_) {
        {
            // Callbacks run under this lock: once we hold it none is running, and none follows the reset.
            PulseConnection::Lock lock(*connection_);
            stream_.reset();
        }
        // Reset outside the block, because the lock belongs to this connection and must be
        // released before the connection is destroyed.
        connection_.reset();
    }
}

}  // namespace tallowin
