/*
 * Formats performance metrics for display and converts the ASR result types to and from nlohmann
 * JSON, which finds these to_json and from_json overloads by argument-dependent lookup. Optional
 * fields are written only when engaged. On reading, each optional is reset first and filled only
 * when its key is present, so reading into a reused object leaves no stale values. Required fields
 * go through the JSONFields readers, and what happens on a missing or mistyped key is up to them.
 * withRescoring returns a copy with only the text and the two CTC term lists replaced.
 */
#include "Sonoscribe/ASR/Parakeet/ASRResult.hpp"

#include <cstdio>

#include <nlohmann/json.hpp>

#include "Platform/Foundation/JSONFields.hpp"

namespace sonoscribe {

namespace {

// Renders one number with a printf pattern into a 64-byte buffer; snprintf cuts an overlong result
// to fit and always terminates it, so the buffer is never overrun.
std::string format(const char* pattern, double value) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, pattern, value);
    return buffer;
}

}  // namespace

std::string ASRPerformanceMetrics::summary() const {
    std::string text = "Performance Metrics:\n";
    text += "- Preprocessor: " + format("%.3f", preprocessorTime) + "s\n";
    text += "- Encoder: " + format("%.3f", encoderTime) + "s\n";
    text += "- Decoder: " + format("%.3f", decoderTime) + "s\n";
    text += "- Total: " + format("%.3f", totalProcessingTime) + "s\n";
    // RTFx gets one decimal where the times get three: an rtfx of 12.345 prints "12.3x real-time".
    text += "- RTFx: " + format("%.1f", rtfx) + "x real-time\n";
    text += "- Peak Memory: " + format("%.1f", peakMemoryMB) + " MB\n";
    // The last line has no trailing line feed. %% prints a literal percent sign, so 42.5 gives
    // "42.5%", and an absent value prints N/A.
    text += "- GPU Utilization: " + (gpuUtilization ? format("%.1f%%", *gpuUtilization) : std::string("N/A"));
    return text;
}

ASRResult ASRResult::withRescoring(std::string newText, std::optional<std::vector<std::string>> detected,
                                   std::optional<std::vector<std::string>> applied) const {
    // Copies every field, timings and metrics included, then overwrites only the text and the two
    // term lists; passing nullopt for a list clears it in the copy.
    ASRResult copy = *this;
    copy.text = std::move(newText);
    copy.ctcDetectedTerms = std::move(detected);
    copy.ctcAppliedTerms = std::move(applied);
    return copy;
}

void to_json(nlohmann::json& json, const TokenTiming& value) {
    json = {{"token", value.token},
            {"tokenId", value.tokenId},
            {"startTime", value.startTime},
            {"endTime", value.endTime},
            {"confidence", value.confidence}};
}

// tokenId is read as an integer, and confidence is read as a float to match the struct's field.
void from_json(const nlohmann::json& json, TokenTiming& value) {
    value.token = JSONFields::readString(json, "token");
    value.tokenId = JSONFields::readInteger(json, "tokenId");
    value.startTime = JSONFields::readNumber(json, "startTime");
    value.endTime = JSONFields::readNumber(json, "endTime");
    value.confidence = JSONFields::readFloat(json, "confidence");
}

void to_json(nlohmann::json& json, const ASRPerformanceMetrics& value) {
    json = {{"preprocessorTime", value.preprocessorTime},
            {"encoderTime", value.encoderTime},
            {"decoderTime", value.decoderTime},
            {"totalProcessingTime", value.totalProcessingTime},
            {"rtfx", value.rtfx},
            {"peakMemoryMB", value.peakMemoryMB}};
    if (value.gpuUtilization) {
        json["gpuUtilization"] = *value.gpuUtilization;
    }
}

void from_json(const nlohmann::json& json, ASRPerformanceMetrics& value) {
    value.preprocessorTime = JSONFields::readNumber(json, "preprocessorTime");
    value.encoderTime = JSONFields::readNumber(json, "encoderTime");
    value.decoderTime = JSONFields::readNumber(json, "decoderTime");
    value.totalProcessingTime = JSONFields::readNumber(json, "totalProcessingTime");
    value.rtfx = JSONFields::readFloat(json, "rtfx");
    value.peakMemoryMB = JSONFields::readFloat(json, "peakMemoryMB");
    // Reset before the presence check, so an absent key leaves no GPU figure even when the target
    // already held one.
    value.gpuUtilization.reset();
    if (JSONFields::isPresent(json, "gpuUtilization")) {
        value.gpuUtilization = JSONFields::readFloat(json, "gpuUtilization");
    }
}

void to_json(nlohmann::json& json, const ASRResult& value) {
    json = {{"text", value.text},
            {"confidence", value.confidence},
            {"duration", value.duration},
            {"processingTime", value.processingTime}};
    if (value.tokenTimings) {
        json["tokenTimings"] = *value.tokenTimings;
    }
    if (value.performanceMetrics) {
        json["performanceMetrics"] = *value.performanceMetrics;
    }
    if (value.ctcDetectedTerms) {
        json["ctcDetectedTerms"] = *value.ctcDetectedTerms;
    }
    if (value.ctcAppliedTerms) {
        json["ctcAppliedTerms"] = *value.ctcAppliedTerms;
    }
}

void from_json(const nlohmann::json& json, ASRResult& value) {
    value.text = JSONFields::readString(json, "text");
    value.confidence = JSONFields::readFloat(json, "confidence");
    value.duration = JSONFields::readNumber(json, "duration");
    value.processingTime = JSONFields::readNumber(json, "processingTime");
    value.tokenTimings.reset();
    if (JSONFields::isPresent(json, "tokenTimings")) {
        // A present tokenTimings key must hold an array; each element is decoded by the
        // TokenTiming from_json above.
        const nlohmann::json& timings = JSONFields::requireArray(json, "tokenTimings", "an array of token timings");
        value.tokenTimings.emplace();
        // The element count is known up front, so the vector is allocated once.
        value.tokenTimings->reserve(timings.size());
        for (const nlohmann::json& timing : timings) value.tokenTimings->push_back(timing.get<TokenTiming>());
    }
    value.performanceMetrics.reset();
    if (JSONFields::isPresent(json, "performanceMetrics")) {
        value.performanceMetrics = JSONFields::require(json, "performanceMetrics").get<ASRPerformanceMetrics>();
    }
    value.ctcDetectedTerms.reset();
    if (JSONFields::isPresent(json, "ctcDetectedTerms")) {
        value.ctcDetectedTerms = JSONFields::readStringArray(json, "ctcDetectedTerms");
    }
    value.ctcAppliedTerms.reset();
    if (JSONFields::isPresent(json, "ctcAppliedTerms")) {
        value.ctcAppliedTerms = JSONFields::readStringArray(json, "ctcAppliedTerms");
    }
}

}  // namespace sonoscribe
