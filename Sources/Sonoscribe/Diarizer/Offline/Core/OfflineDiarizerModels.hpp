#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "Platform/CoreML/MLModel.hpp"
#include "Platform/CoreML/MLModelConfiguration.hpp"
#include "Sonoscribe/DownloadProgress.hpp"

namespace sonoscribe {

// The offline diarizer's four models and PLDA parameters, loaded once and shared read-only by the stages.
struct OfflineDiarizerModels {
    std::shared_ptr<MLModel> segmentationModel;  // "Segmentation.mlmodelc", all compute units
    std::shared_ptr<MLModel> fbankModel;         // "FBank.mlmodelc", CPU only
    std::shared_ptr<MLModel> embeddingModel;     // "Embedding.mlmodelc", all compute units
    std::shared_ptr<MLModel> pldaRhoModel;       // "PldaRho.mlmodelc", all compute units
    std::vector<double> pldaPsi;                 // from "plda-parameters.json"; its length is not checked here
    double compilationDuration = 0.0;            // seconds the load took, download and parameter file included

    // Loads the set from `directory` (the models base directory; none: defaultModelsDirectory()), fetching the
    // diarizer repository's "offline" variant when files are missing. Two model groups, each with the
    // downloader's one delete-and-retry recovery. `configuration` is accepted and not used: the compute units
    // are fixed per model. Throws the downloader's errors, OfflineDiarizationError, file read and JSON errors.
    static OfflineDiarizerModels load(const std::optional<std::filesystem::path>& directory = std::nullopt,
                                      const std::optional<MLModelConfiguration>& configuration = std::nullopt,
                                      const DownloadProgressHandler& progressHandler = {});

    // The library's models base directory (".../Sonoscribe/Models"); the loader adds the repository folder.
    static std::filesystem::path defaultModelsDirectory();

    // The psi vector of the first "plda-parameters.json" among the candidate places under `directory`.
    // Throws OfflineDiarizationError::processingFailed, or the file's read or JSON parse error.
    static std::vector<double> loadPLDAPsi(const std::filesystem::path& directory);
};

}  // namespace sonoscribe
