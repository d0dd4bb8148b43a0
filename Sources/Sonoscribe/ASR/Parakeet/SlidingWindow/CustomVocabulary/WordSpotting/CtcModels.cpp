/*
 * Finds, fetches and opens the two Parakeet CTC model bundles (mel spectrogram and audio encoder)
 * and the id-to-piece vocabulary used for word spotting. CtcModelVariant maps each of its two
 * cases to a raw string, a display name and a repository. CtcModels uses that repository for the
 * default folder and, through requireRepositoryFolder, to check the folder's name. download fills
 * a folder, load opens it through the download service, downloadAndLoad chains the two, and
 * loadDirect opens bundles where they lie, compiling them if the first open fails. Every loading
 * path reads the vocabulary through loadVocabulary from the same folder as the bundles.
 */
#include "Sonoscribe/ASR/Parakeet/SlidingWindow/CustomVocabulary/WordSpotting/CtcModels.hpp"

#include <string>
#include <vector>

#include "Sonoscribe/ASR/Parakeet/AsrModels.hpp"
#include "Sonoscribe/ASR/Parakeet/VocabularyFile.hpp"
#include "Sonoscribe/DownloadUtils.hpp"
#include "Sonoscribe/ModelNames.hpp"
#include "Sonoscribe/Shared/AppLogger.hpp"
#include "Sonoscribe/Shared/MLModelConfigurationUtils.hpp"
#include "Sonoscribe/Shared/ModelFilePresence.hpp"

