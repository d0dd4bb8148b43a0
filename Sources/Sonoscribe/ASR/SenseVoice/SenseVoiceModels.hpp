#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include "Platform/CoreML/MLModel.hpp"
#include "Sonoscribe/ASR/Paraformer/ParaformerModels.hpp"

namespace sonoscribe {

// The precision of the SenseVoice encoder; the preprocessor has one only.
class SenseVoiceEncoderPrecision {
public:
    enum Value : std::uint8_t { fp16, int8, fp32 };

    constexpr SenseVoiceEncoderPrecision(Value value) : value_(value) {}  // NOLINT: a precision is its case
    constexpr operator Value() const { return value_; }

    // Exactly "fp16", "int8" or "fp32".
    static std::optional<SenseVoiceEncoderPrecision> fromRawValue(std::string_view rawValue);

    std::string_view rawValue() const;
    // "SenseVoiceSmall", "SenseVoiceSmall_int8", "SenseVoiceSmall_fp32".
    std::string_view encoderModelName() const;
    // All units for fp32, else the CPU and Neural Engine.
    MLComputeUnits encoderComputeUnits() const;

private:
    Value value_;
};

// The SenseVoice preprocessor, encoder and vocabulary, loaded once and then only read; copies share the models.
// The folder is <models root>/sensevoice-small; models, packages and "vocab.json" follow the Paraformer rules.
struct SenseVoiceModels {
    using ProgressHandler = ParaformerModels::ProgressHandler;
    using PackageCompiler = ParaformerModels::PackageCompiler;

    std::shared_ptr<MLModel> preprocessor;  // waveform to feature frames
    std::shared_ptr<MLModel> encoder;       // feature frames, language and text-normalisation ids to token scores
    CtcVocabulary vocabulary;

    // The SenseVoice folder, downloaded unless `force` is off and the precision's files are all there; `force`
    // deletes it first. One download holds every precision. The hub's errors pass through.
    static std::filesystem::path download(SenseVoiceEncoderPrecision precision, bool force,
                                          const ProgressHandler& progressHandler);
    // Whether the preprocessor bundle, the precision's encoder bundle and "vocab.json" are in `folder`.
    static bool modelsExist(const std::filesystem::path& folder, SenseVoiceEncoderPrecision precision);
    // The preprocessor on the CPU, the encoder on the precision's compute units. Throws ASRError::processingFailed
    // for a missing model or a malformed vocabulary; the runtime's and the file system's errors pass through.
    static SenseVoiceModels load(const std::filesystem::path& folder, SenseVoiceEncoderPrecision precision,
                                 const PackageCompiler& compiler = {});
    static SenseVoiceModels downloadAndLoad(SenseVoiceEncoderPrecision precision,
                                            const ProgressHandler& progressHandler);
};

}  // namespace sonoscribe

template <>
struct std::hash<sonoscribe::SenseVoiceEncoderPrecision> {
    std::size_t operator()(sonoscribe::SenseVoiceEncoderPrecision precision) const noexcept {
        return static_cast<std::size_t>(precision);
    }
};
