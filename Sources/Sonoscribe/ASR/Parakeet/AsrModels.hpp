#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "Platform/CoreML/MLModel.hpp"
#include "Platform/CoreML/MLPredictionOptions.hpp"
#include "Sonoscribe/DownloadProgress.hpp"
#include "Sonoscribe/ModelNames.hpp"
#include "Sonoscribe/Repo.hpp"
#include "Sonoscribe/ASR/Parakeet/TokenTimings.hpp"

namespace sonoscribe {

// The Parakeet model versions the batch recogniser runs; every property is computed from the case.
class AsrModelVersion {
public:
    enum Value : std::uint8_t { v2, v3, tdtCtc110m, ctcZhCn, tdtJa };

    constexpr AsrModelVersion(Value value) : value_(value) {}  // NOLINT: a version is its case
    constexpr operator Value() const { return value_; }

    // The case name: "v2", "v3", "tdtCtc110m", "ctcZhCn", "tdtJa".
    std::string_view name() const;
    std::int64_t blankId() const;
    std::int64_t decoderLayers() const { return value_ == tdtCtc110m ? 1 : 2; }
    std::int64_t encoderHiddenSize() const { return value_ == tdtCtc110m ? 512 : 1024; }
    // The preprocessor also does the encoder's work; there is no encoder model.
    bool hasFusedEncoder() const { return value_ == tdtCtc110m; }
    bool isCtcOnly() const { return value_ == ctcZhCn; }

    Repo repo() const;
    // Model and vocabulary file names of the version's folder; the precision matters only for v3.
    std::string_view preprocessorFileName() const { return "Preprocessor.mlmodelc"; }
    std::string_view encoderFileName(ParakeetEncoderPrecision precision = ParakeetEncoderPrecision::int8) const;
    std::string_view decoderFileName() const;
    std::string_view jointFileName() const;
    std::string_view vocabularyFileName() const;
    // What must be present for the version's folder to count as complete (the vocabulary aside).
    ModelNameSet requiredModels(ParakeetEncoderPrecision precision = ParakeetEncoderPrecision::int8) const;

private:
    Value value_;
};

// The model set's errors; what() is the description.
class AsrModelsError : public std::runtime_error {
public:
    enum class Kind { modelNotFound, downloadFailed, loadingFailed, modelCompilationFailed };

    static AsrModelsError modelNotFound(const std::string& name, const std::string& path) {
        return {Kind::modelNotFound, "ASR model '" + name + "' not found at: " + path};
    }
    static AsrModelsError downloadFailed(const std::string& message) {
        return {Kind::downloadFailed, "Failed to download ASR models: " + message};
    }
    static AsrModelsError loadingFailed(const std::string& message) {
        return {Kind::loadingFailed, "Failed to load ASR models: " + message};
    }
    static AsrModelsError modelCompilationFailed(const std::string& message) {
        return {Kind::modelCompilationFailed,
                "Failed to compile ASR models: " + message + ". Try deleting the models and re-downloading."};
    }

    Kind kind() const noexcept { return kind_; }

private:
    AsrModelsError(Kind kind, const std::string& description) : std::runtime_error(description), kind_(kind) {}

    Kind kind_;
};

// The folder of a model set fetched from `repo`, as a loader was given it (a trailing separator dropped). Such
// loaders hand its parent to the download service, which fills the folder named repo.folderName() there, and read
// the rest (presence, vocabulary) from the given folder, so any other name would split the set: it is refused with
// AsrModelsError::loadingFailed("<label> model folder <path> is not named <folder name>").
std::filesystem::path requireRepositoryFolder(const std::filesystem::path& directory, Repo repo,
                                              std::string_view label);

// One loaded Parakeet model set. Copies share the models, which are only read after loading, so one set can
// serve several recognisers at once.
struct AsrModels {
    std::shared_ptr<MLModel> encoder;  // null exactly for a fused front end
    std::shared_ptr<MLModel> preprocessor;
    std::shared_ptr<MLModel> decoder;
    std::shared_ptr<MLModel> joint;
    std::shared_ptr<MLModel> ctcHead;  // only a tdtCtc110m set can carry one
    MLModelConfiguration configuration;
    Vocabulary vocabulary;
    AsrModelVersion version = AsrModelVersion::v3;

