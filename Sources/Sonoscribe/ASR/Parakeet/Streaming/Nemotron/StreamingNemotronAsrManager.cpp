/*
 * Streams audio through the English Nemotron cache-aware models. Incoming audio is resampled and
 * buffered, then cut into chunks of chunkSamples(). Each chunk runs through the preprocessor, then
 * the encoder, which gets the previous chunk's mel frames and encoder caches, then a greedy
 * transducer loop of decoder and joint (or the fused decoder_joint) over every encoder frame.
 * Token ids accumulate and are decoded by the tokenizer for the partial callback,
 * getPartialTranscript and finish. The locking entry points call helpers such as loadFolder,
 * drainFullChunks, decodeChunk and resetLocked, which rely on the lock their caller already holds.
 * A chunk's new state is built in a copy and committed only after every model output has passed
 * its checks.
 */
#include "Sonoscribe/ASR/Parakeet/Streaming/Nemotron/StreamingNemotronAsrManager.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <system_error>

#include "Platform/CoreML/MLFeatureProvider.hpp"
#include "Platform/Foundation/ApplicationSupport.hpp"
#include "Sonoscribe/ASR/Parakeet/ASRError.hpp"
#include "Sonoscribe/ASR/Parakeet/SlidingWindow/TDT/Decoder/EncoderFrameView.hpp"
#include "Sonoscribe/ASR/Parakeet/Streaming/EncoderCacheManager.hpp"
#include "Sonoscribe/DownloadUtils.hpp"
#include "Sonoscribe/ModelNames.hpp"
#include "Sonoscribe/Repo.hpp"
#include "Sonoscribe/Shared/MLArrayCache.hpp"

