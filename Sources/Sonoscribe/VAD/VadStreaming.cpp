// Streaming speech events: one chunk per call through a hysteresis machine whose state the caller carries.

#include <algorithm>
#include <cmath>

#include "Sonoscribe/Shared/SaturatingArithmetic.hpp"
#include "Sonoscribe/VAD/VadManager.hpp"

namespace sonoscribe {

// Scores one chunk with the carried model state and advances the hysteresis by that chunk. The
// returned state always takes the new model state and the running sample count, while triggered
// and tempEndSample change only in the branches below.
VadStreamResult VadManager::processStreamingChunk(std::span<const float> chunk, const VadStreamState& state,
                                                  const VadSegmentationConfig& config, bool returnSeconds,
                                                  std::int64_t timeResolution) {
    const std::lock_guard lock(mutex_);
    VadResult scored = scoreChunk(chunk, state.modelState);
    const float p = scored.probability;

    const std::int64_t padding = samplesIn(config.speechPadding);
    const std::int64_t minSilence = samplesIn(config.minSilenceDuration);
    const float startThreshold = this->startThreshold(config);
    const float endThreshold = config.effectiveNegativeThreshold(startThreshold);

    const auto n = static_cast<std::int64_t>(chunk.size());  // real length, not the padded one
    // end is the sample just past this chunk; both event positions are reckoned from it.
    const std::int64_t end = saturatingAdd(state.processedSamples, n);
    VadStreamResult result{.state = {.modelState = std::move(scored.outputState),
                                     .triggered = state.triggered,
                                     .tempEndSample = state.tempEndSample,
                                     .processedSamples = end},
                           .event = std::nullopt,
                           .probability = p};
    VadStreamState& next = result.state;
    const auto event = [&](VadStreamEvent::Kind kind, std::int64_t sampleIndex) {
        std::optional<double> time;
        if (returnSeconds) {
            // Rounds to timeResolution decimal places: sample 12345 at 16000 Hz is 0.7715625 s,
            // which resolution 2 gives as 0.77.
            const double scale = std::pow(10.0, static_cast<double>(timeResolution));
            time = std::round(static_cast<double>(sampleIndex) / static_cast<double>(sampleRate) * scale) / scale;
        }
        result.event = VadStreamEvent{.kind = kind, .sampleIndex = sampleIndex, .time = time};
    };

    if (p >= startThreshold) {
        if (!state.triggered) {
            // Speech starts at this chunk's first sample minus padding: processed 32000, n 512 and
            // padding 1600 give end 32512 and an event at 30400, floored at 0.
            event(VadStreamEvent::Kind::speechStart,
                  std::max<std::int64_t>(0, saturatingSubtract(saturatingSubtract(end, padding), n)));
            next.triggered = true;
        }
        next.tempEndSample.reset();
    } else if (p < endThreshold && state.triggered) {
        // A silence is timed from the end of its first low chunk, so that chunk alone measures 0
        // and ends speech only when minSilence is 0.
        const std::int64_t silenceStart = state.tempEndSample.value_or(end);
        if (saturatingSubtract(end, silenceStart) < minSilence) {
            next.tempEndSample = silenceStart;
        } else {
            // The end event is the silence start plus padding minus n; chunks between the
            // thresholds change nothing and leave a timing silence running.
            event(VadStreamEvent::Kind::speechEnd,
                  std::max<std::int64_t>(0, saturatingSubtract(saturatingAdd(silenceStart, padding), n)));
            next.triggered = false;
            next.tempEndSample.reset();
        }
    }
    return result;
}

}  // namespace sonoscribe
