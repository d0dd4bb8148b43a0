#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "Sonoscribe/Diarizer/DiarizerChunkResult.hpp"
#include "Sonoscribe/Diarizer/DiarizerSpeaker.hpp"
#include "Sonoscribe/Diarizer/DiarizerTimeline.hpp"

namespace sonoscribe {

// The contract of the streaming end-to-end diarizers: audio in, speaker segments out through a DiarizerTimeline.
//
// Samples are mono floats; `sourceSampleRate` gives their rate, and any rate other than targetSampleRate() (none
// meaning the target rate) is converted before use. Each diarizer serialises its own work; what it allows from
// several threads at once is in its own header.
class Diarizer {
public:
    // Called after each processed chunk with the audio processed so far, the total and the chunks done.
    using ProgressCallback = std::function<void(std::int64_t processed, std::int64_t total, std::int64_t chunks)>;

    virtual ~Diarizer() = default;

    // A model is loaded and audio can be processed.
    virtual bool isAvailable() const = 0;
    // Finalized output frames committed in the current stream; 0 after reset().
    virtual std::int64_t numFramesProcessed() const = 0;
    // The model's sample rate, frames per second and speaker slots; none while not yet known.
    virtual std::optional<std::int64_t> targetSampleRate() const = 0;
    virtual std::optional<double> modelFrameHz() const = 0;
    virtual std::optional<std::int64_t> numSpeakers() const = 0;
    virtual std::shared_ptr<DiarizerTimeline> timeline() const = 0;

    // Buffers samples without producing output; empty input does nothing.
    virtual void addAudio(std::span<const float> samples, std::optional<double> sourceSampleRate) = 0;
    // Runs every complete chunk of the buffered audio into the timeline; none when no new frame came out.
    virtual std::optional<DiarizerTimelineUpdate> process() = 0;
    // addAudio, then process().
    virtual std::optional<DiarizerTimelineUpdate> process(std::span<const float> samples,
                                                          std::optional<double> sourceSampleRate) = 0;
    // A whole recording in one call: resets the stream (speakers kept with `keepingEnrolledSpeakers` true,
    // removed with false, and with none as the diarizer decides), runs every chunk, finalizes the timeline when
    // asked, and returns it.
    virtual std::shared_ptr<DiarizerTimeline> processComplete(std::span<const float> samples,
                                                              std::optional<double> sourceSampleRate,
                                                              std::optional<bool> keepingEnrolledSpeakers,
                                                              bool finalizeOnCompletion,
                                                              const ProgressCallback& progressCallback) = 0;
    // The same for an audio file, read and converted to targetSampleRate().
    virtual std::shared_ptr<DiarizerTimeline> processComplete(const std::filesystem::path& audioFile,
                                                              std::optional<bool> keepingEnrolledSpeakers,
                                                              bool finalizeOnCompletion,
                                                              const ProgressCallback& progressCallback) = 0;
    // Clears the stream and the timeline, removing all speakers; the model stays loaded.
    virtual void reset() = 0;
    // Releases the model and the streaming state; isAvailable() becomes false.
    virtual void cleanup() = 0;
    // Runs one known speaker's audio and names the slot it lands on; null when the audio yields no speech (or
    // the diarizer refuses the enrolment for a reason it logs).
    virtual std::shared_ptr<DiarizerSpeaker> enrollSpeaker(std::span<const float> samples,
                                                           std::optional<double> sourceSampleRate,
                                                           std::optional<std::string> named,
                                                           bool overwritingAssignedSpeakerName) = 0;
    // Flushes and processes what remains, then finalizes the timeline; the last update, or none.
    virtual std::optional<DiarizerTimelineUpdate> finalizeSession() = 0;

protected:
    Diarizer() = default;
    Diarizer(const Diarizer&) = delete;
    Diarizer& operator=(const Diarizer&) = delete;
};

}  // namespace sonoscribe
