#pragma once

#include <cstdint>
#include <optional>

namespace sonoscribe {

// How a segment's activity is computed from the probabilities of its active frames.
enum class DiarizerActivityType {
    sigmoids,  // the mean probability
    logits,    // the mean of ln(p / (1 − p)), p clamped to [1e-6, 0.999999] (NaN counts as 1e-6)
};

using DiarizerEvaluationFunction = float (*)(float);
// The function applied to each active frame's probability before it is averaged into `activity`.
DiarizerEvaluationFunction evaluationFunction(DiarizerActivityType type) noexcept;

// A duration in seconds as whole frames: the single-precision quotient rounded half away from zero.
// Throws DiarizerTimelineError::invalidArgument when the quotient is not finite or does not fit 64 bits.
std::int64_t diarizerFramesForDuration(float seconds, float frameDurationSeconds);

// Settings of a DiarizerTimeline's hysteresis segment builder. Values are stored as given; the timeline
// refuses a `numSpeakers` below 1 and a negative `maxStoredFrames` when it is built.
struct DiarizerTimelineConfig {
    std::int64_t numSpeakers = 1;             // speaker slots: the columns of every prediction block
    float frameDurationSeconds = 0.08f;       // seconds per model output frame
    float onsetThreshold = 0.5f;              // a silent slot turns active above this probability
    float offsetThreshold = 0.5f;             // an active slot stays active at or above this probability
    std::int64_t onsetPadFrames = 0;          // frames added before a run's first active frame
    std::int64_t offsetPadFrames = 0;         // frames added after a run's last active frame
    std::int64_t minFramesOn = 0;             // fewest unpadded active frames a run needs to count
    std::int64_t minFramesOff = 0;            // largest padded gap across which a run joins the previous segment
    std::optional<std::int64_t> maxStoredFrames;  // finalized frames of predictions kept; none keeps all
    DiarizerActivityType activityType = DiarizerActivityType::sigmoids;
    bool storeSegments = true;  // keep DiarizerSpeaker records; otherwise segments only travel in updates

    DiarizerTimelineConfig() = default;
    // Absent values become 1 slot and 0.08 s frames.
    DiarizerTimelineConfig(std::optional<std::int64_t> numSpeakers, std::optional<float> frameDurationSeconds,
                           float onsetThreshold, float offsetThreshold, std::int64_t onsetPadFrames,
                           std::int64_t offsetPadFrames, std::int64_t minFramesOn, std::int64_t minFramesOff,
                           DiarizerActivityType activityType, std::optional<std::int64_t> maxStoredFrames,
                           bool storeSegments);

    // The same with the four durations in seconds, each converted with diarizerFramesForDuration against the
    // resolved frame duration (throws as that does).
    static DiarizerTimelineConfig withSeconds(std::optional<std::int64_t> numSpeakers,
                                              std::optional<float> frameDurationSeconds, float onsetThreshold,
                                              float offsetThreshold, float onsetPadSeconds, float offsetPadSeconds,
                                              float minDurationOn, float minDurationOff,
                                              DiarizerActivityType activityType,
                                              std::optional<std::int64_t> maxStoredFrames, bool storeSegments);

    // Thresholds 0.5, no pads or minimums, no stored-frame limit, sigmoids, segments stored.
    static DiarizerTimelineConfig defaultConfig(std::int64_t numSpeakers, float frameDurationSeconds);
    // defaultConfig with 4 slots and 0.08 s frames.
    static const DiarizerTimelineConfig& sortformerDefault();

    // The frame counts in seconds (frameDurationSeconds × frames); the setters convert back to whole frames
    // against the current frame duration and throw as diarizerFramesForDuration does.
    float onsetPadSeconds() const { return frameDurationSeconds * static_cast<float>(onsetPadFrames); }
    float offsetPadSeconds() const { return frameDurationSeconds * static_cast<float>(offsetPadFrames); }
    float minDurationOn() const { return frameDurationSeconds * static_cast<float>(minFramesOn); }
    float minDurationOff() const { return frameDurationSeconds * static_cast<float>(minFramesOff); }
    void setOnsetPadSeconds(float seconds);
    void setOffsetPadSeconds(float seconds);
    void setMinDurationOn(float seconds);
    void setMinDurationOff(float seconds);

    bool operator==(const DiarizerTimelineConfig&) const = default;
};

}  // namespace sonoscribe
