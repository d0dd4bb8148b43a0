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

std::string lowerCased(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// Outputs the recogniser keeps and feeds into its next prediction: they never get a preallocated backing.
const std::set<std::string, std::less<>>& loopbackOutputNames() {
    static const std::set<std::string, std::less<>> names{"h_out",         "c_out",         "cache_channel_out",
                                                          "cache_time_out", "cache_len_out", "mel_cache_out"};
    return names;
}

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
    : modelLoader_(Loader::defaultLoad),
      lastToken_(static_cast<std::int32_t>(config_.blankIdx)),
      currentPromptId_(static_cast<std::int32_t>(config_.defaultPromptId)),
      mlConfiguration_(configuration.value_or(Loader::defaultConfiguration())) {}

MLModelConfiguration StreamingNemotronMultilingualAsrManager::computeUnitOverride(std::string_view name,
                                                                                  const MLModelConfiguration& base,
                                                                                  const AppLogger& logger) {
    return Loader::computeUnitOverride(name, base, logger);
}

std::optional<MLPredictionOptions> StreamingNemotronMultilingualAsrManager::makePredictionOptions(
    const std::shared_ptr<MLModel>& model) {
    if (!model) return std::nullopt;
    MLPredictionOptions options;
    for (const auto& [name, description] : model->modelDescription().outputDescriptionsByName) {
        if (loopbackOutputNames().contains(name) || !description.multiArrayConstraint) continue;
        const Shape& shape = description.multiArrayConstraint->shape;
        if (shape.empty() || std::any_of(shape.begin(), shape.end(), [](std::int64_t d) { return d <= 0; })) continue;
        if (auto array = Adoption::tryMakeArray(shape, description.multiArrayConstraint->dataType)) {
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
    if (Loader::variantComplete(folder)) {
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
    return Loader(loader, compiler, logger)
        .loadShared(directory, configuration.value_or(Loader::defaultConfiguration()));
}

void StreamingNemotronMultilingualAsrManager::loadFromShared(const SharedNemotronMultilingualModels& models) {
    std::lock_guard lock(mutex_);
    commitAdoption(Adoption::make(models, false));
    logger_.info("Nemotron multilingual manager initialized from shared models (" +
                 std::to_string(config_.chunkMs) + "ms chunks).");
}

void StreamingNemotronMultilingualAsrManager::loadModels(const fs::path& directory) {
    std::lock_guard lock(mutex_);
    commitAdoption(Adoption::make(
        Loader(modelLoader_, modelCompiler_, logger_).loadOwn(directory, mlConfiguration_),
        true));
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
                {"encoder", encoderStep}, {"decoder", zeroFloatArray({1, Adoption::projectionWidth, 1})}}));
        });
    }
    if (jointNoEncProjBatched_) {
        attempt([&] {
            const MLDictionaryFeatureProvider input(std::map<std::string, std::shared_ptr<MLMultiArray>>{
                {"encoder_proj", zeroFloatArray({1, jointNoEncProjBatchedK_, Adoption::projectionWidth})},
                {"decoder", zeroFloatArray({1, Adoption::projectionWidth, 1})}});
            jointNoEncProjBatched_->prediction(input, jointNoEncProjBatchedPredictionOptions_.value_or(
                                                          MLPredictionOptions{}));
        });
    }
    logger_.info("Model warm-up complete");
}

// MARK: - Adoption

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
    std::shared_ptr<MLState> state = Loader::declaresState(encoder_) ? encoder_->makeState() : encoderState_;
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
    modelLoader_ = loader ? std::move(loader) : ModelLoader(Loader::defaultLoad);
}

void StreamingNemotronMultilingualAsrManager::setModelCompiler(ModelCompiler compiler) {
    std::lock_guard lock(mutex_);
    modelCompiler_ = std::move(compiler);
}

}  // namespace sonoscribe
