/*
 * Does the work shared by every ParakeetLanguageModels configuration, from a run-time Facts copy:
 * choosing the encoder bundle, checking a folder for a complete set, fetching a set and opening
 * it. Both download and load pass the parent of requireRepositoryFolder's result to the download
 * service. They also list the preprocessor, decoder, selected encoder and, when named, the joint
 * bundle. download may add the other encoder build and refetches a missing vocabulary file. load
 * takes the opened models out of the service's map, throws when one is absent, and reads the
 * vocabulary from the folder.
 */
#include "Sonoscribe/ASR/Parakeet/ParakeetLanguageModels.hpp"

#include <string>
#include <vector>

#include "Sonoscribe/ASR/Parakeet/AsrModels.hpp"
#include "Sonoscribe/ASR/Parakeet/VocabularyFile.hpp"
#include "Sonoscribe/DownloadUtils.hpp"
#include "Sonoscribe/Shared/AppLogger.hpp"
#include "Sonoscribe/Shared/MLModelConfigurationUtils.hpp"
#include "Sonoscribe/Shared/ModelFilePresence.hpp"

namespace sonoscribe {

namespace fs = std::filesystem;

namespace {

// Each call builds a new logger with the configuration's category.
AppLogger loggerFor(const ParakeetLanguageModelLoader::Facts& facts) {
    return AppLogger(std::string(facts.loggerCategory));
}

}  // namespace

MLModelConfiguration ParakeetLanguageModelLoader::defaultConfiguration() {
    return MLModelConfigurationUtils::defaultConfiguration(MLComputeUnits::cpuAndNeuralEngine);
}

fs::path ParakeetLanguageModelLoader::defaultCacheDirectory() const {
    return MLModelConfigurationUtils::defaultModelsDirectory(facts_.repository);
}

std::string_view ParakeetLanguageModelLoader::selectedEncoder(bool useInt8Encoder) const {
    // The fp32 build is chosen only for a set that has both builds when the caller does not ask
    // for int8; a single-build set always gets encoderFile, whatever the flag.
    if (facts_.supportsInt8Encoder && !useInt8Encoder && facts_.encoderFp32File) {
        return *facts_.encoderFp32File;
    }
    return facts_.encoderFile;
}

std::optional<std::string_view> ParakeetLanguageModelLoader::otherEncoder(bool useInt8Encoder) const {
    // Returns the build that selectedEncoder did not pick, or none when the set has only one
    // encoder build.
    if (!facts_.supportsInt8Encoder || !facts_.encoderFp32File) {
        return std::nullopt;
    }
    return useInt8Encoder ? *facts_.encoderFp32File : facts_.encoderFile;
}

bool ParakeetLanguageModelLoader::modelsExist(const fs::path& directory) const {
    // The preprocessor and decoder are always required. With a single encoder build it joins this
    // list; with two builds the check below returns early when neither is present.
    std::vector<std::string_view> names{facts_.preprocessorFile, facts_.decoderFile};
    if (facts_.supportsInt8Encoder && facts_.encoderFp32File) {
        // Either build makes the set usable.
        if (!ModelFilePresence::isPresent(directory / facts_.encoderFile) &&
            !ModelFilePresence::isPresent(directory / *facts_.encoderFp32File)) {
            return false;
        }
    } else {
        names.push_back(facts_.encoderFile);
    }
    if (facts_.jointFile) {
        names.push_back(*facts_.jointFile);
    }
    for (const std::string_view name : names) {
        if (!ModelFilePresence::isPresent(directory / name)) {
            return false;
        }
    }
    // The vocabulary must be present too; any missing file gives false.
    return ModelFilePresence::isPresent(directory / facts_.vocabularyFile);
}

fs::path ParakeetLanguageModelLoader::download(const std::optional<fs::path>& directory, bool useInt8Encoder,
                                               bool downloadBothEncoders, bool force,
                                               const DownloadProgressHandler& progressHandler) const {
    const AppLogger logger = loggerFor(facts_);
    const std::string label(facts_.languageLabel);
    // Without a directory the default cache folder is used, and the path returned is this target.
    const fs::path target = directory.value_or(defaultCacheDirectory());
    logger.info("Preparing " + label + " models at: " + target.string());
    const fs::path folder = requireRepositoryFolder(target, facts_.repository, label);
    const fs::path base = folder.parent_path();
    // With force, an existing repository folder is removed so the service fetches it again.
    // Without force, a complete set at target ends the call before the service is used.
    if (force) {
        if (ModelFilePresence::isPresent(folder)) {
            fs::remove_all(folder);
        }
    } else if (modelsExist(target)) {
        logger.info(label + " models already present at: " + target.string());
        return target;
    }

    // The same selectedEncoder choice as load, so a later load with the same flag finds the
    // encoder it asks for; downloadBothEncoders adds the other build when the set has one.
    std::vector<std::string> names{std::string(facts_.preprocessorFile), std::string(facts_.decoderFile),
                                   std::string(selectedEncoder(useInt8Encoder))};
    if (const auto other = otherEncoder(useInt8Encoder); downloadBothEncoders && other) {
        names.emplace_back(*other);
    }
    if (facts_.jointFile) {
        names.emplace_back(*facts_.jointFile);
    }
    // The opened models are not kept here; only the files the service leaves under base matter.
    DownloadUtils::loadModels(facts_.repository, names, base, MLComputeUnits::cpuAndNeuralEngine,
                              /*variant=*/std::nullopt, progressHandler, {}, &logger);
    // The service only looks for bundles; a vocabulary lost from an otherwise complete folder (an interrupted
    // fetch) would otherwise never come back, and every load would fail.
    if (!ModelFilePresence::isPresent(folder / facts_.vocabularyFile)) {
        DownloadUtils::downloadRepo(facts_.repository, base, /*variant=*/std::nullopt,
                                    {std::string(facts_.vocabularyFile)});
    }
    logger.info("Successfully downloaded " + label + " models");
    return target;
}

ParakeetLanguageModelLoader::Loaded ParakeetLanguageModelLoader::load(
    const fs::path& directory, bool useInt8Encoder, const std::optional<MLModelConfiguration>& configuration,
    const DownloadProgressHandler& progressHandler) const {
    const AppLogger logger = loggerFor(facts_);
    const std::string label(facts_.languageLabel);
    logger.info("Loading " + label + " models from: " + directory.string());
    Loaded set;
    // This configuration's compute units are what the service is given, and the whole
    // configuration is returned with the set.
    set.configuration = configuration.value_or(defaultConfiguration());
    const fs::path folder = requireRepositoryFolder(directory, facts_.repository, label);

    const std::string encoderName(selectedEncoder(useInt8Encoder));
    std::vector<std::string> names{std::string(facts_.preprocessorFile), encoderName,
                                   std::string(facts_.decoderFile)};
    if (facts_.jointFile) {
        names.emplace_back(*facts_.jointFile);
    }
    DownloadUtils::LoadedModels loaded =
        DownloadUtils::loadModels(facts_.repository, names, folder.parent_path(), set.configuration.computeUnits,
                                  /*variant=*/std::nullopt, progressHandler, {}, &logger);
    // A bundle the service did not return gives null, which the checks below turn into
    // AsrModelsError::loadingFailed.
    const auto take = [&](std::string_view name) -> std::shared_ptr<MLModel> {
        const auto found = loaded.find(std::string(name));
        return found == loaded.end() ? nullptr : found->second;
    };
    set.preprocessor = take(facts_.preprocessorFile);
    set.encoder = take(encoderName);
    set.decoder = take(facts_.decoderFile);
    if (!set.preprocessor || !set.encoder || !set.decoder) {
        throw AsrModelsError::loadingFailed("Failed to load " + label +
                                            " models (preprocessor, encoder, or decoder missing)");
    }
    // The joint is required only when the configuration names one; otherwise set.joint stays null.
    if (facts_.jointFile) {
        set.joint = take(*facts_.jointFile);
        if (!set.joint) {
            throw AsrModelsError::loadingFailed("Failed to load " + label + " joint model");
        }
    }
    // The label follows the flag only for a set with two encoder builds; int8 requested on a
    // single-build set logs "default".
    const char* build = !facts_.supportsInt8Encoder ? "default" : useInt8Encoder ? "int8" : "fp32";
    logger.info(std::string("Loaded preprocessor, encoder (") + build + "), decoder" +
                (set.joint ? ", and joint" : ""));

    // The vocabulary is read only after every model has opened, so a missing model fails before
    // the vocabulary is touched.
    set.vocabulary = loadVocabulary(folder);
    logger.info("Successfully loaded " + label + " models with " + std::to_string(set.vocabulary.size()) +
                " tokens");
    return set;
}

Vocabulary ParakeetLanguageModelLoader::loadVocabulary(const fs::path& directory) const {
    const fs::path path = directory / facts_.vocabularyFile;
    Vocabulary vocabulary = VocabularyFile::read(path);
    loggerFor(facts_).info("Loaded " + std::string(facts_.languageLabel) + " vocabulary with " +
                           std::to_string(vocabulary.size()) + " tokens from " + path.string());
    return vocabulary;
}

}  // namespace sonoscribe
