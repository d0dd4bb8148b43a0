/*
 * Loads the set of CoreML models and the tokenizer for a multilingual Nemotron streaming
 * recogniser from a folder, together with its metadata.json configuration. loadShared accepts
 * compiled or package bundles directly and checks that a decode path exists; loadOwn finds or
 * compiles each bundle through locateModelBundle and loadBundle, and lets environment variables
 * choose compute units for each model. Both choose at most one fused decoder-joint model in a
 * fixed order of preference, add the optional batched joint, and finish with the tokenizer. Every
 * model is opened through the injected loader, which falls back to MLModel::load.
 */
#include "Sonoscribe/ASR/Parakeet/Streaming/Nemotron/NemotronMultilingualModelSetLoader.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <system_error>

#include "Sonoscribe/ASR/Parakeet/ASRError.hpp"
#include "Sonoscribe/Shared/MLModelConfigurationUtils.hpp"
#include "Sonoscribe/Shared/ModelFilePresence.hpp"

namespace sonoscribe {

namespace fs = std::filesystem;

namespace {

// Compute-unit variables of the models that may run elsewhere than the rest.
const char* const kPreprocessorCU = "SONOSCRIBE_PREPROCESSOR_CU";
// loadOwn reads each variable when it loads the matching model; loadShared reads only the
// batched-joint variable.
const char* const kEncoderCU = "SONOSCRIBE_ENCODER_CU";
const char* const kDecoderCU = "SONOSCRIBE_DECODER_CU";
const char* const kJointCU = "SONOSCRIBE_JOINT_CU";
const char* const kDecoderJointCU = "SONOSCRIBE_DECODERJOINT_CU";
const char* const kJointBatchedCU = "SONOSCRIBE_JOINT_BATCHED_CU";
// Only logSpeculativeDecode reads this variable, and only to choose what it logs.
const char* const kSmartSpeculative = "SONOSCRIBE_ENABLE_SMART_SPECULATIVE";

// Never throws: a path whose status cannot be read counts as absent.
bool pathExists(const fs::path& path) {
    std::error_code ignored;
    return fs::exists(path, ignored);
}

// Each char is cast to unsigned char before tolower, because passing a negative char value to it
// is undefined behaviour.
std::string lowerCased(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

std::string upperCased(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return text;
}

// Keeps "unset" apart from "set to an empty string": only an unset variable gives nullopt.
std::optional<std::string> environmentValue(const char* name) {
    const char* value = std::getenv(name);
    return value ? std::optional<std::string>(value) : std::nullopt;
}

// Errors are ignored, so a cleanup failure never hides the result or the exception of the load it
// follows.
void removeQuietly(const fs::path& path) {
    std::error_code ignored;
    fs::remove_all(path, ignored);
}

bool nonEmptyFile(const fs::path& path) {
    std::error_code error;
    // On error, file_size returns its error value instead of a size, so the final !error check
    // keeps a failed size lookup from passing as non-empty.
    return fs::is_regular_file(path, error) && fs::file_size(path, error) > 0 && !error;
}

}  // namespace

// MARK: - Type-level helpers

MLModelConfiguration NemotronMultilingualModelSetLoader::computeUnitOverride(std::string_view name,
                                                                             const MLModelConfiguration& base,
                                                                             const AppLogger& logger) {
    // An unset variable leaves base untouched; names are read fresh on each call, so a change to
    // the environment takes effect at the next load.
    const auto raw = environmentValue(std::string(name).c_str());
    if (!raw) return base;
    // Matching is case-insensitive: "cpu_and_ne" and "CPU_AND_NE" select the same units.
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
    // An unrecognised value only logs a warning; the model still loads, with base.
    if (!units) {
        logger.warning("Unknown value for " + std::string(name) + ": " + value + "; ignoring");
        return base;
    }
    // The override is built from a default-constructed configuration with only computeUnits set,
    // so base's other settings do not carry over to this model.
    MLModelConfiguration configuration;
    configuration.computeUnits = *units;
    logger.info(std::string(name) + "=" + value + " \u2192 MLComputeUnits." +
                std::to_string(static_cast<std::int32_t>(*units)));
    return configuration;
}

// Runs on the CPU and the Neural Engine and allows low-precision accumulation on the GPU.
MLModelConfiguration NemotronMultilingualModelSetLoader::defaultConfiguration() {
    MLModelConfiguration configuration;
    configuration.computeUnits = MLComputeUnits::cpuAndNeuralEngine;
    configuration.allowLowPrecisionAccumulationOnGPU = true;
    return configuration;
}

std::shared_ptr<MLModel> NemotronMultilingualModelSetLoader::defaultLoad(const fs::path& path,
                                                                         const MLModelConfiguration& configuration) {
    return MLModel::load(path, configuration);
}

// Requires non-empty metadata.json and tokenizer.json, complete compiled preprocessor and encoder
// bundles, and one decode path: any of the three fused models, or both bare decoder and joint.
// Only .mlmodelc bundles count here, although both loaders also accept .mlpackage.
bool NemotronMultilingualModelSetLoader::variantComplete(const fs::path& folder) {
    const auto bundle = [&](const char* name) { return ModelFilePresence::compiledBundleComplete(folder / name); };
    return nonEmptyFile(folder / "metadata.json") && nonEmptyFile(folder / "tokenizer.json") &&
           bundle("preprocessor.mlmodelc") && bundle("encoder.mlmodelc") &&
           (bundle("decoder_joint_argmax.mlmodelc") || bundle("decoder_joint_noencproj.mlmodelc") ||
            bundle("decoder_joint.mlmodelc") || (bundle("decoder.mlmodelc") && bundle("joint.mlmodelc")));
}

// The batch window is the second dimension of the encoder_proj input, so a shape of [1, 4, ...]
// gives 4.
std::optional<std::int64_t> NemotronMultilingualModelSetLoader::batchedWindow(const MLModel& batchedJoint) {
    const auto& inputs = batchedJoint.modelDescription().inputDescriptionsByName;
    const auto found = inputs.find("encoder_proj");
    if (found == inputs.end() || !found->second.multiArrayConstraint) return std::nullopt;
    const std::vector<std::int64_t>& shape = found->second.multiArrayConstraint->shape;
    // A missing constraint, a rank below 2 or a non-positive size gives nullopt rather than an
    // unusable window.
    if (shape.size() < 2 || shape[1] < 1) return std::nullopt;
    return shape[1];
}

// A null model counts as stateless.
bool NemotronMultilingualModelSetLoader::declaresState(const std::shared_ptr<MLModel>& model) {
    return model && !model->modelDescription().stateDescriptionsByName.empty();
}

// An empty loader falls back to defaultLoad; the compiler may stay empty, and locateModelBundle
// then uses MLModel::compileModel.
NemotronMultilingualModelSetLoader::NemotronMultilingualModelSetLoader(ModelLoader loader, ModelCompiler compiler,
                                                                       const AppLogger& logger)
    : loader_(loader ? std::move(loader) : ModelLoader(defaultLoad)), compiler_(std::move(compiler)), logger_(logger) {}

// MARK: - Shared

SharedNemotronMultilingualModels NemotronMultilingualModelSetLoader::loadShared(
    const fs::path& directory, const MLModelConfiguration& configuration) const {
    // Every model below goes through this one loader, including the ones compiled from packages.
    const ModelLoader& load = loader_;
    SharedNemotronMultilingualModels set;
    set.mlConfiguration = configuration;
    logger_.info("Preloading shared Nemotron multilingual models from " + directory.string() + "...");

    const fs::path metadata = directory / "metadata.json";
    if (!pathExists(metadata)) {
        throw ASRError::processingFailed("metadata.json not found at " + metadata.string() + ".");
    }
    // The configuration is read before any model, so a missing or unreadable metadata.json fails
    // without loading anything.
    set.config = NemotronMultilingualStreamingConfig::fromFile(metadata);
    logger_.info("Loaded multilingual config: " + std::to_string(set.config.chunkMs) +
                "ms chunks, vocab=" + std::to_string(set.config.vocabSize) + ", " +
                std::to_string(set.config.numPrompts) + " prompts");

    // A compiled bundle is preferred over a package of the same name; if neither exists, the whole
    // load fails.
    const auto required = [&](const std::string& name) {
        const std::string compiledName = name + ".mlmodelc";
        const std::string packageName = name + ".mlpackage";
        if (pathExists(directory / compiledName)) return load(directory / compiledName, set.mlConfiguration);
        if (pathExists(directory / packageName)) {
            return MLModelConfigurationUtils::loadPackageOnce(directory / packageName, set.mlConfiguration, compiler_,
                                                              load);
        }
        throw ASRError::processingFailed("Neither " + compiledName + " nor " + packageName + " found in " +
                                         directory.string());
    };
    // Returns null when neither form exists, so an absent optional model is never an error here;
    // the checks further down decide whether the combination is usable.
    const auto optional = [&](const std::string& name,
                              const MLModelConfiguration& modelConfiguration) -> std::shared_ptr<MLModel> {
        const std::string compiledName = name + ".mlmodelc";
        const std::string packageName = name + ".mlpackage";
        if (pathExists(directory / compiledName)) {
            auto model = load(directory / compiledName, modelConfiguration);
            logger_.info("Loaded shared " + compiledName);
            return model;
        }
        if (pathExists(directory / packageName)) {
            auto model = MLModelConfigurationUtils::loadPackageOnce(directory / packageName, modelConfiguration,
                                                                    compiler_, load);
            logger_.info("Compiled + loaded shared " + packageName);
            return model;
        }
        return nullptr;
    };

    set.preprocessor = required("preprocessor");
    set.encoder = required("encoder");
    // Only records whether the encoder declares state; no per-stream state is allocated here.
    set.encoderIsStateful = declaresState(set.encoder);
    if (set.encoderIsStateful) {
        logger_.info("Encoder has MLState \u2014 per-stream state will be allocated on consumer init");
    }
    set.decoder = optional("decoder", set.mlConfiguration);
    set.joint = optional("joint", set.mlConfiguration);
    // At most one fused model is loaded: argmax first, then noencproj, then plain decoder_joint.
    // Each later one is tried only when every earlier one is absent.
    set.decoderJointArgmax = optional("decoder_joint_argmax", set.mlConfiguration);
    if (!set.decoderJointArgmax) set.decoderJointNoEncProj = optional("decoder_joint_noencproj", set.mlConfiguration);
    if (!set.decoderJointArgmax && !set.decoderJointNoEncProj) {
        set.decoderJoint = optional("decoder_joint", set.mlConfiguration);
    }
    // Of the models in the shared set, only the batched joint honours a compute-unit variable; the
    // rest use the set's configuration.
    const MLModelConfiguration batchedConfiguration =
        computeUnitOverride(kJointBatchedCU, set.mlConfiguration, logger_);
    set.jointNoEncProjBatched = optional("joint_noencproj_batched", batchedConfiguration);

    // At least one decode path is needed: any fused model, or both bare models.
    const bool fused = set.decoderJointArgmax || set.decoderJointNoEncProj || set.decoderJoint;
    const bool barePair = set.decoder && set.joint;
    if (!fused && !barePair) {
        throw ASRError::processingFailed("No decode path in " + directory.string() +
                                         ": provide a fused decoder_joint (B1/B3) or both bare decoder.mlmodelc + "
                                         "joint.mlmodelc.");
    }
    // The batched joint is accepted only alongside both bare models; a folder with the batched
    // joint and only a fused model is rejected.
    if (set.jointNoEncProjBatched && !barePair) {
        throw ASRError::processingFailed(
            "Smart-spec asset joint_noencproj_batched present but bare decoder/joint missing \u2014 K=4 needs both. "
            "Either add them or remove the smart-spec asset.");
    }
    // Logged only when both bare models are missing; a folder with exactly one of them loads
    // silently and decodes through the fused model.
    if (!set.decoder && !set.joint) {
        logger_.info("Lean B1 ship: bare decoder/joint omitted; using fused decode path only.");
    }
    // The tokenizer comes last and takes the language-tag token ids from the configuration read
    // above.
    set.tokenizer =
        std::make_shared<const NemotronMultilingualTokenizer>(directory / "tokenizer.json", set.config.langTagTokenIds);
    logger_.info("Shared models preload complete \u2014 ready for N consumers");
    return set;
}


// MARK: - Own folder

NemotronMultilingualModelSetLoader::LocatedBundle NemotronMultilingualModelSetLoader::locateModelBundle(
    const fs::path& directory, std::string_view compiled, std::string_view uncompiled) const {
    // An existing compiled bundle is used as it stands, and the package is never checked.
    const fs::path compiledPath = directory / compiled;
    if (pathExists(compiledPath)) return {compiledPath, false};
    const fs::path uncompiledPath = directory / uncompiled;
    if (!pathExists(uncompiledPath)) {
        throw ASRError::processingFailed("Could not find " + std::string(compiled) + " or " + std::string(uncompiled) +
                                         " in " + directory.string());
    }
    // The cache path is the compiled name with its extension replaced by .mlmodelc, so
    // "encoder.mlmodelc" maps to "encoder.mlmodelc" again.
    const fs::path cachePath = directory / (fs::path(compiled).replace_extension().string() + ".mlmodelc");
    if (pathExists(cachePath)) return {cachePath, false};
    logger_.info("Compiling " + std::string(uncompiled) + " to .mlmodelc (first run only)...");
    // A compile failure throws out of this function; only the later steps of caching the compiled
    // result fall back.
    const fs::path temporary = compiler_ ? compiler_(uncompiledPath) : MLModel::compileModel(uncompiledPath);
    // Any stale bundle at the cache path is removed first, so the move places the fresh compile
    // rather than mixing it with old files.
    try {
        if (pathExists(cachePath)) fs::remove_all(cachePath);
        MLModelConfigurationUtils::moveCompiledBundle(temporary, cachePath);
        return {cachePath, false};
    } catch (const std::exception& error) {
        logger_.warning(std::string("Could not cache compiled model next to .mlpackage (") + error.what() +
                        "); using temp path.");
        // The temporary flag tells loadBundle to delete this bundle once it is loaded.
        return {temporary, true};
    }
}

std::shared_ptr<MLModel> NemotronMultilingualModelSetLoader::loadBundle(
    const LocatedBundle& bundle, const MLModelConfiguration& configuration) const {
    // A kept bundle stays on disk after loading; only temporary ones are removed below.
    if (!bundle.temporary) return loader_(bundle.path, configuration);
    // A compiled bundle that could not be kept is loaded once and removed, so none piles up.
    try {
        auto model = loader_(bundle.path, configuration);
        removeQuietly(bundle.path);
        return model;
    } catch (...) {
        removeQuietly(bundle.path);
        throw;
    }
}

SharedNemotronMultilingualModels NemotronMultilingualModelSetLoader::loadOwn(
    const fs::path& directory, const MLModelConfiguration& configuration) const {
    // Unlike loadShared, this path always goes through locateModelBundle, which can compile a
    // package and cache the result next to it.
    logger_.info("Loading Nemotron multilingual CoreML models from " + directory.string() + "...");
    const fs::path metadata = directory / "metadata.json";
    if (!pathExists(metadata)) {
        throw ASRError::processingFailed("metadata.json not found at " + metadata.string() +
                                         ". The multilingual variant requires it for prompt_dictionary and "
                                         "lang_tag_token_ids.");
    }
    // Nothing is validated across models here: any combination that loads is returned, and a
    // folder with no decode path still produces a set.
    SharedNemotronMultilingualModels set;
    set.mlConfiguration = configuration;
    set.config = NemotronMultilingualStreamingConfig::fromFile(metadata);
    const NemotronMultilingualStreamingConfig& config = set.config;
    logger_.info("Loaded multilingual config: " + std::to_string(config.chunkMs) + "ms chunks, vocab=" +
                 std::to_string(config.vocabSize) + ", " + std::to_string(config.numPrompts) +
                 " prompts, default=" + std::to_string(config.defaultPromptId));

    // Each model's compute-unit variable is read when that model loads; null names load with the base.
    const auto configurationFor = [&](const char* variable) {
        return variable ? computeUnitOverride(variable, configuration, logger_) : configuration;
    };
    // A required model that has neither form throws from locateModelBundle, which fails the whole
    // load.
    const auto required = [&](const std::string& name, const char* variable) {
        const LocatedBundle bundle = locateModelBundle(directory, name + ".mlmodelc", name + ".mlpackage");
        return loadBundle(bundle, configurationFor(variable));
    };
    // A model counts as present when either form exists; only then does it go through the locating
    // and compiling steps.
    const auto optional = [&](const std::string& name, const char* variable) -> std::shared_ptr<MLModel> {
        const std::string compiled = name + ".mlmodelc";
        const std::string uncompiled = name + ".mlpackage";
        if (!pathExists(directory / compiled) && !pathExists(directory / uncompiled)) return nullptr;
        return loadBundle(locateModelBundle(directory, compiled, uncompiled), configurationFor(variable));
    };

    set.preprocessor = required("preprocessor", kPreprocessorCU);
    set.encoder = required("encoder", kEncoderCU);
    // Only records the encoder's declared state; nothing is allocated here.
    set.encoderIsStateful = declaresState(set.encoder);
    if (set.encoderIsStateful) {
        logger_.info("Loaded stateful encoder (MLState cache) \u2014 using ANE-resident cache path");
    }
    set.decoder = optional("decoder", kDecoderCU);
    set.joint = optional("joint", kJointCU);
    // At most one per-frame fused model, in order of preference.
    set.decoderJointArgmax = optional("decoder_joint_argmax", kDecoderJointCU);
    // Only the argmax model honours the decoder-joint compute-unit variable; the two fallbacks
    // below load with the base configuration.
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
    // The batched joint loads independently of the fused choice, with its own compute-unit
    // variable.
    set.jointNoEncProjBatched = optional("joint_noencproj_batched", kJointBatchedCU);
    if (set.jointNoEncProjBatched) {
        logger_.info("Loaded joint_noencproj_batched \u2014 smart speculative-blank path available");
        // K is only logged here; a model whose input shape gives no window is still kept.
        if (const auto k = batchedWindow(*set.jointNoEncProjBatched)) {
            logger_.info("Smart-spec K = " + std::to_string(*k) +
                         " (from joint_noencproj_batched encoder_proj input shape)");
        }
    }

    // Logging only: the set is returned the same whatever the environment variable says.
    logSpeculativeDecode(set);

    // The tokenizer is built last, so a tokenizer failure comes only after every model has loaded.
    set.tokenizer =
        std::make_shared<const NemotronMultilingualTokenizer>(directory / "tokenizer.json", config.langTagTokenIds);
    return set;
}

void NemotronMultilingualModelSetLoader::logSpeculativeDecode(const SharedNemotronMultilingualModels& set) const {
    // Decides only which message is logged; it changes neither the set nor the decode path.
    const auto speculative = environmentValue(kSmartSpeculative);
    const std::string lowered = speculative ? lowerCased(*speculative) : std::string();
    // The K shown in the log falls back to 8 when there is no batched joint, or when its input
    // shape gives no window.
    const std::int64_t k = set.jointNoEncProjBatched
                               ? batchedWindow(*set.jointNoEncProjBatched).value_or(8)
                               : 8;
    // "0", "false" and "no" disable speculation in any letter case; any other value, including an
    // empty one, counts as not disabled.
    if (speculative && (lowered == "0" || lowered == "false" || lowered == "no")) {
        logger_.info("Smart-spec: explicitly disabled via SONOSCRIBE_ENABLE_SMART_SPECULATIVE=" + *speculative);
    } else if (set.jointNoEncProjBatched) {
        logger_.info("Smart-spec: enabled (default-on; assets present; K=" + std::to_string(k) + ")");
    } else {
        // The missing-assets message is a warning only when the variable is set at all; otherwise
        // it is informational.
        const std::string line =
            "Smart-spec: assets missing (joint_noencproj_batched.mlpackage); falling back to legacy inner loop";
        if (speculative) {
            logger_.warning(line);
        } else {
            logger_.info(line);
        }
    }
}

}  // namespace sonoscribe
