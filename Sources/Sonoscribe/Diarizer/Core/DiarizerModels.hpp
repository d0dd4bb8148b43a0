#pragma once

#include <filesystem>
#include <memory>
#include <optional>

#include "Platform/CoreML/MLModel.hpp"
#include "Platform/CoreML/MLModelConfiguration.hpp"
#include "Sonoscribe/DownloadProgress.hpp"
#include "Sonoscribe/ModelNames.hpp"

namespace sonoscribe {

// The chunked diarizer's two models: pyannote segmentation ("pyannote_segmentation.mlmodelc") and WeSpeaker
// embedding ("wespeaker_v2.mlmodelc"), loaded from the per-user cache folder "speaker-diarization" (downloading
// what is missing) or from two compiled bundles the caller already has. The models are shared read-only.
struct DiarizerModels {
    std::shared_ptr<MLModel> segmentationModel;
    std::shared_ptr<MLModel> embeddingModel;
    double compilationDuration = 0;  // seconds the loading took, download included

    static const ModelNameSet& requiredModelNames() { return ModelNames::Diarizer::requiredModels(); }
    // <models directory>/speaker-diarization.
    static std::filesystem::path defaultModelsDirectory();
    // All compute units, or CPU and Neural Engine when the environment holds CI; low-precision accumulation on.
    static MLModelConfiguration defaultConfiguration();

    // Loads both models from `folder` (default: defaultModelsDirectory()), downloading what is missing into it.
    // A failed first load is recovered once, as DownloadUtils::loadModels does (logged under "DiarizerModels"):
    // the folder is deleted and downloaded again, unless offline. Only the configuration's compute units are
    // used. Blocks. Throws DiarizerError::processingFailed, before anything is downloaded or deleted, for a
    // folder not named "speaker-diarization"; DiarizerError::modelDownloadFailed when a model is missing after
    // loading; the download service's and the runtime's errors otherwise.
    static DiarizerModels download(const std::optional<std::filesystem::path>& folder = std::nullopt,
                                   const std::optional<MLModelConfiguration>& configuration = std::nullopt,
                                   const DownloadProgressHandler& progress = {});
    static DiarizerModels load(const std::optional<std::filesystem::path>& folder = std::nullopt,
                               const std::optional<MLModelConfiguration>& configuration = std::nullopt,
                               const DownloadProgressHandler& progress = {}) {
        return download(folder, configuration, progress);
    }
    static DiarizerModels downloadIfNeeded(const std::optional<std::filesystem::path>& folder = std::nullopt,
                                           const std::optional<MLModelConfiguration>& configuration = std::nullopt,
                                           const DownloadProgressHandler& progress = {}) {
        return download(folder, configuration, progress);
    }

    // Loads two compiled bundle folders as they are: no download, no recovery. Throws the runtime's error for
    // the first that fails.
    static DiarizerModels load(const std::filesystem::path& localSegmentationModel,
                               const std::filesystem::path& localEmbeddingModel,
                               const std::optional<MLModelConfiguration>& configuration = std::nullopt);
};

// The Core ML side of the chunked diarizer, as a name; it has no members.
struct CoreMLDiarizer {
    CoreMLDiarizer() = delete;
};

}  // namespace sonoscribe
