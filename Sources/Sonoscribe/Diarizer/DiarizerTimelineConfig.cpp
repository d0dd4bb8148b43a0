/*
 * Builds timeline settings and converts durations between seconds and whole frames.
 * evaluationFunction picks the per-frame transform used for segment activity.
 * diarizerFramesForDuration is the one conversion that withSeconds and the four setters share, so
 * every frame count set from seconds follows the same rounding. Counts are stored as frames and
 * the setters divide by the current frameDurationSeconds, so changing the frame duration later
 * changes what the seconds getters report, not the stored counts.
 */
#include "Sonoscribe/Diarizer/DiarizerTimelineConfig.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "Sonoscribe/Diarizer/DiarizerTimelineError.hpp"

namespace sonoscribe {

namespace {

float identity(float p) { return p; }

float logit(float p) {
    constexpr float lowest = 1e-6f;
    constexpr float highest = 0.999999f;
    // NaN fails every comparison, so it is tested first. Clamping keeps the ratio finite: p = 0
    // becomes 1e-6, giving about −13.8, and p = 1 becomes 0.999999, giving about 13.8.
    const float clamped = (std::isnan(p) || p <= lowest) ? lowest : std::min(p, highest);
    return std::log(clamped / (1.0f - clamped));
}

}  // namespace

DiarizerEvaluationFunction evaluationFunction(DiarizerActivityType type) noexcept {
    return type == DiarizerActivityType::logits ? &logit : &identity;
}

std::int64_t diarizerFramesForDuration(float seconds, float frameDurationSeconds) {
    // std::round rounds half away from zero, so 0.1 s at 0.08 s per frame gives 1.25 and then 1
    // frame. A zero frame duration gives an infinity or NaN, which the check below rejects.
    const float quotient = std::round(seconds / frameDurationSeconds);
    // 2^63 is exactly representable; every float below it converts without overflow.
    constexpr float limit = 9223372036854775808.0f;
    // These bounds keep the cast defined. −2^63 is allowed because it is the int64 minimum, while
    // 2^63 itself would overflow.
    if (!std::isfinite(quotient) || quotient >= limit || quotient < -limit) {
        throw DiarizerTimelineError::invalidArgument("The duration " + std::to_string(seconds) + " s at " +
                                                     std::to_string(frameDurationSeconds) +
                                                     " s per frame is not a whole number of frames.");
    }
    return static_cast<std::int64_t>(quotient);
}

// Nothing is checked here: negative counts and thresholds in any order are stored as given.
DiarizerTimelineConfig::DiarizerTimelineConfig(std::optional<std::int64_t> numSpeakers,
                                               std::optional<float> frameDurationSeconds, float onsetThreshold,
                                               float offsetThreshold, std::int64_t onsetPadFrames,
                                               std::int64_t offsetPadFrames, std::int64_t minFramesOn,
                                               std::int64_t minFramesOff, DiarizerActivityType activityType,
                                               std::optional<std::int64_t> maxStoredFrames, bool storeSegments)
    : numSpeakers(numSpeakers.value_or(1)),
      frameDurationSeconds(frameDurationSeconds.value_or(0.08f)),
      onsetThreshold(onsetThreshold),
      offsetThreshold(offsetThreshold),
      onsetPadFrames(onsetPadFrames),
      offsetPadFrames(offsetPadFrames),
      minFramesOn(minFramesOn),
      minFramesOff(minFramesOff),
      maxStoredFrames(maxStoredFrames),
      activityType(activityType),
      storeSegments(storeSegments) {}

DiarizerTimelineConfig DiarizerTimelineConfig::withSeconds(
    std::optional<std::int64_t> numSpeakers, std::optional<float> frameDurationSeconds, float onsetThreshold,
    float offsetThreshold, float onsetPadSeconds, float offsetPadSeconds, float minDurationOn, float minDurationOff,
    DiarizerActivityType activityType, std::optional<std::int64_t> maxStoredFrames, bool storeSegments) {
    // The frame counts follow from the seconds below, once the frame duration is resolved.
    DiarizerTimelineConfig config(numSpeakers, frameDurationSeconds, onsetThreshold, offsetThreshold,
                                  /*onsetPadFrames=*/0, /*offsetPadFrames=*/0, /*minFramesOn=*/0, /*minFramesOff=*/0,
                                  activityType, maxStoredFrames, storeSegments);
    // Each setter divides by the config's own frameDurationSeconds, which is already resolved at
    // this point. If any conversion throws, no config is returned.
    config.setOnsetPadSeconds(onsetPadSeconds);
    config.setOffsetPadSeconds(offsetPadSeconds);
    config.setMinDurationOn(minDurationOn);
    config.setMinDurationOff(minDurationOff);
    return config;
}

DiarizerTimelineConfig DiarizerTimelineConfig::defaultConfig(std::int64_t numSpeakers, float frameDurationSeconds) {
    DiarizerTimelineConfig config;  // every other field keeps its default
    config.numSpeakers = numSpeakers;
    config.frameDurationSeconds = frameDurationSeconds;
    return config;
}

const DiarizerTimelineConfig& DiarizerTimelineConfig::sortformerDefault() {
    // The function-local static is built once, on the first call, even when first calls run
    // concurrently. Every caller then gets a reference to the same object.
    static const DiarizerTimelineConfig config = defaultConfig(/*numSpeakers=*/4, /*frameDurationSeconds=*/0.08f);
    return config;
}

// Replaces the frame count. The seconds getter then reports the rounded value, for example 0.1 s
// becomes 1 frame, which reads back as 0.08 s.
void DiarizerTimelineConfig::setOnsetPadSeconds(float seconds) {
    onsetPadFrames = diarizerFramesForDuration(seconds, frameDurationSeconds);
}

void DiarizerTimelineConfig::setOffsetPadSeconds(float seconds) {
    offsetPadFrames = diarizerFramesForDuration(seconds, frameDurationSeconds);
}

void DiarizerTimelineConfig::setMinDurationOn(float seconds) {
    minFramesOn = diarizerFramesForDuration(seconds, frameDurationSeconds);
}

void DiarizerTimelineConfig::setMinDurationOff(float seconds) {
    minFramesOff = diarizerFramesForDuration(seconds, frameDurationSeconds);
}

}  // namespace sonoscribe
