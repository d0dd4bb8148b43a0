#include "Sonoscribe/ASR/Parakeet/ASRResult.hpp"

#include <cstdio>

#include <nlohmann/json.hpp>

namespace sonoscribe {

namespace {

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
    text += "- RTFx: " + format("%.1f", rtfx) + "x real-time\n";
    text += "- Peak Memory: " + format("%.1f", peakMemoryMB) + " MB\n";
    text += "- GPU Utilization: " + (gpuUtilization ? format("%.1f%%", *gpuUtilization) : std::string("N/A"));
    return text;
}

ASRResult ASRResult::withRescoring(std::string newText, std::optional<std::vector<std::string>> detected,
                                   std::optional<std::vector<std::string>> applied) const {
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

void from_json(const nlohmann::json& json, TokenTiming& value) {
    json.at("token").get_to(value.token);
    json.at("tokenId").get_to(value.tokenId);
    json.at("startTime").get_to(value.startTime);
    json.at("endTime").get_to(value.endTime);
    json.at("confidence").get_to(value.confidence);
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
    json.at("preprocessorTime").get_to(value.preprocessorTime);
    json.at("encoderTime").get_to(value.encoderTime);
    json.at("decoderTime").get_to(value.decoderTime);
    json.at("totalProcessingTime").get_to(value.totalProcessingTime);
    json.at("rtfx").get_to(value.rtfx);
    json.at("peakMemoryMB").get_to(value.peakMemoryMB);
    value.gpuUtilization.reset();
    if (auto it = json.find("gpuUtilization"); it != json.end() && !it->is_null()) {
        value.gpuUtilization = it->get<float>();
    }
}

namespace {

template <typename T>
void readOptional(const nlohmann::json& json, const char* key, std::optional<T>& out) {
    out.reset();
    if (auto it = json.find(key); it != json.end() && !it->is_null()) {
        out = it->get<T>();
    }
}

}  // namespace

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
    json.at("text").get_to(value.text);
    json.at("confidence").get_to(value.confidence);
    json.at("duration").get_to(value.duration);
    json.at("processingTime").get_to(value.processingTime);
    readOptional(json, "tokenTimings", value.tokenTimings);
    readOptional(json, "performanceMetrics", value.performanceMetrics);
    readOptional(json, "ctcDetectedTerms", value.ctcDetectedTerms);
    readOptional(json, "ctcAppliedTerms", value.ctcAppliedTerms);
}

}  // namespace sonoscribe