namespace sonoscribe {

namespace fs = std::filesystem;

namespace {

// A function-local static, so the logger is built once on first use; C++ makes that initialisation
// thread-safe.
const AppLogger& logger() {
    static const AppLogger logger("CtcModels");
    return logger;
}

// Used only by loadDirect. A missing path throws modelNotFound before any load is tried. If
// MLModel::load throws, its error is dropped and the caller gets the result or the error of
// loadPackageOnce instead. `name` appears only in messages.
std::shared_ptr<MLModel> openDirectly(const fs::path& location, std::string_view name,
                                      const MLModelConfiguration& configuration) {
    if (!ModelFilePresence::isPresent(location)) {
        throw AsrModelsError::modelNotFound(std::string(name), location.string());
    }
    std::shared_ptr<MLModel> model;
    try {
        model = MLModel::load(location, configuration);
    } catch (const std::exception&) {
        logger().info("Direct load failed, attempting compilation...");
        return MLModelConfigurationUtils::loadPackageOnce(location, configuration);
    }
    logger().info("Loaded " + std::string(name) + " directly from: " + location.string());
    return model;
}

}  // namespace

// A linear search over allCases comparing exact strings: "ctc06b" yields ctc06b, while "CTC06B" or
// "" yields nullopt.
std::optional<CtcModelVariant> CtcModelVariant::fromRawValue(std::string_view rawValue) {
    for (CtcModelVariant variant : allCases()) {
        if (variant.rawValue() == rawValue) {
            return variant;
        }
    }
    return std::nullopt;
}

const std::array<CtcModelVariant, 2>& CtcModelVariant::allCases() {
    // fromRawValue can only return the cases listed here, so each enum value must appear.
    static constexpr std::array<CtcModelVariant, 2> cases{ctc110m, ctc06b};
    return cases;
}

// Any value other than ctc110m takes the 0.6B strings. This holds here and in displayName and
// repo, so a new enum value needs its own branch in all three.
std::string_view CtcModelVariant::rawValue() const { return value_ == ctc110m ? "ctc110m" : "ctc06b"; }

std::string_view CtcModelVariant::displayName() const {
    return value_ == ctc110m ? "Parakeet CTC 110M (hybrid)" : "Parakeet CTC 0.6B (pure)";
}

Repo CtcModelVariant::repo() const { return value_ == ctc110m ? Repo::parakeetCtc110m : Repo::parakeetCtc06b; }

fs::path CtcModels::defaultCacheDirectory(CtcModelVariant variant) {
    return MLModelConfigurationUtils::defaultModelsDirectory(variant.repo());
}

MLModelConfiguration CtcModels::defaultConfiguration() {
    return MLModelConfigurationUtils::defaultConfiguration(MLComputeUnits::cpuAndNeuralEngine);
}

// Each required bundle is checked first, then the vocabulary file. The first missing item returns
// false.
bool CtcModels::modelsExist(const fs::path& directory) {
    for (const std::string& name : ModelNames::CTC::requiredModels()) {
        if (!ModelFilePresence::isPresent(directory / name)) {
            return false;
        }
    }
    return ModelFilePresence::isPresent(directory / ModelNames::CTC::vocabularyPath);
}

fs::path CtcModels::download(const std::optional<fs::path>& directory, CtcModelVariant variant, bool force) {
    // The default path is computed even when a folder is given; that is harmless, since it creates
    // nothing.
    const fs::path target = directory.value_or(defaultCacheDirectory(variant));
    logger().info("Preparing CTC models (" + std::string(variant.displayName()) + ") at: " + target.string());
    // The download service works on the parent folder and puts the repository folder inside it, so
    // `base` makes it write back into `folder`.
    const fs::path folder = requireRepositoryFolder(target, variant.repo(), "CTC");
    const fs::path base = folder.parent_path();
    // With force, the whole repository folder is removed, vocabulary included, and everything is
    // fetched again. Without force, a complete `target` returns early, before any network access
    // or model open.
    if (force) {
        if (ModelFilePresence::isPresent(folder)) {
            fs::remove_all(folder);
        }
    } else if (modelsExist(target)) {
        logger().info("CTC models already present at: " + target.string());
        return target;
    }
    const MLComputeUnits units = defaultConfiguration().computeUnits;
    // One loadModels call per bundle. The models it returns are discarded; only the files left on
    // disk matter here.
    for (std::string_view name : {ModelNames::CTC::melSpectrogramPath, ModelNames::CTC::audioEncoderPath}) {
        DownloadUtils::loadModels(variant.repo(), {std::string(name)}, base, units);
    }
    // The service only looks for the bundles; a vocabulary lost from an otherwise complete folder (an
    // interrupted fetch) would never come back without this.
    if (!ModelFilePresence::isPresent(folder / ModelNames::CTC::vocabularyPath)) {
        DownloadUtils::downloadRepo(variant.repo(), base, /*variant=*/std::nullopt,
                                    {std::string(ModelNames::CTC::vocabularyPath)});
    }
    logger().info("Successfully downloaded CTC models (" + std::string(variant.displayName()) + ")");
    return target;
}

// The folder check runs first. The bundles are then opened through the service, from the folder's
// parent, and the vocabulary is read from the folder itself.
CtcModels CtcModels::load(const fs::path& directory, CtcModelVariant variant) {
    logger().info("Loading CTC models (" + std::string(variant.displayName()) + ") from: " + directory.string());
    const fs::path folder = requireRepositoryFolder(directory, variant.repo(), "CTC");
    const MLModelConfiguration configuration = defaultConfiguration();
    const std::string melName(ModelNames::CTC::melSpectrogramPath);
    const std::string encoderName(ModelNames::CTC::audioEncoderPath);
    DownloadUtils::LoadedModels loaded = DownloadUtils::loadModels(variant.repo(), {melName, encoderName},
                                                                   folder.parent_path(), configuration.computeUnits);
    const auto mel = loaded.find(melName);
    const auto encoder = loaded.find(encoderName);
    // Both names must be in the result and both pointers must be non-null; either gap becomes
    // loadingFailed instead of a null dereference.
    if (mel == loaded.end() || encoder == loaded.end() || !mel->second || !encoder->second) {
        throw AsrModelsError::loadingFailed("Failed to load CTC MelSpectrogram or AudioEncoder models");
    }
    // The fields follow the struct's declaration order for aggregate initialisation; `directory`
    // records the repository folder.
    CtcModels models{mel->second, encoder->second, configuration, loadVocabulary(folder), variant, folder};
    logger().info("Successfully loaded CTC models (" + std::string(variant.displayName()) + ") and vocabulary");
    return models;
}

// Never forces a download; the folder that download returns is the one loaded.
CtcModels CtcModels::downloadAndLoad(const std::optional<fs::path>& directory, CtcModelVariant variant) {
    return load(download(directory, variant), variant);
}

CtcModels CtcModels::loadDirect(const fs::path& directory, CtcModelVariant variant) {
    logger().info("Loading CTC models directly from: " + directory.string());
    const MLModelConfiguration configuration = defaultConfiguration();
    std::shared_ptr<MLModel> mel = openDirectly(directory / ModelNames::CTC::melSpectrogramPath,
                                                ModelNames::CTC::melSpectrogram, configuration);
    std::shared_ptr<MLModel> encoder = openDirectly(directory / ModelNames::CTC::audioEncoderPath,
                                                    ModelNames::CTC::audioEncoder, configuration);
    logger().info("CTC models loaded with computeUnits: " +
                  std::string(computeUnitsName(configuration.computeUnits).value_or("unknown")));
    // Read only after both bundles have opened, so a missing bundle is reported before a missing
    // vocabulary.
    Vocabulary vocabulary = loadVocabulary(directory);
    logger().info("Successfully loaded CTC models directly (" + std::to_string(vocabulary.size()) +
                  " vocab tokens)");
    // has_filename is false for a path that ends in a separator: "/models/ctc/" is stored as
    // "/models/ctc", and other paths are kept as given.
    const fs::path folder = directory.has_filename() ? directory : directory.parent_path();
    return {std::move(mel), std::move(encoder), configuration, std::move(vocabulary), variant, folder};
}

// Errors from VocabularyFile::read propagate unchanged; the log line is written only after a
// successful read.
Vocabulary CtcModels::loadVocabulary(const fs::path& directory) {
    const fs::path path = directory / ModelNames::CTC::vocabularyPath;
    Vocabulary vocabulary = VocabularyFile::read(path);
    logger().info("Loaded CTC vocabulary with " + std::to_string(vocabulary.size()) + " tokens from " +
                  path.string());
    return vocabulary;
}

}  // namespace sonoscribe
