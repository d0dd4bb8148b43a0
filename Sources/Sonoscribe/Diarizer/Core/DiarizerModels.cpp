/*
 * Loads the chunked diarizer's segmentation and embedding models, either through the shared
 * download-and-load service into a checked cache folder or straight from two local compiled
 * bundles, and reports how long loading took. `download` normalises and validates the folder
 * before the service can touch the disk. It then looks both models up by file name in the
 * service's result. Both paths use the default compute configuration when none is given, and that
 * default depends on whether the CI environment variable is set.
 */
#include "Sonoscribe/Diarizer/Core/DiarizerModels.hpp"

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "Sonoscribe/Diarizer/Core/DiarizerError.hpp"
#include "Sonoscribe/DownloadUtils.hpp"
#include "Sonoscribe/Repo.hpp"
#include "Sonoscribe/Shared/AppLogger.hpp"
#include "Sonoscribe/Shared/MLModelConfigurationUtils.hpp"

namespace sonoscribe {

namespace fs = std::filesystem;

namespace {

// Measured on the monotonic clock, so a change to the system clock cannot make a loading time
// negative.
double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

fs::path DiarizerModels::defaultModelsDirectory() {
    return MLModelConfigurationUtils::defaultModelsDirectory(Repo::diarizer);
}

MLModelConfiguration DiarizerModels::defaultConfiguration() {
    // Only the variable's presence is tested, so any value selects CPU and Neural Engine.
    const bool ci = std::getenv("CI") != nullptr;
    return MLModelConfigurationUtils::defaultConfiguration(ci ? MLComputeUnits::cpuAndNeuralEngine
                                                              : MLComputeUnits::all);
}

DiarizerModels DiarizerModels::download(const std::optional<fs::path>& folder,
                                        const std::optional<MLModelConfiguration>& configuration,
                                        const DownloadProgressHandler& progress) {
    const AppLogger logger("DiarizerModels");
    logger.info("Checking for diarizer models...");
    const auto started = std::chrono::steady_clock::now();

    fs::path target = folder.value_or(defaultModelsDirectory());
    // For example, "/x/speaker-diarization/" has no filename and becomes "/x/speaker-diarization";
    // without this step a trailing separator would fail the name check below.
    if (!target.has_filename()) {
        target = target.parent_path();  // a trailing separator
    }
    // The download service works in <parent>/speaker-diarization and deletes it to recover; any other name
    // would have it fill and delete a folder the caller never named.
    const std::string folderName = Repo(Repo::diarizer).folderName();
    if (target.filename() != folderName) {
        throw DiarizerError::processingFailed("Diarizer models folder must be named \"" + folderName + "\": " +
                                              target.string());
    }
    // A bare relative "speaker-diarization" has no parent, so the service works under the current
    // directory.
    const fs::path base = target.has_parent_path() ? target.parent_path() : fs::path(".");
    const MLModelConfiguration config = configuration.value_or(defaultConfiguration());

    const std::string segmentationName(ModelNames::Diarizer::segmentationFile);
    const std::string embeddingName(ModelNames::Diarizer::embeddingFile);
    // Only the configuration's compute units reach the service; its other settings are not applied
    // on this path.
    const DownloadUtils::LoadedModels loaded =
        DownloadUtils::loadModels(Repo::diarizer, {segmentationName, embeddingName}, base, config.computeUnits,
                                  /*variant=*/std::nullopt, progress, /*loader=*/{}, &logger);
    const auto segmentation = loaded.find(segmentationName);
    const auto embedding = loaded.find(embeddingName);
    // The result is keyed by file name, and a missing key and a null model both count as a failed
    // download, so callers never receive a null model.
    if (segmentation == loaded.end() || embedding == loaded.end() || !segmentation->second || !embedding->second) {
        throw DiarizerError::modelDownloadFailed();
    }
    // The duration runs from before the folder checks, so it includes any download and recovery.
    return {segmentation->second, embedding->second, secondsSince(started)};
}

DiarizerModels DiarizerModels::load(const fs::path& localSegmentationModel, const fs::path& localEmbeddingModel,
                                    const std::optional<MLModelConfiguration>& configuration) {
    const AppLogger logger("DiarizerModels");
    logger.info("Loading predownloaded models");
    const MLModelConfiguration config = configuration.value_or(defaultConfiguration());
    const auto started = std::chrono::steady_clock::now();
    // The segmentation bundle loads first, so its error is the one thrown when both bundles fail;
    // the clock starts after the configuration is chosen.
    auto segmentation = MLModel::load(localSegmentationModel, config);
    auto embedding = MLModel::load(localEmbeddingModel, config);
    return {std::move(segmentation), std::move(embedding), secondsSince(started)};
}

}  // namespace sonoscribe
