#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "Sonoscribe/ASR/Qwen3/Qwen3AsrConfig.hpp"

namespace sonoscribe {

class Qwen3AsrManager;

// When the streaming wrapper transcribes again; durations in seconds.
struct Qwen3StreamingConfig {
    double minAudioSeconds = 1.0;   // no transcription while the buffer holds less
    double chunkSeconds = 2.0;      // new audio needed since the last transcription
    double maxAudioSeconds = 30.0;  // the buffer is cut to the newest this-many seconds before a transcription
    std::optional<Qwen3AsrConfig::Language> language;  // none: the model decides

    static const Qwen3StreamingConfig& defaultConfig();
};

struct Qwen3StreamingResult {
    std::string transcript;     // of the whole buffer
    double audioDuration = 0;   // seconds of audio that produced it
    bool isFinal = false;       // true only for finish()
};

// Streaming by re-transcription: samples pushed as they arrive are kept in a rolling buffer, and whenever
// enough new audio has arrived the whole buffer is transcribed again; each result replaces the previous one.
//
// Operations run one at a time: addAudio() and finish() hold the lock across their transcription, so samples
// pushed meanwhile wait and are counted for the next one, and a reset() is never followed by a stale
// transcript. Log lines go to syslog only ("Qwen3StreamingManager").
class Qwen3StreamingManager {
public:
    // The recogniser's models must be loaded by the caller.
    Qwen3StreamingManager(std::shared_ptr<Qwen3AsrManager> asrManager,
                          Qwen3StreamingConfig config = Qwen3StreamingConfig::defaultConfig());
    Qwen3StreamingManager(const Qwen3StreamingManager&) = delete;
    Qwen3StreamingManager& operator=(const Qwen3StreamingManager&) = delete;

    // Replaces the settings; the buffer and the transcript stay.
    void configure(const Qwen3StreamingConfig& config);
    // Appends 16 kHz samples; a result when they triggered a transcription. The recogniser's errors pass through
    // and keep the samples and their count, so the next call tries again.
    std::optional<Qwen3StreamingResult> addAudio(std::span<const float> samples);
    // Transcribes what is new (when at least minAudioSeconds are buffered), returns the final result and resets.
    // On an error nothing is reset.
    Qwen3StreamingResult finish();
    void reset();

    std::string currentTranscript() const;
    double currentAudioDuration() const;

private:
    std::string transcribeBuffer();
    void resetLocked();

    mutable std::mutex mutex_;  // held through each operation
    std::shared_ptr<Qwen3AsrManager> asrManager_;
    Qwen3StreamingConfig config_;
    std::vector<float> audioBuffer_;
    std::string lastTranscript_;
    std::int64_t samplesSinceLastTranscribe_ = 0;
};

}  // namespace sonoscribe
