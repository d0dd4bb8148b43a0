#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "Sonoscribe/ASR/Parakeet/AsrModels.hpp"
#include "Sonoscribe/ASR/Parakeet/SlidingWindow/SlidingWindowAsrConfig.hpp"
#include "Sonoscribe/ASR/Parakeet/SlidingWindow/SlidingWindowAsrManager.hpp"
#include "Sonoscribe/ASR/Parakeet/Streaming/StreamingAsrManager.hpp"
#include "Sonoscribe/ASR/Parakeet/Streaming/StreamingModelVariant.hpp"
#include "Sonoscribe/Shared/AppLogger.hpp"
#include "Sonoscribe/Shared/AudioSampleSource.hpp"

namespace sonoscribe {

// One recogniser per live audio source: sliding-window recognisers that share one Parakeet TDT model set loaded
// once, and streaming engines built for a model variant, each with its own models. The caller feeds the
// recognisers it is given and reads their results directly.
//
// Each operation runs to completion under the session's lock before the next starts, so two creations for one
// source give one recogniser, and cleanup() stops every entry it drops.
class SlidingWindowAsrSession {
public:
    using StreamTable = std::map<AudioSource, std::shared_ptr<SlidingWindowAsrManager>>;

    SlidingWindowAsrSession();
    SlidingWindowAsrSession(const SlidingWindowAsrSession&) = delete;
    SlidingWindowAsrSession& operator=(const SlidingWindowAsrSession&) = delete;

    // Downloads (when missing) and loads the shared v3 set unless it is loaded; its errors pass through.
    void loadModels();
    // The source's running recogniser: the existing one (the configuration is then ignored), or a new one over the
    // shared set (loaded first when needed), started for the source. Nothing is stored when any step fails.
    std::shared_ptr<SlidingWindowAsrManager> createStream(AudioSource source, const SlidingWindowAsrConfig& config);
    std::shared_ptr<SlidingWindowAsrManager> getStream(AudioSource source) const;
    // Forgets the recogniser without stopping it.
    void removeStream(AudioSource source);
    StreamTable activeStreams() const;

    // The source's loaded engine: the existing one (whatever its variant), or a new one of the variant with its
    // own models loaded. Nothing is stored when loading fails.
    std::shared_ptr<StreamingAsrManager> createEngine(StreamingModelVariant variant, AudioSource source);
    std::shared_ptr<StreamingAsrManager> getEngine(AudioSource source) const;
    // Forgets the engine without resetting it.
    void removeEngine(AudioSource source);

    // Cancels every stream, resets every engine (ignoring its errors), empties both tables and drops the shared
    // model set; the session stays usable.
    void cleanup() noexcept;

private:
    void loadModelsLocked();

    const AppLogger logger_{"SlidingWindowSession"};
    mutable std::mutex mutex_;
    std::optional<AsrModels> loadedModels_;
    StreamTable streams_;
    std::map<AudioSource, std::shared_ptr<StreamingAsrManager>> engines_;
};

}  // namespace sonoscribe
