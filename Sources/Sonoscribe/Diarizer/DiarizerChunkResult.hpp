#pragma once

#include <cstdint>
#include <vector>

#include "Sonoscribe/Diarizer/DiarizerSegment.hpp"

namespace sonoscribe {

// One diarizer step's probabilities for a timeline, frame-major (slot s of frame t at t × numSpeakers + s).
// Finalized frames never change again; the tentative frames follow them and are replaced by the next chunk.
struct DiarizerChunkResult {
    std::vector<float> finalizedPredictions;
    std::int64_t finalizedFrameCount = 0;
    std::int64_t startFrame = 0;  // stream frame of the first finalized frame
    std::vector<float> tentativePredictions;
    std::int64_t tentativeFrameCount = 0;

    DiarizerChunkResult() = default;
    DiarizerChunkResult(std::int64_t startFrame, std::vector<float> finalizedPredictions,
                        std::int64_t finalizedFrameCount, std::vector<float> tentativePredictions,
                        std::int64_t tentativeFrameCount)
        : finalizedPredictions(std::move(finalizedPredictions)),
          finalizedFrameCount(finalizedFrameCount),
          startFrame(startFrame),
          tentativePredictions(std::move(tentativePredictions)),
          tentativeFrameCount(tentativeFrameCount) {}

    std::int64_t tentativeStartFrame() const { return startFrame + finalizedFrameCount; }

    // The value of `speaker` at `frame` (counted from the chunk's start); 0 outside the frames or slots.
    float probability(std::int64_t speaker, std::int64_t frame, std::int64_t numSpeakers) const;
    float tentativeProbability(std::int64_t speaker, std::int64_t frame, std::int64_t numSpeakers) const;
};

// What one timeline step produced: the segments it finalized, the complete current set of tentative segments,
// and its input.
struct DiarizerTimelineUpdate {
    std::vector<DiarizerSegment> finalizedSegments;
    std::vector<DiarizerSegment> tentativeSegments;
    DiarizerChunkResult chunkResult;
};

}  // namespace sonoscribe
