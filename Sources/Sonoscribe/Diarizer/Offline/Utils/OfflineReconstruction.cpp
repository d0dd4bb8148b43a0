/*
 * Rebuilds global speaker segments from per-window speaker weights and per-window cluster
 * assignments. buildSegments places every window frame on a shared time grid of frameDuration
 * steps. On that grid it averages the local speaker count and per-cluster activity, keeps the most
 * active clusters, and turns consecutive selections into segments. mergeSegments, sanitize and
 * excludeOverlaps then run in that order. buildSpeakerDatabase separately averages segment
 * embeddings per speaker id.
 */
#include "Sonoscribe/Diarizer/Offline/Utils/OfflineReconstruction.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <utility>

#include "Sonoscribe/Shared/DecimalText.hpp"

namespace sonoscribe {

namespace {

// One cluster's run of consecutive selected frames.
struct Accumulator {
    // Start and end in seconds; end moves one frame each time the run is extended.
    double start = 0.0;
    double end = 0.0;
    // Sum of the cluster's mean activity over the run's frames, divided by frameCount to give the
    // segment quality.
    double scoreSum = 0.0;
    std::int64_t frameCount = 0;
};

// A NaN fails the comparison and becomes 0.
float clampUnit(double value) { return static_cast<float>(value > 0.0 ? std::min(value, 1.0) : 0.0); }

void sortByStart(std::vector<TimedSpeakerSegment>& segments) {
    // Stable, so segments with equal starts keep their input order.
    std::stable_sort(segments.begin(), segments.end(), [](const auto& a, const auto& b) {
        return a.startTimeSeconds() < b.startTimeSeconds();
    });
}

}  // namespace

OfflineReconstruction::OfflineReconstruction(OfflineDiarizerConfig config)
    : config_(std::move(config)), logger_("OfflineReconstruction") {}

std::vector<TimedSpeakerSegment> OfflineReconstruction::buildSegments(
    const SegmentationOutput& segmentation, const std::vector<std::vector<std::int64_t>>& hardClusters,
    const std::vector<std::vector<double>>& centroids) const {
    const std::int64_t chunks = segmentation.numChunks;
    const std::int64_t frames = segmentation.numFrames;
    const double d = segmentation.frameDuration;
    // The negated comparison also rejects a NaN frame duration.
    if (chunks < 1 || frames < 1 || !(d > 0.0)) {
        return {};
    }
    // At least one cluster, so the grid tables are never empty even without centroids.
    const std::size_t n = std::max<std::size_t>(centroids.size(), 1);

    // A window without a usable offset sits where an unbroken run of windows would put it.
    const auto offset = [&](std::int64_t k) {
        const auto index = static_cast<std::size_t>(k);
        if (index < segmentation.chunkOffsets.size() && std::isfinite(segmentation.chunkOffsets[index])) {
            return segmentation.chunkOffsets[index];
        }
        // Example: window 3 with 10 s windows is placed at 30 s.
        return config_.segmentation.windowDurationSeconds * static_cast<double>(k);
    };
    double totalSeconds = 0.0;
    for (std::int64_t k = 0; k < chunks; ++k) {
        // NaN ends are skipped. An infinite end makes the grid too large, and the function then
        // returns no segments.
        const double candidate = offset(k) + d * static_cast<double>(frames);
        if (!std::isnan(candidate)) {
            totalSeconds = std::max(totalSeconds, candidate);
        }
    }
    // The grid and its G x n tables must stay within 32-bit counts.
    constexpr double limit = std::numeric_limits<std::int32_t>::max();
    // Example: a latest end of 12.01 s with d = 0.02 gives ceil(600.5) = 601 grid frames.
    const double gridFrames = std::max(std::ceil(totalSeconds / d), 1.0);
    // The negated comparison also catches a NaN frame count.
    if (!(gridFrames <= limit) || gridFrames * static_cast<double>(n) > limit) {
        logger_.error("Reconstruction grid of " + decimalText(gridFrames) + " frames x " + std::to_string(n) +
                      " clusters exceeds the supported range; no segments");
        return {};
    }
    const auto G = static_cast<std::size_t>(gridFrames);

    std::vector<double> speakerSum(G, 0.0);
    std::vector<double> hits(G, 0.0);
    std::vector<double> activitySum(G * n, 0.0);
    std::vector<double> activityCount(G * n, 0.0);
    std::vector<double> activity(n, 0.0);
    std::vector<std::size_t> touched;
    for (std::int64_t k = 0; k < chunks; ++k) {
        const auto index = static_cast<std::size_t>(k);
        if (index >= segmentation.speakerWeights.size() || segmentation.speakerWeights[index].empty()) {
            continue;
        }
        const auto& window = segmentation.speakerWeights[index];
        static const std::vector<std::int64_t> noClusters;
        const std::vector<std::int64_t>& clusterRow = index < hardClusters.size() ? hardClusters[index] : noClusters;
        const double windowOffset = offset(k);
        for (std::size_t h = 0; h < window.size(); ++h) {
            // Nearest grid frame, which for d = 0.02, offset 2.5 s and frame 3 is 128. A NaN or
            // out-of-range position is pinned into the grid.
            const double position = std::round((windowOffset + d * static_cast<double>(h)) / d);
            const auto g = static_cast<std::size_t>(
                std::clamp(std::isnan(position) ? 0.0 : position, 0.0, static_cast<double>(G - 1)));
            const std::vector<float>& weights = window[h];
            touched.clear();
            // Local speaker l of window k belongs to cluster hardClusters[k][l]. Negative or
            // out-of-range clusters, and rows missing from hardClusters, contribute no activity.
            for (std::size_t l = 0; l < clusterRow.size() && l < weights.size(); ++l) {
                const std::int64_t cluster = clusterRow[l];
                if (cluster < 0 || static_cast<std::size_t>(cluster) >= n) {
                    continue;
                }
                const auto c = static_cast<std::size_t>(cluster);
                const double weight = weights[l];
                // When several local speakers map to one cluster, the largest weight counts. Each
                // cluster enters touched once, when it first rises above zero, so zero weights
                // never register activity.
                if (weight > activity[c]) {
                    if (activity[c] == 0.0) {
                        touched.push_back(c);
                    }
                    activity[c] = weight;
                }
            }
            // The sum of all local weights is the local speaker count for 0/1 weights, whether or
            // not the speakers have clusters.
            double sum = 0.0;
            for (const float weight : weights) {
                sum += static_cast<double>(weight);
            }
            speakerSum[g] += sum;
            hits[g] += 1.0;
            // Resetting activity here leaves it all-zero for the next frame. activityCount counts
            // the window frames that saw the cluster active at this grid frame.
            for (const std::size_t c : touched) {
                activitySum[g * n + c] += activity[c];
                activityCount[g * n + c] += 1.0;
                activity[c] = 0.0;
            }
        }
    }

    // The mean over only the window frames that saw the cluster active; other cells stay 0.
    std::vector<double> meanActivity(G * n, 0.0);
    for (std::size_t i = 0; i < G * n; ++i) {
        if (activityCount[i] != 0.0) {
            meanActivity[i] = activitySum[i] / activityCount[i];
        }
    }

    const auto localSpeakers = static_cast<std::size_t>(std::max<std::int64_t>(segmentation.numSpeakers, 0));
    const double maxCount = static_cast<double>(std::min(localSpeakers, n));
    std::vector<std::size_t> speakerCount(G, 0);
    std::map<std::size_t, std::int64_t> histogram;
    for (std::size_t g = 0; g < G; ++g) {
        if (hits[g] > 0.0) {
            // The mean speaker count over the window frames landing here, clamped to at most
            // min(local speakers, clusters). For example, counts 2 and 3 average 2.5, which rounds
            // to 2.
            const double rounded = std::nearbyint(speakerSum[g] / hits[g]);  // ties to even
            speakerCount[g] = static_cast<std::size_t>(std::isnan(rounded) ? 0.0 : std::clamp(rounded, 0.0, maxCount));
            ++histogram[speakerCount[g]];
        }
    }
    if (!histogram.empty()) {
        std::string text;
        for (const auto& [count, frameCount] : histogram) {
            text += (text.empty() ? "" : ", ") + std::to_string(count) + ":" + std::to_string(frameCount);
        }
        logger_.debug("Speaker-count histogram " + text);
    }

    std::vector<TimedSpeakerSegment> segments;
    const auto emit = [&](std::size_t cluster, double start, double end, const Accumulator& run) {
        std::vector<float> embedding;
        if (cluster < centroids.size()) {
            embedding.assign(centroids[cluster].begin(), centroids[cluster].end());
        }
        const double quality = run.frameCount >= 1 ? run.scoreSum / static_cast<double>(run.frameCount) : 0.0;
        std::string speaker = "S";
        speaker += std::to_string(cluster + 1);
        segments.emplace_back(std::move(speaker), std::move(embedding), static_cast<float>(start),
                              static_cast<float>(end), clampUnit(quality));
    };
    std::map<std::size_t, Accumulator> open;
    std::vector<std::size_t> order(n);
    std::vector<std::size_t> selected;
    for (std::size_t g = 0; g < G; ++g) {
        const double frameStart = d * static_cast<double>(g);
        const double frameEnd = frameStart + d;
        selected.clear();
        if (speakerCount[g] >= 1) {
            // The clusters seen active by the most windows; clusters without activity fill up, lowest first.
            std::iota(order.begin(), order.end(), std::size_t{0});
            const double* sums = activitySum.data() + g * n;
            std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return sums[a] > sums[b]; });
            selected.assign(order.begin(), order.begin() + static_cast<long>(std::min(n, speakerCount[g])));
        }
        // Runs of clusters no longer selected close at this frame's start and are emitted; runs
        // still selected stay open.
        for (auto run = open.begin(); run != open.end();) {
            if (std::find(selected.begin(), selected.end(), run->first) != selected.end()) {
                ++run;
                continue;
            }
            if (run->second.start < frameStart) {
                emit(run->first, run->second.start, frameStart, run->second);
            }
            run = open.erase(run);
        }
        for (const std::size_t c : selected) {
            const double mean = meanActivity[g * n + c];
            // Opens a one-frame run, or extends the open run by one frame and adds this frame's
            // mean activity.
            const auto [run, opened] = open.try_emplace(c, Accumulator{frameStart, frameEnd, mean, 1});
            if (!opened) {
                run->second.end = frameEnd;
                run->second.scoreSum += mean;
                run->second.frameCount += 1;
            }
        }
    }
    // Runs still open at the end of the grid close at their last frame.
    for (const auto& [cluster, run] : open) {
        if (run.start < run.end) {
            emit(cluster, run.start, run.end, run);
        }
    }

    // The larger of the two gap settings decides which same-speaker segments merge.
    const double gapThreshold =
        std::max(config_.postProcessing.minGapDurationSeconds, config_.segmentation.minDurationOff);
    // Merging happens before the minimum-duration filter, so short pieces that merge can survive.
    return sanitize(mergeSegments(std::move(segments), gapThreshold));
}

