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

// Captures what the machine plays: a record stream on the monitor of the default sink. When the user picks
// another default sink the tap re-anchors onto that sink's monitor and keeps delivering in the format it
// announced at start (the server converts).
class SystemAudioTap {
public:
    // Runs on the tap's own event thread. The buffer is valid only during the call.
    using BufferHandler = std::function<void(const sonoscribe::PCMBuffer& buffer, std::uint64_t hostTime)>;

    SystemAudioTap() = default;
    ~SystemAudioTap();
    SystemAudioTap(const SystemAudioTap&) = delete;
    SystemAudioTap& operator=(const SystemAudioTap&) = delete;

    // Returns once audio is flowing. Throws CaptureError. A second start while running is ignored.
    void start(BufferHandler onBuffer);

    // Releases everything; after it returns the callback is never called again. Not to be called from the
    // callback.
    void stop();

    // The format of every buffer handed to the callback; set by a successful start.
    const std::optional<sonoscribe::AudioFormat>& tapFormat() const { return tapFormat_; }

private:
    void buildTap(const std::string& uid, const PulseSink& sink, PulseRecordStream::StateHandler onState);
    void teardownTap();
    void installDefaultOutputListener();
    void handleDefaultOutputChange();
    void reanchor(const std::string& uid, int error, const PulseSink& sink);
    void release();

    std::unique_ptr<PulseConnection> connection_;  // its event thread plays the role of the tap's queue
    std::unique_ptr<PulseRecordStream> stream_;
    std::optional<sonoscribe::AudioFormat> tapFormat_;
    BufferHandler onBuffer_;
    std::optional<std::string> currentOutputUID_;
    std::optional<std::string> pendingOutputUID_;  // a re-anchoring under way
    // Guarded by the connection lock once the connection exists.
    bool running_ = false;
};

}  // namespace tallowin
