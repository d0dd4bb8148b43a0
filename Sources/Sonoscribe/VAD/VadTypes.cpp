/*
 * Gives the detector's value records their behaviour: checks on segmentation settings at
 * construction, shared default instances, second-to-sample conversions and zeroed starting states
 * for batch and streaming use. Conversions truncate and saturate through saturatingInt64, the same
 * helper the detector's own conversions use.
 */
#include "Sonoscribe/VAD/VadTypes.hpp"

#include <cmath>
#include <stdexcept>
#include <string>

#include "Sonoscribe/Shared/SaturatingArithmetic.hpp"

namespace sonoscribe {

namespace {

// NaN fails every limit, so each test is written as "within" and negated.
void require(bool withinLimits, const char* field, const char* limits) {
    // The message reads, for example, "VadSegmentationConfig: speechPadding must be >= 0".
    if (!withinLimits) {
        throw std::invalid_argument(std::string("VadSegmentationConfig: ") + field + " must be " + limits);
    }
}

std::int64_t samplesAt(double seconds, std::int64_t sampleRate) {
    return saturatingInt64(seconds * static_cast<double>(sampleRate));
}

}  // namespace

const VadConfig& VadConfig::defaultConfig() {
    // Built once on first use; initialisation of a function-local static is thread-safe in C++11
    // and later.
    static const VadConfig config;
    return config;
}

VadState VadState::initial() {
    // Hidden and cell state of stateSize zeros each, and a context of contextLength zeros.
    return VadState(std::vector<float>(stateSize, 0.0f), std::vector<float>(stateSize, 0.0f),
                    std::vector<float>(contextLength, 0.0f));
}

std::int64_t VadSegment::startSample(std::int64_t sampleRate) const { return samplesAt(startTime, sampleRate); }

std::int64_t VadSegment::endSample(std::int64_t sampleRate) const { return samplesAt(endTime, sampleRate); }

// Start 0.5 s and end 1.25 s at 16000 Hz truncate to 8000 and 20000, giving 12000.
std::int64_t VadSegment::sampleCount(std::int64_t sampleRate) const {
    return saturatingSubtract(endSample(sampleRate), startSample(sampleRate));
}

VadSegmentationConfig::VadSegmentationConfig(double minSpeechDuration, double minSilenceDuration,
                                             double maxSpeechDuration, double speechPadding,
                                             float silenceThresholdForSplit, std::optional<float> negativeThreshold,
                                             float negativeThresholdOffset, double minSilenceAtMaxSpeech,
                                             bool useMaxPossibleSilenceAtMaxSpeech)
    : minSpeechDuration(minSpeechDuration),
      minSilenceDuration(minSilenceDuration),
      maxSpeechDuration(maxSpeechDuration),
      speechPadding(speechPadding),
      silenceThresholdForSplit(silenceThresholdForSplit),
      negativeThreshold(negativeThreshold),
      negativeThresholdOffset(negativeThresholdOffset),
      minSilenceAtMaxSpeech(minSilenceAtMaxSpeech),
      useMaxPossibleSilenceAtMaxSpeech(useMaxPossibleSilenceAtMaxSpeech) {
    // A throw here means no object is produced; +infinity passes the maxSpeechDuration check and
    // means no limit in batch segmentation.
    require(minSpeechDuration >= 0, "minSpeechDuration", ">= 0");
    require(minSilenceDuration >= 0, "minSilenceDuration", ">= 0");
    require(maxSpeechDuration > 0, "maxSpeechDuration", "> 0");
    require(speechPadding >= 0, "speechPadding", ">= 0");
    require(silenceThresholdForSplit >= 0 && silenceThresholdForSplit <= 1, "silenceThresholdForSplit",
            "within 0...1");
    require(!negativeThreshold || (*negativeThreshold >= 0 && *negativeThreshold <= 1), "negativeThreshold",
            "within 0...1");
    require(negativeThresholdOffset >= 0, "negativeThresholdOffset", ">= 0");
    require(minSilenceAtMaxSpeech >= 0, "minSilenceAtMaxSpeech", ">= 0");
}

const VadSegmentationConfig& VadSegmentationConfig::defaultConfig() {
    static const VadSegmentationConfig config;
    return config;
}

// The defaults give 0.85 minus 0.15, which is 0.70, while a base of 0.1 gives -0.05, raised to
// 0.01; an explicit negativeThreshold ignores both the base and the offset.
float VadSegmentationConfig::effectiveNegativeThreshold(float baseThreshold) const {
    if (negativeThreshold) return *negativeThreshold;
    const float threshold = baseThreshold - negativeThresholdOffset;
    return threshold <= 0.01f ? 0.01f : threshold;
}

VadStreamState VadStreamState::initial() {
    // A fresh stream has zeroed model state, is outside speech, has no silence pending and has
    // processed nothing.
    return {.modelState = VadState::initial(),
            .triggered = false,
            .tempEndSample = std::nullopt,
            .processedSamples = 0};
}

}  // namespace sonoscribe
