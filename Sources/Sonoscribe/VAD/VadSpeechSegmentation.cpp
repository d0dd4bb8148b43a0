// Batch speech segmentation: per-chunk probabilities to padded speech ranges with a two-threshold hysteresis,
// a minimum speech and silence length, and splits of over-long speech at the best silence seen inside it.

#include <algorithm>
#include <cmath>

#include "Sonoscribe/Shared/SaturatingArithmetic.hpp"
#include "Sonoscribe/VAD/VadManager.hpp"

namespace sonoscribe {

namespace {

// The longest qualifying silence, the earliest of equals; none when none qualifies.
template <typename Candidates, typename Predicate>
auto longestWhere(const Candidates& candidates, Predicate qualifies) -> std::optional<typename Candidates::value_type> {
    std::optional<typename Candidates::value_type> best;
    for (const auto& candidate : candidates) {
        // The strict comparison is what keeps the earliest of equal durations, and an empty list
        // or no qualifying candidate leaves best empty.
        if (qualifies(candidate) && (!best || candidate.duration > best->duration)) best = candidate;
    }
    return best;
}

}  // namespace

// Truncates seconds times sampleRate toward zero and saturates at the int64 bounds; at 16 kHz the
// default minSilenceDuration of 0.75 s becomes 12000 samples.
std::int64_t VadManager::samplesIn(double seconds) {
    return saturatingInt64(seconds * static_cast<double>(sampleRate));
}

float VadManager::startThreshold(const VadSegmentationConfig& config) const {
    if (!config.negativeThreshold) return config_.defaultThreshold;
    const float threshold = *config.negativeThreshold + config.negativeThresholdOffset;
    return threshold > 1.0f ? 1.0f : threshold;
}

// The lock is held through both scoring and segmentation; segmentResults takes no lock of its own.
std::vector<VadSegment> VadManager::segmentSpeech(std::span<const float> samples,
                                                  const VadSegmentationConfig& config) {
    const std::lock_guard lock(mutex_);
    return segmentResults(scoreSamples(samples), static_cast<std::int64_t>(samples.size()), config);
}

// Segments probabilities that were already computed; totalSamples bounds every range, and zero or
// less yields no segments.
std::vector<VadSegment> VadManager::segmentSpeech(const std::vector<VadResult>& results, std::int64_t totalSamples,
                                                  const VadSegmentationConfig& config) {
    const std::lock_guard lock(mutex_);
    return segmentResults(results, totalSamples, config);
}

// Returns copies of the audio inside each segment; seconds are turned back into samples and
// clamped to 0...count with the end never below the start, so a segment reaching past the buffer
// gives a shorter or empty slice.
std::vector<std::vector<float>> VadManager::segmentSpeechAudio(std::span<const float> samples,
                                                               const VadSegmentationConfig& config) {
    const std::lock_guard lock(mutex_);
    const auto count = static_cast<std::int64_t>(samples.size());
    std::vector<std::vector<float>> pieces;
    for (const VadSegment& segment : segmentResults(scoreSamples(samples), count, config)) {
        const std::int64_t start = std::clamp<std::int64_t>(segment.startSample(sampleRate), 0, count);
        const std::int64_t end = std::clamp<std::int64_t>(segment.endSample(sampleRate), start, count);
        pieces.emplace_back(samples.begin() + start, samples.begin() + end);
    }
    return pieces;
}

std::vector<VadSegment> VadManager::segmentResults(const std::vector<VadResult>& results, std::int64_t totalSamples,
                                                   const VadSegmentationConfig& config) const {
    std::vector<VadSegment> segments;
    // With no results or no audio there is nothing to segment.
    if (results.empty() || totalSamples <= 0) return segments;
    std::vector<float> probabilities;
    probabilities.reserve(results.size());
    for (const VadResult& result : results) probabilities.push_back(result.probability);

    // Each range is clamped again to the audio and divided by sampleRate, so samples 16000...40000
    // become 1.0 s...2.5 s.
    for (const auto& [rangeStart, rangeEnd] :
         detectSpeechSampleRanges(probabilities, totalSamples, startThreshold(config), config)) {
        const std::int64_t start = std::clamp<std::int64_t>(rangeStart, 0, totalSamples);
        const std::int64_t end = std::clamp<std::int64_t>(rangeEnd, start, totalSamples);
        segments.push_back(VadSegment{static_cast<double>(start) / static_cast<double>(sampleRate),
                                      static_cast<double>(end) / static_cast<double>(sampleRate)});
    }
    return segments;
}

// Chunk k covers samples from k times chunkSize. A stretch opens at the first chunk at or above
// threshold and closes once chunks below the end threshold span minSilence. A stretch that
// outgrows maxSpeech is split. A stretch is kept only if it is at least minSpeech long, and the
// kept ranges are finally padded.
std::vector<VadManager::SampleRange> VadManager::detectSpeechSampleRanges(const std::vector<float>& probabilities,
                                                                          std::int64_t audioLengthSamples,
                                                                          float threshold,
                                                                          const VadSegmentationConfig& config) {
    std::vector<SampleRange> ranges;
    if (probabilities.empty()) return ranges;
    const std::int64_t length = audioLengthSamples;
    const std::int64_t minSpeech = samplesIn(config.minSpeechDuration);
    const std::int64_t padding = samplesIn(config.speechPadding);
    const std::int64_t minSilence = samplesIn(config.minSilenceDuration);
    const std::int64_t minSilenceAtMaxSpeech = samplesIn(config.minSilenceAtMaxSpeech);
    std::optional<std::int64_t> maxSpeech;  // none: no limit
    // maxSpeech leaves room for the chunk under test and for padding on both sides: with 14 s and
    // 0.1 s it is 224000 minus chunkSize minus 3200 samples, floored at 0.
    if (!(std::isinf(config.maxSpeechDuration) && config.maxSpeechDuration > 0)) {
        const std::int64_t oneChunk = saturatingSubtract(samplesIn(config.maxSpeechDuration), chunkSize);
        maxSpeech = std::max<std::int64_t>(0, saturatingSubtract(oneChunk, saturatingAdd(padding, padding)));
    }
    // The defaults give 0.85 minus 0.15, which is 0.70; a chunk between 0.70 and 0.85 neither
    // opens a stretch nor starts a silence.
    const float endThreshold = config.effectiveNegativeThreshold(threshold);

    // triggered marks a stretch that began at stretchStart. tempEnd is the start of the chunk that
    // opened the current silence, and lowest is that silence's smallest probability. candidates
    // holds silences inside the stretch that speech ended, the possible split points.
    bool triggered = false;
    std::int64_t stretchStart = 0;
    std::optional<std::int64_t> tempEnd;
    float lowest = 0;
    std::vector<CandidateSilence> candidates;

    // A silence that began at tempEnd has lasted long enough: the stretch ends there.
    const auto endStretchIfSilenceLongEnough = [&](std::int64_t chunkStart) {
        // Silence runs from the start of its first chunk to the start of the current one: with
        // tempEnd 32000 and minSilence 12000 the stretch ends at the first low chunk starting at
        // 44000 or later, and its range closes at 32000.
        if (saturatingSubtract(chunkStart, *tempEnd) < minSilence) return;
        // A stretch shorter than minSpeech is dropped, but the state is reset all the same.
        if (*tempEnd > stretchStart && saturatingSubtract(*tempEnd, stretchStart) >= minSpeech) {
            ranges.emplace_back(stretchStart, std::min(*tempEnd, length));
        }
        triggered = false;
        tempEnd.reset();
        candidates.clear();
    };

    // The split point is the longest candidate at or below silenceThresholdForSplit. Failing that,
    // if any candidate exists, it is the longest or the latest, as
    // useMaxPossibleSilenceAtMaxSpeech picks. With no candidate it is the current chunk itself.
    const auto split = [&](std::int64_t chunkStart, float probability) {
        std::optional<CandidateSilence> chosen = longestWhere(
            candidates, [&](const CandidateSilence& c) { return c.minProbability <= config.silenceThresholdForSplit; });
        if (!chosen && !candidates.empty()) {
            chosen = config.useMaxPossibleSilenceAtMaxSpeech
                         ? longestWhere(candidates, [](const CandidateSilence&) { return true; })
                         : candidates.back();
        }
        // The first part ends where the chosen silence began, so the silence falls between the two
        // parts.
        const std::int64_t splitPoint = chosen ? chosen->start : chunkStart;
        if (splitPoint > stretchStart && saturatingSubtract(splitPoint, stretchStart) >= minSpeech) {
            ranges.emplace_back(stretchStart, std::min(splitPoint, length));
        }
        candidates.clear();
        // resume is the sample where speech came back after the chosen silence.
        const std::int64_t resume = chosen ? saturatingAdd(chosen->start, chosen->duration) : chunkStart;
        // If speech came back before this chunk, that speech becomes a new stretch. If this chunk
        // is itself low, a new silence opens here and is tested at once, which with minSilence 0
        // ends the new stretch immediately.
        if (chosen && resume < chunkStart) {
            stretchStart = resume;  // speech went on after the chosen silence
            if (probability < endThreshold) {
                tempEnd = chunkStart;
                lowest = probability;
                endStretchIfSilenceLongEnough(chunkStart);
            } else {
                tempEnd.reset();
            }
        } else {
            // Reached with no candidate, or when the chosen silence ended at this very chunk
            // because it was recorded in this same iteration.
            triggered = false;  // the next speech chunk starts a new stretch
            tempEnd.reset();
        }
    };

    for (std::size_t k = 0; k < probabilities.size(); ++k) {
        const float p = probabilities[k];
        // c is the first sample of chunk k, saturated so a large index cannot wrap.
        const std::int64_t c = saturatingMultiply(static_cast<std::int64_t>(k), chunkSize);
        if (p >= threshold) {
            if (tempEnd) {
                const std::int64_t silence = saturatingSubtract(c, *tempEnd);
                // A silence that speech ends becomes a split point only if it is strictly longer
                // than minSilenceAtMaxSpeech (about 1568 samples for 0.098 s). It keeps its start,
                // its length and its lowest probability.
                if (silence > minSilenceAtMaxSpeech) candidates.push_back({*tempEnd, silence, lowest});
            }
            tempEnd.reset();
            // A stretch's first chunk only records its start; it can neither exceed maxSpeech nor
            // end a silence yet.
            if (!triggered) {
                triggered = true;
                stretchStart = c;
                continue;
            }
        } else if (!triggered) {
            continue;
        }
        // Length is tested before silence tracking, so a chunk past maxSpeech splits even when it
        // is quiet; maxSpeech 0 splits on a stretch's second chunk.
        if (maxSpeech && saturatingSubtract(c, stretchStart) > *maxSpeech) {
            split(c, p);
            continue;
        }
        if (!(p < endThreshold)) continue;  // between the thresholds, or NaN
        // The first low chunk opens a silence at its own start; later low chunks only lower
        // lowest, and chunks between the thresholds leave an open silence running.
        if (!tempEnd) {
            tempEnd = c;
            lowest = p;
        } else if (p < lowest) {
            lowest = p;
        }
        endStretchIfSilenceLongEnough(c);
    }
    // A stretch still open at the last chunk reaches the audio end if at least minSpeech remains
    // after its start.
    if (triggered && stretchStart < length && saturatingSubtract(length, stretchStart) >= minSpeech) {
        ranges.emplace_back(stretchStart, length);  // an open silence is ignored: speech runs to the end
    }

    // Padding: a gap narrower than two paddings is shared (an odd sample stays between the stretches).
    if (ranges.empty()) return ranges;
    // Only the first start is widened outward here; the loop below widens every boundary between
    // neighbours.
    ranges.front().first = std::max<std::int64_t>(0, saturatingSubtract(ranges.front().first, padding));
    for (std::size_t i = 0; i + 1 < ranges.size(); ++i) {
        SampleRange& current = ranges[i];
        SampleRange& next = ranges[i + 1];
        const std::int64_t gap = saturatingSubtract(next.first, current.second);
        // With padding 1600, a gap of 2001 gives 1000 to each side, while a gap of 5000 gets the
        // full 1600 on each side.
        const std::int64_t widen = gap < saturatingAdd(padding, padding) ? gap / 2 : padding;
        current.second = std::min(saturatingAdd(current.second, widen), length);
        next.first = std::max<std::int64_t>(0, saturatingSubtract(next.first, widen));
    }
    // The last end is padded but never past the audio length.
    ranges.back().second = std::min(saturatingAdd(ranges.back().second, padding), length);
    std::vector<SampleRange> padded;
    for (const auto& [start, end] : ranges) {
        // A range whose start lies at or past length clamps to nothing and is dropped.
        const std::int64_t clampedStart = std::clamp<std::int64_t>(start, 0, length);
        const std::int64_t clampedEnd = std::clamp<std::int64_t>(end, clampedStart, length);
        if (clampedEnd > clampedStart) padded.emplace_back(clampedStart, clampedEnd);
    }
    return padded;
}

}  // namespace sonoscribe
