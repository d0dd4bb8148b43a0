/*
 * Implements the batch recogniser. The sample, buffer and file entry points funnel into
 * transcribeWithState, which runs one zero-padded model window through
 * executeMLInferenceWithTimings. Audio longer than that window, and disk-backed files, go to the
 * chunk processor instead. Each pass snapshots the model pointers under the mutex and runs the
 * preprocessor and any split encoder under the shared front-end lock. It then validates the
 * encoder's length output and hands decoding to a TDT decoder chosen by model version. Long runs
 * are wrapped in a progress session that is finished on success and failed on any exception.
 */
#include "Sonoscribe/ASR/Parakeet/AsrManager.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>

#include "Platform/Audio/AudioFile.hpp"
#include "Sonoscribe/ASR/Parakeet/ASRError.hpp"
#include "Sonoscribe/ASR/Parakeet/ChunkProcessor.hpp"
#include "Sonoscribe/ASR/Parakeet/SlidingWindow/TDT/Decoder/TdtDecoderV2.hpp"
#include "Sonoscribe/ASR/Parakeet/SlidingWindow/TDT/Decoder/TdtDecoderV3.hpp"
#include "Sonoscribe/Shared/AudioSampleSource.hpp"
#include "Sonoscribe/Shared/AudioSourceFactory.hpp"
#include "Sonoscribe/Shared/MLArrayCache.hpp"

