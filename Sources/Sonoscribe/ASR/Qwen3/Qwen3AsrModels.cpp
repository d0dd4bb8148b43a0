/*
 * Finds, fetches and loads the files the recogniser needs: two Core ML models (compiled from
 * .mlpackage when no .mlmodelc exists), a memory-mapped table of half-precision token embeddings,
 * and a JSON vocabulary of pieces to ids. load builds a Qwen3AsrModels in that order and throws
 * before returning if any part fails. download fills either the default cache folder directly or,
 * for another folder, a hidden staging folder beside it whose entries are then moved in. Either
 * way the result is checked with firstMissingFile, which also answers modelsExist.
 */
#include "Sonoscribe/ASR/Qwen3/Qwen3AsrModels.hpp"

#include <bit>
#include <chrono>
#include <cstring>
#include <limits>
#include <system_error>

#include <nlohmann/json.hpp>

#include "Platform/CoreML/Float16.hpp"
#include "Platform/Foundation/ApplicationSupport.hpp"
#include "Platform/Foundation/FileContents.hpp"
#include "Platform/Foundation/JSONDocument.hpp"
#include "Platform/Foundation/MappedFile.hpp"
#include "Platform/Foundation/UUID.hpp"
#include "Sonoscribe/ASR/Qwen3/Qwen3AsrConfig.hpp"
#include "Sonoscribe/ASR/Qwen3/Qwen3AsrError.hpp"
#include "Sonoscribe/DownloadUtils.hpp"
#include "Sonoscribe/Shared/AppLogger.hpp"
#include "Sonoscribe/Shared/DecimalText.hpp"
#include "Sonoscribe/Shared/ModelFilePresence.hpp"

