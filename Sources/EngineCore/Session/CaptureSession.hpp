#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "EngineCore/ASR/AsrEngine.hpp"
#include "EngineCore/ASR/SegmentIndexAllocator.hpp"
#include "EngineCore/ASR/WindowedTranscriber.hpp"
#include "EngineCore/Capture/MicCapture.hpp"
#include "EngineCore/Capture/SystemAudioTap.hpp"
#include "EngineCore/DSP/EchoAnalyzer.hpp"
#include "EngineCore/DSP/GainTimeline.hpp"
#include "EngineCore/IPC/Messages.hpp"
#include "EngineCore/Session/AudioFileWriter.hpp"
#include "EngineCore/Session/ChannelPath.hpp"
#include "EngineCore/Session/DelayedMicPipeline.hpp"
#include "EngineCore/Util/SessionClock.hpp"
#include "Platform/Audio/PCMBuffer.hpp"
#include "Platform/Dispatch/DispatchQueue.hpp"
#include "Platform/Dispatch/DispatchTimer.hpp"

namespace tallowin {

// One recording: the microphone ("me") and the system audio or a second input ("them"). Every captured buffer
// is metered, written to its channel's file, fed to the echo analyser and (for "me") held in the delayed
// microphone pipeline until its suppression gain is known, then resampled to 16 kHz and transcribed. Sends
// "levels" ten times a second, "transcript" per segment and "model_progress" while the engine prepares.
//
// Threads: the controller calls start() and stop(); the capture threads call handle(); the levels queue ticks;
// a preparation thread runs the engine's preparation. The per-channel objects are published atomically by
// start() while the captures already deliver, and are destroyed only once the captures have stopped.
class CaptureSession {
public:
    using Emit = std::function<void(const EngineMessage&)>;

    struct StopResult {
        std::vector<AudioFileInfo> audio;  // "me" then "them", each channel that has a file left
        SessionStats stats;
    };

    static constexpr double levelsInterval = 0.1;
    static constexpr double levelStaleSeconds = 0.3;
    // Microphone audio waits at most this long for its suppression gain, then is written without it: a stalled
    // analysis never holds the file back.
    static constexpr double lookaheadSeconds = 0.4;
    static constexpr double silentDbfs = -120;

    // Anchors the session clock; starts nothing.
    CaptureSession(std::string sessionId, std::filesystem::path dir, std::string micDeviceUid,
                   std::string themSource, std::shared_ptr<AsrEngine> asrEngine, Emit emit);
    // Stops the captures, the timer and the preparation wait; does not drain or finalise (that is stop()).
    ~CaptureSession();
    CaptureSession(const CaptureSession&) = delete;
    CaptureSession& operator=(const CaptureSession&) = delete;

    // Throws CaptureError; a failed start leaves nothing running and no file behind. Call once.
    void start();

    // Drains everything and completes the files. A second call returns an empty list and zero counts.
    StopResult stop();

    const std::string& sessionId() const { return sessionId_; }
    std::int64_t t0EpochMs() const { return clock_.t0EpochMs(); }

    // -120 for a buffer without float samples, without frames or whose level is not a finite number.
    static double bufferRmsDbfs(const sonoscribe::PCMBuffer& buffer);

private:
    // An object built by start() and read by capture threads without a lock: readers see null or all of it.
    template <typename T>
    class Published {
    public:
        T* get() const { return pointer_.load(std::memory_order_acquire); }
        void set(std::unique_ptr<T> object) {
            owner_ = std::move(object);
            pointer_.store(owner_.get(), std::memory_order_release);
        }
        // Only once no capture can read it any more.
        void reset() {
            pointer_.store(nullptr, std::memory_order_release);
            owner_.reset();
        }

    private:
        std::unique_ptr<T> owner_;
        std::atomic<T*> pointer_{nullptr};
    };

    // The microphone's delay stage: near and far signals meet in the analyser, and the microphone waits in the
    // pipeline until its suppression gain is known.
    struct EchoStage {
        std::unique_ptr<EchoAnalyzer> analyzer;
        std::unique_ptr<DelayedMicPipeline> pipeline;
        std::unique_ptr<AudioFileWriter> rawWriter;  // the unsuppressed microphone, only when asked for
    };

    struct LevelReading {
        double db = silentDbfs;
        double at = -1;  // session seconds of the reading; -1 before the first buffer
    };

    std::unique_ptr<ChannelPath> makePath(Channel channel, const sonoscribe::AudioFormat& format,
                                          bool withAnalysis);
    void handle(const sonoscribe::PCMBuffer& buffer, std::uint64_t hostTime, Channel channel);
    void emitMe(const sonoscribe::PCMBuffer& buffer, double startTime);
    void flushMic(double now);
    void startLevelsTimer();
    void levelsTick();
    void logEngagementOnce();
    void stopCaptures();
    void stopThemCapture();
    void startPreparation();
    void abandonStart();

    const std::string sessionId_;
    const std::filesystem::path dir_;
    const std::string micDeviceUid_;
    const std::string themSource_;
    const std::shared_ptr<AsrEngine> asrEngine_;
    const Emit emit_;
    const SessionClock clock_;

    const std::shared_ptr<SegmentIndexAllocator> indexAllocator_ = std::make_shared<SegmentIndexAllocator>();
    const std::shared_ptr<GainTimeline> gainTimeline_ = std::make_shared<GainTimeline>(4096);

    // The echo stage is published before the paths, so a buffer that finds its path finds the stage too.
    Published<EchoStage> echo_;
    Published<ChannelPath> me_, them_;
    std::atomic<bool> loggedEngagement_{false};

    std::mutex levelLock_;
    std::array<LevelReading, 2> levels_;  // "me", "them"

    std::atomic<bool> stopped_{false};
    std::atomic<bool> preparationFailed_{false};
    std::jthread prepareTask_;

    DispatchQueue levelsQueue_;
    std::unique_ptr<DispatchTimer> levelsTimer_;

    // Last: destroyed first, so no callback outlives what it uses.
    MicCapture micCapture_;
    std::unique_ptr<SystemAudioTap> systemTap_;
    std::unique_ptr<MicCapture> themDeviceCapture_;
};

}  // namespace tallowin
