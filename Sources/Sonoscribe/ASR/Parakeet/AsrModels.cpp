/*
 * Finds, fetches and opens Parakeet model sets. AsrModelVersion turns each version case into its
 * repo, blank id, file names and required model set, and AsrModels uses these to check a folder,
 * download it and load it. Every path a caller gives is resolved by taking its parent and adding
 * the version's repo folder name. download and load both hold a FolderLock on that folder while
 * they work and get each model through DownloadUtils. downloadAndLoad runs download and then load
 * on the directory it returns; loadFromCache and loadWithAutoRecovery only choose defaults for
 * load.
 */
#include "Sonoscribe/ASR/Parakeet/AsrModels.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>

#include <nlohmann/json.hpp>

#include "Platform/Foundation/FolderLock.hpp"
#include "Platform/Foundation/JSONDocument.hpp"
#include "Sonoscribe/ASR/Parakeet/VocabularyFile.hpp"
#include "Sonoscribe/DownloadUtils.hpp"
#include "Sonoscribe/Shared/AppLogger.hpp"
#include "Sonoscribe/Shared/MLModelConfigurationUtils.hpp"

namespace sonoscribe {

// A path with a trailing separator has no filename, so "base/x/" becomes "base/x" before the name
// check; "base/x" is used as it stands. A mismatch throws loadingFailed, and a match returns the
// trimmed folder.
std::filesystem::path requireRepositoryFolder(const std::filesystem::path& directory, Repo repo,
                                              std::string_view label) {
    const std::filesystem::path folder = directory.has_filename() ? directory : directory.parent_path();
    const std::string expected = repo.folderName();
    if (folder.filename() != expected) {
        throw AsrModelsError::loadingFailed(std::string(label) + " model folder " + folder.string() +
                                            " is not named " + expected);
    }
    return folder;
}

// The return after the switch is reached only for a value outside the five cases, such as one cast
// from a raw byte; it reports "v3".
std::string_view AsrModelVersion::name() const {
    switch (value_) {
        case v2: return "v2";
        case v3: return "v3";
        case tdtCtc110m: return "tdtCtc110m";
        case ctcZhCn: return "ctcZhCn";
        case tdtJa: return "tdtJa";
    }
    return "v3";
}

// The blank token id for each version: 8192 for v3, 7000 for ctcZhCn, 3072 for tdtJa, and 1024
// shared by v2 and tdtCtc110m. Any other value falls back to v3's 8192.
std::int64_t AsrModelVersion::blankId() const {
    switch (value_) {
        case v3: return 8192;
        case ctcZhCn: return 7000;
        case tdtJa: return 3072;
        case v2:
        case tdtCtc110m: return 1024;
    }
    return 8192;
}

// v3 and any value outside the enum both map to parakeetV3, because the v3 case breaks out of the
// switch to the shared return.
Repo AsrModelVersion::repo() const {
    switch (value_) {
        case v2: return Repo::parakeetV2;
        case tdtCtc110m: return Repo::parakeetTdtCtc110m;
        case ctcZhCn: return Repo::parakeetCtcZhCn;
        case tdtJa: return Repo::parakeetJa;
        case v3: break;
    }
    return Repo::parakeetV3;
}

// Only v3 lets the precision choose the encoder file. Every other version answers
// "Encoder.mlmodelc", even tdtCtc110m, whose front end has no encoder model.
std::string_view AsrModelVersion::encoderFileName(ParakeetEncoderPrecision precision) const {
    return value_ == v3 ? precision.encoderFileName() : "Encoder.mlmodelc";
}

// Only v3 passes the precision on. v2 and ctcZhCn break out of the switch to the generic required
// set.
ModelNameSet AsrModelVersion::requiredModels(ParakeetEncoderPrecision precision) const {
    switch (value_) {
        case v3: return ModelNames::ASR::requiredModelsV3(precision);
        case tdtCtc110m: return ModelNames::ASR::requiredModelsFused();
        case tdtJa: return ModelNames::TDTJa::requiredModels();
        case v2:
        case ctcZhCn: break;
    }
    return ModelNames::ASR::requiredModels();
}

std::string_view AsrModelVersion::decoderFileName() const {
    // Only tdtJa uses the v2-suffixed decoder file; every other version shares "Decoder.mlmodelc".
    return value_ == tdtJa ? "Decoderv2.mlmodelc" : "Decoder.mlmodelc";
}

std::string_view AsrModelVersion::jointFileName() const {
    // v2, tdtCtc110m and ctcZhCn all reach the default file name.
    switch (value_) {
        case v3: return "JointDecisionv3.mlmodelc";
        case tdtJa: return "Jointerv2.mlmodelc";
        default: return "JointDecision.mlmodelc";
    }
}

std::string_view AsrModelVersion::vocabularyFileName() const {
    // The vocabulary file name that both modelsExist and loadVocabulary look for in the version's
    // folder.
    return value_ == tdtJa ? "vocab.json" : "parakeet_vocab.json";
}

// Used when load gets no configuration, and for the compute units download asks for on accelerated
// models.
MLModelConfiguration AsrModels::defaultConfiguration() {
    MLModelConfiguration configuration;
    configuration.allowLowPrecisionAccumulationOnGPU = true;
    configuration.computeUnits = MLComputeUnits::cpuAndNeuralEngine;
    return configuration;
}

MLModelConfiguration AsrModels::optimizedConfiguration(bool enableFP16) {
    MLModelConfiguration configuration;
    // getenv tests only whether CI is set, so CI=0 or an empty value still forces CPU-only.
    configuration.computeUnits =
        std::getenv("CI") != nullptr ? MLComputeUnits::cpuOnly : MLComputeUnits::cpuAndNeuralEngine;
    // enableFP16 controls only low-precision GPU accumulation; it does not change the compute
    // units chosen above.
    configuration.allowLowPrecisionAccumulationOnGPU = enableFP16;
    return configuration;
}

Vocabulary AsrModels::parseVocabulary(const nlohmann::json& document) {
    // VocabularyFile::parse signals an unsupported shape with an empty optional, which becomes
    // loadingFailed here.
    if (auto vocabulary = VocabularyFile::parse(document)) {
        return std::move(*vocabulary);
    }
    throw AsrModelsError::loadingFailed("Vocabulary file has unexpected format");
}

namespace {

namespace fs = std::filesystem;

const AppLogger& modelsLogger() {
    // A function-local static, built once on first use; C++11 makes that first construction
    // thread-safe.
    static const AppLogger logger("AsrModels");
    return logger;
}

fs::path modelFolder(const fs::path& directory, AsrModelVersion version) {
    // The directory's own name is ignored: "/m/anything" for v2 resolves to "/m" joined with the
    // v2 repo's folder name. For "/m/x/" the parent is "/m/x", so the folder ends up inside x.
    return directory.parent_path() / version.repo().folderName();
}

std::string unitsName(MLComputeUnits units) {
    // Compute units that computeUnitsName does not know are logged by their integer value, for
    // example "unknown(7)".
    if (auto name = computeUnitsName(units)) {
        return std::string(*name);
    }
    return "unknown(" + std::to_string(static_cast<std::int32_t>(units)) + ")";
}

std::optional<std::string> variantOf(AsrModelVersion version, ParakeetEncoderPrecision precision) {
    // The download variant: v3 passes the precision's raw value so the matching encoder is
    // fetched, and every other version passes none.
    if (version == AsrModelVersion::v3) {
        return std::string(precision.rawValue());
    }
    return std::nullopt;
}

}  // namespace

fs::path AsrModels::defaultCacheDirectory(AsrModelVersion version) {
    // Delegates to the shared models-directory helper, keyed by the version's repo.
    return MLModelConfigurationUtils::defaultModelsDirectory(version.repo());
}

// The error_code overload of exists means an unreadable path counts as absent instead of throwing.
// The first missing model returns false, and the vocabulary file is checked last.
bool AsrModels::modelsExist(const fs::path& directory, AsrModelVersion version, ParakeetEncoderPrecision precision) {
    const fs::path folder = modelFolder(directory, version);
    std::error_code error;
    for (const std::string& name : version.requiredModels(precision)) {
        if (!fs::exists(folder / name, error)) {
            return false;
        }
    }
    return fs::exists(folder / version.vocabularyFileName(), error);
}

bool AsrModels::modelsExist(const fs::path& directory) {
    std::string path = directory.string();
    // The whole path is lowercased so that the lowercased hints match whatever the case of the
    // path.
    std::transform(path.begin(), path.end(), path.begin(), [](unsigned char c) { return std::tolower(c); });
    auto hint = [](Repo repo) {
        std::string name = repo.name();
        // Folders on disk drop the repos' "-coreml" suffix, so the hints drop it too (7 is its length).
        for (std::size_t at; (at = name.find("-coreml")) != std::string::npos;) {
            name.erase(at, 7);
        }
        std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
        return name;
    };
    // The first hint found anywhere in the path wins, so this list order decides the version when
    // several hints appear in one path.
    const std::pair<AsrModelVersion, std::string> hints[] = {
        {AsrModelVersion::tdtCtc110m, "parakeet-tdt-ctc-110m"},
        {AsrModelVersion::v2, hint(Repo::parakeetV2)},
        {AsrModelVersion::v3, hint(Repo::parakeetV3)},
        {AsrModelVersion::tdtJa, "parakeet-ja"},
    };
    // A path that contains none of the hints is treated as v3.
    AsrModelVersion version = AsrModelVersion::v3;
    for (const auto& [candidate, text] : hints) {
        if (path.find(text) != std::string::npos) {
            version = candidate;
            break;
        }
    }
    // Precision is always int8 here, so a v3 folder that holds only another precision's encoder
    // reports false.
    return modelsExist(directory, version, ParakeetEncoderPrecision::int8);
}

Vocabulary AsrModels::loadVocabulary(const fs::path& directory, AsrModelVersion version) {
    const std::string fileName(version.vocabularyFileName());
    const fs::path path = modelFolder(directory, version) / fileName;
    std::error_code existsError;
    // Checking first makes a missing file a modelNotFound error rather than a generic parsing
    // failure.
    if (!fs::exists(path, existsError)) {
        modelsLogger().warning("Vocabulary file not found at " + path.string() +
                               ". Please ensure the vocab file is downloaded with the models.");
        throw AsrModelsError::modelNotFound(fileName, path.string());
    }
    Vocabulary vocabulary;
    try {
        std::ifstream file(path, std::ios::binary);
        if (!file) {
            // The system_error is a std::exception, so the handler below logs it and rethrows it
            // as loadingFailed.
            throw std::system_error(errno, std::generic_category(), "cannot read " + path.string());
        }
        std::ostringstream contents;
        // Reads the whole file into memory in binary mode, so the text reaches JSONDocument::parse
        // unaltered.
        contents << file.rdbuf();
        vocabulary = parseVocabulary(JSONDocument::parse(contents.str(), path.string()));
    // Our own errors keep their message; only foreign failures become a generic parsing failure.
    } catch (const AsrModelsError&) {
        throw;
    } catch (const std::exception& error) {
        modelsLogger().error("Failed to load or parse vocabulary file at " + path.string() + ": " + error.what());
        throw AsrModelsError::loadingFailed("Vocabulary parsing failed");
    }
    modelsLogger().info("Loaded vocabulary with " + std::to_string(vocabulary.size()) + " tokens from " +
                        path.string());
    return vocabulary;
}

fs::path AsrModels::download(const std::optional<fs::path>& directory, bool force, AsrModelVersion version,
                             ParakeetEncoderPrecision precision, const DownloadProgressHandler& progress) {
    // ctcZhCn is refused before any directory is touched or locked.
    if (version.isCtcOnly()) {
        throw AsrModelsError::downloadFailed("CTC-only model " + std::string(version.name()) +
                                             " must be downloaded via its dedicated model class (e.g., CtcZhCnModels)");
    }
    const fs::path target = directory.value_or(defaultCacheDirectory(version));
    modelsLogger().info("Downloading ASR models to: " + target.string());
    // base and folder share the same parent, so the files DownloadUtils writes under base land in
    // the folder that modelsExist checks.
    const fs::path base = target.parent_path();
    const fs::path folder = modelFolder(target, version);
    // Held while the folder changes, so another download or load of the same models waits rather than racing it.
    const FolderLock lock(folder);
    if (force) {
        // Only the folder the files live in goes, never a caller's directory of another name.
        if (fs::exists(fs::symlink_status(folder))) {
            // symlink_status lets a dangling symlink count as existing; remove_all removes such a
            // link itself and does not follow it.
            fs::remove_all(folder);
        }
    } else if (modelsExist(target, version, precision)) {
        modelsLogger().info("ASR models already present at: " + target.string());
        return target;
    }
    const MLComputeUnits accelerated = defaultConfiguration().computeUnits;
    std::vector<std::pair<std::string, MLComputeUnits>> specs;
    // The fused front end runs its preprocessor accelerated; the split one pins its preprocessor
    // to CPU-only and accelerates only the encoder.
    if (version.hasFusedEncoder()) {
        specs = {{std::string(version.preprocessorFileName()), accelerated},
                 {std::string(version.decoderFileName()), accelerated},
                 {std::string(version.jointFileName()), accelerated}};
    } else {
        specs = {{std::string(version.preprocessorFileName()), MLComputeUnits::cpuOnly},
                 {std::string(version.encoderFileName(precision)), accelerated},
                 {std::string(version.decoderFileName()), accelerated},
                 {std::string(version.jointFileName()), accelerated}};
    }
    for (const auto& [fileName, units] : specs) {
        // Each file gets its own call so that it is opened with its own compute units; the variant
        // matters only for v3.
        DownloadUtils::loadModels(version.repo(), {fileName}, base, units, variantOf(version, precision), progress);
    }
    modelsLogger().info("Successfully downloaded ASR models");
    return target;
}

AsrModels AsrModels::load(const fs::path& directory, const std::optional<MLModelConfiguration>& configuration,
                          AsrModelVersion version, ParakeetEncoderPrecision precision,
                          std::optional<MLComputeUnits> encoderComputeUnits, const DownloadProgressHandler& progress) {
    if (version.isCtcOnly()) {
        throw AsrModelsError::loadingFailed("CTC-only model " + std::string(version.name()) +
                                            " must be loaded via its dedicated manager class (e.g., CtcZhCnManager)");
    }
    modelsLogger().info("Loading ASR models from: " + directory.string());
    // A caller's configuration supplies the compute units for the decoder, the joint, the fused
    // preprocessor and the CTC head.
    const MLModelConfiguration config = configuration.value_or(defaultConfiguration());
    const fs::path base = directory.parent_path();
    const FolderLock lock(modelFolder(directory, version));
    const Repo repo = version.repo();
    const auto variant = variantOf(version, precision);
    // Returns null when DownloadUtils' result has no entry for the name, so each caller below
    // turns a missing model into its own error.
    auto fetch = [&](const std::string& fileName, MLComputeUnits units) -> std::shared_ptr<MLModel> {
        auto loaded = DownloadUtils::loadModels(repo, {fileName}, base, units, variant, progress);
        const auto found = loaded.find(fileName);
        return found == loaded.end() ? nullptr : found->second;
    };

    const std::string preprocessorName(version.preprocessorFileName());
    const std::string encoderName(version.encoderFileName(precision));
    std::vector<std::pair<std::string, MLComputeUnits>> frontEnd;
    if (version.hasFusedEncoder()) {
        frontEnd = {{preprocessorName, config.computeUnits}};
    } else {
        frontEnd = {{preprocessorName, MLComputeUnits::cpuOnly},
                    {encoderName, encoderComputeUnits.value_or(config.computeUnits)}};
    }
    std::map<std::string, std::shared_ptr<MLModel>> opened;
    for (const auto& [fileName, units] : frontEnd) {
        if (auto model = fetch(fileName, units)) {
            opened[fileName] = std::move(model);
            modelsLogger().info("Loaded " + fileName + " with compute units: " + unitsName(units));
        }
    }
    AsrModels models;
    // operator[] inserts a null entry when the preprocessor was not opened, and the null check
    // then reports the failure.
    models.preprocessor = opened[preprocessorName];
    if (!models.preprocessor) {
        throw AsrModelsError::loadingFailed("Failed to load preprocessor model");
    }
    // A fused set leaves encoder null, which is what usesSplitFrontend and the field's invariant
    // expect.
    if (!version.hasFusedEncoder()) {
        models.encoder = opened[encoderName];
        if (!models.encoder) {
            throw AsrModelsError::loadingFailed("Failed to load encoder model (required for split frontend)");
        }
    }
    // The decoder and joint are fetched only after the front end is known to be complete, so a
    // missing preprocessor fails before they are opened.
    models.decoder = fetch(std::string(version.decoderFileName()), config.computeUnits);
    if (!models.decoder) {
        throw AsrModelsError::loadingFailed("Failed to load decoder model");
    }
    const std::string jointName(version.jointFileName());
    models.joint = fetch(jointName, config.computeUnits);
    if (!models.joint) {
        throw AsrModelsError::loadingFailed(
            "Failed to load joint model " + jointName +
            (version == AsrModelVersion::v3
                 ? " (required for v3; delete the models directory to force a fresh download)"
                 : ""));
    }
    modelsLogger().info("Loaded " + jointName);

    // The CTC head is optional: without it the model still transcribes, so its absence is only logged.
    if (version == AsrModelVersion::tdtCtc110m) {
        // This is the same folder that modelFolder gives for tdtCtc110m, opened directly with
        // MLModel::load instead of through DownloadUtils.
        const fs::path local = base / Repo(Repo::parakeetTdtCtc110m).folderName() / "CtcHead.mlmodelc";
        std::error_code error;
        if (fs::exists(local, error)) {
            try {
                MLModelConfiguration headConfiguration;
                headConfiguration.computeUnits = config.computeUnits;
                models.ctcHead = MLModel::load(local, headConfiguration);
            } catch (const std::exception&) {
                // A load failure leaves the head null, so the repo fallback below is tried next.
                models.ctcHead = nullptr;
            }
            if (models.ctcHead) {
                modelsLogger().info("[Beta] Loaded CTC head model from local directory");
            } else {
                modelsLogger().warning("CTC head model found but failed to load: " + local.string());
            }
        }
        if (!models.ctcHead) {
            try {
                // The fallback fetches from the separate parakeetCtc110m repo with no variant; any
                // exception there is only logged, and the head stays null.
                auto loaded = DownloadUtils::loadModels(Repo::parakeetCtc110m, {"CtcHead.mlmodelc"}, base,
                                                        config.computeUnits, /*variant=*/std::nullopt, progress);
                if (auto found = loaded.find("CtcHead.mlmodelc"); found != loaded.end()) {
                    models.ctcHead = found->second;
                    modelsLogger().info("[Beta] Loaded CTC head model from HF repo");
                }
            } catch (const std::exception& failure) {
                modelsLogger().warning(std::string("CTC head model not available: ") + failure.what());
            }
        }
    }

    // The vocabulary is read last, still under the lock. If it throws, the models opened above are
    // dropped with the unfinished set.
    models.vocabulary = loadVocabulary(directory, version);
    models.configuration = config;
    models.version = version;
    modelsLogger().info("Successfully loaded all ASR models with optimized compute units");
    return models;
}

AsrModels AsrModels::downloadAndLoad(const std::optional<fs::path>& directory,
                                     const std::optional<MLModelConfiguration>& configuration,
                                     AsrModelVersion version, ParakeetEncoderPrecision precision,
                                     std::optional<MLComputeUnits> encoderComputeUnits,
                                     const DownloadProgressHandler& progress) {
    // force is false, so folders that are already complete are loaded without fetching anything
    // again.
    const fs::path target = download(directory, /*force=*/false, version, precision, progress);
    return load(target, configuration, version, precision, encoderComputeUnits, progress);
}

AsrModels AsrModels::loadFromCache(const std::optional<MLModelConfiguration>& configuration, AsrModelVersion version,
                                   std::optional<MLComputeUnits> encoderComputeUnits,
                                   const DownloadProgressHandler& progress) {
    // Always opens the int8 precision from the version's default cache directory.
    return load(defaultCacheDirectory(version), configuration, version, ParakeetEncoderPrecision::int8,
                encoderComputeUnits, progress);
}

AsrModels AsrModels::loadWithAutoRecovery(const std::optional<fs::path>& directory,
                                          const std::optional<MLModelConfiguration>& configuration,
                                          std::optional<MLComputeUnits> encoderComputeUnits,
                                          const DownloadProgressHandler& progress) {
    // Always loads v3 with int8, from the given directory or else v3's default cache; anything
    // else the name suggests is left to load itself.
    return load(directory.value_or(defaultCacheDirectory(AsrModelVersion::v3)), configuration, AsrModelVersion::v3,
                ParakeetEncoderPrecision::int8, encoderComputeUnits, progress);
}

// Checks only the default cache directory. Each model is opened on the CPU alone and then dropped,
// so a file that exists but will not open makes the check fail.
bool AsrModels::isModelValid(AsrModelVersion version, ParakeetEncoderPrecision precision) {
    const fs::path directory = defaultCacheDirectory(version);
    if (!modelsExist(directory, version, precision)) {
        modelsLogger().info("Model validation failed: model files not found");
        return false;
    }
    MLModelConfiguration configuration;
    configuration.computeUnits = MLComputeUnits::cpuOnly;
    std::vector<std::pair<std::string, std::string>> models = {
        {"Preprocessor", std::string(version.preprocessorFileName())}};
    if (!version.hasFusedEncoder()) {
        models.emplace_back("Encoder", std::string(version.encoderFileName(precision)));
    }
    models.emplace_back("Decoder", std::string(version.decoderFileName()));
    models.emplace_back("Joint", std::string(version.jointFileName()));
    const fs::path folder = modelFolder(directory, version);
    for (const auto& [label, fileName] : models) {
        try {
            // The opened model is discarded at once; only whether opening throws matters here.
            MLModel::load(folder / fileName, configuration);
        } catch (const std::exception& error) {
            modelsLogger().error("Model validation failed: " + label + " - " + error.what());
            // Stops at the first model that fails, after logging its label and the error text.
            return false;
        }
    }
    return true;
}

}  // namespace sonoscribe
