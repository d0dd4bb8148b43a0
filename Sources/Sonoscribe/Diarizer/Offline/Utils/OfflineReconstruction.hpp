#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "Sonoscribe/Diarizer/Core/DiarizerTypes.hpp"
#include "Sonoscribe/Diarizer/Offline/Core/OfflineDiarizerTypes.hpp"
#include "Sonoscribe/Shared/AppLogger.hpp"

namespace sonoscribe {

// Turns per-window local-speaker activity and the windows' cluster labels into timed speaker segments on one
// global frame grid: overlap-add the windows, estimate how many speakers talk in each frame, take that many
// clusters per frame, cut runs into segments "S1", "S2", ..., join close ones, drop short ones and optionally
// remove overlaps. Never throws; unusable input gives no segments.
class OfflineReconstruction {
public:
    explicit OfflineReconstruction(OfflineDiarizerConfig config);

    // `hardClusters`: per window and local speaker the cluster index (negative or >= the centroid count: none).
    // `centroids`: one row per cluster; the segments carry them as embeddings. Sorted by start time.
    std::vector<TimedSpeakerSegment> buildSegments(const SegmentationOutput& segmentation,
                                                   const std::vector<std::vector<std::int64_t>>& hardClusters,
                                                   const std::vector<std::vector<double>>& centroids) const;
    // Per speaker id the mean of its segments' embeddings; a segment whose embedding length differs from the
    // speaker's first is left out, with an error log.
    DiarizationResult::SpeakerDatabase buildSpeakerDatabase(const std::vector<TimedSpeakerSegment>& segments) const;

    // The steps after segment emission, in order.
    std::vector<TimedSpeakerSegment> mergeSegments(std::vector<TimedSpeakerSegment> segments,
                                                   double gapThreshold) const;
    std::vector<TimedSpeakerSegment> sanitize(std::vector<TimedSpeakerSegment> segments) const;
    std::vector<TimedSpeakerSegment> excludeOverlaps(const std::vector<TimedSpeakerSegment>& segments) const;

private:
    OfflineDiarizerConfig config_;
    AppLogger logger_;
};

}  // namespace sonoscribe