namespace sonoscribe {

namespace fs = std::filesystem;

// Header fields and half-precision rows are read straight from the mapping without byte swapping,
// which needs a little-endian host.
static_assert(std::endian::native == std::endian::little, "embedding rows are read in place as little-endian");

namespace {

using Clock = std::chrono::steady_clock;

const AppLogger& logger() {
    static const AppLogger instance(std::string(Qwen3AsrConfig::logSubsystem), "Qwen3AsrModels",
                                    AppLogger::Mirror::off);
    return instance;
}

std::string secondsSince(Clock::time_point start) {
    return fixedDecimalText(std::chrono::duration<double>(Clock::now() - start).count(), 3);
}

bool pathExists(const fs::path& path) {
    std::error_code ignored;
    // Any error while checking counts as absent.
    return fs::exists(path, ignored);
}

std::shared_ptr<MLModel> loadModel(std::string_view name, const fs::path& folder,
                                   const MLModelConfiguration& configuration,
                                   const Qwen3AsrModels::PackageCompiler& compiler) {
    const std::string base(name);
    const fs::path bundle = folder / (base + ".mlmodelc");
    // A compiled bundle takes precedence. The package is used only when the bundle is missing, and
    // it is compiled to the bundle path, so later loads skip compilation.
    if (!pathExists(bundle)) {
        const fs::path package = folder / (base + ".mlpackage");
        if (!pathExists(package)) throw Qwen3AsrError::modelNotFound(base);
        const auto seconds = MLModelConfigurationUtils::keepCompiledPackage(package, bundle, compiler, [&] {
            logger().info("Compiling " + base + ".mlpackage -> .mlmodelc ...");
        });
        // Logged only when keepCompiledPackage reports a duration.
        if (seconds) logger().info("  " + base + ": compiled in " + fixedDecimalText(*seconds, 3) + "s");
    }
    const auto started = Clock::now();
    auto model = MLModel::load(bundle, configuration);
    logger().debug("  " + base + ": loaded in " + secondsSince(started) + "s");
    return model;
}

// Removes a staging folder when the download into it ends, however it ends.
struct StagingFolder {
    fs::path path;
    // Runs on every exit from the download scope, including when downloadRepo or moveInto throws;
    // removal errors are ignored. After a move it also discards staged entries the target already
    // had.
    ~StagingFolder() {
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
};

// Moves every entry of `staged` that `target` lacks into it; entries already there are kept.
void moveInto(const fs::path& staged, const fs::path& target) {
    // A missing target takes the whole staged folder in one rename.
    if (!pathExists(target)) {
        fs::rename(staged, target);
        return;
    }
    for (const fs::directory_entry& entry : fs::directory_iterator(staged)) {
        const fs::path destination = target / entry.path().filename();
        // Entries already present stay; their staged copies are deleted along with the staging
        // folder.
        if (!ModelFilePresence::isPresent(destination)) fs::rename(entry.path(), destination);
    }
}

// The first of the four names that the folder lacks; a compiled bundle counts only when complete.
std::optional<std::string> firstMissingFile(const fs::path& folder) {
    // Checked in order: encoder bundle, decoder bundle, embeddings file, vocabulary file. The
    // first one that fails is returned.
    for (const std::string_view model : {Qwen3AsrModels::audioEncoderName, Qwen3AsrModels::decoderStatefulName}) {
        const std::string bundle = std::string(model) + ".mlmodelc";
        if (!ModelFilePresence::compiledBundleComplete(folder / bundle)) return bundle;
    }
    for (const std::string_view file : {Qwen3AsrModels::embeddingsFileName, Qwen3AsrModels::vocabularyFileName}) {
        if (!pathExists(folder / file)) return std::string(file);
    }
    return std::nullopt;
}

bool sameFolder(const fs::path& a, const fs::path& b) {
    std::error_code error;
    const fs::path first = fs::weakly_canonical(a, error);
    // If the first path cannot be resolved, a lexical comparison decides. If only the second
    // fails, the folders count as different.
    if (error) return a.lexically_normal() == b.lexically_normal();
    const fs::path second = fs::weakly_canonical(b, error);
    return !error && first == second;
}

}  // namespace

// MARK: - Variant

std::optional<Qwen3AsrVariant> Qwen3AsrVariant::fromRawValue(std::string_view rawValue) {
    // Linear search of allCases; nullopt when no raw value matches exactly.
    for (const Qwen3AsrVariant variant : allCases) {
        if (variant.rawValue() == rawValue) return variant;
    }
    return std::nullopt;
}

// MARK: - Embedding weights

EmbeddingWeights::EmbeddingWeights(const fs::path& file) : data_(std::make_unique<const MappedFile>(file)) {
    const std::size_t size = data_->size();
    // A file too small for the header is reported as invalidVocabulary.
    if (size < headerSize) throw Qwen3AsrError::invalidVocabulary();
    std::uint32_t header[2];
    // Copied out to avoid an unaligned read: two native uint32 values, the vocabulary size and
    // then the hidden size.
    std::memcpy(header, data_->bytes(), sizeof header);
    vocabSize_ = header[0];
    hiddenSize_ = header[1];
    if (vocabSize_ != Qwen3AsrConfig::vocabSize) {
        throw Qwen3AsrError::generationFailed("Embedding vocab size " + std::to_string(vocabSize_) + " != config " +
                                              std::to_string(Qwen3AsrConfig::vocabSize));
    }
    if (hiddenSize_ != Qwen3AsrConfig::hiddenSize) {
        throw Qwen3AsrError::generationFailed("Embedding hidden size " + std::to_string(hiddenSize_) +
                                              " != config " + std::to_string(Qwen3AsrConfig::hiddenSize));
    }
    // The size must equal expectedFileSize exactly; any larger or smaller file is rejected.
    if (size != expectedFileSize) {
        throw Qwen3AsrError::generationFailed("Embedding file size mismatch: expected " +
                                              std::to_string(expectedFileSize) + ", got " + std::to_string(size));
    }
}

EmbeddingWeights::~EmbeddingWeights() = default;

void EmbeddingWeights::copyEmbedding(std::int64_t tokenId, std::span<float> destination) const {
    // Only min(destination size, hidden size) values are written; any further destination values
    // are left untouched.
    const std::size_t width = std::min(destination.size(), static_cast<std::size_t>(hiddenSize_));
    // An out-of-range id, negative included, yields a zero row instead of a table read.
    if (tokenId < 0 || tokenId >= vocabSize_) {
        std::fill_n(destination.begin(), width, 0.0F);
        return;
    }
    // Two bytes per value, so token 10 with 1024-wide rows starts at headerSize + 10 * 1024 * 2 =
    // headerSize + 20480.
    const std::byte* row = data_->bytes() + headerSize + static_cast<std::size_t>(tokenId) * hiddenSize_ * 2;
    // The mapping (or its copy) is aligned and every row starts at an even offset.
    convertHalfToFloat(reinterpret_cast<const std::uint16_t*>(row), destination.data(), width);
}

std::vector<float> EmbeddingWeights::embedding(std::int64_t tokenId) const {
    std::vector<float> row(static_cast<std::size_t>(hiddenSize_));
    copyEmbedding(tokenId, row);
    return row;
}

std::vector<std::vector<float>> EmbeddingWeights::embeddings(std::span<const std::int32_t> tokenIds) const {
    std::vector<std::vector<float>> rows;
    rows.reserve(tokenIds.size());
    // One row per id in order, duplicates included.
    for (const std::int32_t id : tokenIds) rows.push_back(embedding(id));
    return rows;
}

// MARK: - Model set

Qwen3AsrModels Qwen3AsrModels::load(const fs::path& folder, MLComputeUnits computeUnits,
                                    const PackageCompiler& compiler) {
    MLModelConfiguration configuration;
    configuration.computeUnits = computeUnits;
    logger().info("Loading Qwen3-ASR models (2-model pipeline) from " + folder.string());
    const auto started = Clock::now();
    Qwen3AsrModels models;
    // Parts load in a fixed order; a throw at any step discards what was loaded so far.
    models.audioEncoder = loadModel(audioEncoderName, folder, configuration, compiler);
    models.decoderStateful = loadModel(decoderStatefulName, folder, configuration, compiler);

    const fs::path embeddings = folder / embeddingsFileName;
    // Checked first so that a missing file is reported as modelNotFound with its name.
    if (!pathExists(embeddings)) throw Qwen3AsrError::modelNotFound(std::string(embeddingsFileName));
    const auto embeddingsStarted = Clock::now();
    models.embeddingWeights = std::make_shared<const EmbeddingWeights>(embeddings);
    logger().info("Loaded embedding weights in " + secondsSince(embeddingsStarted) + "s (" +
                  std::to_string(models.embeddingWeights->vocabSize()) + " x " +
                  std::to_string(models.embeddingWeights->hiddenSize()) + ")");
    logger().info("Loaded Qwen3-ASR models (2-model) in " + secondsSince(started) + "s");

    // The vocabulary loads last, and its time is not part of the total logged above.
    models.vocabulary = std::make_shared<const Qwen3Vocabulary>(loadVocabulary(folder));
    return models;
}

Qwen3Vocabulary Qwen3AsrModels::loadVocabulary(const fs::path& folder) {
    const fs::path file = folder / vocabularyFileName;
    if (!pathExists(file)) throw Qwen3AsrError::modelNotFound(std::string(vocabularyFileName));
    const nlohmann::json document = JSONDocument::parse(readFileContents(file), file.string());
    // The file must be a JSON object of piece to integer id; anything else is invalidVocabulary.
    if (!document.is_object()) throw Qwen3AsrError::invalidVocabulary();
    Qwen3Vocabulary vocabulary;
    vocabulary.reserve(document.size());
    for (const auto& [piece, id] : document.items()) {
        if (!id.is_number_integer()) throw Qwen3AsrError::invalidVocabulary();
        if (id.is_number_unsigned() &&
            id.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            continue;  // no token has such an id
        }
        // Negative ids are kept. When two pieces share an id, the one iterated later replaces the
        // earlier.
        vocabulary.insert_or_assign(id.get<std::int64_t>(), piece);
    }
    logger().info("Loaded vocabulary: " + std::to_string(vocabulary.size()) + " tokens");
    return vocabulary;
}

fs::path Qwen3AsrModels::defaultCacheDirectory(Qwen3AsrVariant variant) {
    return modelsBaseDirectory() / variant.repo().folderName();
}

bool Qwen3AsrModels::modelsExist(const fs::path& folder) { return !firstMissingFile(folder); }

fs::path Qwen3AsrModels::download(Qwen3AsrVariant variant, const std::optional<fs::path>& to, bool force,
                                  const ProgressHandler& progressHandler) {
    const fs::path standard = defaultCacheDirectory(variant);
    // Example: "models/Qwen/" has no filename after normalising, so its parent "models/Qwen" is
    // used.
    fs::path target = to ? to->lexically_normal() : standard;
    if (!target.has_filename()) target = target.parent_path();
    const std::string name(variant.rawValue());
    // With force, the target is deleted first (errors ignored) so everything is fetched again.
    // Otherwise a complete folder is returned at once.
    if (force) {
        std::error_code ignored;
        fs::remove_all(target, ignored);
    } else if (modelsExist(target)) {
        logger().info("Qwen3-ASR " + name + " models already present at: " + target.string());
        return target;
    }
    logger().info("Downloading Qwen3-ASR " + name + " models from HuggingFace...");
    const std::string folderName = variant.repo().folderName();
    if (sameFolder(target, standard)) {
        // The standard folder is filled by downloading into the base directory.
        DownloadUtils::downloadRepo(variant.repo(), modelsBaseDirectory(), /*variant=*/std::nullopt, {},
                                    progressHandler);
    } else {
        // A target with no parent part is staged in the current directory.
        const fs::path parent = target.parent_path().empty() ? fs::current_path() : target.parent_path();
        fs::create_directories(parent);
        // Staging sits beside the target as ".<name>.download-<id>", so moveInto renames within
        // the same parent; the random id keeps concurrent downloads apart.
        const StagingFolder staging{parent / std::string(".").append(target.filename().string())
                                                 .append(".download-")
                                                 .append(UUID::random().uuidString())};
        DownloadUtils::downloadRepo(variant.repo(), staging.path, /*variant=*/std::nullopt, {}, progressHandler);
        // The repository lands in a subfolder named after it inside the staging folder.
        moveInto(staging.path / folderName, target);
    }
    // Checked even after a download, so an incomplete result is reported by its first missing
    // name.
    if (const auto missing = firstMissingFile(target)) throw Qwen3AsrError::modelNotFound(*missing);
    logger().info("Successfully downloaded Qwen3-ASR " + name + " models");
    return target;
}

Qwen3AsrModels Qwen3AsrModels::downloadAndLoad(Qwen3AsrVariant variant, const std::optional<fs::path>& to,
                                               MLComputeUnits computeUnits, const ProgressHandler& progressHandler) {
    // Never forces a download, and loads with the default package compiler.
    return load(download(variant, to, /*force=*/false, progressHandler), computeUnits);
}

}  // namespace sonoscribe
