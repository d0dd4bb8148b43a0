#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sonoscribe {

// Limits of the greedy TDT decoder.
struct TdtConfig {
    bool includeTokenDuration = true;
    std::int64_t maxSymbolsPerStep = 10;
    std::vector<std::int64_t> durationBins = {0, 1, 2, 3, 4};  // frames advanced per duration class
    std::int64_t blankId = 8192;
    std::int64_t boundarySearchFrames = 20;
    std::int64_t maxTokensPerChunk = 150;
    std::int64_t consecutiveBlankLimit = 5;

    static TdtConfig defaultConfig() { return {}; }

    // Why these limits cannot drive a decoder (a negative duration bin would move it backwards, a limit
    // below 1 would never end or never emit), or nothing when they can.
    std::optional<std::string> validationError() const;

    bool operator==(const TdtConfig&) const = default;
};

struct ASRConfig {
    std::int64_t sampleRate = 16000;
    TdtConfig tdtConfig;
    std::int64_t encoderHiddenSize = 1024;
    std::int64_t parallelChunkConcurrency = 4;  // at least 1
    bool streamingEnabled = true;
    std::int64_t streamingThreshold = 480000;   // samples
    bool melChunkContext = true;
    bool dualDecodeArbitration = false;

    ASRConfig() = default;
    ASRConfig(std::int64_t sampleRate, TdtConfig tdtConfig, std::int64_t encoderHiddenSize,
              std::int64_t parallelChunkConcurrency, bool streamingEnabled, std::int64_t streamingThreshold,
              bool melChunkContext, bool dualDecodeArbitration)
        : sampleRate(sampleRate),
          tdtConfig(std::move(tdtConfig)),
          encoderHiddenSize(encoderHiddenSize),
          parallelChunkConcurrency(parallelChunkConcurrency >= 2 ? parallelChunkConcurrency : 1),
          streamingEnabled(streamingEnabled),
          streamingThreshold(streamingThreshold),
          melChunkContext(melChunkContext),
          dualDecodeArbitration(dualDecodeArbitration) {}

    static ASRConfig defaultConfig() { return {}; }
    bool operator==(const ASRConfig&) const = default;
};

namespace ASRConstants {
inline constexpr std::int64_t sampleRate = 16000;
inline constexpr double maxDurationSeconds = 15.0;
inline constexpr std::int64_t maxModelSamples = 240000;
inline constexpr double minimumAudioDurationSeconds = 0.3;
inline constexpr std::int64_t melHopSize = 160;
inline constexpr std::int64_t encoderSubsampling = 8;
inline constexpr std::int64_t samplesPerEncoderFrame = 1280;
inline constexpr double secondsPerEncoderFrame = 0.08;
inline constexpr std::int64_t encoderHiddenSize = 1024;
inline constexpr std::int64_t decoderHiddenSize = 640;
inline constexpr std::int64_t standardOverlapFrames = 25;
inline constexpr float minConfidence = 0.1f;
inline constexpr float maxConfidence = 1.0f;
inline constexpr double highWERThreshold = 0.15;
inline constexpr std::string_view sentencePieceWordBoundary = "\xE2\x96\x81";  // U+2581
inline constexpr std::int64_t punctuationTokens[] = {7883, 7952, 7948};

// Encoder frames covering a sample count, rounded up.
std::int64_t calculateEncoderFrames(std::int64_t samples);
// The shortest accepted input at a rate: 0.3 s, rounded toward zero.
std::int64_t minimumRequiredSamples(std::int64_t sampleRate);
}  // namespace ASRConstants

}  // namespace sonoscribe
