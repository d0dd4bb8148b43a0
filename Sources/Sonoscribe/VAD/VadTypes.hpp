#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "Platform/CoreML/MLModelConfiguration.hpp"

namespace sonoscribe {

// The voice activity detector's value records. Audio is 16 kHz mono; sample positions are 64-bit counts from the
// first sample the caller supplied; times are seconds; probabilities and thresholds are single precision, and so
// is every comparison and subtraction on them.

struct VadConfig {
    float defaultThreshold = 0.85f;  // a chunk at or above this is voice; also the default start threshold
    bool debugMode = false;          // carried for the caller; the detector never reads it
    MLComputeUnits computeUnits = MLComputeUnits::cpuAndNeuralEngine;

    static const VadConfig& defaultConfig();

    bool operator==(const VadConfig&) const = default;
};

// The model's recurrent state and the last samples of the previous chunk as the model saw it, carried by the
// caller from one chunk to the next. Lengths are not checked: inference uses at most 128, 128 and 64 values and
// zero-fills the rest.
struct VadState {
    static constexpr std::int64_t contextLength = 64;
    static constexpr std::int64_t stateSize = 128;

    std::vector<float> hiddenState;
    std::vector<float> cellState;
    std::vector<float> context;

    VadState(std::vector<float> hiddenState, std::vector<float> cellState, std::vector<float> context)
        : hiddenState(std::move(hiddenState)), cellState(std::move(cellState)), context(std::move(context)) {}

    // Zeros: the state of a recording's first chunk.
    static VadState initial();

    bool operator==(const VadState&) const = default;
};

struct VadResult {
    float probability = 0;
    bool isVoiceActive = false;   // probability >= the detector's defaultThreshold
    double processingTime = 0;    // wall-clock seconds spent on the chunk
    VadState outputState;         // to pass with the next chunk of the same recording
};

// A stretch of speech in seconds. Sample conversions truncate toward zero and saturate: NaN gives 0, values
// beyond the 64-bit range give its bounds.
struct VadSegment {
    double startTime = 0;
    double endTime = 0;

    double duration() const { return endTime - startTime; }
    std::int64_t startSample(std::int64_t sampleRate) const;
    std::int64_t endSample(std::int64_t sampleRate) const;
    // endSample - startSample, each truncated first.
    std::int64_t sampleCount(std::int64_t sampleRate) const;

    bool operator==(const VadSegment&) const = default;
};

// Parameters of batch segmentation and of streaming events (which read speechPadding, minSilenceDuration and
// the two negative-threshold fields only). Durations are seconds.
struct VadSegmentationConfig {
    double minSpeechDuration = 0.15;       // shorter speech is dropped
    double minSilenceDuration = 0.75;      // silence that ends speech
    double maxSpeechDuration = 14.0;       // longer speech is split; +infinity: no limit
    double speechPadding = 0.1;            // added around each stretch
    float silenceThresholdForSplit = 0.3f; // a silence this deep or deeper is preferred as a split point
    std::optional<float> negativeThreshold;  // explicit end threshold
    float negativeThresholdOffset = 0.15f;   // start threshold minus end threshold
    double minSilenceAtMaxSpeech = 0.098;    // a silence inside speech must be longer to become a split point
    bool useMaxPossibleSilenceAtMaxSpeech = true;  // no deep silence: split at the longest (else the latest)

    VadSegmentationConfig() = default;
    // Throws std::invalid_argument naming the field for NaN or a value outside its limits: durations >= 0
    // (maxSpeechDuration > 0), silenceThresholdForSplit and negativeThreshold within 0...1, offset >= 0.
    VadSegmentationConfig(double minSpeechDuration, double minSilenceDuration, double maxSpeechDuration,
                          double speechPadding, float silenceThresholdForSplit, std::optional<float> negativeThreshold,
                          float negativeThresholdOffset, double minSilenceAtMaxSpeech,
                          bool useMaxPossibleSilenceAtMaxSpeech);

    static const VadSegmentationConfig& defaultConfig();

    // negativeThreshold, else baseThreshold - negativeThresholdOffset raised to 0.01 when 0.01 or less.
    float effectiveNegativeThreshold(float baseThreshold) const;

    bool operator==(const VadSegmentationConfig&) const = default;
};

// One streaming detection, held by the caller and passed back with every chunk.
struct VadStreamState {
    VadState modelState;
    bool triggered = false;                   // inside speech
    std::optional<std::int64_t> tempEndSample;  // where a possible end of speech was first seen
    std::int64_t processedSamples = 0;        // real chunk lengths, not padded ones

    static VadStreamState initial();

    bool operator==(const VadStreamState&) const = default;
};

struct VadStreamEvent {
    enum class Kind { speechStart, speechEnd };

    Kind kind = Kind::speechStart;
    std::int64_t sampleIndex = 0;   // 16 kHz samples from the start of the stream
    std::optional<double> time;     // the same in rounded seconds, when asked for

    bool isStart() const { return kind == Kind::speechStart; }
    bool isEnd() const { return kind == Kind::speechEnd; }

    bool operator==(const VadStreamEvent&) const = default;
};

struct VadStreamResult {
    VadStreamState state;                 // to pass with the next chunk
    std::optional<VadStreamEvent> event;  // at most one per chunk
    float probability = 0;
};

}  // namespace sonoscribe
