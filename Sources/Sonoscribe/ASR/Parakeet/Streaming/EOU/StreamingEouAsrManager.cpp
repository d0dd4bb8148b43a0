/*
 * Turns a stream of PCM audio into a running transcript with token times and end-of-utterance
 * events, using a streaming encoder and an RNN-T decoder. Audio is resampled into audioBuffer_,
 * and drainFullChunks cuts it into windows of chunkSamples that advance by shiftSamples. For each
 * window, processChunkAndDecode computes mel frames, runs the encoder with the four carried
 * caches, decodes the output, commits the new caches and updates tokens, counters and the debounce
 * state; notify then reports the result. loadModels has to succeed before process or finish can
 * decode; until then processChunkAndDecode throws notInitialized. The public methods that touch
 * mutable state take mutex_, and the private helpers expect it to be held already.
 */
#include "Sonoscribe/ASR/Parakeet/Streaming/EOU/StreamingEouAsrManager.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <fstream>
#include <map>
#include <system_error>

#include <nlohmann/json.hpp>

#include "Platform/CoreML/MLFeatureProvider.hpp"
#include "Platform/Foundation/ApplicationSupport.hpp"
#include "Sonoscribe/ASR/Parakeet/ASRError.hpp"
#include "Sonoscribe/ASR/Parakeet/SlidingWindow/TDT/Decoder/EncoderFrameView.hpp"
#include "Sonoscribe/ASR/Parakeet/Streaming/EOU/EouModelFeatures.hpp"
#include "Sonoscribe/ASR/Parakeet/Streaming/EncoderCacheManager.hpp"
#include "Sonoscribe/DownloadUtils.hpp"
#include "Sonoscribe/ModelNames.hpp"