std::vector<TimedSpeakerSegment> OfflineReconstruction::mergeSegments(std::vector<TimedSpeakerSegment> segments,
                                                                      double gapThreshold) const {
    if (segments.empty()) {
        return {};
    }
    sortByStart(segments);
    std::vector<TimedSpeakerSegment> merged;
    // Only consecutive segments after sorting are compared, so another speaker starting in between
    // prevents a merge. Overlaps give a negative gap and always merge for the same speaker.
    TimedSpeakerSegment current = segments.front();
    for (std::size_t i = 1; i < segments.size(); ++i) {
        const TimedSpeakerSegment& next = segments[i];
        const double gap =
            static_cast<double>(next.startTimeSeconds()) - static_cast<double>(current.endTimeSeconds());
        if (next.speakerId() != current.speakerId() || gap > gapThreshold) {
            merged.push_back(std::move(current));
            current = next;
            continue;
        }
        const auto p = static_cast<double>(current.endTimeSeconds() - current.startTimeSeconds());
        const auto q = static_cast<double>(next.endTimeSeconds() - next.startTimeSeconds());
        // Duration-weighted quality. For example, 2 s at 0.8 with 1 s at 0.5 gives (1.6 + 0.5) / 3
        // = 0.7.
        const float quality =
            p + q > 0.0 ? clampUnit((p * current.qualityScore() + q * next.qualityScore()) / (p + q))
                        : clampUnit((current.qualityScore() + next.qualityScore()) / 2.0f);
        // Keeps the current segment's start and embedding, and extends its end to the later of the
        // two ends.
        current = TimedSpeakerSegment(current.speakerId(), current.embedding(), current.startTimeSeconds(),
                                      std::max(current.endTimeSeconds(), next.endTimeSeconds()), quality);
    }
    merged.push_back(std::move(current));
    return merged;
}

