/*
 * Implements construction, seconds-to-frames conversion and in-place merging of one speaker's
 * frame spans. Every call to the constructor draws a fresh random id, including the one fromTimes
 * makes. The merge and extend helpers only ever widen the span.
 */
#include "Sonoscribe/Diarizer/DiarizerSegment.hpp"

#include <algorithm>

#include "Sonoscribe/Diarizer/DiarizerTimelineConfig.hpp"

namespace sonoscribe {

DiarizerSegment::DiarizerSegment(std::int64_t speakerIndex, std::int64_t startFrame, std::int64_t endFrame,
                                 bool finalized, float frameDurationSeconds, float activity)
    : speakerIndex(speakerIndex),
      startFrame(startFrame),
      endFrame(endFrame),
      isFinalized(finalized),
      activity(activity),
      id_(UUID::random()),
      frameDurationSeconds_(frameDurationSeconds) {}

// Start and end are converted independently, so each is rounded on its own by
// diarizerFramesForDuration.
DiarizerSegment DiarizerSegment::fromTimes(std::int64_t speakerIndex, float startTime, float endTime,
                                           bool finalized, float frameDurationSeconds, float activity) {
    return {speakerIndex, diarizerFramesForDuration(startTime, frameDurationSeconds),
            diarizerFramesForDuration(endTime, frameDurationSeconds), finalized, frameDurationSeconds, activity};
}

void DiarizerSegment::absorb(const DiarizerSegment& other) {
    // Both lengths are read before the bounds move, since widening the span first would inflate
    // the weight; e.g. 4 frames at 0.5 absorbing 6 at 1.0 gives (2 + 6) / 10 = 0.8.
    const float own = static_cast<float>(length());
    const float theirs = static_cast<float>(other.length());
    const float weight = own + theirs;
    activity = weight > 0 ? (activity * own + other.activity * theirs) / weight : 0;
    // The result runs from the lower start to the higher end, so any gap between non-touching
    // segments becomes part of it.
    startFrame = std::min(startFrame, other.startFrame);
    endFrame = std::max(endFrame, other.endFrame);
}

// A target inside the current span leaves it unchanged.
void DiarizerSegment::extendEnd(std::int64_t toFrame) { endFrame = std::max(endFrame, toFrame); }

void DiarizerSegment::extendStart(std::int64_t toFrame) { startFrame = std::min(startFrame, toFrame); }

}  // namespace sonoscribe
