#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "Sonoscribe/Diarizer/Diarizer.hpp"
#include "Sonoscribe/Diarizer/Sortformer/SortformerConfig.hpp"
#include "Sonoscribe/Diarizer/Sortformer/SortformerModels.hpp"
#include "Sonoscribe/Diarizer/Sortformer/SortformerStateUpdater.hpp"
#include "Sonoscribe/Diarizer/Sortformer/SortformerStreamingState.hpp"
#include "Sonoscribe/Shared/AppLogger.hpp"
#include "Sonoscribe/Shared/AudioMelSpectrogram.hpp"

namespace sonoscribe {

// The streaming Sortformer diarizer: audio of any rate in, four speaker slots out through a DiarizerTimeline.
//
// Audio becomes log-mel frames as it arrives (one continuous transform: the frames are exactly those a single
// pass over the whole recording gives), frames are cut into chunks of chunkLen core frames with left and right
// context, each chunk runs through the model with the speaker cache and FIFO, and the chunk's core
// probabilities reach the timeline as finalized frames, its right context as tentative ones. A chunk is atomic:
// its features are consumed only once its model step and state update succeed, and after a failure the chunks
// that did run in that call still reach the timeline before the error propagates.
//
// finalizeSession() and processComplete() pad the audio with silence so the last real audio gets a full chunk
// with right context, and keep exactly ceil(real samples / 1280) frames, so a stream and the same recording
// processed whole give the same frames.
//
// Thread contract: one lock serialises every operation and property except config(), targetSampleRate(),
// modelFrameHz() and numSpeakers(); it is held while the timeline's own lock is taken (never the reverse), and
// a processComplete progress callback runs under it and must not call back into this diarizer.
class SortformerDiarizer final : public Diarizer {
public:
    // The timeline takes `timelineConfig` with the model's 4 slots and 0.08 s frames. Throws
    // SortformerError::configurationError for a predScoreThreshold outside [0, 1], negative or zero sizes, or
    // sizes whose speaker-cache indices would reach maxIndex; DiarizerTimelineError for an unusable timeline
    // configuration.
    SortformerDiarizer(const SortformerConfig& config, const DiarizerTimelineConfig& timelineConfig);

    // Compiles and loads a model package (outside the lock), then starts a fresh stream. Load errors leave the
    // diarizer unchanged.
    void initialize(const std::filesystem::path& mainModelPath);
    void initialize(SortformerModels models);

    bool isAvailable() const override;
    std::int64_t numFramesProcessed() const override;
    std::optional<std::int64_t> targetSampleRate() const override { return SortformerConfig::sampleRate; }
    std::optional<double> modelFrameHz() const override { return 1.0 / double(config_.frameDurationSeconds()); }
    std::optional<std::int64_t> numSpeakers() const override { return SortformerConfig::numSpeakers; }
    std::shared_ptr<DiarizerTimeline> timeline() const override;

    // 16 kHz samples.
    void addAudio(std::span<const float> samples);
    void addAudio(std::span<const float> samples, std::optional<double> sourceSampleRate) override;
    std::optional<DiarizerTimelineUpdate> process() override;
    std::optional<DiarizerTimelineUpdate> process(std::span<const float> samples,
                                                  std::optional<double> sourceSampleRate) override;
    // Without `keepingEnrolledSpeakers` the speakers (and the speaker cache) are kept only while the stream is
    // untouched since a reset or enrolment.
    std::shared_ptr<DiarizerTimeline> processComplete(std::span<const float> samples,
                                                      std::optional<double> sourceSampleRate,
                                                      std::optional<bool> keepingEnrolledSpeakers,
                                                      bool finalizeOnCompletion,
                                                      const ProgressCallback& progressCallback) override;
    std::shared_ptr<DiarizerTimeline> processComplete(const std::filesystem::path& audioFile,
                                                      std::optional<bool> keepingEnrolledSpeakers,
                                                      bool finalizeOnCompletion,
                                                      const ProgressCallback& progressCallback) override;
    std::optional<DiarizerTimelineUpdate> finalizeSession() override;
    void reset() override;
    // Drops the model and empties the state; the timeline is reset as well.
    void cleanup() override;
    // Runs a known voice through the stream so the speaker cache and FIFO hold it, and names the slot that took
    // it. Null (with a warning) for empty audio, too little audio (which then stays buffered), no speech, or a
    // slot already named while `overwritingAssignedSpeakerName` is false; an enrolment that does not succeed
    // leaves the streaming state as it found it. The timeline's segments are cleared either way.
    std::shared_ptr<DiarizerSpeaker> enrollSpeaker(std::span<const float> samples,
                                                   std::optional<double> sourceSampleRate,
                                                   std::optional<std::string> named,
                                                   bool overwritingAssignedSpeakerName) override;

