#include "Sonoscribe/ASR/Parakeet/Streaming/Nemotron/StreamingNemotronMultilingualAsrManager.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <iterator>
#include <set>
#include <system_error>

#include "Platform/CoreML/MLFeatureProvider.hpp"
#include "Platform/Foundation/ApplicationSupport.hpp"
#include "Sonoscribe/ASR/Parakeet/ASRError.hpp"
#include "Sonoscribe/ASR/Parakeet/Streaming/EncoderCacheManager.hpp"
#include "Sonoscribe/DownloadUtils.hpp"
#include "Sonoscribe/Repo.hpp"
#include "Sonoscribe/Shared/MLModelConfigurationUtils.hpp"
#include "Sonoscribe/Shared/ModelFilePresence.hpp"

namespace sonoscribe {

namespace fs = std::filesystem;
using Shape = std::vector<std::int64_t>;

// Everything one adoption replaces; made in full before the recogniser changes.
struct StreamingNemotronMultilingualAsrManager::Adoption {
    SharedNemotronMultilingualModels models;
    std::int64_t batchedK = 8;
    std::shared_ptr<MLState> encoderState;
    std::shared_ptr<MLMultiArray> cacheChannel;
    std::shared_ptr<MLMultiArray> cacheTime;
    std::shared_ptr<MLMultiArray> cacheLen;
    std::shared_ptr<MLMultiArray> hState;
    std::shared_ptr<MLMultiArray> cState;
    std::optional<MLPredictionOptions> encoderOptions;
    std::optional<MLPredictionOptions> decoderOptions;
    std::optional<MLPredictionOptions> jointOptions;
    std::optional<MLPredictionOptions> decoderJointOptions;
    std::optional<MLPredictionOptions> decoderJointArgmaxOptions;
    std::optional<MLPredictionOptions> decoderJointNoEncProjOptions;
    std::optional<MLPredictionOptions> jointNoEncProjBatchedOptions;
    std::shared_ptr<MLMultiArray> encoderStepBuf;     // null: creation failed, the field becomes absent
    std::shared_ptr<MLMultiArray> encoderProjStepBuf;  // null: creation failed, the field becomes absent
    std::shared_ptr<MLMultiArray> tokenInputBuf;       // null: creation failed, the field keeps its value
    std::shared_ptr<MLMultiArray> tokenLenBuf;         // null: creation failed, the field keeps its value
    std::shared_ptr<MLMultiArray> audioInputBuf;       // null: not made, the field keeps its value
    std::shared_ptr<MLMultiArray> audioLenBuf;         // null: not made, the field keeps its value
};

namespace {

// The width of a projected encoder frame, fixed by the exported models.
constexpr std::int64_t kProjectionWidth = 640;

const char* const kPreprocessorCU = "SONOSCRIBE_PREPROCESSOR_CU";
const char* const kEncoderCU = "SONOSCRIBE_ENCODER_CU";
const char* const kDecoderCU = "SONOSCRIBE_DECODER_CU";
const char* const kJointCU = "SONOSCRIBE_JOINT_CU";
const char* const kDecoderJointCU = "SONOSCRIBE_DECODERJOINT_CU";
const char* const kJointBatchedCU = "SONOSCRIBE_JOINT_BATCHED_CU";
const char* const kSmartSpeculative = "SONOSCRIBE_ENABLE_SMART_SPECULATIVE";

MLModelConfiguration defaultConfiguration() {
    MLModelConfiguration configuration;
    configuration.computeUnits = MLComputeUnits::cpuAndNeuralEngine;
    configuration.allowLowPrecisionAccumulationOnGPU = true;
    return configuration;
}

bool pathExists(const fs::path& path) {
    std::error_code ignored;
    return fs::exists(path, ignored);
}

std::string upperCased(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return text;
}

std::string lowerCased(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

std::optional<std::string> environmentValue(const char* name) {
    const char* value = std::getenv(name);
    return value ? std::optional<std::string>(value) : std::nullopt;
}

// Outputs the recogniser keeps and feeds into its next prediction: they never get a preallocated backing.
const std::set<std::string, std::less<>>& loopbackOutputNames() {
    static const std::set<std::string, std::less<>> names{"h_out",         "c_out",         "cache_channel_out",
                                                          "cache_time_out", "cache_len_out", "mel_cache_out"};
    return names;
}

// The speculative window of a batched joint: axis 1 of its "encoder_proj" input, when declared and positive.
std::optional<std::int64_t> batchedWindow(const MLModel& batchedJoint) {
    const auto& inputs = batchedJoint.modelDescription().inputDescriptionsByName;
    const auto found = inputs.find("encoder_proj");
    if (found == inputs.end() || !found->second.multiArrayConstraint) return std::nullopt;
    const Shape& shape = found->second.multiArrayConstraint->shape;
    if (shape.size() < 2 || shape[1] < 1) return std::nullopt;
    return shape[1];
}

bool declaresState(const std::shared_ptr<MLModel>& model) {
    return model && !model->modelDescription().stateDescriptionsByName.empty();
}

// A new array, or null when it cannot be made (buffers whose absence the decoders tolerate).
std::shared_ptr<MLMultiArray> tryMakeArray(const Shape& shape, MLMultiArrayDataType dataType) {
    try {
        return MLMultiArray::make(shape, dataType);
    } catch (const std::exception&) {
        return nullptr;
    }
}

std::shared_ptr<MLMultiArray> int32Array(const Shape& shape, std::int32_t value) {
    auto array = MLMultiArray::make(shape, MLMultiArrayDataType::int32);
    array->storage<std::int32_t>()[0] = value;
    return array;
}

std::shared_ptr<MLMultiArray> zeroFloatArray(const Shape& shape) {
    return EncoderCacheManager::createZeroArray(shape, MLMultiArrayDataType::float32);
}

void removeQuietly(const fs::path& path) {
    std::error_code ignored;
    fs::remove_all(path, ignored);
}

bool nonEmptyFile(const fs::path& path) {
    std::error_code error;
    return fs::is_regular_file(path, error) && fs::file_size(path, error) > 0 && !error;
}

// Metadata, vocabulary, preprocessor, encoder and a decode path are all there in full.
bool variantComplete(const fs::path& folder) {
    const auto bundle = [&](const char* name) { return ModelFilePresence::compiledBundleComplete(folder / name); };
    return nonEmptyFile(folder / "metadata.json") && nonEmptyFile(folder / "tokenizer.json") &&
           bundle("preprocessor.mlmodelc") && bundle("encoder.mlmodelc") &&
           (bundle("decoder_joint_argmax.mlmodelc") || bundle("decoder_joint_noencproj.mlmodelc") ||
            bundle("decoder_joint.mlmodelc") || (bundle("decoder.mlmodelc") && bundle("joint.mlmodelc")));
}

std::shared_ptr<MLModel> defaultLoad(const fs::path& path, const MLModelConfiguration& configuration) {
    return MLModel::load(path, configuration);
}

}  // namespace

// MARK: - Construction and type-level operations

StreamingNemotronMultilingualAsrManager::StreamingNemotronMultilingualAsrManager(
    std::optional<MLModelConfiguration> configuration)
    : modelLoader_(defaultLoad),
      lastToken_(static_cast<std::int32_t>(config_.blankIdx)),
      currentPromptId_(static_cast<std::int32_t>(config_.defaultPromptId)),
      mlConfiguration_(configuration.value_or(defaultConfiguration())) {}

MLModelConfiguration StreamingNemotronMultilingualAsrManager::computeUnitOverride(std::string_view name,
                                                                                  const MLModelConfiguration& base,
                                                                                  const AppLogger& logger) {
    const auto raw = environmentValue(std::string(name).c_str());
    if (!raw) return base;
    const std::string value = upperCased(*raw);
    std::optional<MLComputeUnits> units;
    if (value == "CPU" || value == "CPU_ONLY") {
        units = MLComputeUnits::cpuOnly;
    } else if (value == "CPU_AND_NE") {
        units = MLComputeUnits::cpuAndNeuralEngine;
    } else if (value == "CPU_AND_GPU") {
        units = MLComputeUnits::cpuAndGPU;
    } else if (value == "ALL") {
        units = MLComputeUnits::all;
    }
    if (!units) {
        logger.warning("Unknown value for " + std::string(name) + ": " + value + "; ignoring");
        return base;
    }
    MLModelConfiguration configuration;
    configuration.computeUnits = *units;
    logger.info(std::string(name) + "=" + value + " \u2192 MLComputeUnits." +
                std::to_string(static_cast<std::int32_t>(*units)));
    return configuration;
}

std::optional<MLPredictionOptions> StreamingNemotronMultilingualAsrManager::makePredictionOptions(
    const std::shared_ptr<MLModel>& model) {
    if (!model) return std::nullopt;
    MLPredictionOptions options;
    for (const auto& [name, description] : model->modelDescription().outputDescriptionsByName) {
        if (loopbackOutputNames().contains(name) || !description.multiArrayConstraint) continue;
        const Shape& shape = description.multiArrayConstraint->shape;
        if (shape.empty() || std::any_of(shape.begin(), shape.end(), [](std::int64_t d) { return d <= 0; })) continue;
        if (auto array = tryMakeArray(shape, description.multiArrayConstraint->dataType)) {
            options.outputBackings.emplace(name, std::move(array));
        }
    }
    if (options.outputBackings.empty()) return std::nullopt;
    return options;
}

// MARK: - Variants and download

std::string StreamingNemotronMultilingualAsrManager::languageDirectory(std::string_view languageCode) {
    const std::string code = lowerCased(std::string(languageCode));
    for (const char* prefix : {"en", "es", "fr", "it", "pt", "de"}) {
        if (code.starts_with(prefix)) return "latin";
    }
    return "multilingual";
}

fs::path StreamingNemotronMultilingualAsrManager::variantDirectory(std::string_view languageCode,
                                                                   std::int64_t chunkMs,
                                                                   const std::optional<fs::path>& to) {
    const fs::path base = to.value_or(modelsBaseDirectory());
    return base / Repo(Repo::nemotronMultilingual).folderName() / languageDirectory(languageCode) /
           (std::to_string(chunkMs) + "ms");
}

fs::path StreamingNemotronMultilingualAsrManager::downloadVariant(std::string_view languageCode,
                                                                  std::int64_t chunkMs,
                                                                  const std::optional<fs::path>& to,
                                                                  const DownloadProgressHandler& progressHandler) {
    const AppLogger logger("NemotronMultilingualStreaming");
    const std::string subpath = languageDirectory(languageCode) + "/" + std::to_string(chunkMs) + "ms";
    const fs::path folder = variantDirectory(languageCode, chunkMs, to);
    if (variantComplete(folder)) {
        logger.info("Using cached multilingual variant at " + folder.string());
        return folder;
    }
    logger.info("Downloading multilingual variant " + subpath + " (.mlmodelc only)...");
    // The destination stands for the repository root: hub paths begin with the subpath already. Files already
    // present are complete (they arrive under temporary names), so an interrupted download resumes.
    DownloadUtils::downloadSubdirectory(Repo::nemotronMultilingual, subpath, folder.parent_path().parent_path(),
                                        progressHandler, [](const std::string& hubPath) {
                                            return hubPath.find(".mlpackage") != std::string::npos;
                                        });
    return folder;
}

SharedNemotronMultilingualModels StreamingNemotronMultilingualAsrManager::downloadAndPreloadShared(
    std::string_view languageCode, std::int64_t chunkMs, const std::optional<fs::path>& to,
    const std::optional<MLModelConfiguration>& configuration, const DownloadProgressHandler& progressHandler) {
    const fs::path folder = downloadVariant(languageCode, chunkMs, to, progressHandler);
    return preloadShared(folder, configuration);
}

// MARK: - Shared preload

SharedNemotronMultilingualModels StreamingNemotronMultilingualAsrManager::preloadShared(
    const fs::path& directory, const std::optional<MLModelConfiguration>& configuration, const ModelLoader& loader,
    const ModelCompiler& compiler) {
    const AppLogger logger("NemotronMultilingualStreaming");
    const ModelLoader load = loader ? loader : ModelLoader(defaultLoad);
    SharedNemotronMultilingualModels set;
    set.mlConfiguration = configuration.value_or(defaultConfiguration());
    logger.info("Preloading shared Nemotron multilingual models from " + directory.string() + "...");

    const fs::path metadata = directory / "metadata.json";
    if (!pathExists(metadata)) {
        throw ASRError::processingFailed("metadata.json not found at " + metadata.string() + ".");
    }
    set.config = NemotronMultilingualStreamingConfig::fromFile(metadata);
    logger.info("Loaded multilingual config: " + std::to_string(set.config.chunkMs) +
                "ms chunks, vocab=" + std::to_string(set.config.vocabSize) + ", " +
                std::to_string(set.config.numPrompts) + " prompts");

    const auto required = [&](const std::string& name) {
        const std::string compiledName = name + ".mlmodelc";
        const std::string packageName = name + ".mlpackage";
        if (pathExists(directory / compiledName)) return load(directory / compiledName, set.mlConfiguration);
        if (pathExists(directory / packageName)) {
            return MLModelConfigurationUtils::loadPackageOnce(directory / packageName, set.mlConfiguration, compiler,
                                                              load);
        }
        throw ASRError::processingFailed("Neither " + compiledName + " nor " + packageName + " found in " +
                                         directory.string());
    };
    const auto optional = [&](const std::string& name,
                              const MLModelConfiguration& modelConfiguration) -> std::shared_ptr<MLModel> {
        const std::string compiledName = name + ".mlmodelc";
        const std::string packageName = name + ".mlpackage";
        if (pathExists(directory / compiledName)) {
            auto model = load(directory / compiledName, modelConfiguration);
            logger.info("Loaded shared " + compiledName);
            return model;
        }
        if (pathExists(directory / packageName)) {
            auto model = MLModelConfigurationUtils::loadPackageOnce(directory / packageName, modelConfiguration,
                                                                    compiler, load);
            logger.info("Compiled + loaded shared " + packageName);
            return model;
        }
        return nullptr;
    };

    set.preprocessor = required("preprocessor");
    set.encoder = required("encoder");
    set.encoderIsStateful = declaresState(set.encoder);
    if (set.encoderIsStateful) {
        logger.info("Encoder has MLState \u2014 per-stream state will be allocated on consumer init");
    }
    set.decoder = optional("decoder", set.mlConfiguration);
    set.joint = optional("joint", set.mlConfiguration);
    set.decoderJointArgmax = optional("decoder_joint_argmax", set.mlConfiguration);
    if (!set.decoderJointArgmax) set.decoderJointNoEncProj = optional("decoder_joint_noencproj", set.mlConfiguration);
    if (!set.decoderJointArgmax && !set.decoderJointNoEncProj) {
        set.decoderJoint = optional("decoder_joint", set.mlConfiguration);
    }
    const MLModelConfiguration batchedConfiguration = computeUnitOverride(kJointBatchedCU, set.mlConfiguration, logger);
    set.jointNoEncProjBatched = optional("joint_noencproj_batched", batchedConfiguration);

    const bool fused = set.decoderJointArgmax || set.decoderJointNoEncProj || set.decoderJoint;
    const bool barePair = set.decoder && set.joint;
    if (!fused && !barePair) {
        throw ASRError::processingFailed("No decode path in " + directory.string() +
                                         ": provide a fused decoder_joint (B1/B3) or both bare decoder.mlmodelc + "
                                         "joint.mlmodelc.");
    }
    if (set.jointNoEncProjBatched && !barePair) {
        throw ASRError::processingFailed(
            "Smart-spec asset joint_noencproj_batched present but bare decoder/joint missing \u2014 K=4 needs both. "
            "Either add them or remove the smart-spec asset.");
    }
    if (!set.decoder && !set.joint) {
        logger.info("Lean B1 ship: bare decoder/joint omitted; using fused decode path only.");
    }
    set.tokenizer =
        std::make_shared<const NemotronMultilingualTokenizer>(directory / "tokenizer.json", set.config.langTagTokenIds);
    logger.info("Shared models preload complete \u2014 ready for N consumers");
    return set;
}

void StreamingNemotronMultilingualAsrManager::loadFromShared(const SharedNemotronMultilingualModels& models) {
    std::lock_guard lock(mutex_);
    commitAdoption(prepareAdoption(models, false));
    logger_.info("Nemotron multilingual manager initialized from shared models (" +
                 std::to_string(config_.chunkMs) + "ms chunks).");
}

// MARK: - Loading one folder

StreamingNemotronMultilingualAsrManager::LocatedBundle StreamingNemotronMultilingualAsrManager::locateModelBundle(
    const fs::path& directory, std::string_view compiled, std::string_view uncompiled) const {
    const fs::path compiledPath = directory / compiled;
    if (pathExists(compiledPath)) return {compiledPath, false};
    const fs::path uncompiledPath = directory / uncompiled;
    if (!pathExists(uncompiledPath)) {
        throw ASRError::processingFailed("Could not find " + std::string(compiled) + " or " + std::string(uncompiled) +
                                         " in " + directory.string());
    }
    const fs::path cachePath = directory / (fs::path(compiled).replace_extension().string() + ".mlmodelc");
    if (pathExists(cachePath)) return {cachePath, false};
    logger_.info("Compiling " + std::string(uncompiled) + " to .mlmodelc (first run only)...");
    const fs::path temporary = modelCompiler_ ? modelCompiler_(uncompiledPath) : MLModel::compileModel(uncompiledPath);
    try {
        if (pathExists(cachePath)) fs::remove_all(cachePath);
        MLModelConfigurationUtils::moveCompiledBundle(temporary, cachePath);
        return {cachePath, false};
    } catch (const std::exception& error) {
        logger_.warning(std::string("Could not cache compiled model next to .mlpackage (") + error.what() +
                        "); using temp path.");
        return {temporary, true};
    }
}

std::shared_ptr<MLModel> StreamingNemotronMultilingualAsrManager::loadBundle(
    const LocatedBundle& bundle, const MLModelConfiguration& configuration) const {
    if (!bundle.temporary) return modelLoader_(bundle.path, configuration);
    // A compiled bundle that could not be kept is loaded once and removed, so none piles up.
    try {
        auto model = modelLoader_(bundle.path, configuration);
        removeQuietly(bundle.path);
        return model;
    } catch (...) {
        removeQuietly(bundle.path);
        throw;
    }
}

void StreamingNemotronMultilingualAsrManager::loadModels(const fs::path& directory) {
    std::lock_guard lock(mutex_);
    logger_.info("Loading Nemotron multilingual CoreML models from " + directory.string() + "...");
    const fs::path metadata = directory / "metadata.json";
    if (!pathExists(metadata)) {
        throw ASRError::processingFailed("metadata.json not found at " + metadata.string() +
                                         ". The multilingual variant requires it for prompt_dictionary and "
                                         "lang_tag_token_ids.");
    }
    SharedNemotronMultilingualModels set;
    set.mlConfiguration = mlConfiguration_;
    set.config = NemotronMultilingualStreamingConfig::fromFile(metadata);
    const NemotronMultilingualStreamingConfig& config = set.config;
    logger_.info("Loaded multilingual config: " + std::to_string(config.chunkMs) + "ms chunks, vocab=" +
                 std::to_string(config.vocabSize) + ", " + std::to_string(config.numPrompts) +
                 " prompts, default=" + std::to_string(config.defaultPromptId));

    // Each model's compute-unit variable is read when that model loads; null names load with the base.
    const auto configurationFor = [&](const char* variable) {
        return variable ? computeUnitOverride(variable, mlConfiguration_, logger_) : mlConfiguration_;
    };
    const auto required = [&](const std::string& name, const char* variable) {
        const LocatedBundle bundle = locateModelBundle(directory, name + ".mlmodelc", name + ".mlpackage");
        return loadBundle(bundle, configurationFor(variable));
    };
    const auto optional = [&](const std::string& name, const char* variable) -> std::shared_ptr<MLModel> {
        const std::string compiled = name + ".mlmodelc";
        const std::string uncompiled = name + ".mlpackage";
        if (!pathExists(directory / compiled) && !pathExists(directory / uncompiled)) return nullptr;
        return loadBundle(locateModelBundle(directory, compiled, uncompiled), configurationFor(variable));
    };

    set.preprocessor = required("preprocessor", kPreprocessorCU);
    set.encoder = required("encoder", kEncoderCU);
    set.encoderIsStateful = declaresState(set.encoder);
    if (set.encoderIsStateful) {
        logger_.info("Loaded stateful encoder (MLState cache) \u2014 using ANE-resident cache path");
    }
    set.decoder = optional("decoder", kDecoderCU);
    set.joint = optional("joint", kJointCU);
    // At most one per-frame fused model, in order of preference.
    set.decoderJointArgmax = optional("decoder_joint_argmax", kDecoderJointCU);
    if (set.decoderJointArgmax) {
        logger_.info("Loaded decoder_joint_argmax \u2014 using triple-fusion inner-loop path");
    } else {
        set.decoderJointNoEncProj = optional("decoder_joint_noencproj", nullptr);
        if (set.decoderJointNoEncProj) {
            logger_.info("Loaded decoder_joint_noencproj \u2014 using B3+B1 inner-loop path");
        }
    }
    if (!set.decoderJointArgmax && !set.decoderJointNoEncProj) {
        set.decoderJoint = optional("decoder_joint", nullptr);
        if (set.decoderJoint) logger_.info("Loaded decoder_joint \u2014 using merged inner-loop path");
    }
    set.jointNoEncProjBatched = optional("joint_noencproj_batched", kJointBatchedCU);
    if (set.jointNoEncProjBatched) {
        logger_.info("Loaded joint_noencproj_batched \u2014 smart speculative-blank path available");
        if (const auto k = batchedWindow(*set.jointNoEncProjBatched)) {
            logger_.info("Smart-spec K = " + std::to_string(*k) +
                         " (from joint_noencproj_batched encoder_proj input shape)");
        }
    }

    const auto speculative = environmentValue(kSmartSpeculative);
    const std::string lowered = speculative ? lowerCased(*speculative) : std::string();
    const std::int64_t k = set.jointNoEncProjBatched
                               ? batchedWindow(*set.jointNoEncProjBatched).value_or(8)
                               : 8;
    if (speculative && (lowered == "0" || lowered == "false" || lowered == "no")) {
        logger_.info("Smart-spec: explicitly disabled via SONOSCRIBE_ENABLE_SMART_SPECULATIVE=" + *speculative);
    } else if (set.jointNoEncProjBatched) {
        logger_.info("Smart-spec: enabled (default-on; assets present; K=" + std::to_string(k) + ")");
    } else {
        const std::string line =
            "Smart-spec: assets missing (joint_noencproj_batched.mlpackage); falling back to legacy inner loop";
        if (speculative) {
            logger_.warning(line);
        } else {
            logger_.info(line);
        }
    }

    set.tokenizer =
        std::make_shared<const NemotronMultilingualTokenizer>(directory / "tokenizer.json", config.langTagTokenIds);
    commitAdoption(prepareAdoption(set, true));
    warmupModels();
    logger_.info("Nemotron multilingual models loaded successfully (" + std::to_string(config_.chunkMs) +
                 "ms chunks).");
}

// MARK: - Warm-up

void StreamingNemotronMultilingualAsrManager::warmupModels() const {
    if (!preprocessor_ || !encoder_ || !cacheChannel_ || !cacheTime_ || !cacheLen_ || !hState_ || !cState_) return;
    // Failures are dropped: a model that fails here fails again, with its error, on the first real chunk.
    const auto attempt = [](auto&& body) {
        try {
            body();
        } catch (const std::exception&) {
        }
    };
    attempt([&] {
        auto audio = zeroFloatArray({1, 16000});
        preprocessor_->prediction(MLDictionaryFeatureProvider(std::map<std::string, std::shared_ptr<MLMultiArray>>{
            {"audio", audio}, {"audio_length", int32Array({1}, 16000)}}));
    });
    attempt([&] {
        auto mel = zeroFloatArray({1, config_.melFeatures, config_.totalMelFrames});
        encoder_->prediction(MLDictionaryFeatureProvider(std::map<std::string, std::shared_ptr<MLMultiArray>>{
            {"mel", mel},
            {"mel_length", int32Array({1}, static_cast<std::int32_t>(config_.totalMelFrames))},
            {"cache_channel", cacheChannel_},
            {"cache_time", cacheTime_},
            {"cache_len", cacheLen_},
            {"prompt_id", int32Array({1}, currentPromptId_)}}));
    });
    std::shared_ptr<MLMultiArray> token;
    std::shared_ptr<MLMultiArray> tokenLength;
    std::shared_ptr<MLMultiArray> encoderStep;
    try {
        token = int32Array({1, 1}, static_cast<std::int32_t>(config_.blankIdx));
        tokenLength = int32Array({1}, 1);
        encoderStep = zeroFloatArray({1, config_.encoderDim, 1});
    } catch (const std::exception&) {
        return;
    }
    const std::map<std::string, std::shared_ptr<MLMultiArray>> fusedInputs{
        {"token", token}, {"token_length", tokenLength}, {"h_in", hState_}, {"c_in", cState_},
        {"encoder", encoderStep}};
    if (decoderJointArgmax_) {
        attempt([&] { decoderJointArgmax_->prediction(MLDictionaryFeatureProvider(fusedInputs)); });
    } else if (decoderJoint_) {
        attempt([&] { decoderJoint_->prediction(MLDictionaryFeatureProvider(fusedInputs)); });
    } else if (decoder_ && joint_) {
        attempt([&] {
            decoder_->prediction(MLDictionaryFeatureProvider(std::map<std::string, std::shared_ptr<MLMultiArray>>{
                {"token", token}, {"token_length", tokenLength}, {"h_in", hState_}, {"c_in", cState_}}));
        });
        attempt([&] {
            joint_->prediction(MLDictionaryFeatureProvider(std::map<std::string, std::shared_ptr<MLMultiArray>>{
                {"encoder", encoderStep}, {"decoder", zeroFloatArray({1, kProjectionWidth, 1})}}));
        });
    }
    if (jointNoEncProjBatched_) {
        attempt([&] {
            const MLDictionaryFeatureProvider input(std::map<std::string, std::shared_ptr<MLMultiArray>>{
                {"encoder_proj", zeroFloatArray({1, jointNoEncProjBatchedK_, kProjectionWidth})},
                {"decoder", zeroFloatArray({1, kProjectionWidth, 1})}});
            jointNoEncProjBatched_->prediction(input, jointNoEncProjBatchedPredictionOptions_.value_or(
                                                          MLPredictionOptions{}));
        });
    }
    logger_.info("Model warm-up complete");
}

// MARK: - Adoption

StreamingNemotronMultilingualAsrManager::Adoption StreamingNemotronMultilingualAsrManager::prepareAdoption(
    const SharedNemotronMultilingualModels& models, bool withAudioBuffers) const {
    const NemotronMultilingualStreamingConfig& config = models.config;
    Adoption adoption;
    adoption.models = models;
    if (models.jointNoEncProjBatched) {
        adoption.batchedK = batchedWindow(*models.jointNoEncProjBatched).value_or(adoption.batchedK);
    }
    // The encoder is shared; its state never is.
    if (models.encoderIsStateful || declaresState(models.encoder)) adoption.encoderState = models.encoder->makeState();
    std::tie(adoption.cacheChannel, adoption.cacheTime, adoption.cacheLen) =
        EncoderCacheManager::createInitialCaches({config.cacheChannelShape, config.cacheTimeShape, {1}});
    adoption.cacheLen->storage<std::int32_t>()[0] = 1;
    const Shape recurrent{config.decoderLayers, 1, config.decoderHidden};
    adoption.hState = zeroFloatArray(recurrent);
    adoption.cState = zeroFloatArray(recurrent);

    adoption.encoderOptions = makePredictionOptions(models.encoder);
    adoption.decoderOptions = makePredictionOptions(models.decoder);
    adoption.jointOptions = makePredictionOptions(models.joint);
    adoption.decoderJointOptions = makePredictionOptions(models.decoderJoint);
    adoption.decoderJointArgmaxOptions = makePredictionOptions(models.decoderJointArgmax);
    adoption.decoderJointNoEncProjOptions = makePredictionOptions(models.decoderJointNoEncProj);
    adoption.jointNoEncProjBatchedOptions = makePredictionOptions(models.jointNoEncProjBatched);

    adoption.encoderStepBuf = tryMakeArray({1, config.encoderDim, 1}, MLMultiArrayDataType::float32);
    adoption.encoderProjStepBuf = tryMakeArray({1, 1, kProjectionWidth}, MLMultiArrayDataType::float32);
    adoption.tokenInputBuf = tryMakeArray({1, 1}, MLMultiArrayDataType::int32);
    adoption.tokenLenBuf = tryMakeArray({1}, MLMultiArrayDataType::int32);
    if (adoption.tokenLenBuf) adoption.tokenLenBuf->storage<std::int32_t>()[0] = 1;
    if (withAudioBuffers) {
        // The configuration bounds chunkMelFrames, so the chunk length fits in 32 bits.
        const std::int64_t samples = config.chunkSamples();
        adoption.audioInputBuf = tryMakeArray({1, samples}, MLMultiArrayDataType::float32);
        adoption.audioLenBuf = tryMakeArray({1}, MLMultiArrayDataType::int32);
        if (adoption.audioLenBuf) adoption.audioLenBuf->storage<std::int32_t>()[0] = static_cast<std::int32_t>(samples);
    }
    return adoption;
}

void StreamingNemotronMultilingualAsrManager::commitAdoption(Adoption&& adoption) {
    SharedNemotronMultilingualModels& models = adoption.models;
    mlConfiguration_ = models.mlConfiguration;
    config_ = std::move(models.config);
    // The configuration reader bounds both ids to 32 bits.
    lastToken_ = static_cast<std::int32_t>(config_.blankIdx);
    currentPromptId_ = static_cast<std::int32_t>(config_.defaultPromptId);
    preprocessor_ = std::move(models.preprocessor);
    encoder_ = std::move(models.encoder);
    decoder_ = std::move(models.decoder);
    joint_ = std::move(models.joint);
    decoderJoint_ = std::move(models.decoderJoint);
    decoderJointArgmax_ = std::move(models.decoderJointArgmax);
    decoderJointNoEncProj_ = std::move(models.decoderJointNoEncProj);
    jointNoEncProjBatched_ = std::move(models.jointNoEncProjBatched);
    tokenizer_ = std::move(models.tokenizer);
    jointNoEncProjBatchedK_ = adoption.batchedK;

    encoderState_ = std::move(adoption.encoderState);
    cacheChannel_ = std::move(adoption.cacheChannel);
    cacheTime_ = std::move(adoption.cacheTime);
    cacheLen_ = std::move(adoption.cacheLen);
    melCache_.reset();
    prefetchedMel_.reset();
    prefetchedEncoded_.reset();
    prefetchedEncoderProj_.reset();
    prefetchedCacheChannel_.reset();
    prefetchedCacheTime_.reset();
    prefetchedCacheLen_.reset();
    hState_ = std::move(adoption.hState);
    cState_ = std::move(adoption.cState);

    encoderPredictionOptions_ = std::move(adoption.encoderOptions);
    decoderPredictionOptions_ = std::move(adoption.decoderOptions);
    jointPredictionOptions_ = std::move(adoption.jointOptions);
    decoderJointPredictionOptions_ = std::move(adoption.decoderJointOptions);
    decoderJointArgmaxPredictionOptions_ = std::move(adoption.decoderJointArgmaxOptions);
    decoderJointNoEncProjPredictionOptions_ = std::move(adoption.decoderJointNoEncProjOptions);
    jointNoEncProjBatchedPredictionOptions_ = std::move(adoption.jointNoEncProjBatchedOptions);

    encoderStepBuf_ = std::move(adoption.encoderStepBuf);
    encoderProjStepBuf_ = std::move(adoption.encoderProjStepBuf);
    if (adoption.tokenInputBuf) tokenInputBuf_ = std::move(adoption.tokenInputBuf);
    if (adoption.tokenLenBuf) tokenLenBuf_ = std::move(adoption.tokenLenBuf);
    if (adoption.audioInputBuf) audioInputBuf_ = std::move(adoption.audioInputBuf);
    if (adoption.audioLenBuf) audioLenBuf_ = std::move(adoption.audioLenBuf);
}

// MARK: - Stream state

void StreamingNemotronMultilingualAsrManager::resetStates() {
    std::lock_guard lock(mutex_);
    resetStatesLocked();
}

void StreamingNemotronMultilingualAsrManager::resetStatesLocked() {
    // Everything is made first, so a failure leaves the stream as it was.
    auto [channel, time, length] =
        EncoderCacheManager::createInitialCaches({config_.cacheChannelShape, config_.cacheTimeShape, {1}});
    std::shared_ptr<MLState> state = declaresState(encoder_) ? encoder_->makeState() : encoderState_;
    const Shape recurrent{config_.decoderLayers, 1, config_.decoderHidden};
    auto h = zeroFloatArray(recurrent);
    auto c = zeroFloatArray(recurrent);

    length->storage<std::int32_t>()[0] = 1;
    cacheChannel_ = std::move(channel);
    cacheTime_ = std::move(time);
    cacheLen_ = std::move(length);
    encoderState_ = std::move(state);
    melCache_.reset();
    prefetchedMel_.reset();
    prefetchedEncoded_.reset();
    prefetchedEncoderProj_.reset();
    prefetchedCacheChannel_.reset();
    prefetchedCacheTime_.reset();
    prefetchedCacheLen_.reset();
    hState_ = std::move(h);
    cState_ = std::move(c);
    lastToken_ = static_cast<std::int32_t>(config_.blankIdx);
}

// MARK: - Readable state

NemotronMultilingualStreamingConfig StreamingNemotronMultilingualAsrManager::config() const {
    return locked(config_);
}

MLModelConfiguration StreamingNemotronMultilingualAsrManager::mlConfiguration() const {
    return locked(mlConfiguration_);
}

bool StreamingNemotronMultilingualAsrManager::appendTerminalPunctuation() const {
    return locked(appendTerminalPunctuation_);
}

void StreamingNemotronMultilingualAsrManager::setAppendTerminalPunctuation(bool enabled) {
    std::lock_guard lock(mutex_);
    appendTerminalPunctuation_ = enabled;
}

std::uint64_t StreamingNemotronMultilingualAsrManager::prepNanos() const {
    return locked(prepNanos_);
}

std::uint64_t StreamingNemotronMultilingualAsrManager::encNanos() const {
    return locked(encNanos_);
}

std::uint64_t StreamingNemotronMultilingualAsrManager::decNanos() const {
    return locked(decNanos_);
}

std::int64_t StreamingNemotronMultilingualAsrManager::chunkCount() const {
    return locked(chunkCount_);
}

std::int64_t StreamingNemotronMultilingualAsrManager::vadSkipCount() const {
    return locked(vadSkipCount_);
}

std::int64_t StreamingNemotronMultilingualAsrManager::specWindowsTotal() const {
    return locked(specWindowsTotal_);
}

std::int64_t StreamingNemotronMultilingualAsrManager::specWindowsAllBlank() const {
    return locked(specWindowsAllBlank_);
}

std::int64_t StreamingNemotronMultilingualAsrManager::specWindowsHitNonBlank() const {
    return locked(specWindowsHitNonBlank_);
}

void StreamingNemotronMultilingualAsrManager::setModelLoader(ModelLoader loader) {
    std::lock_guard lock(mutex_);
    modelLoader_ = loader ? std::move(loader) : ModelLoader(defaultLoad);
}

void StreamingNemotronMultilingualAsrManager::setModelCompiler(ModelCompiler compiler) {
    std::lock_guard lock(mutex_);
    modelCompiler_ = std::move(compiler);
}

}  // namespace sonoscribe
