/*
 * Loads the four Core ML models and the PLDA psi vector that the offline diarizer needs, and
 * returns them together in one OfflineDiarizerModels value. The models are loaded through
 * DownloadUtils::loadModels in two calls, because each call takes a single compute-unit setting:
 * segmentation, embedding and PLDA rho use all units, and the filter bank runs on the CPU only.
 * Each expected file is then pulled from the loaded map by `take`, which turns a missing or null
 * entry into a modelNotLoaded error. After both loads, psi is decoded from a JSON parameters file
 * found under the same base directory. The time of the whole sequence is recorded in seconds.
 */
#include "Sonoscribe/Diarizer/Offline/Core/OfflineDiarizerModels.hpp"

#include <chrono>

#include <nlohmann/json.hpp>

#include "Platform/Foundation/Base64.hpp"
#include "Platform/Foundation/FileContents.hpp"
#include "Platform/Foundation/JSONDocument.hpp"
#include "Sonoscribe/Diarizer/Offline/Core/OfflineDiarizerTypes.hpp"
#include "Sonoscribe/DownloadUtils.hpp"
#include "Sonoscribe/ModelNames.hpp"
#include "Sonoscribe/Repo.hpp"
#include "Sonoscribe/Shared/AppLogger.hpp"
#include "Sonoscribe/Shared/DecimalText.hpp"
#include "Sonoscribe/Shared/LittleEndianReader.hpp"
#include "Sonoscribe/Shared/MLModelConfigurationUtils.hpp"

namespace sonoscribe {

namespace fs = std::filesystem;

namespace {

const AppLogger& logger() {
    static const AppLogger instance("OfflineDiarizerModels");
    return instance;
}

// Looks the model up by its file name in the downloader's map. The readable `name` is used only
// for the error, which is thrown both when the key is absent and when it maps to a null pointer.
std::shared_ptr<MLModel> take(const DownloadUtils::LoadedModels& models, std::string_view file,
                              std::string_view name) {
    const auto found = models.find(std::string(file));
    if (found == models.end() || !found->second) {
        throw OfflineDiarizationError::modelNotLoaded(std::string(name));
    }
    return found->second;
}

}  // namespace

fs::path OfflineDiarizerModels::defaultModelsDirectory() { return MLModelConfigurationUtils::defaultModelsDirectory(); }

OfflineDiarizerModels OfflineDiarizerModels::load(const std::optional<fs::path>& directory,
                                                  const std::optional<MLModelConfiguration>& /*configuration*/,
                                                  const DownloadProgressHandler& progressHandler) {
    namespace Names = ModelNames::OfflineDiarizer;
    // With no directory given, the library's default models directory is used; the same base
    // serves both model groups and the psi lookup.
    const fs::path base = directory.value_or(defaultModelsDirectory());
    logger().info("Loading offline diarization models from " + base.string());
    // steady_clock is used so that a wall-clock adjustment during a long download cannot skew the
    // measured duration.
    const auto started = std::chrono::steady_clock::now();

    const auto groupA = DownloadUtils::loadModels(
        Repo::diarizer,
        {std::string(Names::segmentationFile), std::string(Names::embeddingFile), std::string(Names::pldaRhoFile)},
        base, MLComputeUnits::all, "offline", progressHandler);
    OfflineDiarizerModels models;
    models.segmentationModel = take(groupA, Names::segmentationFile, Names::segmentation);
    models.embeddingModel = take(groupA, Names::embeddingFile, Names::embedding);
    models.pldaRhoModel = take(groupA, Names::pldaRhoFile, Names::pldaRho);

    // This is a separate call because compute units are set per call and the filter bank must stay
    // on the CPU. The same progress handler therefore sees two download sequences.
    const auto groupB = DownloadUtils::loadModels(Repo::diarizer, {std::string(Names::fbankFile)}, base,
                                                  MLComputeUnits::cpuOnly, "offline", progressHandler);
    models.fbankModel = take(groupB, Names::fbankFile, Names::fbank);

    models.pldaPsi = loadPLDAPsi(base);
    models.compilationDuration =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    logger().info("Offline diarization models ready (compile: " + fixedDecimalText(models.compilationDuration, 3) +
                  "s, computeUnits: segmentation/embedding/plda=.all, fbank=.cpuOnly)");
    return models;
}

std::vector<double> OfflineDiarizerModels::loadPLDAPsi(const fs::path& directory) {
    const std::string file(ModelNames::OfflineDiarizer::pldaParameters);
    const Repo repo = Repo::diarizer;
    // The candidates are probed in this order and the first existing path wins. That covers the
    // file lying directly in the base, in the repository's folder or name directory, or in the
    // folder with an "-offline" suffix.
    const fs::path candidates[] = {
        directory / file,
        directory / repo.folderName() / file,
        directory / repo.name() / file,
        directory / (repo.folderName() + "-offline") / file,
    };
    const fs::path* found = nullptr;
    for (const fs::path& candidate : candidates) {
        // The error code is discarded, so a path whose existence check fails counts as absent
        // rather than throwing; the search simply moves on.
        std::error_code ignored;
        if (fs::exists(candidate, ignored)) {
            found = &candidate;
            break;
        }
    }
    if (found == nullptr) {
        throw OfflineDiarizationError::processingFailed("PLDA parameters file not found in " + directory.string());
    }

    const nlohmann::json document = JSONDocument::parse(readFileContents(*found), found->string());
    const auto undecodable = [] {
        return OfflineDiarizationError::processingFailed("Failed to decode PLDA psi parameters");
    };
    // Descends one JSON level. The value must be an object that has the key; a wrong type or
    // missing key anywhere along tensors → psi → data_base64 gives the same "Failed to decode"
    // error.
    const auto member = [&](const nlohmann::json& object, const char* name) -> const nlohmann::json& {
        if (!object.is_object()) throw undecodable();
        const auto value = object.find(name);
        if (value == object.end()) throw undecodable();
        return *value;
    };
    const nlohmann::json& encoded = member(member(member(document, "tensors"), "psi"), "data_base64");
    if (!encoded.is_string()) throw undecodable();
    const std::optional<std::string> bytes =
        decodeBase64(encoded.get_ref<const std::string&>(), /*ignoreUnknownCharacters=*/true);
    if (!bytes) throw undecodable();
    // Fewer than 4 bytes would hold no complete float32, so it is reported as empty. For example,
    // 10 bytes give 10 / 4 = 2 values, and the last 2 bytes are never read.
    if (bytes->size() < 4) {
        throw OfflineDiarizationError::processingFailed("PLDA psi tensor is empty");
    }

    // Little-endian float32 values, any trailing partial value dropped.
    std::vector<double> psi(bytes->size() / 4);
    LittleEndianReader reader(*bytes);
    // Each element is read as the next little-endian float32 and widened to double; the vector was
    // sized beforehand so the reader never runs past the decoded bytes.
    for (double& value : psi) value = reader.f32();
    return psi;
}

}  // namespace sonoscribe