    bool usesSplitFrontend() const { return version != AsrModelVersion::tdtCtc110m; }

    // Low-precision GPU accumulation, CPU and Neural Engine.
    static MLModelConfiguration defaultConfiguration();
    // CPU only when the CI variable is present (whatever its value), else CPU and Neural Engine.
    static MLModelConfiguration optimizedConfiguration(bool enableFP16 = true);
    static MLPredictionOptions optimizedPredictionOptions() { return {}; }

    // The version's folder under the models base directory.
    static std::filesystem::path defaultCacheDirectory(AsrModelVersion version);
    static const ModelNameSet& requiredModelNames() { return ModelNames::ASR::requiredModels(); }

    // Model directories name their version's folder: the files are looked for in the directory's parent joined
    // with the version's folder name. Each download or load holds an advisory lock on that folder (a
    // ".lock" file beside it) for its whole run, so two engines or processes never interleave on one folder.

    // Fetches the version's models (unless present and not forced) and opens each once. Returns the directory
    // (the given one, or the default). With force, only the resolved model folder is removed first.
    static std::filesystem::path download(const std::optional<std::filesystem::path>& directory = std::nullopt,
                                          bool force = false, AsrModelVersion version = AsrModelVersion::v3,
                                          ParakeetEncoderPrecision precision = ParakeetEncoderPrecision::int8,
                                          const DownloadProgressHandler& progress = {});
    // Opens the models with fixed compute units (the split front end's preprocessor on the CPU) and the
    // vocabulary; a failing model is fetched again once by DownloadUtils.
    static AsrModels load(const std::filesystem::path& directory,
                          const std::optional<MLModelConfiguration>& configuration = std::nullopt,
                          AsrModelVersion version = AsrModelVersion::v3,
                          ParakeetEncoderPrecision precision = ParakeetEncoderPrecision::int8,
                          std::optional<MLComputeUnits> encoderComputeUnits = std::nullopt,
                          const DownloadProgressHandler& progress = {});
    static AsrModels downloadAndLoad(const std::optional<std::filesystem::path>& directory = std::nullopt,
                                     const std::optional<MLModelConfiguration>& configuration = std::nullopt,
                                     AsrModelVersion version = AsrModelVersion::v3,
                                     ParakeetEncoderPrecision precision = ParakeetEncoderPrecision::int8,
                                     std::optional<MLComputeUnits> encoderComputeUnits = std::nullopt,
                                     const DownloadProgressHandler& progress = {});
    static AsrModels loadFromCache(const std::optional<MLModelConfiguration>& configuration = std::nullopt,
                                   AsrModelVersion version = AsrModelVersion::v3,
                                   std::optional<MLComputeUnits> encoderComputeUnits = std::nullopt,
                                   const DownloadProgressHandler& progress = {});
    static AsrModels loadWithAutoRecovery(const std::optional<std::filesystem::path>& directory = std::nullopt,
                                          const std::optional<MLModelConfiguration>& configuration = std::nullopt,
                                          std::optional<MLComputeUnits> encoderComputeUnits = std::nullopt,
                                          const DownloadProgressHandler& progress = {});
    // Every required model and the vocabulary exist (nothing is opened); never fails.
    static bool modelsExist(const std::filesystem::path& directory, AsrModelVersion version,
                            ParakeetEncoderPrecision precision = ParakeetEncoderPrecision::int8);
    // The same with the version inferred from the path.
    static bool modelsExist(const std::filesystem::path& directory);
    // The default folder is complete and every model opens on the CPU; never fails.
    static bool isModelValid(AsrModelVersion version = AsrModelVersion::v3,
                             ParakeetEncoderPrecision precision = ParakeetEncoderPrecision::int8);
    // Throws AsrModelsError (modelNotFound, loadingFailed).
    static Vocabulary loadVocabulary(const std::filesystem::path& directory, AsrModelVersion version);

    // A vocabulary document: an object of decimal token ids to pieces (other keys skipped) or an array of
    // pieces. Throws AsrModelsError::loadingFailed("Vocabulary file has unexpected format") for any other shape.
    static Vocabulary parseVocabulary(const nlohmann::json& document);
};

}  // namespace sonoscribe
