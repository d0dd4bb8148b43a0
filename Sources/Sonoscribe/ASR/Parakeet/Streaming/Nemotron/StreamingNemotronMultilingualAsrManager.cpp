/*
 * Implements the multilingual recogniser's loading side. This covers type-level helpers that map a
 * language code to a variant folder, download it and preload a shared model set, together with
 * per-recogniser adoption, warm-up, stream-state reset and locked accessors. Both loading paths
 * first build a complete Adoption, either from a shared set or from a folder read by
 * NemotronMultilingualModelSetLoader. They then pass it to commitAdoption, which only moves fields
 * in, so a throw before that point leaves the recogniser unchanged. Public operations take mutex_
 * for their whole run, and field reads copy a value through locked(). Warm-up runs only after a
 * load from a folder.
 */
#include "Sonoscribe/ASR/Parakeet/Streaming/Nemotron/StreamingNemotronMultilingualAsrManager.hpp"

#include <algorithm>
#include <cctype>
#include <set>

#include "Platform/CoreML/MLFeatureProvider.hpp"
#include "Platform/Foundation/ApplicationSupport.hpp"
#include "Sonoscribe/ASR/Parakeet/Streaming/EncoderCacheManager.hpp"
#include "Sonoscribe/ASR/Parakeet/Streaming/Nemotron/NemotronMultilingualModelSetLoader.hpp"
#include "Sonoscribe/ASR/Parakeet/Streaming/Nemotron/StreamingNemotronMultilingualAdoption.hpp"
#include "Sonoscribe/DownloadUtils.hpp"
#include "Sonoscribe/Repo.hpp"

