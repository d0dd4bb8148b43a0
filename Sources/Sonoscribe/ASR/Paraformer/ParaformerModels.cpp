/*
 * Finds, downloads and loads the Paraformer model set. download passes modelsExist to
 * downloadRepository as its presence test. load then opens each model through loadModel, which
 * prefers a compiled bundle over a package, and reads the vocabulary as either a JSON array or an
 * id-keyed object. downloadAndLoad chains the two with force off. downloadRepository, loadModel
 * and modelsRootDirectory take the family name and repository as parameters so that another model
 * set can reuse them.
 */
#include "Sonoscribe/ASR/Paraformer/ParaformerModels.hpp"

#include <string>
#include <system_error>

#include <nlohmann/json.hpp>

#include "Platform/Foundation/ApplicationSupport.hpp"
#include "Platform/Foundation/FileContents.hpp"
#include "Platform/Foundation/JSONDocument.hpp"
#include "Sonoscribe/ASR/Parakeet/ASRError.hpp"
#include "Sonoscribe/ASR/Parakeet/Streaming/Tokenizer.hpp"
#include "Sonoscribe/DownloadUtils.hpp"
#include "Sonoscribe/ModelNames.hpp"
#include "Sonoscribe/Repo.hpp"
#include "Sonoscribe/Shared/AppLogger.hpp"

