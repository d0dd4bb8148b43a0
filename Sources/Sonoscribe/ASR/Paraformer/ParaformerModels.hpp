#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "Platform/CoreML/MLModel.hpp"
#include "Sonoscribe/ASR/Parakeet/SlidingWindow/CTC/CtcDecoding.hpp"
#include "Sonoscribe/DownloadProgress.hpp"
#include "Sonoscribe/Repo.hpp"
#include "Sonoscribe/Shared/MLModelConfigurationUtils.hpp"

namespace sonoscribe {

class AppLogger;

// The precision of the Paraformer encoder and decoder; the preprocessor and the alpha model have one only.
class ParaformerPrecision {
public:
    enum Value : std::uint8_t { fp16, int8 };

    constexpr ParaformerPrecision(Value value) : value_(value) {}  // NOLINT: a precision is its case
    constexpr operator Value() const { return value_; }

    // Exactly "fp16" or "int8".
    static std::optional<ParaformerPrecision> fromRawValue(std::string_view rawValue);

    std::string_view rawValue() const;
    std::string_view encoderModelName() const;  // "ParaformerEncoder", "ParaformerEncoder_int8"
    std::string_view decoderModelName() const;  // "ParaformerDecoder", "ParaformerDecoder_int8"

private:
    Value value_;
};

// The four Paraformer models and the decoder's vocabulary, loaded once and then only read; copies share the
// models.
//
// The folder is <models root>/paraformer-large-zh. A model loads from "<name>.mlmodelc", else from
// "<name>.mlpackage" compiled for that load alone (nothing of it is kept). "vocab.json" is an array of pieces
// indexed by id, or an object from decimal ids to pieces whose other keys are skipped.
struct ParaformerModels {
    using ProgressHandler = DownloadProgressHandler;
    using PackageCompiler = MLModelConfigurationUtils::PackageCompiler;

    std::shared_ptr<MLModel> preprocessor;  // waveform to feature frames
    std::shared_ptr<MLModel> encoder;       // feature frames to encoder rows
    std::shared_ptr<MLModel> cifAlphas;     // encoder rows to one weight per frame
    std::shared_ptr<MLModel> decoder;       // encoder rows and token embeddings to token scores
    CtcVocabulary vocabulary;

    // The Paraformer folder, downloaded from the hub unless `force` is off and the precision's files are all
    // there; `force` deletes the folder first. One download holds both precisions. The hub's errors pass through.
    static std::filesystem::path download(ParaformerPrecision precision, bool force,
                                          const ProgressHandler& progressHandler);
    // Whether the precision's compiled bundles and "vocab.json" are all in `folder` (packages do not count).
    static bool modelsExist(const std::filesystem::path& folder, ParaformerPrecision precision);
    // The preprocessor on the CPU, the others on the CPU and Neural Engine. Throws ASRError::processingFailed
    // for a missing model or a malformed vocabulary; the runtime's and the file system's errors pass through.
    // Packages compile with `compiler` when given.
    static ParaformerModels load(const std::filesystem::path& folder, ParaformerPrecision precision,
                                 const PackageCompiler& compiler = {});
    static ParaformerModels downloadAndLoad(ParaformerPrecision precision, const ProgressHandler& progressHandler);

    // Shared with the SenseVoice model set.

    // "<application support>/Sonoscribe/Models".
    static std::filesystem::path modelsRootDirectory();
    // <models root>/<repository folder>: deleted first (failures ignored) with `force`, else returned at once
    // when `present` holds for it; otherwise the repository is downloaded under the models root. Logs
    // "<family> models ..." lines through `logger`.
    static std::filesystem::path downloadRepository(Repo repo, std::string_view family, const AppLogger& logger,
                                                    bool force,
                                                    const std::function<bool(const std::filesystem::path&)>& present,
                                                    const ProgressHandler& progressHandler);
    // One model by base name, as described above; a missing one throws ASRError::processingFailed with
    // "<family> model not found: <name>".
    static std::shared_ptr<MLModel> loadModel(std::string_view name, const std::filesystem::path& folder,
                                              const MLModelConfiguration& configuration, std::string_view family,
                                              const PackageCompiler& compiler = {});
    // "vocab.json" of `folder`; throws ASRError::processingFailed
    // "Failed to parse vocab.json (expected array or dict)" for any other content.
    static CtcVocabulary loadVocabulary(const std::filesystem::path& folder);
};

}  // namespace sonoscribe

template <>
struct std::hash<sonoscribe::ParaformerPrecision> {
    std::size_t operator()(sonoscribe::ParaformerPrecision precision) const noexcept {
        return static_cast<std::size_t>(precision);
    }
};
