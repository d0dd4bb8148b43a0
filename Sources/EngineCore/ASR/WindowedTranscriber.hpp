#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "EngineCore/ASR/AsrEngine.hpp"
#include "EngineCore/ASR/SegmentIndexAllocator.hpp"
#include "EngineCore/IPC/Messages.hpp"
#include "EngineCore/Util/RingBuffer.hpp"
#include "Platform/Dispatch/DispatchQueue.hpp"

namespace tallowin {

// Turns one channel's 16 kHz mono stream into transcript segments: keeps the audio in a ring, measures every
// 0.1 s block, cuts an utterance window at 0.7 s of silence (or after the quietest block of the last 3 s once
// a window reaches 10 s), trims it, has the engine transcribe it and emits a segment placed in session time.
//
// feed() runs on the capture thread and only updates counters, the clock anchors and the ring. Everything
// else runs in pumps, one at a time in request order, on the transcriber's own serial queue.
// Locks: stateLock_ may be held while the ring's lock is taken, never the reverse; engine calls, emit and
// the allocator run without stateLock_.
class WindowedTranscriber {
public:
    using Emit = std::function<void(const Segment&)>;

    // Levels per 0.1 s block: fine enough to find the gaps between words, coarse enough to ignore single clicks.
    static constexpr double blockSeconds = 0.1;
    // Speech sits above it; a quiet room through a laptop microphone sits below.
    static constexpr double silenceGateDbfs = -50;
    // Pauses inside a sentence are shorter: a window ends at a breath between sentences.
    static constexpr double endSilenceSeconds = 0.7;
    // Keeps a window well inside the recognisers' single 15 s pass, and a transcript line timely.
    static constexpr double maxWindowSeconds = 10;
    // A forced cut at 10 s lands on the quietest block of the last 3 s, most likely between words.
    static constexpr double cutSearchSeconds = 3;
    // Soft word onsets and endings lie below the gate: this much is kept on both sides of the speech.
    static constexpr double leadGuardSeconds = 0.3;
    // A forced cut never leaves a window shorter than this; the recogniser needs some audio to decode.
    static constexpr double minUtteranceSeconds = 0.3;
    // After this much silence the next words start a new conversation turn: the decoder context no longer helps.
    static constexpr double contextResetSilenceSeconds = 5;
    // Smaller capture-time gaps are delivery jitter; larger ones are a paused or restarted capture.
    static constexpr double discontinuitySeconds = 0.5;
    static constexpr double stopReadyTimeoutSeconds = 20;
    // Trimming keeps half a second around the loud part, so the recogniser still sees each word's edges.
    static constexpr double trimGuardSeconds = 0.5;
    // Lower than the silence gate: trimming removes only what is clearly empty.
    static constexpr double trimGateDbfs = -60;

    // trim: none follows TALLOWIN_ASR_TRIM; a value overrides it.
    WindowedTranscriber(Channel channel, std::shared_ptr<AsrEngine> engine,
                        std::shared_ptr<SegmentIndexAllocator> indexAllocator, int sampleRate, double blockSeconds,
                        double bufferCapacitySeconds, double stopReadyTimeout, Emit emit,
                        std::optional<bool> trim = std::nullopt);
    // Abandons queued pumps and joins the pump queue (after the engine call in flight, if any).
    ~WindowedTranscriber();

    WindowedTranscriber(const WindowedTranscriber&) = delete;
    WindowedTranscriber& operator=(const WindowedTranscriber&) = delete;

    // Capture thread: samples at sampleRate and the session time of the first one.
    void feed(std::span<const float> samples, double firstSampleTime);

    // Schedules a pump after every earlier one; the future is ready when it has run. drainPartial flushes
    // everything (at stop), first waiting up to stopReadyTimeout for the engine.
    std::shared_future<void> enqueuePump(bool drainPartial);
    // A drain that waits at most readyTimeout for the engine (none for one whose preparation has failed).
    std::shared_future<void> enqueueDrain(double readyTimeout);
    void engineBecameReady() { enqueuePump(/*drainPartial=*/false); }
    void finish() { enqueuePump(/*drainPartial=*/true).wait(); }

    Channel channel() const { return channel_; }
    std::int64_t segmentsEmitted() const;
    // Samples the ring lost, in units of the longest window.
    std::int64_t droppedWindows() const;

    // -120 for silence, else 20 log10 of the root mean square, floored at -120.
    static double dbfs(double meanSquare);
    static double rmsDbfs(std::span<const float> samples);

    struct Span {
        std::size_t lo = 0;
        std::size_t hi = 0;
        bool operator==(const Span&) const = default;
    };
    // The loud part of a window (0.1 s hops at or above -60 dBFS) with 0.5 s of guard on each side.
    static Span speechSpan(std::span<const float> window, int sampleRate);

    // TALLOWIN_ASR_TRIM, read once: only "0" turns trimming off.
    static bool trimEnabled();
    static bool trimEnabled(const char* environmentValue);

private:
    struct TimeAnchor {
        std::int64_t absSample = 0;
        double time = 0;
    };

    struct State {
        std::int64_t headAbs = 0;
        std::int64_t nextAbs = 0;
        std::vector<TimeAnchor> anchors;
        std::int64_t accountedDrops = 0;
        double silenceRun = 0;
        std::int64_t emittedSegments = 0;
        bool heldForWarmup = false;
        std::int64_t lastHeldScanAbs = 0;
        std::vector<double> blocks;  // dBFS of each complete block from the ring's head on
    };

    struct Params {
        std::int64_t leadGuardBlocks;
        std::int64_t endSilenceBlocks;
        std::int64_t maxWindowSamples;
        std::int64_t cutSearchBlocks;
        std::int64_t minUtteranceSamples;
    };

    struct PumpRequest {
        bool drainPartial = false;
        double readyTimeout = 0;
        std::promise<void> done;
        std::shared_future<void> finished;
    };

    Params params() const;
    // Under stateLock_:
    double timeOf(std::int64_t absSample) const;
    void pruneAnchors();
    void scanBlocks(std::int64_t available);
    void dropBlocks(std::int64_t samples);

    std::shared_future<void> enqueue(bool drainPartial, double readyTimeout);
    void runPump(PumpRequest& request);
    void pump(bool drainPartial, double readyTimeout);
    void syncOverflow();
    void discard(std::int64_t samples);
    void awaitEngineReady(double timeout);
    void process(std::span<const float> window, double startTime);

    const Channel channel_;
    const std::shared_ptr<AsrEngine> engine_;
    const std::shared_ptr<SegmentIndexAllocator> indexAllocator_;
    const Emit emit_;
    const int sampleRate_;
    const std::int64_t blockSamples_;
    const double stopReadyTimeout_;
    const bool trim_;
    RingBuffer ring_;
    const std::shared_ptr<AsrContext> context_;

    mutable std::mutex stateLock_;
    State state_;
    std::condition_variable closed_;               // wakes a drain waiting for the engine
    bool closing_ = false;
    std::shared_ptr<PumpRequest> waitingPump_;     // a plain pump queued and not yet started

    std::vector<double> scan_;  // the pump's copy of the block levels
    DispatchQueue pumps_;       // last: its items use every member above
};

}  // namespace tallowin