namespace sonoscribe {

namespace fs = std::filesystem;
using Shape = std::vector<std::int64_t>;
using Loader = NemotronMultilingualModelSetLoader;

namespace {

// Each byte goes through unsigned char because passing a negative char to std::tolower is
// undefined.
std::string lowerCased(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// Outputs the recogniser keeps and feeds into its next prediction: they never get a preallocated backing.
const std::set<std::string, std::less<>>& loopbackOutputNames() {
    // These arrays are kept after a prediction and passed back as inputs to the next one, so
    // giving them a reusable backing would make the next prediction write into an array it is also
    // reading.
    static const std::set<std::string, std::less<>> names{"h_out",         "c_out",         "cache_channel_out",
                                                          "cache_time_out", "cache_len_out", "mel_cache_out"};
    return names;
}

// Only element 0 is written; every caller passes a one-element shape ([1] or [1, 1]), so the whole
// array is set.
std::shared_ptr<MLMultiArray> int32Array(const Shape& shape, std::int32_t value) {
    auto array = MLMultiArray::make(shape, MLMultiArrayDataType::int32);
    array->storage<std::int32_t>()[0] = value;
    return array;
}

std::shared_ptr<MLMultiArray> zeroFloatArray(const Shape& shape) {
    return EncoderCacheManager::createZeroArray(shape, MLMultiArrayDataType::float32);
}

}  // namespace

// MARK: - Construction and type-level operations

StreamingNemotronMultilingualAsrManager::StreamingNemotronMultilingualAsrManager(
    std::optional<MLModelConfiguration> configuration)
    : modelLoader_(Loader::defaultLoad), mlConfiguration_(configuration.value_or(Loader::defaultConfiguration())) {
    // Until a load happens, the stream starts from the default configuration's blank token and
    // prompt id; commitAdoption replaces both with the loaded configuration's values.
    decoderState_.lastToken = static_cast<std::int32_t>(config_.blankIdx);
    language_.currentPromptId = static_cast<std::int32_t>(config_.defaultPromptId);
}

MLModelConfiguration StreamingNemotronMultilingualAsrManager::computeUnitOverride(std::string_view name,
                                                                                  const MLModelConfiguration& base,
                                                                                  const AppLogger& logger) {
    return Loader::computeUnitOverride(name, base, logger);
}

std::optional<MLPredictionOptions> StreamingNemotronMultilingualAsrManager::makePredictionOptions(
    const std::shared_ptr<MLModel>& model) {
    if (!model) return std::nullopt;
    MLPredictionOptions options;
    // Each declared output is checked; loopback names and outputs that are not multi-arrays are
    // left for the model to allocate.
    for (const auto& [name, description] : model->modelDescription().outputDescriptionsByName) {
        if (loopbackOutputNames().contains(name) || !description.multiArrayConstraint) continue;
        const Shape& shape = description.multiArrayConstraint->shape;
        // A shape with any unknown or flexible dimension cannot be preallocated. For example, [1,
        // -1, 640] is skipped, while [1, 8, 640] is kept.
        if (shape.empty() || std::any_of(shape.begin(), shape.end(), [](std::int64_t d) { return d <= 0; })) continue;
        // A failed allocation only means the model allocates that output itself.
        if (auto array = Adoption::tryMakeArray(shape, description.multiArrayConstraint->dataType)) {
            options.outputBackings.emplace(name, std::move(array));
        }
    }
    // Returning nullopt rather than empty options lets callers see directly that the model
    // allocates every output itself.
    if (options.outputBackings.empty()) return std::nullopt;
    return options;
}

// MARK: - Variants and download

std::string StreamingNemotronMultilingualAsrManager::languageDirectory(std::string_view languageCode) {
    // The match is on prefix only, after lower-casing. For example, "PT-br" becomes "pt-br", which
    // starts with "pt" and gives "latin", while "ja" gives "multilingual".
    const std::string code = lowerCased(std::string(languageCode));
    for (const char* prefix : {"en", "es", "fr", "it", "pt", "de"}) {
        if (code.starts_with(prefix)) return "latin";
    }
    return "multilingual";
}

fs::path StreamingNemotronMultilingualAsrManager::variantDirectory(std::string_view languageCode,
                                                                   std::int64_t chunkMs,
                                                                   const std::optional<fs::path>& to) {
    // For example, "fr" with chunkMs 560 and no `to` gives <models base>/<repo
    // folder>/latin/560ms.
    const fs::path base = to.value_or(modelsBaseDirectory());
    return base / Repo(Repo::nemotronMultilingual).folderName() / languageDirectory(languageCode) /
           (std::to_string(chunkMs) + "ms");
}

fs::path StreamingNemotronMultilingualAsrManager::downloadVariant(std::string_view languageCode,
                                                                  std::int64_t chunkMs,
                                                                  const std::optional<fs::path>& to,
                                                                  const DownloadProgressHandler& progressHandler) {
    const AppLogger logger("NemotronMultilingualStreaming");
    // This is the same relative path that variantDirectory puts below the repository folder; it
    // serves both the log line and the hub subdirectory.
    const std::string subpath = languageDirectory(languageCode) + "/" + std::to_string(chunkMs) + "ms";
    const fs::path folder = variantDirectory(languageCode, chunkMs, to);
    // A folder counts as cached only when the loader finds it complete; a partly filled folder
    // goes on to the download, which completes it.
    if (Loader::variantComplete(folder)) {
        logger.info("Using cached multilingual variant at " + folder.string());
        return folder;
    }
    logger.info("Downloading multilingual variant " + subpath + " (.mlmodelc only)...");
    // The destination stands for the repository root: hub paths begin with the subpath already. Files already
    // present are complete (they arrive under temporary names), so an interrupted download resumes.
    DownloadUtils::downloadSubdirectory(Repo::nemotronMultilingual, subpath, folder.parent_path().parent_path(),
                                        progressHandler, [](const std::string& hubPath) {
                                            // The predicate flags every hub path containing
                                            // ".mlpackage", matching the ".mlmodelc only" download
                                            // logged above.
                                            return hubPath.find(".mlpackage") != std::string::npos;
                                        });
    return folder;
}

SharedNemotronMultilingualModels StreamingNemotronMultilingualAsrManager::downloadAndPreloadShared(
    std::string_view languageCode, std::int64_t chunkMs, const std::optional<fs::path>& to,
    const std::optional<MLModelConfiguration>& configuration, const DownloadProgressHandler& progressHandler) {
    // Download errors propagate before any preload starts.
    const fs::path folder = downloadVariant(languageCode, chunkMs, to, progressHandler);
    return preloadShared(folder, configuration);
}

// MARK: - Shared preload

SharedNemotronMultilingualModels StreamingNemotronMultilingualAsrManager::preloadShared(
    const fs::path& directory, const std::optional<MLModelConfiguration>& configuration, const ModelLoader& loader,
    const ModelCompiler& compiler) {
    const AppLogger logger("NemotronMultilingualStreaming");
    // A fresh Loader is built for each call. Without a configuration, the loader's default
    // configuration is used, and the resulting set belongs to the caller rather than to any
    // recogniser.
    return Loader(loader, compiler, logger)
        .loadShared(directory, configuration.value_or(Loader::defaultConfiguration()));
}

void StreamingNemotronMultilingualAsrManager::loadFromShared(const SharedNemotronMultilingualModels& models) {
    std::lock_guard lock(mutex_);
    // Shared adopters are given no audio buffers, and this path runs no warm-up.
    commitAdoption(Adoption::make(models, Adoption::AudioBuffers::none));
    logger_.info("Nemotron multilingual manager initialized from shared models (" +
                 std::to_string(config_.chunkMs) + "ms chunks).");
}

void StreamingNemotronMultilingualAsrManager::loadModels(const fs::path& directory) {
    std::lock_guard lock(mutex_);
    // The folder is read and compiled with this recogniser's loader, compiler and current
    // configuration, and the Adoption is built from it. A throw from either step leaves the old
    // models in place, because commitAdoption runs last; commitAdoption then replaces
    // mlConfiguration_ with the set's own configuration.
    commitAdoption(Adoption::make(Loader(modelLoader_, modelCompiler_, logger_).loadOwn(directory, mlConfiguration_),
                                  Adoption::AudioBuffers::preallocated));
    // Warm-up failures are dropped, so the load counts as successful even when every warm-up
    // prediction fails.
    warmupModels();
    logger_.info("Nemotron multilingual models loaded successfully (" + std::to_string(config_.chunkMs) +
                 "ms chunks).");
}

// MARK: - Warm-up

void StreamingNemotronMultilingualAsrManager::warmupModels() const {
    // Returns quietly when any model or state array is missing, for example when no load has
    // happened yet.
    if (!models_.preprocessor || !models_.encoder || !caches_.cacheChannel || !caches_.cacheTime || !caches_.cacheLen ||
        !decoderState_.hState || !decoderState_.cState) {
        return;
    }
    // Failures are dropped: a model that fails here fails again, with its error, on the first real chunk.
    const auto attempt = [](auto&& body) {
        try {
            body();
        } catch (const std::exception&) {
        }
    };
    attempt([&] {
        // 16000 zero samples paired with an "audio_length" of 16000.
        auto audio = zeroFloatArray({1, 16000});
        models_.preprocessor->prediction(
            MLDictionaryFeatureProvider(std::map<std::string, std::shared_ptr<MLMultiArray>>{
                {"audio", audio}, {"audio_length", int32Array({1}, 16000)}}));
    });
    attempt([&] {
        // The full totalMelFrames window is used, so the encoder sees the same input shape as a
        // real chunk (mel cache plus the chunk's frames).
        auto mel = zeroFloatArray({1, config_.melFeatures, config_.totalMelFrames});
        models_.encoder->prediction(MLDictionaryFeatureProvider(std::map<std::string, std::shared_ptr<MLMultiArray>>{
            {"mel", mel},
            {"mel_length", int32Array({1}, static_cast<std::int32_t>(config_.totalMelFrames))},
            {"cache_channel", caches_.cacheChannel},
            {"cache_time", caches_.cacheTime},
            {"cache_len", caches_.cacheLen},
            {"prompt_id", int32Array({1}, language_.currentPromptId)}}));
    });
    std::shared_ptr<MLMultiArray> token;
    std::shared_ptr<MLMultiArray> tokenLength;
    std::shared_ptr<MLMultiArray> encoderStep;
    // If these small arrays cannot be made, the decode-path warm-up is skipped entirely and the
    // completion log line is not written.
    try {
        token = int32Array({1, 1}, static_cast<std::int32_t>(config_.blankIdx));
        tokenLength = int32Array({1}, 1);
        encoderStep = zeroFloatArray({1, config_.encoderDim, 1});
    } catch (const std::exception&) {
        return;
    }
    // One input map serves both fused variants, which take the same five inputs.
    const std::map<std::string, std::shared_ptr<MLMultiArray>> fusedInputs{{"token", token},
                                                                           {"token_length", tokenLength},
                                                                           {"h_in", decoderState_.hState},
                                                                           {"c_in", decoderState_.cState},
                                                                           {"encoder", encoderStep}};
    // Only the first decode path found is warmed, checked in this order: argmax fused model, fused
    // model, then the bare decoder and joint pair.
    if (models_.decoderJointArgmax) {
        attempt([&] { models_.decoderJointArgmax->prediction(MLDictionaryFeatureProvider(fusedInputs)); });
    } else if (models_.decoderJoint) {
        attempt([&] { models_.decoderJoint->prediction(MLDictionaryFeatureProvider(fusedInputs)); });
    } else if (models_.decoder && models_.joint) {
        attempt([&] {
            models_.decoder->prediction(MLDictionaryFeatureProvider(
                std::map<std::string, std::shared_ptr<MLMultiArray>>{{"token", token},
                                                                     {"token_length", tokenLength},
                                                                     {"h_in", decoderState_.hState},
                                                                     {"c_in", decoderState_.cState}}));
        });
        attempt([&] {
            models_.joint->prediction(MLDictionaryFeatureProvider(std::map<std::string, std::shared_ptr<MLMultiArray>>{
                {"encoder", encoderStep}, {"decoder", zeroFloatArray({1, Adoption::projectionWidth, 1})}}));
        });
    }
    // The batched joint is warmed whatever decode path was chosen. Its encoder input uses the
    // adopted window K (K 8 gives [1, 8, 640]), and its prediction goes through this recogniser's
    // backings when it has them.
    if (models_.jointNoEncProjBatched) {
        attempt([&] {
            const MLDictionaryFeatureProvider input(std::map<std::string, std::shared_ptr<MLMultiArray>>{
                {"encoder_proj", zeroFloatArray({1, models_.jointNoEncProjBatchedK, Adoption::projectionWidth})},
                {"decoder", zeroFloatArray({1, Adoption::projectionWidth, 1})}});
            models_.jointNoEncProjBatched->prediction(
                input, options_.jointNoEncProjBatchedPredictionOptions.value_or(MLPredictionOptions{}));
        });
    }
    // This line is logged even when every attempt above failed.
    logger_.info("Model warm-up complete");
}

// MARK: - Adoption

void StreamingNemotronMultilingualAsrManager::commitAdoption(Adoption&& adoption) {
    // From here on the function only moves and assigns values taken from the finished adoption.
    SharedNemotronMultilingualModels& models = adoption.models;
    mlConfiguration_ = models.mlConfiguration;
    config_ = std::move(models.config);
    // The configuration reader bounds the prompt id to 32 bits.
    language_.currentPromptId = static_cast<std::int32_t>(config_.defaultPromptId);
    models_ = Models{.preprocessor = std::move(models.preprocessor),
                     .encoder = std::move(models.encoder),
                     .decoder = std::move(models.decoder),
                     .joint = std::move(models.joint),
                     .decoderJoint = std::move(models.decoderJoint),
                     .decoderJointArgmax = std::move(models.decoderJointArgmax),
                     .decoderJointNoEncProj = std::move(models.decoderJointNoEncProj),
                     .jointNoEncProjBatched = std::move(models.jointNoEncProjBatched),
                     .jointNoEncProjBatchedK = adoption.batchedK,
                     .tokenizer = std::move(models.tokenizer)};
    caches_ = std::move(adoption.caches);
    // Prefetched outputs were computed by the old models and caches, so they are cleared.
    prefetch_ = {};
    decoderState_ = std::move(adoption.decoderState);
    options_ = std::move(adoption.options);

    StepBuffers& made = adoption.stepBuffers;
    // The encoder step buffers are always replaced, null included, because their shapes follow the
    // new set's encoderDim; a null buffer leaves the step to make its own.
    stepBuffers_.encoderStepBuf = std::move(made.encoderStepBuf);
    stepBuffers_.encoderProjStepBuf = std::move(made.encoderProjStepBuf);
    // Token and audio buffers are replaced only when the adoption made them, so a shared-set
    // adopter keeps the ones it already had.
    if (made.tokenInputBuf) stepBuffers_.tokenInputBuf = std::move(made.tokenInputBuf);
    if (made.tokenLenBuf) stepBuffers_.tokenLenBuf = std::move(made.tokenLenBuf);
    if (made.audioInputBuf) stepBuffers_.audioInputBuf = std::move(made.audioInputBuf);
    if (made.audioLenBuf) stepBuffers_.audioLenBuf = std::move(made.audioLenBuf);
}

// MARK: - Stream state

void StreamingNemotronMultilingualAsrManager::resetStates() {
    std::lock_guard lock(mutex_);
    resetStatesLocked();
}

void StreamingNemotronMultilingualAsrManager::resetStatesLocked() {
    // Everything is made first, so a failure leaves the stream as it was.
    auto [channel, time, length] = EncoderCacheManager::createInitialCaches(
        {.channelShape = config_.cacheChannelShape, .timeShape = config_.cacheTimeShape, .lenShape = {1}});
    // A stateful encoder gets a new state. Otherwise the current encoderState is carried over,
    // which after an adoption is null for a stateless encoder.
    std::shared_ptr<MLState> state =
        Loader::declaresState(models_.encoder) ? models_.encoder->makeState() : caches_.encoderState;
    const Shape recurrent{config_.decoderLayers, 1, config_.decoderHidden};
    auto h = zeroFloatArray(recurrent);
    auto c = zeroFloatArray(recurrent);

    // This is the same starting cache length of 1 that Adoption::make writes.
    length->storage<std::int32_t>()[0] = 1;
    caches_ = {.cacheChannel = std::move(channel),
               .cacheTime = std::move(time),
               .cacheLen = std::move(length),
               .encoderState = std::move(state),
               .melCache = nullptr};
    prefetch_ = {};
    // Only model-facing state is reset here; stream_ (audio, token ids, counters) and language_
    // are left as they are.
    decoderState_ = {
        .hState = std::move(h), .cState = std::move(c), .lastToken = static_cast<std::int32_t>(config_.blankIdx)};
}

// MARK: - Readable state

NemotronMultilingualStreamingConfig StreamingNemotronMultilingualAsrManager::config() const {
    // Each accessor returns a copy taken under the lock, so the caller holds a snapshot that later
    // calls cannot change.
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

// Each statistic is read under its own lock acquisition, so reading several in a row can mix
// values from before and after a chunk.
std::uint64_t StreamingNemotronMultilingualAsrManager::prepNanos() const { return locked(stats_.prepNanos); }

std::uint64_t StreamingNemotronMultilingualAsrManager::encNanos() const { return locked(stats_.encNanos); }

std::uint64_t StreamingNemotronMultilingualAsrManager::decNanos() const { return locked(stats_.decNanos); }

std::int64_t StreamingNemotronMultilingualAsrManager::chunkCount() const { return locked(stats_.chunkCount); }

std::int64_t StreamingNemotronMultilingualAsrManager::vadSkipCount() const { return locked(stats_.vadSkipCount); }

std::int64_t StreamingNemotronMultilingualAsrManager::specWindowsTotal() const {
    return locked(stats_.specWindowsTotal);
}

std::int64_t StreamingNemotronMultilingualAsrManager::specWindowsAllBlank() const {
    return locked(stats_.specWindowsAllBlank);
}

std::int64_t StreamingNemotronMultilingualAsrManager::specWindowsHitNonBlank() const {
    return locked(stats_.specWindowsHitNonBlank);
}

void StreamingNemotronMultilingualAsrManager::setModelLoader(ModelLoader loader) {
    std::lock_guard lock(mutex_);
    // An empty loader restores the default, so modelLoader_ is never empty when Loader uses it.
    modelLoader_ = loader ? std::move(loader) : ModelLoader(Loader::defaultLoad);
}

void StreamingNemotronMultilingualAsrManager::setModelCompiler(ModelCompiler compiler) {
    std::lock_guard lock(mutex_);
    // The compiler is stored as given, empty included, and passed to Loader unchanged.
    modelCompiler_ = std::move(compiler);
}

}  // namespace sonoscribe
