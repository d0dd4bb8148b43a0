#pragma once

#include <functional>
#include <memory>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace tallowin {

// One recognised piece; times in seconds from the first sample of the transcribed window.
struct AsrTokenTiming {
    std::string token;
    double startS = 0;
    double endS = 0;
    double confidence = 0;
    bool operator==(const AsrTokenTiming&) const = default;
};

struct AsrResult {
    std::string text;         // as the recogniser returns it, not yet trimmed
    double confidence = -1;   // -1: the engine has none
    std::vector<AsrTokenTiming> tokenTimings;  // empty when the engine gives no timings
    bool operator==(const AsrResult&) const = default;
};

// Recognition state one channel carries from window to window. Made by an engine, owned by one transcriber
// and passed back to the same engine with each of that channel's windows.
class AsrContext {
public:
    virtual ~AsrContext() = default;
    // Forgets the carried state: the next window starts as if it were the first. Never fails.
    virtual void reset() = 0;
};

// For engines that carry nothing between windows.
class StatelessAsrContext final : public AsrContext {
public:
    void reset() override {}
};

// Preparation progress: fraction 0 ... 1 and the stage, exactly "downloading" or "compiling".
// May be called from any thread.
using AsrProgress = std::function<void(double fraction, std::string_view stage)>;

// The contract through which the engine uses a speech recogniser. Shared by the controller, the session's
// preparation and both channels' transcribers, which call it from their own threads at the same time.
class AsrEngine {
public:
    virtual ~AsrEngine() = default;

    // "parakeet-tdt-v3", "nemotron-streaming-ml" or "nemotron-streaming-en"; copied into every segment.
    virtual std::string id() const = 0;

    // True once a preparation has succeeded; never returns to false. Cheap, any thread.
    virtual bool isReady() const = 0;

    // Loads the models (downloading and compiling them when needed); blocks until they are loaded and throws
    // the preparation's error otherwise. Single flight: concurrent callers share one job and only the caller
    // that started it receives progress. When stop is requested the caller stops waiting and returns; the
    // job runs on.
    virtual void prepare(const AsrProgress& progress, std::stop_token stop = {}) = 0;

    // A new context for one channel; callable before preparation too.
    virtual std::shared_ptr<AsrContext> makeContext() = 0;

    // Transcribes one mono window at sampleRate (the transcribers always pass 16000) with the channel's
    // context. Jobs of one engine run one at a time, in submission order.
    virtual AsrResult transcribe(std::span<const float> window, int sampleRate, AsrContext& context) = 0;
};

}  // namespace tallowin
