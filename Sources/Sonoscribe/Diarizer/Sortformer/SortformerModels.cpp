/*
 * Loads the Sortformer model, either by compiling a local package or through the download helper,
 * and runs one streaming step of it. The constructor allocates six aligned input arrays once.
 * runMainModel copies each step's chunk, FIFO and speaker cache into those arrays, writes their
 * lengths, wraps them in a dictionary keyed by the model's input names and predicts. Outputs are
 * looked up under a preferred name with a fallback, then copied into plain float vectors. Because
 * the arrays sit behind shared pointers, copies of one SortformerModels write the same memory,
 * even through the const runMainModel.
 */
#include "Sonoscribe/Diarizer/Sortformer/SortformerModels.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <initializer_list>
#include <string>

#include "Platform/CoreML/MLFeatureProvider.hpp"
#include "Sonoscribe/Diarizer/Sortformer/SortformerError.hpp"
#include "Sonoscribe/DownloadUtils.hpp"
#include "Sonoscribe/Shared/AppLogger.hpp"
#include "Sonoscribe/Shared/DecimalText.hpp"
#include "Sonoscribe/Shared/MLModelConfigurationUtils.hpp"
#include "Sonoscribe/Shared/MLMultiArrayValues.hpp"

namespace sonoscribe {

namespace fs = std::filesystem;

namespace {

// Created on first use; C++ makes the initialisation of a function-local static thread-safe.
const AppLogger& logger() {
    static const AppLogger instance("SortformerModels");
    return instance;
}

double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The first of `names` that the output holds as a multi-array of one of `types`.
std::shared_ptr<MLMultiArray> findOutput(const MLFeatureProvider& output, std::initializer_list<const char*> names,
                                         std::initializer_list<MLMultiArrayDataType> types) {
    // Names are tried in order and, for each name, the types in order, so the first listed name
    // holding an accepted type wins. A nullptr result leaves it to the caller to throw.
    for (const char* name : names) {
        const auto value = output.featureValue(name);
        if (!value || !value->multiArrayValue()) continue;
        for (MLMultiArrayDataType type : types) {
            if (value->multiArrayValue()->dataType() == type) return value->multiArrayValue();
        }
    }
    return nullptr;
}

// The length inputs are int32 arrays of one element, so only element 0 is written.
void writeLength(MLMultiArray& array, std::int64_t value) { array.storage<std::int32_t>()[0] = int32Value(value); }

}  // namespace

SortformerModels::SortformerModels(const SortformerConfig& config, std::shared_ptr<MLModel> main,
                                   double compilationDuration)
    : mainModel_(std::move(main)),
      compilationDuration_(compilationDuration),
      memoryOptimizer_(std::make_shared<ANEMemoryOptimizer>()) {
    using Type = MLMultiArrayDataType;
    const std::int64_t dims = SortformerConfig::preEncoderDims;
    // The shapes match the model's inputs and are fixed by the configuration; every later step
    // reuses these arrays instead of allocating new ones.
    chunkArray_ = memoryOptimizer_->createAlignedArray({1, config.chunkMelFrames(), SortformerConfig::melFeatures},
                                                       Type::float32);
    chunkLengthArray_ = memoryOptimizer_->createAlignedArray({1}, Type::int32);
    fifoArray_ = memoryOptimizer_->createAlignedArray({1, config.fifoLen, dims}, Type::float32);
    fifoLengthArray_ = memoryOptimizer_->createAlignedArray({1}, Type::int32);
    spkcacheArray_ = memoryOptimizer_->createAlignedArray({1, config.spkcacheLen, dims}, Type::float32);
    spkcacheLengthArray_ = memoryOptimizer_->createAlignedArray({1}, Type::int32);
}

MLModelConfiguration SortformerModels::defaultConfiguration() {
    MLModelConfiguration configuration;
    configuration.allowLowPrecisionAccumulationOnGPU = true;
    // Only whether CI is set matters, not its value.
    configuration.computeUnits =
        std::getenv("CI") != nullptr ? MLComputeUnits::cpuAndNeuralEngine : MLComputeUnits::all;
    return configuration;
}

SortformerModels SortformerModels::load(const SortformerConfig& config, const fs::path& mainModelPath,
                                        const std::optional<MLModelConfiguration>& /*configuration*/) {
    logger().info("Loading Sortformer models from local paths (combined pipeline mode)");
    const auto start = std::chrono::steady_clock::now();
    logger().info("Compiling main model...");
    const fs::path compiled = MLModel::compileModel(mainModelPath);
    std::shared_ptr<MLModel> model;
    std::error_code ignored;
    // The compiled copy is deleted on both the success and the failure path. The ignored error
    // code keeps a failed removal from throwing and replacing the load error that is rethrown.
    try {
        MLModelConfiguration configuration;
        configuration.computeUnits = MLComputeUnits::all;
        model = MLModel::load(compiled, configuration);
    } catch (...) {
        fs::remove_all(compiled, ignored);
        throw;
    }
    fs::remove_all(compiled, ignored);
    logger().info("Loaded main Sortformer model");
    const double elapsed = secondsSince(start);
    logger().info("Models loaded in " + fixedDecimalText(elapsed, 2) + "s");
    return {config, std::move(model), elapsed};
}

SortformerModels SortformerModels::loadFromHuggingFace(const SortformerConfig& config,
                                                       const std::optional<fs::path>& cacheDirectory,
                                                       MLComputeUnits computeUnits,
                                                       const DownloadProgressHandler& progressHandler) {
    logger().info("Loading Sortformer models from HuggingFace...");
    const auto start = std::chrono::steady_clock::now();
    const fs::path base = cacheDirectory.value_or(MLModelConfigurationUtils::defaultModelsDirectory());
    // Checked before any download starts, since the variant supplies the file name.
    if (!config.modelVariant) throw SortformerError::modelLoadFailed("Unsupported Sortformer configuration");
    const std::string fileName = config.modelVariant->fileName();
    logger().info("Downloading Sortformer models from HuggingFace from bundle: " + fileName + "...");
    auto models = DownloadUtils::loadModels(Repo::sortformer, {fileName}, base, computeUnits, fileName,
                                            progressHandler);
    const auto found = models.find(fileName);
    // A name missing from the returned map and a null model both count as a failed load.
    if (found == models.end() || !found->second) {
        throw SortformerError::modelLoadFailed("Failed to load Sortformer models from HuggingFace");
    }
    const double elapsed = secondsSince(start);
    logger().info("Sortformer models loaded from HuggingFace in " + fixedDecimalText(elapsed, 2) + "s");
    return {config, found->second, elapsed};
}

SortformerModels::MainModelOutput SortformerModels::runMainModel(std::span<const float> chunk,
                                                                 std::int64_t chunkLength,
                                                                 std::span<const float> spkcache,
                                                                 std::int64_t spkcacheLength,
                                                                 std::span<const float> fifo,
                                                                 std::int64_t fifoLength,
                                                                 const SortformerConfig& /*config*/) const {
    // Inputs are copied from offset 0 with padding on, which zero-fills the rest of each
    // fixed-size array. The lengths written next tell the model how many rows are real.
    ANEMemoryOptimizer::optimizedCopy(chunk, *chunkArray_, 0, /*pad=*/true);
    ANEMemoryOptimizer::optimizedCopy(fifo, *fifoArray_, 0, /*pad=*/true);
    ANEMemoryOptimizer::optimizedCopy(spkcache, *spkcacheArray_, 0, /*pad=*/true);
    writeLength(*chunkLengthArray_, chunkLength);
    writeLength(*fifoLengthArray_, fifoLength);
    writeLength(*spkcacheLengthArray_, spkcacheLength);
    // The keys must equal the model's input feature names exactly, and the map holds the shared
    // arrays themselves.
    const MLDictionaryFeatureProvider input(std::map<std::string, std::shared_ptr<MLMultiArray>>{
        {"chunk", chunkArray_},
        {"chunk_lengths", chunkLengthArray_},
        {"spkcache", spkcacheArray_},
        {"spkcache_lengths", spkcacheLengthArray_},
        {"fifo", fifoArray_},
        {"fifo_lengths", fifoLengthArray_}});
    const auto output = mainModel_->prediction(input);

    using Type = MLMultiArrayDataType;
    // The _out name is preferred, and only float32 predictions are accepted.
    const auto predictions = findOutput(*output, {"speaker_preds_out", "speaker_preds"}, {Type::float32});
    if (!predictions) throw SortformerError::inferenceFailed("Missing speaker_preds or speaker_preds_out");

    std::shared_ptr<MLMultiArray> lengths;
    // Unlike findOutput, this lookup accepts any data type but skips an empty array, since element
    // 0 is read below.
    for (const char* name : {"chunk_pre_encoder_lengths_out", "chunk_pre_encoder_lengths"}) {
        const auto value = output->featureValue(name);
        if (value && value->multiArrayValue() && value->multiArrayValue()->count() > 0) {
            lengths = value->multiArrayValue();
            break;
        }
    }
    if (!lengths) {
        throw SortformerError::inferenceFailed("Missing chunk_pre_encoder_lengths or chunk_pre_encoder_lengths_out");
    }

    auto embeddings = findOutput(*output, {"chunk_pre_encoder_embs_out", "chunk_pre_encoder_embs"}, {Type::float32});
    // float16 embeddings are accepted only under the _out name, so a float16
    // chunk_pre_encoder_embs on its own still ends in the error below.
    if (!embeddings) embeddings = findOutput(*output, {"chunk_pre_encoder_embs_out"}, {Type::float16});
    if (!embeddings) throw SortformerError::inferenceFailed("Missing chunk_pre_encoder_embs_out");

    MainModelOutput result;
    result.predictions = readFloat32Values(*predictions, predictions->count(), "speaker_preds");
    result.chunkEmbeddings = readFloat32Values(*embeddings, embeddings->count(), "chunk_pre_encoder_embs");
    // Outside input: anything but a finite count becomes 0 valid frames, which the state update then refuses.
    const double length = lengths->value(0);
    // Example: 7.9 becomes 7, −3 becomes 0, and NaN or infinity becomes 0. The upper clamp keeps
    // the cast to int64 in range.
    result.chunkLength = std::isfinite(length) ? static_cast<std::int64_t>(std::clamp(length, 0.0, 1e15)) : 0;
    return result;
}

}  // namespace sonoscribe