namespace sonoscribe {

namespace {

constexpr std::int64_t maxModelSamples = ASRConstants::maxModelSamples;
// One encoder frame in samples; it sets both the alignment padding and the rounding of frame
// counts.
constexpr std::int64_t frameSamples = ASRConstants::samplesPerEncoderFrame;

// Hands a cache array back when the pass ends, however it ends.
class CacheReturn {
public:
    // Takes sole ownership of the handle. The destructor gives it back to the shared cache, also
    // when a prediction or decoding throws, and skips a null handle.
    explicit CacheReturn(std::shared_ptr<MLMultiArray> array) : array_(std::move(array)) {}
    ~CacheReturn() {
        if (array_) {
            sharedMLArrayCache().returnArray(std::move(array_));
        }
    }
    // Copying is deleted so one array cannot be handed back twice.
    CacheReturn(const CacheReturn&) = delete;
    CacheReturn& operator=(const CacheReturn&) = delete;

private:
    std::shared_ptr<MLMultiArray> array_;
};

// True for empty text or text made only of ASCII whitespace; it tells the confidence calculation
// that the result is blank.
bool isBlankText(const std::string& text) {
    return text.find_first_not_of(" \t\n\r\v\f") == std::string::npos;
}

ChunkProcessor makeChunkProcessor(std::shared_ptr<const AudioSampleSource> source) {
    const std::int64_t total = source->sampleCount();
    // Chunks overlap by 2 s so the merge can match their tokens across each seam. With mel-chunk context on,
    // each chunk after the first also reads one encoder frame before its start, decoded but not counted.
    return ChunkProcessor(std::move(source), total, 2.0, frameSamples, 0);
}

}  // namespace

// Models given here are stored just as loadModels stores them, without its log lines.
AsrManager::AsrManager(ASRConfig config, std::optional<AsrModels> models) : config_(std::move(config)) {
    if (models) {
        storeModels(*models);
    }
    // Done here rather than in the background so nothing outlives the recogniser: warm pool arrays of the
    // single-pass shapes, and an open progress session.
    sharedMLArrayCache().prewarm({{{1, maxModelSamples}, MLMultiArrayDataType::float32},
                                  {{1}, MLMultiArrayDataType::int32},
                                  {{2, 1, ASRConstants::decoderHiddenSize}, MLMultiArrayDataType::float32}});
    progressEmitter_.ensureSession();
}

// Each getter copies the shared pointer under the lock, so the caller keeps its model alive even
// if it is replaced or released right after.
std::shared_ptr<MLModel> AsrManager::preprocessorModel() const {
    std::lock_guard lock(mutex_);
    return preprocessorModel_;
}
std::shared_ptr<MLModel> AsrManager::encoderModel() const {
    std::lock_guard lock(mutex_);
    return encoderModel_;
}
std::shared_ptr<MLModel> AsrManager::decoderModel() const {
    std::lock_guard lock(mutex_);
    return decoderModel_;
}
std::shared_ptr<MLModel> AsrManager::jointModel() const {
    std::lock_guard lock(mutex_);
    return jointModel_;
}
std::optional<AsrModels> AsrManager::asrModels() const {
    std::lock_guard lock(mutex_);
    return asrModels_;
}
// Each setter replaces one pointer only. asrModels_ and the vocabulary stay as they were, so the
// loaded models and the stored set can differ until loadModels is called again.
void AsrManager::setPreprocessorModel(std::shared_ptr<MLModel> model) {
    std::lock_guard lock(mutex_);
    preprocessorModel_ = std::move(model);
}
void AsrManager::setEncoderModel(std::shared_ptr<MLModel> model) {
    std::lock_guard lock(mutex_);
    encoderModel_ = std::move(model);
}
void AsrManager::setDecoderModel(std::shared_ptr<MLModel> model) {
    std::lock_guard lock(mutex_);
    decoderModel_ = std::move(model);
}
void AsrManager::setJointModel(std::shared_ptr<MLModel> model) {
    std::lock_guard lock(mutex_);
    jointModel_ = std::move(model);
}
void AsrManager::setAsrModels(std::optional<AsrModels> models) {
    std::lock_guard lock(mutex_);
    asrModels_ = std::move(models);
}

std::int64_t AsrManager::decoderLayerCount() const {
    // modelVersion takes the lock itself, so none is held here.
    const auto version = modelVersion();
    // Two layers, as in every version but tdtCtc110m, until a model set says otherwise.
    return version ? version->decoderLayers() : 2;
}

std::optional<AsrModelVersion> AsrManager::modelVersion() const {
    std::lock_guard lock(mutex_);
    if (!asrModels_) {
        return std::nullopt;
    }
    return asrModels_->version;
}

Vocabulary AsrManager::vocabulary() const {
    std::lock_guard lock(mutex_);
    // Returns a copy of the vocabulary, made while the lock is held.
    return *vocabulary_;
}

void AsrManager::setVocabulary(Vocabulary vocabulary) {
    // The shared copy is built before locking so only the pointer swap happens under the lock;
    // passes that already took the old pointer keep using it.
    auto shared = std::make_shared<const Vocabulary>(std::move(vocabulary));
    std::lock_guard lock(mutex_);
    vocabulary_ = std::move(shared);
}

std::unique_ptr<AsrManager> AsrManager::makeWorkerClone() const {
    // The clone is built from the stored AsrModels. It returns null when no set is stored, even if
    // models were set one by one, and models swapped in later through the single-model setters are
    // not carried over.
    auto models = asrModels();
    if (!models) {
        return nullptr;
    }
    auto clone = std::make_unique<AsrManager>(config_, std::move(models));
    // Sharing the front-end mutex makes the clone's preprocessor and encoder runs take turns with
    // this recogniser's.
    clone->frontEndTurn_ = frontEndTurn_;
    return clone;
}

std::shared_ptr<ProgressStream> AsrManager::transcriptionProgressStream() { return progressEmitter_.ensureSession(); }

bool AsrManager::isAvailable() const {
    std::lock_guard lock(mutex_);
    if (!decoderModel_ || !jointModel_) {
        return false;
    }
    // Decoder and joint are always required. With no stored set, or a fused-encoder version, the
    // preprocessor alone completes the front end; a split front end also needs encoderModel_.
    if (!asrModels_ || asrModels_->version.hasFusedEncoder()) {
        return preprocessorModel_ != nullptr;
    }
    return preprocessorModel_ && encoderModel_;
}

void AsrManager::storeModels(const AsrModels& models) {
    // The vocabulary copy is made before the lock is taken.
    auto vocabulary = std::make_shared<const Vocabulary>(models.vocabulary);
    std::lock_guard lock(mutex_);
    asrModels_ = models;
    preprocessorModel_ = models.preprocessor;
    // When the set does not use a split front end, the encoder pointer stays null and each pass
    // skips the separate encoder run.
    encoderModel_ = models.usesSplitFrontend() ? models.encoder : nullptr;
    decoderModel_ = models.decoder;
    jointModel_ = models.joint;
    vocabulary_ = std::move(vocabulary);
}

void AsrManager::loadModels(const AsrModels& models) {
    logger_.info("Loading AsrManager with provided models");
    storeModels(models);
    logger_.info("AsrManager loaded successfully with provided models");
}

// The audio array has the span's own length N and is taken from the shared cache. The pass in this
// file hands it back through CacheReturn. audio_length is actualLength when given, else N, so a
// window zero-padded to the full model length can report fewer real samples.
std::shared_ptr<MLDictionaryFeatureProvider> AsrManager::preparePreprocessorInput(
    std::span<const float> samples, std::optional<std::int64_t> actualLength) {
    const auto count = static_cast<std::int64_t>(samples.size());
    auto audio = sharedMLArrayCache().getArray({1, count}, MLMultiArrayDataType::float32);
    std::copy(samples.begin(), samples.end(), static_cast<float*>(audio->dataPointer()));
    auto length = MLMultiArray::make({1}, MLMultiArrayDataType::int32);
    length->setValue(std::size_t{0}, static_cast<double>(actualLength.value_or(count)));
    return std::make_shared<MLDictionaryFeatureProvider>(
        MLFeatureDictionary{{"audio_signal", MLFeatureValue(audio)}, {"audio_length", MLFeatureValue(length)}});
}

// Clears only the array cache returned by sharedMLArrayCache; models and vocabulary stay loaded.
void AsrManager::reset() { sharedMLArrayCache().clear(); }

// Models are dropped under the lock, while the cache is cleared after it is released.
void AsrManager::cleanup() {
    {
        std::lock_guard lock(mutex_);
        asrModels_.reset();
        preprocessorModel_.reset();
        encoderModel_.reset();
        decoderModel_.reset();
        jointModel_.reset();
    }
    sharedMLArrayCache().clear();
    logger_.info("AsrManager resources cleaned up");
}

// Copies every model pointer, the version and the vocabulary in one locked step. A pass therefore
// works on a consistent set even if models are swapped while it runs.
AsrManager::LoadedSet AsrManager::snapshot() const {
    std::lock_guard lock(mutex_);
    LoadedSet set{.preprocessor = preprocessorModel_,
                  .encoder = encoderModel_,
                  .decoder = decoderModel_,
                  .joint = jointModel_,
                  .version = std::nullopt,
                  .vocabulary = vocabulary_};
    if (asrModels_) {
        set.version = asrModels_->version;
    }
    return set;
}

// The vocabulary pointer is copied under the lock and used outside it, so a concurrent
// setVocabulary cannot free the vocabulary being read.
std::string AsrManager::convertTokensToText(std::span<const std::int64_t> ids) const {
    std::shared_ptr<const Vocabulary> vocabulary;
    {
        std::lock_guard lock(mutex_);
        vocabulary = vocabulary_;
    }
    return sonoscribe::convertTokensToText(ids, *vocabulary);
}

std::string AsrManager::normalizedTimingToken(std::string_view piece) { return sonoscribe::normalizedTimingToken(piece); }

template <typename Body>
ASRResult AsrManager::withProgressSession(bool isLong, Body&& body) {
    // Short runs bypass the session entirely.
    if (!isLong) {
        return body();
    }
    progressEmitter_.ensureSession();
    // The session is finished only after the body returns. Any exception, cancellation included,
    // fails the session and is then rethrown unchanged.
    try {
        ASRResult result = body();
        progressEmitter_.finishSession();
        return result;
    } catch (...) {
        progressEmitter_.failSession(std::current_exception());
        throw;
    }
}

ASRResult AsrManager::transcribe(std::span<const float> samples, TdtDecoderState& decoderState,
                                 std::optional<Language> language, CancellationToken cancellation) {
    // Only audio longer than one model window is chunked, and only chunking reports progress.
    const bool isLong = static_cast<std::int64_t>(samples.size()) > maxModelSamples;
    return withProgressSession(isLong,
                               [&] { return transcribeWithState(samples, decoderState, language, cancellation); });
}

ASRResult AsrManager::transcribe(const PCMBuffer& buffer, TdtDecoderState& decoderState,
                                 std::optional<Language> language, CancellationToken cancellation) {
    // The converter resamples the buffer into a local vector, and the sample overload does the
    // rest.
    const std::vector<float> samples = audioConverter_.resampleBuffer(buffer);
    return transcribe(std::span<const float>(samples), decoderState, language, std::move(cancellation));
}

ASRResult AsrManager::transcribe(const std::filesystem::path& file, TdtDecoderState& decoderState,
                                 std::optional<Language> language, CancellationToken cancellation) {
    // With streaming off, every file is resampled whole into memory.
    if (config_.streamingEnabled) {
        const AudioFile audioFile(file);
        // Estimated converted length: a 44.1 kHz file of 441,000 frames with sampleRate 16,000
        // gives ceil(16000 / 44100 × 441000) = 160,000 samples.
        const double rate = audioFile.processingFormat().sampleRate;
        // Estimated from the file's own length, so a long file goes to disk without first being decoded whole
        // into memory.
        const double estimate = std::ceil(static_cast<double>(config_.sampleRate) / rate *
                                          static_cast<double>(audioFile.length()));
        // Only an estimate strictly above streamingThreshold goes disk-backed; an equal or smaller
        // one takes the in-memory path.
        if (estimate > static_cast<double>(config_.streamingThreshold)) {
            return transcribeDiskBacked(file, decoderState, language, std::move(cancellation));
        }
    }
    const std::vector<float> samples = audioConverter_.resampleAudioFile(file);
    return transcribe(std::span<const float>(samples), decoderState, language, std::move(cancellation));
}

ASRResult AsrManager::transcribeDiskBacked(const std::filesystem::path& file, TdtDecoderState&,
                                           std::optional<Language> language, CancellationToken cancellation) {
    // Checked before conversion, so a recogniser without models does no disk work.
    if (!isAvailable()) {
        throw ASRError::notInitialized();
    }
    // Taken before conversion and passed to the chunk processor with the source.
    const auto startTime = std::chrono::steady_clock::now();
    DiskBackedSource converted =
        AudioSourceFactory().makeDiskBackedSource(file, static_cast<int>(config_.sampleRate));
    auto source = std::make_shared<const DiskBackedAudioSampleSource>(std::move(converted.source));
    // The temporary file goes whatever happens below.
    struct Cleanup {
        const DiskBackedAudioSampleSource& source;
        // Declared after source, so it is destroyed first, while the object it refers to is still
        // alive. It runs on normal return and on every exception, the too-short check below
        // included.
        ~Cleanup() { source.cleanup(); }
    } cleanup{*source};

    const std::int64_t count = source->sampleCount();
    // The converted count is only known after conversion, so too-short audio is rejected here, and
    // the temporary file is still removed.
    if (count < ASRConstants::minimumRequiredSamples(config_.sampleRate)) {
        throw ASRError::invalidAudioData();
    }
    // Disk-backed audio always goes through the chunk processor, even when it fits one window;
    // only the progress session depends on length.
    return withProgressSession(count > maxModelSamples, [&] {
        return makeChunkProcessor(source).process(
            *this, startTime, [this](double fraction) { reportProgress(fraction); }, language, cancellation);
    });
}

ASRResult AsrManager::transcribeWithState(std::span<const float> samples, TdtDecoderState& decoderState,
                                          std::optional<Language> language, CancellationToken cancellation) {
    if (!isAvailable()) {
        throw ASRError::notInitialized();
    }
    const auto count = static_cast<std::int64_t>(samples.size());
    // Length is checked against config_.sampleRate before any copy or model work.
    if (count < ASRConstants::minimumRequiredSamples(config_.sampleRate)) {
        throw ASRError::invalidAudioData();
    }
    const auto startTime = std::chrono::steady_clock::now();

    if (count > maxModelSamples) {
        // The span is copied into an owned array source that the chunk processor shares.
        auto source = std::make_shared<const ArrayAudioSampleSource>(std::vector<float>(samples.begin(), samples.end()));
        return makeChunkProcessor(std::move(source))
            .process(*this, startTime, [this](double fraction) { reportProgress(fraction); }, language, cancellation);
    }

    // Pads up to the next whole frame when that still fits the window; frameAlignedAudio shows the
    // rounding.
    FrameAligned aligned =
        frameAlignedAudio(std::vector<float>(samples.begin(), samples.end()), /*allowAlignment=*/true);
    // The model takes a fixed window; audio_length (the original length) tells it where the audio ends.
    aligned.samples.resize(static_cast<std::size_t>(maxModelSamples), 0.0f);
    PassArguments arguments;
    // originalLength is the frame-aligned length, not count. audio_length and the frame limit
    // therefore cover the zero tail of the last frame, but not the fill up to the window.
    arguments.originalLength = aligned.frameAlignedLength;
    arguments.language = language;
    arguments.cancellation = std::move(cancellation);
    const PassResult pass = executeMLInferenceWithTimings(aligned.samples, decoderState, arguments);
    // Covers the model pass only; text conversion and confidence below are not counted.
    const std::chrono::duration<double> processingTime = std::chrono::steady_clock::now() - startTime;

    const TdtHypothesis& hypothesis = pass.hypothesis;
    // The vocabulary is read after the pass, so one swapped in during the pass is the one used for
    // text and timings.
    const std::shared_ptr<const Vocabulary> vocabulary = snapshot().vocabulary;
    ASRResult result;
    result.text = sonoscribe::convertTokensToText(hypothesis.ySequence, *vocabulary);
    result.tokenTimings = createTokenTimings(hypothesis.ySequence, hypothesis.timestamps,
                                             hypothesis.tokenConfidences, hypothesis.tokenDurations, *vocabulary);
    result.confidence = calculateConfidence(static_cast<std::int64_t>(hypothesis.ySequence.size()),
                                            isBlankText(result.text), hypothesis.tokenConfidences, logger_);
    // Uses the unpadded count: 48,000 samples at 16,000 Hz gives 3.0 s, whatever the window
    // padding.
    result.duration = static_cast<double>(count) / static_cast<double>(config_.sampleRate);
    result.processingTime = processingTime.count();
    return result;
}

AsrManager::FrameAligned AsrManager::frameAlignedAudio(std::vector<float> samples, bool allowAlignment) {
    const auto count = static_cast<std::int64_t>(samples.size());
    // Integer ceiling to a multiple of frameSamples. If a frame were 1,000 samples, 2,500 would
    // become 3,000. A count already on a boundary, zero included, gives itself.
    const std::int64_t padded = (count + frameSamples - 1) / frameSamples * frameSamples;
    // Never past the model window: the padded samples must still fit one pass.
    if (allowAlignment && padded > count && padded <= maxModelSamples) {
        samples.resize(static_cast<std::size_t>(padded), 0.0f);
        return {std::move(samples), padded};
    }
    // Returned unpadded when alignment is off, the count is already aligned, or padding would pass
    // the window; the reported length is then the original count.
    return {std::move(samples), count};
}

std::shared_ptr<MLMultiArray> AsrManager::extractFeatureValue(const MLFeatureProvider& provider, std::string_view key,
                                                              const std::string& errorMessage) {
    auto value = provider.featureValue(key);
    // One error covers both a missing key and a value that is not a multi-array.
    if (!value || !value->multiArrayValue()) {
        throw ASRError::processingFailed(errorMessage);
    }
    return value->multiArrayValue();
}

std::shared_ptr<const MLFeatureProvider> AsrManager::prepareEncoderInput(
    const MLModel& encoder, const std::shared_ptr<const MLFeatureProvider>& preprocessorOutput,
    const MLFeatureProvider& originalInput) {
    const auto& inputs = encoder.modelDescription().inputDescriptionsByName;
    // When the preprocessor output already names every encoder input, it is passed through as is,
    // with no new dictionary built.
    const bool complete = std::all_of(inputs.begin(), inputs.end(), [&](const auto& entry) {
        return preprocessorOutput->featureValue(entry.first).has_value();
    });
    if (complete) {
        return preprocessorOutput;
    }
    MLFeatureDictionary features;
    // Each input is taken from the preprocessor output first, then from the preprocessor's own
    // input. Features that the encoder does not declare are left out.
    for (const auto& [name, description] : inputs) {
        auto value = preprocessorOutput->featureValue(name);
        if (!value) {
            value = originalInput.featureValue(name);
        }
        if (!value) {
            // Joins feature names with commas for the error text; a std::set yields them in sorted
            // order.
            auto joined = [](const std::set<std::string>& names) {
                std::string text;
                for (const auto& each : names) {
                    text += (text.empty() ? "" : ", ") + each;
                }
                return text;
            };
            throw ASRError::processingFailed("Missing required encoder input: " + name + ". Available inputs: " +
                                             joined(preprocessorOutput->featureNames()) +
                                             ", fallback inputs: " + joined(originalInput.featureNames()));
        }
        features.emplace(name, *value);
    }
    return std::make_shared<MLDictionaryFeatureProvider>(std::move(features));
}

AsrManager::PassResult AsrManager::executeMLInferenceWithTimings(std::span<const float> samples,
                                                                 TdtDecoderState& decoderState,
                                                                 const PassArguments& arguments) {
    // originalLength lets audio_length report fewer samples than the padded span holds.
    const auto input = preparePreprocessorInput(samples, arguments.originalLength);
    // Bound at once so the cached audio array goes back even if locking, a prediction or decoding
    // throws.
    const CacheReturn audioReturn(input->featureValue("audio_signal")->multiArrayValue());

    // Only the preprocessor is checked before the front end runs; version, decoder and joint are
    // checked once it has finished.
    const LoadedSet set = snapshot();
    if (!set.preprocessor) {
        throw ASRError::notInitialized();
    }
    std::shared_ptr<const MLFeatureProvider> encoderOutput;
    {
        // One front-end pass at a time across a recogniser and its chunk workers: each pass holds scratch the size
        // of the encoder's activations and already spreads over the runtime's threads; decoding still overlaps.
        const std::lock_guard turn(*frontEndTurn_);
        // Cancellation is checked inside the turn, just before each prediction, so a cancelled
        // pass releases the turn without running that model.
        arguments.cancellation.checkCancellation();
        encoderOutput = set.preprocessor->prediction(*input, predictionOptions_);
        // A null encoder means a fused front end, whose preprocessor output must already hold
        // "encoder" and "encoder_length".
        if (set.encoder) {
            const auto encoderInput = prepareEncoderInput(*set.encoder, encoderOutput, *input);
            arguments.cancellation.checkCancellation();
            encoderOutput = set.encoder->prediction(*encoderInput, predictionOptions_);
        }
    }
    const auto encoded = extractFeatureValue(*encoderOutput, "encoder", "Invalid encoder output");
    const auto lengthArray = extractFeatureValue(*encoderOutput, "encoder_length", "Invalid encoder output length");
    // An empty length array would leave no element 0 to read below.
    if (lengthArray->count() < 1) {
        throw ASRError::processingFailed("Invalid encoder output length");
    }
    const double lengthValue = lengthArray->value(std::size_t{0});
    // A model output: a NaN, negative or absurd length must not reach the integer cast below.
    if (!std::isfinite(lengthValue) || lengthValue < 0 || lengthValue > 1e9) {
        throw ASRError::processingFailed("Invalid encoder output length");
    }
    const auto encoderSequenceLength = static_cast<std::int64_t>(lengthValue);

    // Unless the caller supplies actualAudioFrames, the frame limit is the effective count over
    // frameSamples, rounded up. For a single window the count is frame-aligned, so the division is
    // exact.
    const std::int64_t effective = arguments.originalLength.value_or(static_cast<std::int64_t>(samples.size()));
    const std::int64_t frameLimit = arguments.actualAudioFrames.value_or(
        static_cast<std::int64_t>(std::ceil(static_cast<double>(effective) / static_cast<double>(frameSamples))));

    if (!set.version || !set.decoder || !set.joint) {
        throw ASRError::notInitialized();
    }
    PassResult result;
    result.hypothesis =
        tdtDecodeWithTimings(set, encoded, encoderSequenceLength, frameLimit, decoderState, arguments);
    result.encoderSequenceLength = encoderSequenceLength;
    return result;
}

TdtHypothesis AsrManager::tdtDecodeWithTimings(const LoadedSet& set,
                                               const std::shared_ptr<MLMultiArray>& encoderOutput,
                                               std::int64_t encoderSequenceLength, std::int64_t actualAudioFrames,
                                               TdtDecoderState& decoderState, const PassArguments& arguments) const {
    // The config is copied per call and given the version's blank id and encoder hidden size, so
    // config_ itself never changes.
    const AsrModelVersion version = *set.version;
    ASRConfig decoderConfig = config_;
    decoderConfig.tdtConfig.blankId = version.blankId();
    decoderConfig.encoderHiddenSize = version.encoderHiddenSize();

    TdtDecoderV3::Arguments decode;
    decode.encoderOutput = encoderOutput;
    decode.encoderSequenceLength = encoderSequenceLength;
    decode.actualAudioFrames = actualAudioFrames;
    decode.contextFrameAdjustment = arguments.contextFrameAdjustment;
    decode.isLastChunk = arguments.isLastChunk;
    decode.globalFrameOffset = arguments.globalFrameOffset;
    decode.cancellation = arguments.cancellation;

    // Every TDT version decodes with TdtDecoderV3, and decoderState is updated in place. Only v3
    // receives the language, vocabulary, emission cutoff and initial time index; the other
    // versions ignore those fields.
    switch (version) {
        case AsrModelVersion::v3:
            decode.language = arguments.language;
            decode.vocabulary = set.vocabulary.get();
            decode.emitTokensAfterGlobalFrame = arguments.emitTokensAfterGlobalFrame;
            decode.initialTimeIndexOverride = arguments.initialTimeIndexOverride;
            return TdtDecoderV3(decoderConfig).decodeWithTimings(decode, *set.decoder, *set.joint, decoderState);
        case AsrModelVersion::v2:
        case AsrModelVersion::tdtCtc110m:
            if (arguments.language) {
                logger_.debug("Ignoring `language` hint: script filtering requires the v3 joint decoder; loaded "
                              "model is " + std::string(version.name()) + ".");
            }
            // The config is passed through TdtDecoderV2, and its config member then drives a V3
            // decoder.
            return TdtDecoderV3(TdtDecoderV2(decoderConfig).config)
                .decodeWithTimings(decode, *set.decoder, *set.joint, decoderState);
        case AsrModelVersion::ctcZhCn:
            throw ASRError::processingFailed(
                "CTC-only model .ctcZhCn does not support TDT decoding. Use CtcZhCnManager instead.");
        case AsrModelVersion::tdtJa:
            if (arguments.language) {
                logger_.debug("Ignoring `language` hint for tdtJa: TokenLanguageFilter currently supports "
                              "Latin/Cyrillic only; Japanese output is always kept.");
            }
            return TdtDecoderV3(decoderConfig).decodeWithTimings(decode, *set.decoder, *set.joint, decoderState);
    }
    // Reached only when the switch matches none of the listed versions.
    throw ASRError::notInitialized();
}

}  // namespace sonoscribe