std::vector<TimedSpeakerSegment> OfflineReconstruction::sanitize(std::vector<TimedSpeakerSegment> segments) const {
    sortByStart(segments);
    // Segments must last at least the larger of the two minimum durations to be kept.
    const float floor = std::max(static_cast<float>(config_.embedding.minSegmentDurationSeconds),
                                 static_cast<float>(config_.segmentation.minDurationOn));
    std::vector<TimedSpeakerSegment> kept;
    for (TimedSpeakerSegment& segment : segments) {
        if (segment.endTimeSeconds() - segment.startTimeSeconds() >= floor) {
            kept.push_back(std::move(segment));
        }
    }
    return config_.postProcessing.exclusiveSegments ? excludeOverlaps(kept) : kept;
}

std::vector<TimedSpeakerSegment> OfflineReconstruction::excludeOverlaps(
    const std::vector<TimedSpeakerSegment>& segments) const {
    const auto minimum = static_cast<float>(config_.embedding.minSegmentDurationSeconds);
    std::vector<TimedSpeakerSegment> result;
    for (const TimedSpeakerSegment& segment : segments) {
        // Each segment starts no earlier than the previous kept end. Kept ends strictly increase,
        // so the last kept segment holds the latest end.
        const float start = result.empty() ? segment.startTimeSeconds()
                                           : std::max(segment.startTimeSeconds(), result.back().endTimeSeconds());
        const float end = segment.endTimeSeconds();
        if (end <= start || end - start < minimum) {
            continue;
        }
        const float duration = end - segment.startTimeSeconds();
        // Quality is scaled by the fraction of the segment that remains. For example, 0–4 s at 0.8
        // trimmed to 1–4 s gives 0.6.
        const double ratio = duration > 0.0f ? static_cast<double>(end - start) / static_cast<double>(duration) : 1.0;
        result.emplace_back(segment.speakerId(), segment.embedding(), start, end,
                            clampUnit(static_cast<double>(segment.qualityScore()) * ratio));
    }
    return result;
}