namespace sonoscribe {
namespace {

namespace fs = std::filesystem;
using Shape = std::vector<std::int64_t>;

// Caps the non-blank tokens emitted for one encoder frame, so a joint that never predicts blank
// cannot loop forever; after 10 the loop moves on to the next frame.
constexpr int kMaxSymbolsPerFrame = 10;
// Marks a dimension whose extent the model may choose, such as the time axis of mel or encoded.
constexpr std::int64_t kAnyExtent = -1;

// Null when the result has no feature of that name; callers turn null into
// ASRError::processingFailed.
std::shared_ptr<MLMultiArray> multiArrayOutput(const MLFeatureProvider& result, std::string_view name) {
    const auto value = result.featureValue(name);
    return value ? value->multiArrayValue() : nullptr;
}

// Renders an expected shape for error text, with kAnyExtent as "*": {1, 128, -1} becomes "[1, 128,
// *]".
std::string describeExpected(const Shape& expected) {
    std::string text = "[";
    for (std::size_t i = 0; i < expected.size(); ++i) {
        text += (i ? ", " : "") + (expected[i] == kAnyExtent ? std::string("*") : std::to_string(expected[i]));
    }
    return text + "]";
}

// Refuses an output whose element type or shape the configuration does not allow (kAnyExtent: any extent).
void checkOutput(const MLMultiArray& array, std::string_view name, const Shape& expected) {
    // The rank is checked first so that shape()[d] below is only read within the array's rank.
    bool matches = array.dataType() == MLMultiArrayDataType::float32 && array.rank() == expected.size();
    for (std::size_t d = 0; matches && d < expected.size(); ++d) {
        matches = expected[d] == kAnyExtent || array.shape()[d] == expected[d];
    }
    if (!matches) {
        throw ASRError::processingFailed("Model output " + std::string(name) + " is " + describe(array.dataType()) +
                                         " " + describeShape(array.shape()) + ", expected float32 " +
                                         describeExpected(expected));
    }
}

// Builds an int32 array of the given shape and sets its first element, which serves as a length or
// a token id for the models.
std::shared_ptr<MLMultiArray> int32Scalar(const Shape& shape, std::int32_t value) {
    auto array = MLMultiArray::make(shape, MLMultiArrayDataType::int32);
    array->storage<std::int32_t>()[0] = value;
    return array;
}

// Index of the largest logit in C order, read through the strides; the lowest index wins ties.
std::int64_t argmax(const MLMultiArray& logits) {
    const float* data = logits.storage<const float>().data();
    const std::int64_t inner = logits.shape().back();
    // Reading through the innermost stride keeps the result right for a non-contiguous last
    // dimension; forEachRow supplies each row's start offset, and index keeps counting across rows
    // in C order.
    const std::int64_t step = logits.strides().back();
    float best = -std::numeric_limits<float>::infinity();
    std::int64_t bestIndex = 0;
    std::int64_t index = 0;
    logits.forEachRow([&](std::size_t offset) {
        for (std::int64_t i = 0; i < inner; ++i, ++index) {
            const float value = data[offset + static_cast<std::size_t>(i * step)];
            // Strict ">" keeps the earliest index on ties: for logits [0.2, 0.9, 0.9] the result
            // is 1. A NaN never wins, and if no value beats -infinity the result stays 0.
            if (value > best) {
                best = value;
                bestIndex = index;
            }
        }
    });
    return bestIndex;
}

// Errors are swallowed, so a path that cannot be checked counts as absent instead of throwing.
bool pathExists(const fs::path& path) {
    std::error_code ignored;
    return fs::exists(path, ignored);
}

}  // namespace

// The default loader reads compiled models from disk; setModelLoader can replace it. Without a
// configuration, models load for CPU and Neural Engine, with low-precision GPU accumulation
// allowed.
StreamingNemotronAsrManager::StreamingNemotronAsrManager(std::optional<MLModelConfiguration> configuration,
                                                         std::optional<NemotronChunkSize> requestedChunkSize)
    : modelLoader_([](const fs::path& path, const MLModelConfiguration& configuration) {
          return MLModel::load(path, configuration);
      }),
      requestedChunkSize_(requestedChunkSize),
      mlConfiguration_(configuration.value_or(MLModelConfiguration{.computeUnits = MLComputeUnits::cpuAndNeuralEngine,
                                                                   .allowLowPrecisionAccumulationOnGPU = true})) {
    // The first decoder step of a stream is fed the blank id, which for the default config is
    // 1024.
    state_.lastToken = static_cast<std::int32_t>(config_.blankIdx);
}

NemotronStreamingConfig StreamingNemotronAsrManager::config() const {
    std::lock_guard lock(mutex_);
    return config_;
}

MLModelConfiguration StreamingNemotronAsrManager::mlConfiguration() const {
    std::lock_guard lock(mutex_);
    return mlConfiguration_;
}

std::optional<NemotronChunkSize> StreamingNemotronAsrManager::requestedChunkSize() const {
    std::lock_guard lock(mutex_);
    return requestedChunkSize_;
}

std::int64_t StreamingNemotronAsrManager::processedChunks() const {
    std::lock_guard lock(mutex_);
    return processedChunks_;
}

std::size_t StreamingNemotronAsrManager::bufferedSampleCount() const {
    std::lock_guard lock(mutex_);
    return audioBuffer_.size();
}

void StreamingNemotronAsrManager::setModelLoader(ModelLoader loader) {
    std::lock_guard lock(mutex_);
    modelLoader_ = std::move(loader);
}

void StreamingNemotronAsrManager::setPartialCallback(PartialTranscriptCallback callback) {
    std::lock_guard lock(mutex_);
    partialCallback_ = std::move(callback);
}

void StreamingNemotronAsrManager::setPartialTranscriptCallback(PartialTranscriptCallback callback) {
    setPartialCallback(std::move(callback));
}

std::string StreamingNemotronAsrManager::displayName() const {
    std::lock_guard lock(mutex_);
    // For example, a 2240 ms config gives "Nemotron 0.6B (2240ms)".
    return "Nemotron 0.6B (" + std::to_string(config_.chunkMs) + "ms)";
}

// MARK: - Locating, downloading and loading

void StreamingNemotronAsrManager::loadModels() {
    // Uses the default models directory, the stored configuration and no progress reporting.
    loadModels(/*to=*/std::nullopt, /*configuration=*/std::nullopt, /*progressHandler=*/{});
}

void StreamingNemotronAsrManager::loadModels(const std::optional<fs::path>& to,
                                             const std::optional<MLModelConfiguration>& configuration,
                                             const DownloadProgressHandler& progressHandler) {
    std::lock_guard lock(mutex_);
    if (configuration) {
        mlConfiguration_ = *configuration;
    }
    // With no chunk size requested, the 2240 ms repository is used.
    const Repo repo = requestedChunkSize_.value_or(NemotronChunkSize::ms2240).repo();
    const fs::path base = to.value_or(modelsBaseDirectory());
    const fs::path folder = base / repo.folderName();

    // One try: download the repository unless every required model is present, then load the
    // folder.
    const auto attempt = [&] {
        // Present means complete: a folder with only some of its files is repaired by downloading.
        const auto& required = ModelNames::NemotronStreaming::requiredModels();
        const bool complete = std::all_of(required.begin(), required.end(),
                                          [&](const std::string& name) { return pathExists(folder / name); });
        if (complete) {
            logger_.info("Using cached Nemotron models at " + folder.string());
        } else {
            logger_.info("Downloading Nemotron models to " + base.string() + "...");
            DownloadUtils::downloadRepo(repo, base, /*variant=*/std::nullopt, {}, progressHandler);
        }
        loadFolder(folder);
    };
    // If the first try throws, the folder is deleted and a second try runs, which downloads again;
    // an error from the second try reaches the caller.
    try {
        attempt();
        return;
    } catch (const std::exception& error) {
        // In offline mode nothing could be downloaded again, so the cache is kept and the first
        // error is rethrown.
        if (DownloadUtils::enforceOffline()) {
            logger_.warning(std::string("Offline mode: load failed and re-download blocked. ") + error.what());
            throw;
        }
        logger_.warning(std::string("First load failed: ") + error.what());
        logger_.info("Deleting cache and re-downloading\u2026");
    }
    // Deletion errors are logged rather than thrown, and a folder that is already gone is not an
    // error; the download then writes over whatever remains.
    std::error_code removal;
    fs::remove_all(folder, removal);
    if (removal && removal != std::errc::no_such_file_or_directory) {
        logger_.warning("Failed to delete cache: " + removal.message());
        logger_.info("Will attempt to overwrite during re-download");
    }
    attempt();
}

// Loads the given folder as it is, with no download and no retry.
void StreamingNemotronAsrManager::loadModels(const fs::path& directory) {
    std::lock_guard lock(mutex_);
    loadFolder(directory);
}

// Everything is built in locals and assigned only at the end, so a throw from the metadata, a
// model or the tokenizer leaves the previous models, config and stream state in place. Buffered
// audio, accumulated tokens and processedChunks_ are kept.
void StreamingNemotronAsrManager::loadFolder(const fs::path& directory) {
    logger_.info("Loading Nemotron CoreML models from " + directory.string() + "...");
    NemotronStreamingConfig config = config_;
    // Without a metadata.json the current config_ is kept for the new models.
    if (const fs::path metadata = directory / "metadata.json"; pathExists(metadata)) {
        config = NemotronStreamingConfig::fromFile(metadata);
        logger_.info("Loaded config: " + std::to_string(config.chunkMs) + "ms chunks, " +
                     std::to_string(config.chunkMelFrames) + " mel frames");
    }
    Models models;
    models.preprocessor = modelLoader_(directory / "preprocessor.mlmodelc", mlConfiguration_);
    models.encoder = modelLoader_(directory / "encoder" / "encoder_int8.mlmodelc", mlConfiguration_);
    models.decoder = modelLoader_(directory / "decoder.mlmodelc", mlConfiguration_);
    models.joint = modelLoader_(directory / "joint.mlmodelc", mlConfiguration_);
    // The fused decoder_joint is optional; when present runDecoderStep prefers it, but the bare
    // decoder and joint are still loaded, since modelsReady requires them.
    if (const fs::path fused = directory / "decoder_joint.mlmodelc"; pathExists(fused)) {
        models.decoderJoint = modelLoader_(fused, mlConfiguration_);
        logger_.info("Loaded fused decoder_joint (B1) \u2014 merged inner-loop path enabled");
    }
    auto tokenizer = std::make_shared<const Tokenizer>(directory / "tokenizer.json");
    // Caches are built from the new config, so their shapes match the models just loaded.
    StreamState state = freshState(config);

    config_ = std::move(config);
    models_ = std::move(models);
    tokenizer_ = std::move(tokenizer);
    state_ = std::move(state);
    hasState_ = true;
    logger_.info("Nemotron models loaded successfully (" + std::to_string(config_.chunkMs) + "ms chunks).");
}

// MARK: - State

bool StreamingNemotronAsrManager::modelsReady() const {
    // decoderJoint is optional and not checked here.
    return models_.preprocessor && models_.encoder && models_.decoder && models_.joint;
}

void StreamingNemotronAsrManager::requireModels() const {
    if (!modelsReady()) {
        throw ASRError::notInitialized();
    }
}

// Zero encoder caches in the config's shapes, a cache length of 1, and zero LSTM state of shape
// {decoderLayers, 1, decoderHidden}, which is {2, 1, 640} for the defaults.
StreamingNemotronAsrManager::StreamState StreamingNemotronAsrManager::freshState(
    const NemotronStreamingConfig& config) const {
    StreamState state;
    std::tie(state.cacheChannel, state.cacheTime, state.cacheLen) = EncoderCacheManager::createInitialCaches(
        {.channelShape = config.cacheChannelShape, .timeShape = config.cacheTimeShape, .lenShape = {1}});
    state.cacheLen->storage<std::int32_t>()[0] = 1;
    const Shape recurrent{config.decoderLayers, 1, config.decoderHidden};
    state.hState = EncoderCacheManager::createZeroArray(recurrent, MLMultiArrayDataType::float32);
    state.cState = EncoderCacheManager::createZeroArray(recurrent, MLMultiArrayDataType::float32);
    state.lastToken = static_cast<std::int32_t>(config.blankIdx);  // validated to fit
    return state;
}

// Takes no lock; callers hold it. state_ changes only if freshState succeeds.
void StreamingNemotronAsrManager::resetStates() {
    state_ = freshState(config_);
    hasState_ = true;
}

// Clears the buffered audio, tokens and chunk count. If building a fresh state throws, the error
// is logged and the previous state_ and hasState_ remain.
void StreamingNemotronAsrManager::resetLocked() {
    audioBuffer_.clear();
    accumulatedTokenIds_.clear();
    processedChunks_ = 0;
    try {
        resetStates();
    } catch (const std::exception& error) {
        logger_.error(std::string("Failed to reset states: ") + error.what());
    }
}

void StreamingNemotronAsrManager::reset() {
    std::lock_guard lock(mutex_);
    resetLocked();
}

// Releases the models and tokenizer and clears hasState_, so decodeChunk throws notInitialized
// until models are loaded again; config_ is kept.
void StreamingNemotronAsrManager::cleanup() noexcept {
    std::lock_guard lock(mutex_);
    resetLocked();
    models_ = {};
    tokenizer_.reset();
    state_ = StreamState{};
    state_.lastToken = static_cast<std::int32_t>(config_.blankIdx);
    hasState_ = false;
    logger_.info("StreamingNemotronAsrManager resources cleaned up");
}

// MARK: - Audio and chunk scheduling

void StreamingNemotronAsrManager::appendAudio(const PCMBuffer& buffer) {
    // Resampling runs before the lock is taken, and only the append happens under it. Nothing is
    // decoded here; processBufferedAudio, process or finish does that.
    std::vector<float> samples = audioConverter_.resampleBuffer(buffer);
    std::lock_guard lock(mutex_);
    audioBuffer_.insert(audioBuffer_.end(), samples.begin(), samples.end());
}

// Always returns an empty string; text arrives through the partial callback, getPartialTranscript
// or finish.
std::string StreamingNemotronAsrManager::process(const PCMBuffer& audioBuffer) {
    std::lock_guard lock(mutex_);
    requireModels();
    const std::vector<float> samples = audioConverter_.resampleBuffer(audioBuffer);
    audioBuffer_.insert(audioBuffer_.end(), samples.begin(), samples.end());
    drainFullChunks();
    return "";
}

void StreamingNemotronAsrManager::processBufferedAudio() {
    std::lock_guard lock(mutex_);
    requireModels();
    drainFullChunks();
}

// Decodes full chunks from the front of the buffer. At 2240 ms a chunk is 224 * 160 = 35840
// samples, so 80000 buffered samples give two chunks and leave 8320. A chunk is erased only after
// decodeChunk returns, so a throw leaves it buffered and stops the loop.
void StreamingNemotronAsrManager::drainFullChunks() {
    const auto chunkSamples = static_cast<std::size_t>(config_.chunkSamples());
    while (audioBuffer_.size() >= chunkSamples) {
        const bool produced = decodeChunk(std::span<const float>(audioBuffer_.data(), chunkSamples));
        audioBuffer_.erase(audioBuffer_.begin(), audioBuffer_.begin() + static_cast<std::ptrdiff_t>(chunkSamples));
        if (produced) reportPartial();
    }
}

// Needs a tokenizer as well as the models; it throws before touching the buffer if either is
// missing.
std::string StreamingNemotronAsrManager::finish() {
    std::lock_guard lock(mutex_);
    if (!tokenizer_) {
        throw ASRError::notInitialized();
    }
    requireModels();
    // Every full chunk first, so nothing appended without processing is lost; then the tail, padded only in a
    // copy so a failure leaves the buffer as it was.
    drainFullChunks();
    if (!audioBuffer_.empty()) {
        std::vector<float> tail = audioBuffer_;
        // The tail is zero-padded to a full chunk: 8320 samples get 27520 zeros. The
        // preprocessor's audio_length is the padded length.
        tail.resize(static_cast<std::size_t>(config_.chunkSamples()), 0.0f);
        const bool produced = decodeChunk(tail);
        audioBuffer_.clear();
        if (produced) reportPartial();
    }
    // Returns all text since the last finish and clears the tokens. Encoder caches, decoder state
    // and processedChunks_ are not reset, so a following stream continues from this state unless
    // reset() is called.
    std::string text = tokenizer_->decode(accumulatedTokenIds_);
    accumulatedTokenIds_.clear();
    return text;
}

std::string StreamingNemotronAsrManager::getPartialTranscript() const {
    std::lock_guard lock(mutex_);
    return tokenizer_ ? tokenizer_->decode(accumulatedTokenIds_) : std::string();
}

// Runs from drainFullChunks and finish while the lock is held, with the whole accumulated text,
// not just the new tokens.
void StreamingNemotronAsrManager::reportPartial() {
    if (partialCallback_ && tokenizer_) {
        partialCallback_(tokenizer_->decode(accumulatedTokenIds_));
    }
}

// MARK: - One chunk

bool StreamingNemotronAsrManager::decodeChunk(std::span<const float> chunk) {
    if (!modelsReady() || !hasState_) {
        throw ASRError::notInitialized();
    }
    const Models models = models_;
    const NemotronStreamingConfig& config = config_;
    StreamState next = state_;

    const auto audio = createAudioArray(chunk);
    const MLDictionaryFeatureProvider preprocessorInput(std::map<std::string, std::shared_ptr<MLMultiArray>>{
        {"audio", audio}, {"audio_length", int32Scalar({1}, static_cast<std::int32_t>(chunk.size()))}});
    const auto preprocessed = models.preprocessor->prediction(preprocessorInput);
    const auto mel = multiArrayOutput(*preprocessed, "mel");
    if (!mel) {
        throw ASRError::processingFailed("Preprocessor failed to produce mel output");
    }
    // The mel may have any number of frames, but its bins must equal melFeatures.
    checkOutput(*mel, "mel", {1, config.melFeatures, kAnyExtent});

    // The encoder's mel is the previous chunk's cached frames followed by this chunk's mel, padded
    // or cut to totalMelFrames; mel_length always reports totalMelFrames, even on a first chunk
    // whose cache frames are zero.
    const MLDictionaryFeatureProvider encoderInput(std::map<std::string, std::shared_ptr<MLMultiArray>>{
        {"mel", prependMelCache(*mel, state_.melCache.get())},
        {"mel_length", int32Scalar({1}, static_cast<std::int32_t>(config.totalMelFrames))},
        {"cache_channel", state_.cacheChannel},
        {"cache_time", state_.cacheTime},
        {"cache_len", state_.cacheLen}});
    const auto encoderResult = models.encoder->prediction(encoderInput);
    // Each cache output is optional; when the encoder does not return one, the cache carried in
    // next stays as it was.
    if (auto channel = multiArrayOutput(*encoderResult, "cache_channel_out")) {
        checkOutput(*channel, "cache_channel_out", config.cacheChannelShape);
        next.cacheChannel = std::move(channel);
    }
    if (auto time = multiArrayOutput(*encoderResult, "cache_time_out")) {
        checkOutput(*time, "cache_time_out", config.cacheTimeShape);
        next.cacheTime = std::move(time);
    }
    if (auto length = multiArrayOutput(*encoderResult, "cache_len_out")) {
        if (length->dataType() != MLMultiArrayDataType::int32 || length->count() != 1) {
            throw ASRError::processingFailed("Model output cache_len_out is " + describe(length->dataType()) + " " +
                                             describeShape(length->shape()) + ", expected one int32");
        }
        next.cacheLen = std::move(length);
    }
    const auto encoded = multiArrayOutput(*encoderResult, "encoded");
    if (!encoded) {
        throw ASRError::processingFailed("Encoder failed to produce output");
    }
    checkOutput(*encoded, "encoded", {1, config.encoderDim, kAnyExtent});
    // The cache for the next chunk is taken from this chunk's own mel, not from the concatenated
    // encoder input.
    next.melCache = extractMelCache(*mel);

    std::vector<std::int64_t> newTokens;
    const std::int64_t frames = encoded->shape()[2];
    // Greedy decoding per frame: the decoder is fed the last emitted token until the joint's
    // argmax is blank. For a frame yielding 37, then 512, then blank, tokens 37 and 512 are kept
    // after three decoder calls. On blank, h, c and lastToken are not advanced.
    for (std::int64_t f = 0; f < frames; ++f) {
        const auto step = extractEncoderStep(*encoded, f);
        for (int symbols = 0; symbols < kMaxSymbolsPerFrame;) {
            StepOutput output = runDecoderStep(models, next.lastToken, next, step);
            const std::int64_t k = argmax(*output.logits);
            // With the default config the blank id 1024 is the last of the 1025 logits.
            if (k == config.blankIdx) break;
            newTokens.push_back(k);
            next.hState = std::move(output.h);
            next.cState = std::move(output.c);
            next.lastToken = static_cast<std::int32_t>(k);  // below the logit count, which fits in 32 bits
            ++symbols;
        }
    }

    state_ = std::move(next);
    accumulatedTokenIds_.insert(accumulatedTokenIds_.end(), newTokens.begin(), newTokens.end());
    ++processedChunks_;
    return !newTokens.empty();
}

// Feeds one token and its state through the fused decoder_joint when it is loaded, otherwise
// through the decoder and then the joint with the decoder's first step. On both paths h_out and
// c_out must have shape {decoderLayers, 1, decoderHidden}, and logits must hold vocabSize + 1
// float32 values in any shape.
StreamingNemotronAsrManager::StepOutput StreamingNemotronAsrManager::runDecoderStep(
    const Models& models, std::int32_t token, const StreamState& state,
    const std::shared_ptr<MLMultiArray>& encoderStep) const {
    const auto tokenArray = int32Scalar({1, 1}, token);
    const auto tokenLength = int32Scalar({1}, 1);
    StepOutput output;
    if (models.decoderJoint) {
        const MLDictionaryFeatureProvider input(std::map<std::string, std::shared_ptr<MLMultiArray>>{
            {"token", tokenArray}, {"token_length", tokenLength}, {"h_in", state.hState}, {"c_in", state.cState},
            {"encoder", encoderStep}});
        const auto result = models.decoderJoint->prediction(input);
        output = {multiArrayOutput(*result, "logits"), multiArrayOutput(*result, "h_out"),
                  multiArrayOutput(*result, "c_out")};
        if (!output.logits || !output.h || !output.c) {
            throw ASRError::processingFailed("Fused decoder_joint failed");
        }
    } else {
        const MLDictionaryFeatureProvider decoderInput(std::map<std::string, std::shared_ptr<MLMultiArray>>{
            {"token", tokenArray}, {"token_length", tokenLength}, {"h_in", state.hState}, {"c_in", state.cState}});
        const auto decoded = models.decoder->prediction(decoderInput);
        const auto decoderOut = multiArrayOutput(*decoded, "decoder_out");
        output.h = multiArrayOutput(*decoded, "h_out");
        output.c = multiArrayOutput(*decoded, "c_out");
        if (!decoderOut || !output.h || !output.c) {
            throw ASRError::processingFailed("Decoder failed");
        }
        checkOutput(*decoderOut, "decoder_out", {1, config_.decoderHidden, kAnyExtent});
        // The joint reads only step 0 of decoder_out, so there must be at least one step.
        if (decoderOut->shape()[2] < 1) {
            throw ASRError::processingFailed("Model output decoder_out has no steps");
        }
        const MLDictionaryFeatureProvider jointInput(std::map<std::string, std::shared_ptr<MLMultiArray>>{
            {"encoder", encoderStep}, {"decoder", sliceDecoderOutput(*decoderOut)}});
        const auto joined = models.joint->prediction(jointInput);
        output.logits = multiArrayOutput(*joined, "logits");
        if (!output.logits) {
            throw ASRError::processingFailed("Joint failed");
        }
    }
    const Shape recurrent{config_.decoderLayers, 1, config_.decoderHidden};
    checkOutput(*output.h, "h_out", recurrent);
    checkOutput(*output.c, "c_out", recurrent);
    // Rank 0 is refused because argmax reads shape().back().
    if (output.logits->dataType() != MLMultiArrayDataType::float32 || output.logits->rank() == 0 ||
        static_cast<std::int64_t>(output.logits->count()) != config_.vocabSize + 1) {
        throw ASRError::processingFailed("Model output logits is " + describe(output.logits->dataType()) + " " +
                                         describeShape(output.logits->shape()) + ", expected " +
                                         std::to_string(config_.vocabSize + 1) + " float32 values");
    }
    return output;
}

// MARK: - Tensors

std::shared_ptr<MLMultiArray> StreamingNemotronAsrManager::createAudioArray(std::span<const float> samples) const {
    // Shape [1, N] with N the span's length; a padded tail arrives here at full chunk length.
    auto audio = MLMultiArray::make({1, static_cast<std::int64_t>(samples.size())}, MLMultiArrayDataType::float32);
    std::copy(samples.begin(), samples.end(), audio->storage<float>().begin());
    return audio;
}

// Builds a zeroed [1, melFeatures, totalMelFrames] array: the first preEncodeCache frames come
// from the cache and the rest from the new mel, both read through their strides. With defaults
// that is 9 + 224 = 233 frames. A shorter mel leaves trailing zeros, a longer one is cut, and the
// first chunk's 9 cache frames stay zero.
std::shared_ptr<MLMultiArray> StreamingNemotronAsrManager::prependMelCache(const MLMultiArray& mel,
                                                                           const MLMultiArray* melCache) const {
    const std::int64_t rows = config_.melFeatures;
    const std::int64_t total = config_.totalMelFrames;
    const std::int64_t cacheFrames = config_.preEncodeCache;
    auto output = MLMultiArray::make({1, rows, total}, MLMultiArrayDataType::float32);
    sonoscribe::reset(*output, 0);
    float* out = output->storage<float>().data();
    const auto copyFrames = [&](const MLMultiArray& source, std::int64_t count, std::int64_t destinationFrame) {
        const float* in = source.storage<const float>().data();
        const std::int64_t rowStride = source.strides()[1];
        const std::int64_t frameStride = source.strides()[2];
        for (std::int64_t r = 0; r < rows; ++r) {
            for (std::int64_t t = 0; t < count; ++t) {
                out[r * total + destinationFrame + t] = in[r * rowStride + t * frameStride];
            }
        }
    };
    // The cache holds at most preEncodeCache frames: extractMelCache makes it, and a new configuration comes
    // with a fresh state.
    if (melCache != nullptr) {
        copyFrames(*melCache, std::min(melCache->shape()[2], cacheFrames), 0);
    }
    copyFrames(mel, std::min(total - cacheFrames, mel.shape()[2]), cacheFrames);
    return output;
}

// Keeps the last min(frames, preEncodeCache) frames: for a 224-frame mel and a cache of 9, frames
// 215 to 223. A mel with fewer frames is kept whole.
std::shared_ptr<MLMultiArray> StreamingNemotronAsrManager::extractMelCache(const MLMultiArray& mel) const {
    const std::int64_t rows = config_.melFeatures;
    const std::int64_t frames = mel.shape()[2];
    const std::int64_t kept = std::min(frames, config_.preEncodeCache);
    auto cache = MLMultiArray::make({1, rows, kept}, MLMultiArrayDataType::float32);
    float* out = cache->storage<float>().data();
    const float* in = mel.storage<const float>().data();
    for (std::int64_t r = 0; r < rows; ++r) {
        for (std::int64_t t = 0; t < kept; ++t) {
            out[r * kept + t] = in[r * mel.strides()[1] + (frames - kept + t) * mel.strides()[2]];
        }
    }
    return cache;
}

// Copies the time step timeIndex of a [1, hidden, T] array into a contiguous [1, hidden, 1],
// reading through the source strides; hidden comes from the array's own shape, not from the
// config.
std::shared_ptr<MLMultiArray> StreamingNemotronAsrManager::extractEncoderStep(const MLMultiArray& encoded,
                                                                              std::int64_t timeIndex) {
    const std::int64_t hidden = encoded.shape()[1];
    auto step = MLMultiArray::make({1, hidden, 1}, MLMultiArrayDataType::float32);
    float* out = step->storage<float>().data();
    const float* in = encoded.storage<const float>().data();
    for (std::int64_t i = 0; i < hidden; ++i) {
        out[i] = in[i * encoded.strides()[1] + timeIndex * encoded.strides()[2]];
    }
    return step;
}

// Takes time step 0 of decoder_out, shaped [1, decoderHidden, T], as the joint's decoder input.
std::shared_ptr<MLMultiArray> StreamingNemotronAsrManager::sliceDecoderOutput(const MLMultiArray& decoderOutput) {
    return extractEncoderStep(decoderOutput, 0);
}

}  // namespace sonoscribe
