/*
 * Checks the limits of a TDT decoder and converts sample counts into encoder frames and minimum
 * input lengths.
 */
#include "Sonoscribe/ASR/Parakeet/ASRConfig.hpp"

#include <cmath>

namespace sonoscribe {

std::optional<std::string> TdtConfig::validationError() const {
    // Checks run in a fixed order and only the first failure is reported; empty bins together with
    // maxSymbolsPerStep 0 report only the bins.
    if (durationBins.empty()) {
        return "durationBins is empty";
    }
    for (std::int64_t bin : durationBins) {
        if (bin < 0) {
            return "durationBins holds the negative value " + std::to_string(bin);
        }
    }
    if (maxSymbolsPerStep < 1) {
        return "maxSymbolsPerStep must be at least 1, got " + std::to_string(maxSymbolsPerStep);
    }
    if (maxTokensPerChunk < 1) {
        return "maxTokensPerChunk must be at least 1, got " + std::to_string(maxTokensPerChunk);
    }
    if (consecutiveBlankLimit < 1) {
        return "consecutiveBlankLimit must be at least 1, got " + std::to_string(consecutiveBlankLimit);
    }
    if (boundarySearchFrames < 0) {
        return "boundarySearchFrames must not be negative, got " + std::to_string(boundarySearchFrames);
    }
    return std::nullopt;
}

namespace ASRConstants {

std::int64_t calculateEncoderFrames(std::int64_t samples) {
    // Divides in double and rounds up: 1281 samples give 2 frames, 1280 give 1, and 0 give 0.
    return static_cast<std::int64_t>(std::ceil(static_cast<double>(samples) / static_cast<double>(samplesPerEncoderFrame)));
}

std::int64_t minimumRequiredSamples(std::int64_t rate) {
    // The product is truncated toward zero: a rate of 11025 gives 3307.5, which becomes 3307
    // samples.
    return static_cast<std::int64_t>(static_cast<double>(rate) * minimumAudioDurationSeconds);
}

}  // namespace ASRConstants

}  // namespace sonoscribe