    SortformerStreamingState state() const;
    const SortformerConfig& config() const noexcept { return config_; }

private:
    // The chunks of one call: core probabilities of every chunk, the right context of the last one.
    struct Run {
        std::vector<float> finalized;
        std::int64_t frameCount = 0;
        std::vector<float> tentative;
    };
    struct ChunkFeatures {
        std::vector<float> mel;
        std::int64_t melLength = 0;
        std::int64_t end = 0;  // core end in featureBuffer frames
    };

    std::vector<float> normalized(std::span<const float> samples, std::optional<double> sourceSampleRate) const;
    void appendAudioLocked(std::span<const float> samples);
    void resetBuffersLocked(bool keepingSpeakers);
    void clearStreamLocked();
    void preprocessAudioToFeatureTargetLocked(std::int64_t targetFeatureFrames);
    std::int64_t featureTargetLocked() const;
    std::optional<ChunkFeatures> peekNextChunkFeaturesLocked() const;
    void consumeChunkLocked(const ChunkFeatures& chunk);
    // Runs every ready chunk into `run`; a failing chunk leaves no trace and its error propagates.
    void runReadyChunksLocked(Run& run);
    StreamingUpdateResult runChunkLocked(std::span<const float> mel, std::int64_t melLength,
                                         std::int64_t leftContext, std::int64_t rightContext);
    std::optional<DiarizerTimelineUpdate> processLocked();
    // Hands a run to the timeline (at most `frameLimit` finalized frames) and counts its frames.
    std::optional<DiarizerTimelineUpdate> commitRunLocked(Run run, std::int64_t frameLimit);
    std::shared_ptr<DiarizerTimeline> processCompleteLocked(std::span<const float> samples,
                                                            std::optional<bool> keepingEnrolledSpeakers,
                                                            bool finalizeOnCompletion,
                                                            const ProgressCallback& progressCallback);
    // Real samples to output frames (rounded up), and the samples a stream needs so every frame holding real
    // audio is the core of a chunk with its whole right context.
    std::int64_t framesCovering(std::int64_t samples) const;
    std::int64_t paddedLength(std::int64_t samples) const;
    const SortformerModels& modelsLocked() const;

    mutable std::mutex lock_;
    std::shared_ptr<DiarizerTimeline> timeline_;
    SortformerStreamingState state_;
    std::int64_t numFramesProcessed_ = 0;
    std::int64_t realSamplesReceived_ = 0;
    bool finalized_ = false;
    const SortformerConfig config_;
    AppLogger logger_{"SortformerDiarizerPipeline"};
    SortformerStateUpdater stateUpdater_;
    std::optional<SortformerModels> models_;
    std::unique_ptr<AudioMelSpectrogram> melSpectrogram_;
    std::vector<float> audioBuffer_;   // samples not yet turned into features
    float lastAudioSample_ = 0;        // pre-emphasis seed: the sample before audioBuffer_
    std::int64_t leadingPad_ = 0;      // zero samples of the front end's centre padding still before audioBuffer_
    std::int64_t samplesAppended_ = 0; // samples since the reset, silence padding included
    std::int64_t melFramesComputed_ = 0;
    std::vector<float> featureBuffer_; // frames not yet consumed, melFeatures values each
    std::int64_t startFeat_ = 0;
    std::int64_t diarizerChunkIndex_ = 0;
};

}  // namespace sonoscribe
