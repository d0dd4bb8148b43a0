/*
 * Maps each encoder precision to its raw name, model name and compute units, and downloads and
 * loads the SenseVoice model set through the shared Paraformer helpers. download asks
 * downloadRepository for the folder, passing modelsExist as the check for whether this precision's
 * files are already there. load then loads the preprocessor on the CPU only, the encoder on the
 * precision's units, and the vocabulary. downloadAndLoad chains the two without forcing a fresh
 * download.
 */
#include "Sonoscribe/ASR/SenseVoice/SenseVoiceModels.hpp"

#include <string>
#include <system_error>

#include "Sonoscribe/ModelNames.hpp"
#include "Sonoscribe/Repo.hpp"
#include "Sonoscribe/Shared/AppLogger.hpp"

namespace sonoscribe {

namespace fs = std::filesystem;
namespace names = ModelNames::SenseVoice;

namespace {

// A function-local static, so the logger is built on first use and then shared by every call.
const AppLogger& logger() {
    static const AppLogger instance("SenseVoiceModels");
    return instance;
}

}  // namespace

std::optional<SenseVoiceEncoderPrecision> SenseVoiceEncoderPrecision::fromRawValue(std::string_view rawValue) {
    // Tried in declaration order; the match is exact and case-sensitive, so "FP16" or "fp16 "
    // gives nullopt.
    for (const SenseVoiceEncoderPrecision precision : {fp16, int8, fp32}) {
        if (precision.rawValue() == rawValue) return precision;
    }
    return std::nullopt;
}

std::string_view SenseVoiceEncoderPrecision::rawValue() const {
    switch (value_) {
        case fp16: return "fp16";
        case int8: return "int8";
        case fp32: return "fp32";
    }
    return {};
}

std::string_view SenseVoiceEncoderPrecision::encoderModelName() const {
    switch (value_) {
        case fp16: return names::encoder;
        case int8: return names::encoderInt8;
        case fp32: return names::encoderFp32;
    }
    return {};
}

MLComputeUnits SenseVoiceEncoderPrecision::encoderComputeUnits() const {
    return value_ == fp32 ? MLComputeUnits::all : MLComputeUnits::cpuAndNeuralEngine;
}

fs::path SenseVoiceModels::download(SenseVoiceEncoderPrecision precision, bool force,
                                    const ProgressHandler& progressHandler) {
    // The lambda captures the precision by reference and tells downloadRepository whether the
    // folder already holds what this precision needs.
    return ParaformerModels::downloadRepository(
        Repo::senseVoiceSmall, "SenseVoice", logger(), force,
        [&](const fs::path& folder) { return modelsExist(folder, precision); }, progressHandler);
}

bool SenseVoiceModels::modelsExist(const fs::path& folder, SenseVoiceEncoderPrecision precision) {
    // Errors are collected instead of thrown; fs::exists returns false on error, so an unreadable
    // entry counts as missing.
    std::error_code ignored;
    // Only the encoder name gets ".mlmodelc" appended; the preprocessor and vocabulary names are
    // used as they stand.
    for (const std::string& name : {std::string(names::preprocessorFile),
                                    std::string(precision.encoderModelName()) + ".mlmodelc",
                                    std::string(names::vocabularyFile)}) {
        if (!fs::exists(folder / name, ignored)) return false;
    }
    return true;
}

SenseVoiceModels SenseVoiceModels::load(const fs::path& folder, SenseVoiceEncoderPrecision precision,
                                        const PackageCompiler& compiler) {
    // The preprocessor always runs on the CPU alone, whatever the encoder precision.
    const auto cpuOnly = MLModelConfigurationUtils::defaultConfiguration(MLComputeUnits::cpuOnly);
    const auto encoderUnits = MLModelConfigurationUtils::defaultConfiguration(precision.encoderComputeUnits());
    constexpr std::string_view family = "SenseVoice";
    SenseVoiceModels models;
    models.preprocessor = ParaformerModels::loadModel(names::preprocessor, folder, cpuOnly, family, compiler);
    models.encoder =
        ParaformerModels::loadModel(precision.encoderModelName(), folder, encoderUnits, family, compiler);
    models.vocabulary = ParaformerModels::loadVocabulary(folder);
    logger().info("Loaded SenseVoice (encoder: " + std::string(precision.rawValue()) +
                  ", vocab: " + std::to_string(models.vocabulary.size()) + ")");
    return models;
}

SenseVoiceModels SenseVoiceModels::downloadAndLoad(SenseVoiceEncoderPrecision precision,
                                                   const ProgressHandler& progressHandler) {
    // force is off, so a folder that already holds this precision's files is reused as it is.
    return load(download(precision, /*force=*/false, progressHandler), precision);
}

}  // namespace sonoscribe