DiarizationResult::SpeakerDatabase OfflineReconstruction::buildSpeakerDatabase(
    const std::vector<TimedSpeakerSegment>& segments) const {
    // The first segment of each speaker seeds its sum with its own embedding and a count of 1.
    // Later segments whose size differs from that seed are logged and left out.
    std::map<std::string, std::pair<std::vector<float>, std::int64_t>> sums;
    for (const TimedSpeakerSegment& segment : segments) {
        const std::vector<float>& embedding = segment.embedding();
        const auto [entry, first] = sums.try_emplace(segment.speakerId(), embedding, 1);
        if (first) {
            continue;
        }
        auto& [sum, count] = entry->second;
        if (embedding.size() != sum.size()) {
            logger_.error("Segment of " + segment.speakerId() + " has an embedding of " +
                          std::to_string(embedding.size()) + " values, expected " + std::to_string(sum.size()) +
                          "; left out of the speaker database");
            continue;
        }
        for (std::size_t i = 0; i < sum.size(); ++i) {
            sum[i] += embedding[i];
        }
        ++count;
    }
    DiarizationResult::SpeakerDatabase database;
    for (auto& [speaker, entry] : sums) {
        // Every entry has a count of at least 1, so this division is always defined.
        const float scale = 1.0f / static_cast<float>(entry.second);
        for (float& value : entry.first) {
            value *= scale;
        }
        // Entries are inserted in speaker-id order, because the map is sorted by id.
        database.emplace(speaker, std::move(entry.first));
    }
    return database;
}

}  // namespace sonoscribe