namespace sonoscribe {

namespace fs = std::filesystem;
namespace names = ModelNames::ParaformerZh;

namespace {

// A function-local static, built on first use and shared by every static function here.
const AppLogger& logger() {
    static const AppLogger instance("ParaformerModels");
    return instance;
}

// The error_code overload makes a path that cannot be inspected count as absent instead of
// throwing.
bool pathExists(const fs::path& path) {
    std::error_code ignored;
    return fs::exists(path, ignored);
}

// Ids are positions, so ["a", "b"] gives 0→"a" and 1→"b". One non-string entry rejects the whole
// array, and an empty array gives an empty vocabulary that is still accepted.
std::optional<CtcVocabulary> vocabularyFromArray(const nlohmann::json& document) {
    if (!document.is_array()) return std::nullopt;
    CtcVocabulary vocabulary;
    std::int64_t id = 0;
    for (const auto& piece : document) {
        if (!piece.is_string()) return std::nullopt;
        vocabulary.emplace(id++, piece.get<std::string>());
    }
    return vocabulary;
}

// Keys that parseTokenId rejects are skipped, so {"0": "a", "x": "b"} gives only 0→"a". A
// non-string value under any key rejects the whole object. When two keys yield the same id, the
// later one in iteration order wins.
std::optional<CtcVocabulary> vocabularyFromObject(const nlohmann::json& document) {
    if (!document.is_object()) return std::nullopt;
    CtcVocabulary vocabulary;
    for (const auto& [key, piece] : document.items()) {
        if (!piece.is_string()) return std::nullopt;
        if (const auto id = Tokenizer::parseTokenId(key)) vocabulary.insert_or_assign(*id, piece.get<std::string>());
    }
    return vocabulary;
}

}  // namespace

// MARK: - Precision

std::optional<ParaformerPrecision> ParaformerPrecision::fromRawValue(std::string_view rawValue) {
    // Matching is exact, so "FP16" or " fp16" gives nullopt.
    for (const ParaformerPrecision precision : {fp16, int8}) {
        if (precision.rawValue() == rawValue) return precision;
    }
    return std::nullopt;
}

// Any value other than fp16 reads as int8; the two model-name functions below follow the same
// two-way choice.
std::string_view ParaformerPrecision::rawValue() const { return value_ == fp16 ? "fp16" : "int8"; }

std::string_view ParaformerPrecision::encoderModelName() const {
    return value_ == fp16 ? names::encoder : names::encoderInt8;
}

std::string_view ParaformerPrecision::decoderModelName() const {
    return value_ == fp16 ? names::decoder : names::decoderInt8;
}

// MARK: - Model set

fs::path ParaformerModels::download(ParaformerPrecision precision, bool force, const ProgressHandler& progressHandler) {
    // Presence is judged for the requested precision only. The lambda captures by reference, which
    // holds because downloadRepository calls it before returning.
    return downloadRepository(
        Repo::paraformerLargeZh, "Paraformer", logger(), force,
        [&](const fs::path& folder) { return modelsExist(folder, precision); }, progressHandler);
}

bool ParaformerModels::modelsExist(const fs::path& folder, ParaformerPrecision precision) {
    const auto bundle = [](std::string_view name) { return std::string(name) + ".mlmodelc"; };
    // The encoder and decoder must be present as compiled bundles in the requested precision. The
    // check stops at the first missing name.
    for (const std::string& name : {std::string(names::preprocessorFile), bundle(precision.encoderModelName()),
                                    std::string(names::cifAlphasFile), bundle(precision.decoderModelName()),
                                    std::string(names::vocabularyFile)}) {
        if (!pathExists(folder / name)) return false;
    }
    return true;
}

ParaformerModels ParaformerModels::load(const fs::path& folder, ParaformerPrecision precision,
                                        const PackageCompiler& compiler) {
    // The two configurations are built once and shared: the preprocessor runs on the CPU alone,
    // and the other three may use the Neural Engine.
    const auto cpuOnly = MLModelConfigurationUtils::defaultConfiguration(MLComputeUnits::cpuOnly);
    const auto neural = MLModelConfigurationUtils::defaultConfiguration(MLComputeUnits::cpuAndNeuralEngine);
    constexpr std::string_view family = "Paraformer";
    ParaformerModels models;
    // If any load throws, nothing is returned, and the models already loaded are released along
    // with `models`.
    models.preprocessor = loadModel(names::preprocessor, folder, cpuOnly, family, compiler);
    models.encoder = loadModel(precision.encoderModelName(), folder, neural, family, compiler);
    models.cifAlphas = loadModel(names::cifAlphas, folder, neural, family, compiler);
    models.decoder = loadModel(precision.decoderModelName(), folder, neural, family, compiler);
    // The vocabulary is read last, so a missing model is reported before a malformed vocabulary.
    models.vocabulary = loadVocabulary(folder);
    logger().info("Loaded Paraformer (encoder/decoder: " + std::string(precision.rawValue()) +
                  ", vocab: " + std::to_string(models.vocabulary.size()) + ")");
    return models;
}

ParaformerModels ParaformerModels::downloadAndLoad(ParaformerPrecision precision,
                                                   const ProgressHandler& progressHandler) {
    // With force off, the existing folder is returned without any download when modelsExist holds
    // for it.
    return load(download(precision, /*force=*/false, progressHandler), precision);
}

// MARK: - Shared with SenseVoice

fs::path ParaformerModels::modelsRootDirectory() { return modelsBaseDirectory(); }

fs::path ParaformerModels::downloadRepository(Repo repo, std::string_view family, const AppLogger& logger, bool force,
                                              const std::function<bool(const fs::path&)>& present,
                                              const ProgressHandler& progressHandler) {
    const fs::path root = modelsRootDirectory();
    const fs::path folder = root / repo.folderName();
    const std::string models = std::string(family) + " models";
    // Force deletes the folder, ignoring failures, and then always downloads, even if the files
    // were there.
    if (force) {
        std::error_code ignored;
        fs::remove_all(folder, ignored);
    } else if (present(folder)) {
        logger.info(models + " already present at: " + folder.string());
        return folder;
    }
    logger.info("Downloading " + models + " from HuggingFace...");
    // downloadRepo is given the models root, and the path returned below is that root joined with
    // the repository's folder name.
    DownloadUtils::downloadRepo(repo, root, /*variant=*/std::nullopt, {}, progressHandler);
    logger.info("Successfully downloaded " + models);
    return folder;
}

std::shared_ptr<MLModel> ParaformerModels::loadModel(std::string_view name, const fs::path& folder,
                                                     const MLModelConfiguration& configuration,
                                                     std::string_view family, const PackageCompiler& compiler) {
    // The bundle is tried first, so a package lying beside a bundle is never used.
    const fs::path bundle = folder / (std::string(name) + ".mlmodelc");
    if (pathExists(bundle)) return MLModel::load(bundle, configuration);
    const fs::path package = folder / (std::string(name) + ".mlpackage");
    if (pathExists(package)) return MLModelConfigurationUtils::loadPackageOnce(package, configuration, compiler);
    throw ASRError::processingFailed(std::string(family) + " model not found: " + std::string(name));
}

CtcVocabulary ParaformerModels::loadVocabulary(const fs::path& folder) {
    const std::string text = readFileContents(folder / names::vocabularyFile);
    nlohmann::json document;
    // A parse failure is swallowed and leaves the document null. Null is neither an array nor an
    // object, so both readers below return nullopt and the single processingFailed error is thrown
    // for bad JSON and wrong layouts alike.
    try {
        document = JSONDocument::parse(text, (folder / names::vocabularyFile).string());
    } catch (const nlohmann::json::exception&) {
        // Not JSON of either layout, like any other text that is not a vocabulary.
    }
    // The array layout is tried before the object layout; a document can only match one of them.
    if (auto vocabulary = vocabularyFromArray(document)) return std::move(*vocabulary);
    if (auto vocabulary = vocabularyFromObject(document)) return std::move(*vocabulary);
    throw ASRError::processingFailed("Failed to parse vocab.json (expected array or dict)");
}

}  // namespace sonoscribe
