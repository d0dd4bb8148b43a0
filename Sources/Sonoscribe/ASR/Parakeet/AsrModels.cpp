#include "Sonoscribe/ASR/Parakeet/AsrModels.hpp"

#include <charconv>
#include <cstdlib>

#include <nlohmann/json.hpp>

namespace sonoscribe {

std::string_view AsrModelVersion::name() const {
    switch (value_) {
        case v2: return "v2";
        case v3: return "v3";
        case tdtCtc110m: return "tdtCtc110m";
        case ctcZhCn: return "ctcZhCn";
        case tdtJa: return "tdtJa";
    }
    return "v3";
}

std::int64_t AsrModelVersion::blankId() const {
    switch (value_) {
        case v3: return 8192;
        case ctcZhCn: return 7000;
        case tdtJa: return 3072;
        case v2:
        case tdtCtc110m: return 1024;
    }
    return 8192;
}

std::string_view AsrModelVersion::decoderFileName() const {
    return value_ == tdtJa ? "Decoderv2.mlmodelc" : "Decoder.mlmodelc";
}

std::string_view AsrModelVersion::jointFileName() const {
    switch (value_) {
        case v3: return "JointDecisionv3.mlmodelc";
        case tdtJa: return "Jointerv2.mlmodelc";
        default: return "JointDecision.mlmodelc";
    }
}

std::string_view AsrModelVersion::vocabularyFileName() const {
    return value_ == tdtJa ? "vocab.json" : "parakeet_vocab.json";
}

MLModelConfiguration AsrModels::defaultConfiguration() {
    MLModelConfiguration configuration;
    configuration.allowLowPrecisionAccumulationOnGPU = true;
    configuration.computeUnits = MLComputeUnits::cpuAndNeuralEngine;
    return configuration;
}

MLModelConfiguration AsrModels::optimizedConfiguration(bool enableFP16) {
    MLModelConfiguration configuration;
    configuration.computeUnits =
        std::getenv("CI") != nullptr ? MLComputeUnits::cpuOnly : MLComputeUnits::cpuAndNeuralEngine;
    configuration.allowLowPrecisionAccumulationOnGPU = enableFP16;
    return configuration;
}

namespace {

// An optional sign, then ASCII digits, within the signed 64-bit range.
std::optional<std::int64_t> decimalTokenId(const std::string& key) {
    std::string_view text = key;
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) {
        return std::nullopt;
    }
    const std::string digits = (negative ? "-" : "") + std::string(text);
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (error != std::errc() || end != digits.data() + digits.size()) {
        return std::nullopt;
    }
    return value;
}

}  // namespace

Vocabulary AsrModels::parseVocabulary(const nlohmann::json& document) {
    Vocabulary vocabulary;
    if (document.is_object()) {
        for (const auto& [key, value] : document.items()) {
            if (!value.is_string()) {
                throw AsrModelsError::loadingFailed("Vocabulary file has unexpected format");
            }
            if (auto id = decimalTokenId(key)) {
                vocabulary[*id] = value.get<std::string>();
            }
        }
        return vocabulary;
    }
    if (document.is_array()) {
        std::int64_t id = 0;
        for (const auto& value : document) {
            if (!value.is_string()) {
                throw AsrModelsError::loadingFailed("Vocabulary file has unexpected format");
            }
            vocabulary[id++] = value.get<std::string>();
        }
        return vocabulary;
    }
    throw AsrModelsError::loadingFailed("Vocabulary file has unexpected format");
}

}  // namespace sonoscribe