namespace sonoscribe {
namespace {

namespace fs = std::filesystem;
namespace features = EouModelFeatures;
using Shape = std::vector<std::int64_t>;

// The rate of every sample in audioBuffer_; every conversion between samples and milliseconds
// below divides or multiplies by it, so 8000 samples are 500 ms.
constexpr std::int64_t kSampleRate = 16000;

// Turns the fixed-size shape constants in EouModelFeatures into the vector form that the
// EncoderCacheManager helpers take.
template <std::size_t N>
Shape shapeOf(const std::array<std::int64_t, N>& dims) {
    return Shape(dims.begin(), dims.end());
}

// The error_code overload never throws: a path whose status cannot be read, for example because of
// missing permissions, simply counts as absent.
bool pathExists(const fs::path& path) {
    std::error_code ignored;
    return fs::exists(path, ignored);
}

// A cache output replaces its input only in the same shape and element type; anything else would poison every
// later chunk.
std::shared_ptr<MLMultiArray> nextCache(const MLFeatureProvider& result, std::string_view name,
                                        const std::shared_ptr<MLMultiArray>& current) {
    // A feature that is missing or not a multi-array keeps the current cache, so the encoder may
    // leave out any of the new_ outputs without harm.
    const auto value = result.featureValue(name);
    auto array = value ? value->multiArrayValue() : nullptr;
    if (!array) {
        return current;
    }
    // For example, a float16 or reshaped new_cache_last_time is rejected here, before anything is
    // committed, so the chunk fails as a whole.
    if (array->dataType() != current->dataType() || array->shape() != current->shape()) {
        throw ASRError::processingFailed("Model output " + std::string(name) + " is " + describe(array->dataType()) +
                                         " " + describeShape(array->shape()) + ", expected " +
                                         describe(current->dataType()) + " " + describeShape(current->shape()));
    }
    return array;
}

}  // namespace

StreamingEouAsrManager::StreamingEouAsrManager(MLModelConfiguration configuration, StreamingChunkSize chunkSize,
                                               std::int64_t eouDebounceMs, bool debugFeatures)
    : chunkSize_(chunkSize),
      eouDebounceMs_(eouDebounceMs),
      configuration_(std::move(configuration)),
      debugFeatures_(debugFeatures),
      modelLoader_([](const fs::path& path, const MLModelConfiguration& configuration) {
          // The default loader; tests or callers can replace it with setModelLoader before the
          // models are loaded.
          return MLModel::load(path, configuration);
      }) {
    logger_.info("Initialized with chunk size: " + std::to_string(chunkSize_.durationMs()) +
                 "ms, EOU debounce: " + std::to_string(eouDebounceMs_) + "ms");
}

// Returns a copy taken under the lock, so a concurrent loadModels that replaces configuration_
// cannot tear the value.
MLModelConfiguration StreamingEouAsrManager::configuration() const {
    std::lock_guard lock(mutex_);
    return configuration_;
}

bool StreamingEouAsrManager::eouDetected() const {
    std::lock_guard lock(mutex_);
    return eouDetected_;
}

std::int64_t StreamingEouAsrManager::eouDebounceMs() const {
    std::lock_guard lock(mutex_);
    return eouDebounceMs_;
}

// Only the comparison in processChunkAndDecode reads this value, so a candidate that is already
// running is judged against the new value from its next chunk on.
void StreamingEouAsrManager::setEouDebounceMs(std::int64_t milliseconds) {
    std::lock_guard lock(mutex_);
    eouDebounceMs_ = milliseconds;
}

std::int64_t StreamingEouAsrManager::processedChunks() const {
    std::lock_guard lock(mutex_);
    return processedChunks_;
}

std::int64_t StreamingEouAsrManager::totalSamplesProcessed() const {
    std::lock_guard lock(mutex_);
    return totalSamplesProcessed_;
}

std::size_t StreamingEouAsrManager::bufferedSampleCount() const {
    std::lock_guard lock(mutex_);
    return audioBuffer_.size();
}

void StreamingEouAsrManager::setModelLoader(ModelLoader loader) {
    std::lock_guard lock(mutex_);
    modelLoader_ = std::move(loader);
}

// Reads only the immutable chunk size, so it takes no lock; a 160 ms chunk size gives "Parakeet
// EOU 120M (160ms)".
std::string StreamingEouAsrManager::displayName() const {
    return "Parakeet EOU 120M (" + std::to_string(chunkSize_.durationMs()) + "ms)";
}

// MARK: - Locating, downloading and loading

fs::path StreamingEouAsrManager::defaultCacheDirectory() { return modelsBaseDirectory() / "parakeet-eou-streaming"; }

// Uses the default cache directory, keeps the current configuration and reports no download
// progress.
void StreamingEouAsrManager::loadModels() {
    loadModels(/*to=*/std::nullopt, /*configuration=*/std::nullopt, /*progressHandler=*/{});
}

void StreamingEouAsrManager::loadModels(const std::optional<fs::path>& to,
                                        const std::optional<MLModelConfiguration>& configuration,
                                        const DownloadProgressHandler& progressHandler) {
    // The lock is held across the download and the load, so every other operation waits until both
    // finish.
    std::lock_guard lock(mutex_);
    if (configuration) {
        configuration_ = *configuration;
    }
    // The chunk size decides which repository is fetched, so each chunk size has its own folder
    // under base.
    const Repo repo = chunkSize_.repo();
    const fs::path base = to.value_or(defaultCacheDirectory());
    const fs::path folder = base / repo.folderName();
    const auto& required = ModelNames::ParakeetEOU::requiredModels();
    // The folder counts as cached only if every required name exists; a single missing file
    // triggers a download of the whole repository.
    const bool cached = std::all_of(required.begin(), required.end(),
                                    [&](const std::string& name) { return pathExists(folder / name); });
    if (cached) {
        logger_.info("Using cached Parakeet EOU models at " + folder.string());
    } else {
        logger_.info("Downloading Parakeet EOU models to " + base.string() + "...");
        // A download failure throws here, before loadFolder, and the models already loaded stay in
        // place.
        DownloadUtils::downloadRepo(repo, base, /*variant=*/std::nullopt, {}, progressHandler);
    }
    // Loads from the repository folder inside base, not from base itself.
    loadFolder(folder);
}

// Skips the cache check and the download; the folder must already hold the compiled models and the
// vocabulary.
void StreamingEouAsrManager::loadModels(const fs::path& folder) {
    std::lock_guard lock(mutex_);
    loadFolder(folder);
}

// Expects mutex_ to be held by the caller. Every model, the tokenizer, the decoder and the fresh
// caches are built in locals first, so any throw leaves the recogniser exactly as it was.
void StreamingEouAsrManager::loadFolder(const fs::path& folder) {
    logger_.info("Loading CoreML models from " + folder.string() + "...");
    auto encoder = modelLoader_(folder / ModelNames::ParakeetEOU::encoderFile, configuration_);
    auto decoder = modelLoader_(folder / ModelNames::ParakeetEOU::decoderFile, configuration_);
    auto joint = modelLoader_(folder / ModelNames::ParakeetEOU::jointFile, configuration_);
    auto tokenizer = std::make_shared<const Tokenizer>(folder / ModelNames::ParakeetEOU::vocab);
    auto rnntDecoder = std::make_unique<RnntDecoder>(decoder, joint);
    // The new decoder starts from its own initial state, and the caches start zeroed, so a reload
    // begins a fresh stream.
    Caches caches = initialCaches();

    // The commit phase uses only moves and assignments of already built objects, so nothing here
    // is expected to fail halfway.
    streamingEncoder_ = std::move(encoder);
    decoder_ = std::move(decoder);
    joint_ = std::move(joint);
    tokenizer_ = std::move(tokenizer);
    rnntDecoder_ = std::move(rnntDecoder);
    caches_ = std::move(caches);
    // Audio buffered for the old models is dropped, but the accumulated tokens, timestamps and
    // counters are kept until reset() or finish().
    audioBuffer_.clear();
    logger_.info("Models loaded successfully.");
}

// Builds zero-filled state: pre_cache as [1, melBands, preCacheSize] float32, and the channel,
// time and length caches in the shapes from EouModelFeatures (float32, float32, int32).
StreamingEouAsrManager::Caches StreamingEouAsrManager::initialCaches() const {
    Caches caches;
    caches.preCache = EncoderCacheManager::createZeroArray({1, features::melBands, chunkSize_.preCacheSize()},
                                                           MLMultiArrayDataType::float32);
    // createInitialCaches returns a tuple in the order channel, time, len, and std::tie unpacks it
    // into the matching fields.
    std::tie(caches.cacheLastChannel, caches.cacheLastTime, caches.cacheLastChannelLen) =
        EncoderCacheManager::createInitialCaches({shapeOf(features::cacheLastChannelShape),
                                                  shapeOf(features::cacheLastTimeShape),
                                                  shapeOf(features::cacheLastChannelLenShape)});
    return caches;
}

// Replaces only the encoder caches; the RNN-T decoder state is reset separately in resetLocked.
// The caller must hold mutex_.
void StreamingEouAsrManager::resetStates() { caches_ = initialCaches(); }

// MARK: - Resetting and releasing

void StreamingEouAsrManager::resetLocked() noexcept {
    // The buffers and counters are cleared before the fallible cache rebuild, so they are reset
    // even if allocating the new caches fails.
    audioBuffer_.clear();
    accumulatedTokenIds_.clear();
    accumulatedTokenTimestampsMs_.clear();
    accumulatedRawTokenStrings_.clear();
    accumulatedEouTimestampsMs_.clear();
    debugFeatureBuffer_.clear();
    processedChunks_ = 0;
    eouDetected_ = false;
    eouFirstDetectedAt_.reset();
    totalSamplesProcessed_ = 0;
    // If initialCaches throws, caches_ is never assigned and keeps its old tensors, and the
    // decoder reset is skipped; the error is only logged because this function is noexcept.
    try {
        resetStates();
        // The decoder is null before the first load and after cleanup(); in those cases there is
        // no decoder state to reset.
        if (rnntDecoder_) {
            rnntDecoder_->resetState();
        }
    } catch (const std::exception& error) {
        logger_.error(std::string("Failed to reset states: ") + error.what());
    }
}

void StreamingEouAsrManager::reset() {
    std::lock_guard lock(mutex_);
    resetLocked();
}

// Also clears the callbacks' inputs but not the callbacks themselves, so a later loadModels
// resumes with the same callbacks.
void StreamingEouAsrManager::cleanup() noexcept {
    std::lock_guard lock(mutex_);
    resetLocked();
    streamingEncoder_.reset();
    decoder_.reset();
    joint_.reset();
    rnntDecoder_.reset();
    tokenizer_.reset();
    // Empty caches make complete() false, so any later chunk throws notInitialized until the
    // models are loaded again.
    caches_ = {};
    logger_.info("StreamingEouAsrManager resources cleaned up");
}

// MARK: - Audio intake

void StreamingEouAsrManager::appendAudio(const PCMBuffer& buffer) {
    // Resampling runs before the lock is taken, so the lock is held only for the append.
    std::vector<float> samples = audioConverter_.resampleBuffer(buffer);
    std::lock_guard lock(mutex_);
    audioBuffer_.insert(audioBuffer_.end(), samples.begin(), samples.end());
}

std::string StreamingEouAsrManager::process(const PCMBuffer& audioBuffer) {
    // The same intake as appendAudio, followed by decoding of every complete chunk now in the
    // buffer.
    std::vector<float> samples = audioConverter_.resampleBuffer(audioBuffer);
    std::lock_guard lock(mutex_);
    audioBuffer_.insert(audioBuffer_.end(), samples.begin(), samples.end());
    drainFullChunks();
    // The transcript is delivered through the partial and end-of-utterance callbacks and through
    // finish(), never through this return value.
    return "";
}

void StreamingEouAsrManager::processBufferedAudio() {
    std::lock_guard lock(mutex_);
    drainFullChunks();
}

void StreamingEouAsrManager::injectSilence(double seconds) {
    std::lock_guard lock(mutex_);
    // floor drops the fraction of a sample: 0.5 s gives 8000 samples, and 0.00005 s gives
    // floor(0.8) = 0, which appends nothing.
    const double samples = std::floor(seconds * static_cast<double>(kSampleRate));
    // 2^63 is exactly representable; anything from there on does not fit a signed 64-bit count.
    constexpr double limit = 9223372036854775808.0;
    const auto refuse = [&] {
        logger_.warning("Ignoring silence of " + std::to_string(seconds) +
                        " s: a duration must be finite, not negative and fit the sample buffer");
    };
    // The checks are ordered so that the double is compared with 2^63 before it is cast to uint64;
    // converting an out-of-range double to an integer is undefined behaviour. The last check keeps
    // size() + samples from overflowing before resize.
    if (!std::isfinite(seconds) || seconds < 0 || samples >= limit ||
        static_cast<std::uint64_t>(samples) > audioBuffer_.max_size() - audioBuffer_.size()) {
        refuse();
        return;
    }
    try {
        // Zeros only extend the buffer; they are decoded by the next process, processBufferedAudio
        // or finish.
        audioBuffer_.resize(audioBuffer_.size() + static_cast<std::size_t>(samples), 0.0f);
    } catch (const std::bad_alloc&) {
        refuse();  // resize() left the buffer as it was
    }
}

void StreamingEouAsrManager::drainFullChunks() {
    // With shiftSamples below chunkSamples, consecutive chunks overlap by chunkSamples -
    // shiftSamples samples, as the header describes for 160 ms and 320 ms.
    const auto chunkSamples = static_cast<std::size_t>(chunkSize_.chunkSamples());
    const auto shiftSamples = static_cast<std::size_t>(chunkSize_.shiftSamples());
    // Runs until fewer than chunkSamples remain; the leftover stays buffered for the next intake
    // or for finish().
    while (audioBuffer_.size() >= chunkSamples) {
        // If decoding throws, the erase below is skipped, so the chunk stays at the front of the
        // buffer and a later call retries it.
        const ChunkOutcome outcome = processChunkAndDecode(std::span<const float>(audioBuffer_.data(), chunkSamples));
        // Only the shift is removed, so the samples after it remain as the start of the next
        // chunk; min keeps the erase inside the buffer when the shift is longer than what is
        // buffered.
        audioBuffer_.erase(audioBuffer_.begin(),
                           audioBuffer_.begin() + static_cast<std::ptrdiff_t>(std::min(audioBuffer_.size(),
                                                                                         shiftSamples)));
        // Callbacks run after the erase and while mutex_ is still held. A callback that calls back
        // into this object's locking methods would lock the non-recursive std::mutex a second time
        // from the same thread.
        notify(outcome);
    }
}

std::string StreamingEouAsrManager::finish() {
    std::lock_guard lock(mutex_);
    // Every complete chunk first, then the rest zero-padded to one chunk; the padding goes into a copy so that a
    // failure leaves the buffer as it was.
    drainFullChunks();
    // The tail is shorter than one chunk; with 1000 samples left and a 2560-sample chunk, 1560
    // zeros are appended to the copy.
    if (!audioBuffer_.empty()) {
        std::vector<float> tail = audioBuffer_;
        // Resizing the copy rather than audioBuffer_ keeps the real samples intact if
        // processChunkAndDecode throws.
        tail.resize(static_cast<std::size_t>(chunkSize_.chunkSamples()), 0.0f);
        const ChunkOutcome outcome = processChunkAndDecode(tail);
        // The padded tail counts as one processed chunk and adds a full shiftSamples to
        // totalSamplesProcessed_, as any other chunk does.
        audioBuffer_.clear();
        notify(outcome);
    }
    // Without a tokenizer, no models were loaded; an empty string is returned, and the accumulated
    // lists are left as they are.
    if (!tokenizer_) {
        return "";
    }
    // Only the transcript lists are cleared. The caches, decoder state, counters and eouDetected_
    // are kept, so only reset() returns to a fresh stream.
    std::string text = tokenizer_->decode(accumulatedTokenIds_);
    accumulatedTokenIds_.clear();
    accumulatedTokenTimestampsMs_.clear();
    accumulatedRawTokenStrings_.clear();
    accumulatedEouTimestampsMs_.clear();
    return text;
}

// MARK: - One chunk

StreamingEouAsrManager::ChunkOutcome StreamingEouAsrManager::processChunkAndDecode(std::span<const float> chunk) {
    // A partly initialised recogniser is refused as a whole; complete() requires all four caches.
    if (!streamingEncoder_ || !caches_.complete() || !rnntDecoder_) {
        throw ASRError::notInitialized();
    }
    // The mel is computed from this chunk's samples alone; the encoder's caches carry whatever
    // context earlier chunks left behind.
    const AudioMelSpectrogram::FlatResult mel = melProcessor_.computeFlat(chunk, 0.0f);
    const std::int64_t frames = mel.numFrames;
    // The flat mel is copied as it stands into a [1, melBands, frames] tensor, so mel.mel is taken
    // to hold melBands * frames values in that layout.
    auto audioSignal = MLMultiArray::make({1, features::melBands, frames}, MLMultiArrayDataType::float32);
    std::copy(mel.mel.begin(), mel.mel.end(), audioSignal->storage<float>().begin());
    auto audioLength = MLMultiArray::make({1}, MLMultiArrayDataType::int32);
    // audio_length is the valid mel length, which is kept separately from the frame count used for
    // the tensor shape.
    audioLength->storage<std::int32_t>()[0] = mel.melLength;

    // The current caches are passed in as they are; the encoder's outputs are separate arrays that
    // only replace them at the commit below.
    const MLDictionaryFeatureProvider input(std::map<std::string, std::shared_ptr<MLMultiArray>>{
        {std::string(features::audioSignal), audioSignal},
        {std::string(features::audioLength), audioLength},
        {std::string(features::preCache), caches_.preCache},
        {std::string(features::cacheLastChannel), caches_.cacheLastChannel},
        {std::string(features::cacheLastTime), caches_.cacheLastTime},
        {std::string(features::cacheLastChannelLen), caches_.cacheLastChannelLen}});
    // A prediction failure throws here, before anything is staged, so no state changes.
    const auto result = streamingEncoder_->prediction(input);

    // Everything the chunk changes is staged first and committed only once the decoder has succeeded.
    Caches next;
    // Each cache is validated on its own; a mismatch in any one of them aborts the chunk before
    // the commit.
    next.preCache = nextCache(*result, features::newPreCache, caches_.preCache);
    next.cacheLastChannel = nextCache(*result, features::newCacheLastChannel, caches_.cacheLastChannel);
    next.cacheLastTime = nextCache(*result, features::newCacheLastTime, caches_.cacheLastTime);
    next.cacheLastChannelLen = nextCache(*result, features::newCacheLastChannelLen, caches_.cacheLastChannelLen);
    // Only encoded_output is mandatory; the caches fall back to the old ones when missing, but
    // decoding is impossible without this output.
    const auto encodedValue = result->featureValue(features::encodedOutput);
    const auto encoded = encodedValue ? encodedValue->multiArrayValue() : nullptr;
    if (!encoded) {
        throw ASRError::processingFailed("Missing encoder output");
    }
    // The decoder is the last fallible model step, so committing after it is what makes a chunk
    // all or nothing.
    const DecodeResult decoded = rnntDecoder_->decodeWithEOU(*encoded, 0, 0, chunkSize_.validOutputLen());

    // From here on, the chunk's effects are recorded; its caches become the input of the next
    // chunk.
    caches_ = std::move(next);
    if (debugFeatures_) {
        debugFeatureBuffer_.insert(debugFeatureBuffer_.end(), mel.mel.begin(), mel.mel.end());
    }
    ChunkOutcome outcome;
    // Only tokens decide this flag; an end-of-utterance token alone does not trigger the partial
    // callback.
    outcome.producedTokens = !decoded.tokenIds.empty();
    accumulatedTokenIds_.insert(accumulatedTokenIds_.end(), decoded.tokenIds.begin(), decoded.tokenIds.end());
    if (tokenizer_) {
        // Each token gets its vocabulary piece, or a placeholder when there is none: id 42 without
        // a piece is recorded as "<id:42>".
        for (const std::int64_t id : decoded.tokenIds) {
            accumulatedRawTokenStrings_.push_back(tokenizer_->piece(id).value_or("<id:" + std::to_string(id) + ">"));
        }
    }
    if (outcome.producedTokens) {
        // processedChunks_ still holds this chunk's index here, so the base frame is the index
        // times the valid output length of each chunk.
        const auto times = computeTokenTimestampsMs(processedChunks_ * chunkSize_.validOutputLen(),
                                                    decoded.tokenFrames, chunkSize_.frameDurationMs());
        accumulatedTokenTimestampsMs_.insert(accumulatedTokenTimestampsMs_.end(), times.begin(), times.end());
    }
    // The counter advances by the shift and not the chunk length, because only the shift is new
    // audio; overlapping samples are not counted twice.
    totalSamplesProcessed_ += chunkSize_.shiftSamples();

    // Debounce: a candidate starts at a chunk that ends at the end-of-utterance token without any token, survives
    // only while every following chunk does the same, and is confirmed once that has lasted eouDebounceMs of
    // processed audio. After a confirmation nothing more is confirmed until reset().
    if (!decoded.eouDetected) {
        // A chunk without the end-of-utterance token breaks any running candidate.
        eouFirstDetectedAt_.reset();
    } else {
        if (outcome.producedTokens) {
            eouFirstDetectedAt_.reset();
        } else if (!eouFirstDetectedAt_) {
            // The candidate is stamped after this chunk's shift has been added, so the chunk that
            // starts it measures 0 ms. For example, with a 2560-sample shift, a candidate at 5120
            // samples reaches 160 ms on the next such chunk and 320 ms on the one after. A
            // debounce of 0 confirms at once.
            eouFirstDetectedAt_ = totalSamplesProcessed_;
            logger_.debug("EOU candidate at chunk " + std::to_string(processedChunks_) + ", starting debounce timer");
        }
        if (eouFirstDetectedAt_) {
            // Integer division truncates: 2000 samples gives 2000 * 1000 / 16000 = 125 ms.
            const std::int64_t elapsedMs = (totalSamplesProcessed_ - *eouFirstDetectedAt_) * 1000 / kSampleRate;
            if (elapsedMs >= eouDebounceMs_ && !eouDetected_) {
                eouDetected_ = true;
                logger_.info("EOU confirmed at chunk " + std::to_string(processedChunks_) + " after " +
                             std::to_string(elapsedMs) + "ms silence");
                // The end-of-utterance time is the end of all processed audio, so 48000 samples
                // are recorded as 3000 ms.
                accumulatedEouTimestampsMs_.push_back(totalSamplesProcessed_ * 1000 / kSampleRate);
                outcome.eouConfirmed = true;
            }
        }
    }
    // The counter is raised last, so the debounce log messages and the timestamp base above see
    // this chunk's zero-based index.
    ++processedChunks_;
    return outcome;
}

// The callbacks run once the chunk is committed and consumed, so one that throws cannot split a chunk.
void StreamingEouAsrManager::notify(const ChunkOutcome& outcome) {
    // There is no tokenizer before loading or after cleanup(), and both callbacks are skipped
    // then, because the text cannot be decoded.
    if (!tokenizer_) {
        return;
    }
    if (outcome.producedTokens && partialCallback_) {
        // Both callbacks receive the whole transcript accumulated since the last reset or finish,
        // not just this chunk's text.
        partialCallback_(tokenizer_->decode(accumulatedTokenIds_));
    }
    if (outcome.eouConfirmed && eouCallback_) {
        eouCallback_(tokenizer_->decode(accumulatedTokenIds_));
    }
}

// Adds each token's frame within its chunk to the chunk's base frame and scales by the frame
// duration. With base frame 6, token frame 1 and 80 ms frames, the token is at (6 + 1) * 80 = 560
// ms.
std::vector<std::int64_t> StreamingEouAsrManager::computeTokenTimestampsMs(
    std::int64_t baseFrame, const std::vector<std::int64_t>& tokenFrames, std::int64_t frameDurationMs) {
    std::vector<std::int64_t> times;
    times.reserve(tokenFrames.size());
    for (const std::int64_t frame : tokenFrames) {
        // The result is in milliseconds from the start of the stream, because the base frame
        // counts every earlier chunk.
        times.push_back((baseFrame + frame) * frameDurationMs);
    }
    return times;
}

// MARK: - Callbacks and reads

void StreamingEouAsrManager::setEouCallback(EouCallback callback) {
    std::lock_guard lock(mutex_);
    eouCallback_ = std::move(callback);
}

void StreamingEouAsrManager::setPartialCallback(PartialTranscriptCallback callback) {
    std::lock_guard lock(mutex_);
    partialCallback_ = std::move(callback);
}

// The StreamingAsrManager entry point, which routes to setPartialCallback so that both names set
// the same callback.
void StreamingEouAsrManager::setPartialTranscriptCallback(PartialTranscriptCallback callback) {
    setPartialCallback(std::move(callback));
}

// Decodes the whole accumulated token list on every call, so the cost grows with the transcript
// length.
std::string StreamingEouAsrManager::getPartialTranscript() const {
    std::lock_guard lock(mutex_);
    return tokenizer_ ? tokenizer_->decode(accumulatedTokenIds_) : std::string();
}

std::vector<std::int64_t> StreamingEouAsrManager::getTokenTimestampsMs() const {
    std::lock_guard lock(mutex_);
    return accumulatedTokenTimestampsMs_;
}

std::vector<std::string> StreamingEouAsrManager::getRawTokenStrings() const {
    std::lock_guard lock(mutex_);
    return accumulatedRawTokenStrings_;
}

std::vector<std::int64_t> StreamingEouAsrManager::getEouTimestampsMs() const {
    std::lock_guard lock(mutex_);
    return accumulatedEouTimestampsMs_;
}

// MARK: - Debug features

void StreamingEouAsrManager::saveDebugFeatures(const fs::path& path) const {
    // The lock keeps chunks from appending to debugFeatureBuffer_ while it is serialised.
    std::lock_guard lock(mutex_);
    nlohmann::ordered_json document;
    // ordered_json keeps the keys in insertion order, so mel_features comes before count in the
    // file.
    document["mel_features"] = debugFeatureBuffer_;
    document["count"] = debugFeatureBuffer_.size();
    const std::string text = document.dump(2);
    // errno is cleared first, so that a stale value from earlier code is not reported as this
    // file's error.
    errno = 0;
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file << text;
    // Flushing before the check makes write errors show up in the stream state, rather than being
    // lost when the stream is destroyed.
    file.flush();
    if (!file) {
        // If the stream failed without setting errno, EIO is reported instead of a zero error code
        // that would mean success.
        const int code = errno != 0 ? errno : EIO;
        throw fs::filesystem_error("Cannot write debug features", path, std::error_code(code, std::generic_category()));
    }
    logger_.info("Dumped " + std::to_string(debugFeatureBuffer_.size()) + " features to " + path.string());
}

}  // namespace sonoscribe
