#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "Platform/Audio/PCMBuffer.hpp"
#include "Platform/CoreML/MLFeatureProvider.hpp"
#include "Platform/CoreML/MLModel.hpp"
#include "Sonoscribe/DownloadProgress.hpp"
#include "Sonoscribe/Shared/ANEMemoryOptimizer.hpp"
#include "Sonoscribe/Shared/AppLogger.hpp"
#include "Sonoscribe/Shared/AudioConverter.hpp"
#include "Sonoscribe/VAD/VadError.hpp"
#include "Sonoscribe/VAD/VadTypes.hpp"

namespace sonoscribe {

// Voice activity detection with the unified 256 ms Silero model: one speech probability per chunk of 4,096
// samples of 16 kHz mono audio, batch speech segments, and streaming speech-start and speech-end events.
//
// Model contract: inputs "audio_input" [1, 4160] (64 context samples, then the chunk), "hidden_state" and
// "cell_state" [1, 128], all float32; outputs found by name ("vad_output", "new_hidden_state",
// "new_cell_state"; exactly, else as a case-insensitive part of a name). An output must hold at least 1 value
// (the probability) or 128 (a state), float32 or float16, read through its strides; anything else fails the
// chunk with VadError::modelProcessingFailed naming the output.
//
// The recurrent state travels in the VadState values the caller passes back, so one manager serves any number
// of recordings. Operations run one at a time (one mutex held through each) and block their caller.
//
// Kept as designed: a chunk longer than 4,096 samples is scored on its first 4,096 only (the rest is not carried
// over) while streaming counts all of it in processedSamples; and with chunks of varying length the streaming
// end event is placed using the length of the chunk that confirms it.
class VadManager {
public:
    using ProgressHandler = DownloadProgressHandler;

    static constexpr std::int64_t sampleRate = 16000;
    static constexpr std::int64_t chunkSize = 4096;

    // Uses the given model as it is (no loading, no check).
    VadManager(const VadConfig& config, std::shared_ptr<MLModel> vadModel);
    // Loads (downloading when missing) from getDefaultBaseDirectory() / "Models" / "silero-vad". The registry's
    // errors pass through; VadError::modelLoadingFailed when the model is not among those loaded.
    VadManager(const VadConfig& config, const ProgressHandler& progressHandler);
    // The same under modelDirectory / "Models" / "silero-vad".
    VadManager(const VadConfig& config, const std::filesystem::path& modelDirectory,
               const ProgressHandler& progressHandler);

    VadManager(const VadManager&) = delete;
    VadManager& operator=(const VadManager&) = delete;

    bool isAvailable() const noexcept { return vadModel_ != nullptr; }
    const VadConfig& config() const noexcept { return config_; }
    const VadConfig& currentConfig() const noexcept { return config_; }

    // applicationSupportDirectory() / "Sonoscribe".
    static std::filesystem::path getDefaultBaseDirectory();

    // Scores one chunk, padded with its last sample (zeros when empty) or cut to 4,096 samples; no state means
    // VadState::initial(). Throws VadError::notInitialized without a model, VadError::modelProcessingFailed when
    // the inference fails.
    VadResult processChunk(std::span<const float> chunk, const std::optional<VadState>& inputState);
    // One result per chunk of 4,096 samples (the last may be shorter), the state carried from each to the next.
    // Empty input gives no results, with or without a model.
    std::vector<VadResult> processAudioSamples(std::span<const float> samples);
    // An audio file or buffer converted to 16 kHz mono (the converter's errors pass through), or samples that
    // already are.
    std::vector<VadResult> process(const std::filesystem::path& audioFile);
    std::vector<VadResult> process(const PCMBuffer& buffer);
    std::vector<VadResult> process(std::span<const float> samples);

    // Batch segmentation: scores the samples, then segments them as below.
    std::vector<VadSegment> segmentSpeech(std::span<const float> samples, const VadSegmentationConfig& config);
    // Speech segments of a recording of `totalSamples` from its per-chunk results.
    std::vector<VadSegment> segmentSpeech(const std::vector<VadResult>& results, std::int64_t totalSamples,
                                          const VadSegmentationConfig& config);
    // The samples of each speech segment.
    std::vector<std::vector<float>> segmentSpeechAudio(std::span<const float> samples,
                                                       const VadSegmentationConfig& config);

    // Streaming: start from makeStreamState() and pass the returned state with the next chunk. An error leaves
    // the caller's state valid. Event times are rounded to `timeResolution` decimals (halves away from zero).
    VadStreamState makeStreamState() const { return VadStreamState::initial(); }
    VadStreamResult processStreamingChunk(std::span<const float> chunk, const VadStreamState& state,
                                          const VadSegmentationConfig& config, bool returnSeconds,
                                          std::int64_t timeResolution);

private:
    struct UnifiedOutput {
        float probability;
        std::vector<float> hiddenState;
        std::vector<float> cellState;
    };
    // A silence inside the current speech stretch, remembered as a possible split point.
    struct CandidateSilence {
        std::int64_t start;      // first sample of the silence
        std::int64_t duration;   // samples until speech came back
        float minProbability;    // lowest probability below the end threshold during it
    };
    using SampleRange = std::pair<std::int64_t, std::int64_t>;

    void loadUnifiedModel(const std::optional<std::filesystem::path>& baseDirectory,
                          const ProgressHandler& progressHandler);

    // The operations without taking the lock, for the composite ones.
    VadResult scoreChunk(std::span<const float> chunk, const std::optional<VadState>& inputState);
    std::vector<VadResult> scoreSamples(std::span<const float> samples);
    std::vector<VadSegment> segmentResults(const std::vector<VadResult>& results, std::int64_t totalSamples,
                                           const VadSegmentationConfig& config) const;

    // One prediction over the three pooled input arrays; every failure becomes VadError::modelProcessingFailed.
    // In: "audio_input" [1, 4160] (the state's 64 context samples, then the chunk's 4,096), "hidden_state" and
    // "cell_state" [1, 128], float32. Out: "vad_output" (its first value), "new_hidden_state" and
    // "new_cell_state" (their first 128 values), each float32 or float16.
    UnifiedOutput processUnifiedModel(std::span<const float> chunk, const VadState& inputState,
                                      const MLModel& model);
    // An output whose name is one of the substrings, else the first (in the provider's order) whose lower-cased
    // name contains one; the name found and its array, or none.
    static std::optional<std::pair<std::string, std::shared_ptr<MLMultiArray>>> featureValue(
        const MLFeatureProvider& output, const std::vector<std::string>& matchingSubstrings);

    // Seconds at 16 kHz, truncated toward zero and saturating (NaN gives 0).
    static std::int64_t samplesIn(double seconds);
    // The manager's threshold, or the explicit end threshold plus the offset (at most 1): an explicit end
    // threshold moves the start threshold with it.
    float startThreshold(const VadSegmentationConfig& config) const;
    static std::vector<SampleRange> detectSpeechSampleRanges(const std::vector<float>& probabilities,
                                                             std::int64_t audioLengthSamples, float threshold,
                                                             const VadSegmentationConfig& config);

    const AppLogger logger_{"VadManager"};
    const VadConfig config_;
    const AudioConverter audioConverter_;
    ANEMemoryOptimizer memoryOptimizer_;
    std::shared_ptr<MLModel> vadModel_;
    std::mutex mutex_;  // held through each operation
};

}  // namespace sonoscribe
