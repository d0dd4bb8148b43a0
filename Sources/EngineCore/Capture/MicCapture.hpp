#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "Platform/Audio/PCMBuffer.hpp"
#include "Platform/Pulse/PulseConnection.hpp"
#include "Platform/Pulse/PulseRecordStream.hpp"

namespace tallowin {

// Records one input device (a sound-server source) in float32 at the source's own rate and channel count and
// hands each block of about 4096 frames, with the host time of its first frame, to a callback.
class MicCapture {
public:
    // Runs on the capture's own event thread. The buffer is valid only during the call.
    using BufferHandler = std::function<void(const sonoscribe::PCMBuffer& buffer, std::uint64_t hostTime)>;

    MicCapture() = default;
    ~MicCapture();
    MicCapture(const MicCapture&) = delete;
    MicCapture& operator=(const MicCapture&) = delete;

    // deviceUID: a source name, empty for the server's default input. Returns once audio is flowing.
    // Throws CaptureError. A second start while running is ignored.
    void start(const std::string& deviceUID, BufferHandler onBuffer);

    // After it returns the callback is never called again. Not to be called from the callback.
    void stop();

    // The format of every buffer, set by a successful format check in start(); kept after stop().
    const std::optional<sonoscribe::AudioFormat>& captureFormat() const { return captureFormat_; }
    const std::string& deviceName() const { return deviceName_; }
    bool isRunning() const { return running_; }

private:
    void release();

    std::unique_ptr<PulseConnection> connection_;
    std::unique_ptr<PulseRecordStream> stream_;
    std::optional<sonoscribe::AudioFormat> captureFormat_;
    std::string deviceName_ = "Microphone";
    bool running_ = false;
};

}  // namespace tallowin
