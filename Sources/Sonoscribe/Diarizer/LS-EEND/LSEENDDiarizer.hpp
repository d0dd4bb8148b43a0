#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "Sonoscribe/Diarizer/Diarizer.hpp"
#include "Sonoscribe/Diarizer/LS-EEND/LSEENDFeatureProvider.hpp"
#include "Sonoscribe/Diarizer/LS-EEND/LSEENDModel.hpp"
#include "Sonoscribe/Shared/AppLogger.hpp"

namespace sonoscribe {

// The streaming LS-EEND diarizer: audio of any rate in, the model's speaker slots out through a DiarizerTimeline.
//
// Audio becomes normalised mel frames as it is queued; process() runs every complete chunk through the model,
// whose recurrent state carries the stream, and hands all probabilities of the call to the timeline as
// finalized frames (LS-EEND never revises a frame). The first convDelay output frames of a stream are warm-up
// and dropped. finalizeSession() and processComplete() append silence so the last real audio reaches the model.
// A chunk is atomic: it leaves the stream only once its model step succeeded, and after a failure the
// probabilities of the chunks that did run in that call reach the timeline before the error propagates.
//
// Every size comes from the loaded model's metadata; before a model is attached the timeline is a one-slot
// placeholder and processing fails with LSEENDError::notInitialized.
//
// Thread contract: one lock serialises every operation and property; it is held while the timeline's own lock
// is taken (never the reverse), and a progress callback runs under it and must not call back into the diarizer.
class LSEENDDiarizer final : public Diarizer {
public:
    // No model yet. Without a configuration the placeholder: 1 slot, 0.1 s frames, otherwise the defaults.
    explicit LSEENDDiarizer(std::optional<DiarizerTimelineConfig> timelineConfig = std::nullopt);
    // Attaches `model`; the timeline takes the configuration (default: DiarizerTimelineConfig::defaultConfig)
    // with the model's speaker count and frame duration. Throws LSEENDError, DiarizerTimelineError and the errors
    // of building the feature provider.
    explicit LSEENDDiarizer(std::shared_ptr<LSEENDModel> model,
                            std::optional<DiarizerTimelineConfig> timelineConfig = std::nullopt);
    // Loads the variant's model from the default models folder (downloading it when missing) on the CPU, then as
    // above.
    LSEENDDiarizer(ModelNames::LSEEND::Variant variant, ModelNames::LSEEND::StepSize stepSize,
                   std::optional<DiarizerTimelineConfig> timelineConfig = std::nullopt);

    // Attaches a model and starts a fresh stream on a new timeline (the previous one and its speakers are
    // replaced). Errors leave the diarizer as it was.
    void initialize(std::shared_ptr<LSEENDModel> model);
    // Loads (outside the lock) as LSEENDModel::loadFromHuggingFace does, then attaches.
    void initialize(ModelNames::LSEEND::Variant variant, ModelNames::LSEEND::StepSize stepSize,
                    const std::optional<std::filesystem::path>& cacheDirectory = std::nullopt,
                    MLComputeUnits computeUnits = MLComputeUnits::cpuOnly,
                    const DownloadProgressHandler& progressHandler = {});

    bool isAvailable() const override;
    std::int64_t numFramesProcessed() const override;
    std::optional<std::int64_t> targetSampleRate() const override;
    std::optional<double> modelFrameHz() const override;
    std::optional<std::int64_t> numSpeakers() const override;
    std::shared_ptr<DiarizerTimeline> timeline() const override;
    // Replaces the timeline later chunks go to. Throws std::invalid_argument for null.
    void setTimeline(std::shared_ptr<DiarizerTimeline> timeline);
    DiarizerTimelineConfig timelineConfig() const;

    void addAudio(std::span<const float> samples, std::optional<double> sourceSampleRate) override;
    std::optional<DiarizerTimelineUpdate> process() override;
    std::optional<DiarizerTimelineUpdate> process(std::span<const float> samples,
                                                  std::optional<double> sourceSampleRate) override;
    // Restarts the stream from a zeroed model state; the timeline keeps its speakers with
    // `keepingEnrolledSpeakers` true, or with none while it has no segments.
    std::shared_ptr<DiarizerTimeline> processComplete(std::span<const float> samples,
                                                      std::optional<double> sourceSampleRate,
                                                      std::optional<bool> keepingEnrolledSpeakers,
                                                      bool finalizeOnCompletion,
                                                      const ProgressCallback& progressCallback) override;
    std::shared_ptr<DiarizerTimeline> processComplete(const std::filesystem::path& audioFile,
                                                      std::optional<bool> keepingEnrolledSpeakers,
                                                      bool finalizeOnCompletion,
                                                      const ProgressCallback& progressCallback) override;
    // None when already finalized.
    std::optional<DiarizerTimelineUpdate> finalizeSession() override;
    void reset() override;
    // Drops the model and the stream; the timeline and its contents stay.
    void cleanup() override;
    // Runs the queued audio and then the enrolment audio through the live stream, and names the slot that
    // scored most (an unnamed one when `named` is given, unless every candidate is named). On success the model
    // keeps the voice in its state and the timeline starts afresh with its speakers. Null, with stream and
    // timeline restored, when the audio yields no finalized segment, the slot has no speaker, or it is named
    // already and `overwritingAssignedSpeakerName` is false; an error restores them too and propagates.
    std::shared_ptr<DiarizerSpeaker> enrollSpeaker(std::span<const float> samples,
                                                   std::optional<double> sourceSampleRate,
                                                   std::optional<std::string> named,
                                                   bool overwritingAssignedSpeakerName) override;

private:
    void attachLocked(std::shared_ptr<LSEENDModel> model);
    LSEENDFeatureProvider& sessionLocked() const;
    std::optional<DiarizerTimelineUpdate> flushLocked(bool recordFrames, const ProgressCallback& progressCallback);
    void processRecordingLocked(bool finalizeOnCompletion, const ProgressCallback& progressCallback);
    void restartLocked(std::optional<bool> keepingEnrolledSpeakers);

    mutable std::mutex lock_;
    std::shared_ptr<LSEENDModel> model_;
    std::unique_ptr<LSEENDFeatureProvider> session_;
    std::shared_ptr<DiarizerTimeline> timeline_;
    bool isAvailable_ = false;
    std::optional<std::int64_t> targetSampleRate_;
    std::optional<double> modelFrameHz_;
    std::optional<std::int64_t> numSpeakers_;
    std::int64_t framesFedToModel_ = 0;
    DiarizerTimelineConfig timelineConfig_;
    bool finalized_ = false;
    AppLogger logger_{"LSEENDDiarizer"};
};

}  // namespace sonoscribe
