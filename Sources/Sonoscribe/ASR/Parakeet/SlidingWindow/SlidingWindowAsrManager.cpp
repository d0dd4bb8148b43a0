/*
 * Runs streaming recognition by cutting incoming audio into overlapping windows, decoding each on
 * a background thread with an inner AsrManager, and publishing volatile and confirmed text.
 * streamAudio queues buffers on input_; runRecognitionTask, started by startStreaming, resamples
 * them into sampleBuffer_ and calls processWindow for each window whose chunk and right context
 * have arrived, then flushRemaining for the tail when input ends. mutex_ guards the shared state;
 * the thread releases it while it waits for audio, resamples, runs models or rescores, and
 * windowInFlight_ lets reset wait for a window being decoded. Decoder state carries across
 * windows, and lastEmittedFrame_ with token deduplication keeps overlapping context from being
 * emitted twice.
 */
#include "Sonoscribe/ASR/Parakeet/SlidingWindow/SlidingWindowAsrManager.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "Sonoscribe/ASR/Parakeet/ASRError.hpp"
#include "Sonoscribe/ASR/Parakeet/TokenTimings.hpp"
#include "Sonoscribe/Shared/DecimalText.hpp"
#include "Sonoscribe/Shared/UnicodeText.hpp"

namespace sonoscribe {

namespace {

constexpr std::int64_t sampleRate = ASRConstants::sampleRate;
constexpr std::int64_t frameSamples = ASRConstants::samplesPerEncoderFrame;
// The most trailing accumulated tokens compared against a new window's leading tokens when
// trimming their overlap.
constexpr std::int64_t maxOverlapTokens = 12;

// Joins with one space and skips the space when either side is empty: ("a","b") gives "a b",
// ("","b") gives "b", ("a","") gives "a".
std::string joinedTranscript(const std::string& confirmed, const std::string& volatileText) {
    if (confirmed.empty()) {
        return volatileText;
    }
    return volatileText.empty() ? confirmed : confirmed + " " + volatileText;
}

// Whitespace-only text counts as blank; calculateConfidence receives this flag.
bool isBlank(const std::string& text) { return UnicodeText::trimmed(text, UnicodeText::isWhiteSpace).empty(); }

}  // namespace

SlidingWindowAsrManager::SlidingWindowAsrManager(SlidingWindowAsrConfig config) : config_(std::move(config)) {
    logger_.info("Initialized SlidingWindowAsrManager with config: chunk=" + decimalText(config_.chunkSeconds) +
                 "s left=" + decimalText(config_.leftContextSeconds) +
                 "s right=" + decimalText(config_.rightContextSeconds) + "s");
}

// The queue is terminated and cancellation set before the join, so the thread cannot stay blocked
// on input while the destructor waits for it.
SlidingWindowAsrManager::~SlidingWindowAsrManager() {
    stopRecognition();
    joinRecognizer();
}

// Always fetches (when absent) and opens the v3 int8 models, then hands them to the other
// overload.
void SlidingWindowAsrManager::loadModels(const std::optional<std::filesystem::path>& to,
                                         const DownloadProgressHandler& progressHandler) {
    logger_.info("Loading ASR models...");
    const std::filesystem::path folder =
        AsrModels::download(to, /*force=*/false, AsrModelVersion::v3, ParakeetEncoderPrecision::int8, progressHandler);
    const AsrModels models =
        AsrModels::load(folder, /*configuration=*/std::nullopt, AsrModelVersion::v3, ParakeetEncoderPrecision::int8,
                        /*encoderComputeUnits=*/std::nullopt, progressHandler);
    loadModels(models);
}

void SlidingWindowAsrManager::loadModels(const AsrModels& models) {
    logger_.info("Loading SlidingWindowAsrManager with provided models");
    // A new inner manager replaces any earlier one; its decoding limits are fixed now from
    // config_.asrConfig(). Model loading then runs outside the lock.
    auto manager = std::make_shared<AsrManager>(config_.asrConfig());
    {
        std::lock_guard lock(mutex_);
        asrManager_ = manager;
    }
    manager->loadModels(models);
    logger_.info("SlidingWindowAsrManager loaded successfully");
}

// Each length must be finite and not negative. Lengths are truncated to whole samples before the
// sum. For example, streaming() gives 32000 + 176000 + 32000 = 240000 samples, and defaultConfig()
// gives 160000 + 240000 + 32000 = 432000; the sum is compared with maxModelSamples.
SlidingWindowAsrManager::Geometry SlidingWindowAsrManager::validatedGeometry() const {
    const std::pair<const char*, double> lengths[] = {{"chunkSeconds", config_.chunkSeconds},
                                                      {"leftContextSeconds", config_.leftContextSeconds},
                                                      {"rightContextSeconds", config_.rightContextSeconds}};
    for (const auto& [field, seconds] : lengths) {
        if (!std::isfinite(seconds) || seconds < 0) {
            throw SlidingWindowAsrError::invalidConfiguration(std::string(field) +
                                                              " must be finite and not negative, got " +
                                                              decimalText(seconds));
        }
    }
    const auto samples = [](double seconds) { return std::trunc(seconds * static_cast<double>(sampleRate)); };
    const double window = samples(config_.leftContextSeconds) + samples(config_.chunkSeconds) +
                          samples(config_.rightContextSeconds);
    if (!(window <= static_cast<double>(ASRConstants::maxModelSamples))) {
        throw SlidingWindowAsrError::invalidConfiguration(
            "a regular window (left + chunk + right) of " +
            decimalText(config_.leftContextSeconds + config_.chunkSeconds + config_.rightContextSeconds) +
            "s exceeds the recognizer's input of " + std::to_string(ASRConstants::maxModelSamples) + " samples (" +
            decimalText(ASRConstants::maxDurationSeconds) + "s)");
    }
    Geometry geometry{static_cast<std::int64_t>(samples(config_.chunkSeconds)),
                      static_cast<std::int64_t>(samples(config_.leftContextSeconds)),
                      static_cast<std::int64_t>(samples(config_.rightContextSeconds))};
    // A chunk under 1/16000 s truncates to 0 samples; the window loops would then never advance
    // nextWindowCenterStart_.
    if (geometry.chunkSamples < 1) {
        throw SlidingWindowAsrError::invalidConfiguration("a chunk of " + decimalText(config_.chunkSeconds) +
                                                          "s is shorter than one sample");
    }
    return geometry;
}

void SlidingWindowAsrManager::startStreaming(AudioSource source) {
    // Locks joinMutex_ before mutex_. joinRecognizer takes joinMutex_ alone, so a start cannot
    // overlap a join of the thread.
    std::lock_guard joinGuard(joinMutex_);
    std::lock_guard lock(mutex_);
    if (!asrManager_) {
        throw ASRError::notInitialized();
    }
    // Checks run in this order: models loaded, geometry valid, then no stream yet. The error names
    // the existing source, not the requested one.
    const Geometry geometry = validatedGeometry();
    if (started_) {
        throw SlidingWindowAsrError::streamAlreadyExists(audioSource_);
    }
    logger_.info("Starting sliding-window ASR engine for source: " + std::string(name(source)) + "...");
    // Built before any member changes, so a throw leaves the previous state untouched.
    TdtDecoderState state = TdtDecoderState::make(asrManager_->decoderLayerCount());
    audioSource_ = source;
    geometry_ = geometry;
    decoderState_ = std::move(state);
    accumulatedTokens_.clear();
    lastEmittedFrame_.reset();
    // The new thread first locks mutex_, so it cannot touch state until this call releases the
    // lock.
    recognizer_ = std::thread([this] { runRecognitionTask(); });
    started_ = true;
    logger_.info("Sliding-window ASR engine started successfully");
}

// Takes no lock: input_ is the handoff to the recognition thread, which drains it in
// runRecognitionTask.
void SlidingWindowAsrManager::streamAudio(const PCMBuffer& buffer) { input_.yield(buffer.copy()); }

// A second call finishes the previous stream, so only the latest subscriber gets updates.
std::shared_ptr<SlidingWindowAsrManager::UpdateStream> SlidingWindowAsrManager::transcriptionUpdates() {
    std::lock_guard lock(mutex_);
    if (updates_) {
        updates_->finish();
    }
    updates_ = std::make_shared<UpdateStream>();
    return updates_;
}

// Ending the input lets the task run flushRemaining, and the join makes the results final before
// they are read. A stored task error is logged and rethrown as it is.
std::string SlidingWindowAsrManager::finish() {
    logger_.info("Finishing sliding-window ASR...");
    input_.finish();
    joinRecognizer();
    std::lock_guard lock(mutex_);
    if (taskError_) {
        try {
            std::rethrow_exception(taskError_);
        } catch (const std::exception& error) {
            logger_.error(std::string("Recognition task failed: ") + error.what());
            throw;
        }
    }
    std::string text;
    // With boosting configured, the joined text is returned because it holds the rescored words.
    // Otherwise all accumulated tokens are converted in one pass, and the joined text is used only
    // when there are none.
    if (customVocabulary_ && vocabularyRescorer_) {
        text = joinedTranscript(confirmedTranscript_, volatileTranscript_);
    } else if (!accumulatedTokens_.empty() && asrManager_) {
        text = asrManager_->convertTokensToText(accumulatedTokens_);
    } else {
        text = joinedTranscript(confirmedTranscript_, volatileTranscript_);
    }
    logger_.info("Final transcription: " + std::to_string(UnicodeText::graphemeCount(text)) + " characters");
    return text;
}

void SlidingWindowAsrManager::reset() {
    Lock lock(mutex_);
    // Waits until no window is decoding, so the clearing cannot interleave with processWindow
    // storing its results. Geometry, source, started_ and the thread are kept.
    windowStored_.wait(lock, [this] { return !windowInFlight_; });
    volatileTranscript_.clear();
    confirmedTranscript_.clear();
    processedChunks_ = 0;
    sampleBuffer_.clear();
    bufferStartIndex_ = 0;
    nextWindowCenterStart_ = 0;
    if (asrManager_) {
        decoderState_ = TdtDecoderState::make(asrManager_->decoderLayerCount());
    }
    accumulatedTokens_.clear();
    lastEmittedFrame_.reset();
    logger_.info("SlidingWindowAsrManager reset for source: " + std::string(name(audioSource_)));
}

void SlidingWindowAsrManager::stopRecognition() {
    std::lock_guard lock(mutex_);
    // terminate, not finish, so pending input is dropped instead of flushed. Cancellation also
    // stops the window loops and any inference in progress.
    input_.terminate();
    cancellation_.cancel();
    if (updates_) {
        updates_->finish();
    }
}

void SlidingWindowAsrManager::cancel() {
    stopRecognition();
    logger_.info("SlidingWindowAsrManager cancelled");
    joinRecognizer();
}

void SlidingWindowAsrManager::cleanup() {
    cancel();
    std::shared_ptr<AsrManager> manager;
    {
        std::lock_guard lock(mutex_);
        // Moved out under the lock, so the inner cleanup runs unlocked and later windows find no
        // manager.
        manager = std::move(asrManager_);
    }
    if (manager) {
        manager->cleanup();
    }
    logger_.info("SlidingWindowAsrManager resources cleaned up");
}

AudioSource SlidingWindowAsrManager::source() const {
    std::lock_guard lock(mutex_);
    return audioSource_;
}

std::string SlidingWindowAsrManager::volatileTranscript() const {
    std::lock_guard lock(mutex_);
    return volatileTranscript_;
}

std::string SlidingWindowAsrManager::confirmedTranscript() const {
    std::lock_guard lock(mutex_);
    return confirmedTranscript_;
}

void SlidingWindowAsrManager::joinRecognizer() {
    std::lock_guard guard(joinMutex_);
    // A thread joining itself would throw resource_deadlock_would_occur; when called from the
    // recognition thread, the join is skipped.
    if (recognizer_.joinable() && recognizer_.get_id() != std::this_thread::get_id()) {
        recognizer_.join();
    }
}

// Recognition task

void SlidingWindowAsrManager::runRecognitionTask() {
    // The task holds mutex_ except while waiting for input, resampling and running models.
    Lock lock(mutex_);
    try {
        logger_.info("Recognition task started, waiting for audio...");
        while (true) {
            lock.unlock();
            std::optional<PCMBuffer> buffer = input_.next();
            // No buffer means the input has ended. The lock is taken again before break, so the
            // code after the loop runs locked.
            if (!buffer || cancellation_.isCancelled()) {
                lock.lock();
                break;
            }
            std::vector<float> samples;
            std::exception_ptr conversionError;
            try {
                samples = audioConverter_.resampleBuffer(*buffer);
            } catch (...) {
                conversionError = std::current_exception();
            }
            lock.lock();
            if (conversionError) {
                try {
                    std::rethrow_exception(conversionError);
                } catch (const CancellationError&) {
                    return;
                } catch (const std::exception& error) {
                    const auto wrapped = SlidingWindowAsrError::audioBufferProcessingFailed(error);
                    logger_.error(std::string("Audio buffer processing error: ") + wrapped.what());
                    // Any other conversion error drops this buffer and the stream goes on with the
                    // next one.
                    attemptErrorRecovery(wrapped);
                }
                continue;
            }
            appendSamplesAndProcess(lock, samples);
        }
        if (cancellation_.isCancelled()) {
            return;
        }
        flushRemaining(lock);
        logger_.info("Recognition task completed");
    } catch (...) {
        if (!lock.owns_lock()) {
            lock.lock();
        }
        taskError_ = std::current_exception();
    }
}

// Worked example with streaming() sizes: left 32000, chunk 176000, right 32000. The first window,
// centre 0, waits for 208000 samples and covers 0..208000. The next, centre 176000, needs 384000
// and covers 144000..384000. After each window the centre moves one chunk and the buffer is
// trimmed.
void SlidingWindowAsrManager::appendSamplesAndProcess(Lock& lock, std::span<const float> samples) {
    sampleBuffer_.insert(sampleBuffer_.end(), samples.begin(), samples.end());
    while (!cancellation_.isCancelled()) {
        const auto count = static_cast<std::int64_t>(sampleBuffer_.size());
        const std::int64_t end = bufferStartIndex_ + count;
        const std::int64_t centre = nextWindowCenterStart_;
        const std::int64_t windowEnd = centre + geometry_.chunkSamples + geometry_.rightSamples;
        if (end < windowEnd) {
            return;
        }
        const std::int64_t windowStart = std::max<std::int64_t>(0, centre - geometry_.leftSamples);
        const std::int64_t s = std::max<std::int64_t>(0, windowStart - bufferStartIndex_);
        const std::int64_t e = windowEnd - bufferStartIndex_;
        // Guards the slice bounds, so a window is never cut from samples outside the buffer.
        if (e > count || s >= e) {
            return;
        }
        processWindow(lock, std::vector<float>(sampleBuffer_.begin() + s, sampleBuffer_.begin() + e), windowStart,
                      /*isLastChunk=*/false);
        nextWindowCenterStart_ += geometry_.chunkSamples;
        trimBuffer();
    }
}

// Tail windows have no right context. Each takes at most one chunk, and the one reaching the end
// is flagged last. Example: 400000 samples, next centre 352000 gives n = 48000, a window of
// 320000..400000, isLastChunk true.
void SlidingWindowAsrManager::flushRemaining(Lock& lock) {
    while (!cancellation_.isCancelled()) {
        const auto count = static_cast<std::int64_t>(sampleBuffer_.size());
        const std::int64_t end = bufferStartIndex_ + count;
        const std::int64_t centre = nextWindowCenterStart_;
        if (centre >= end) {
            return;
        }
        const std::int64_t n = std::min(end - centre, geometry_.chunkSamples);
        const std::int64_t windowStart = std::max<std::int64_t>(0, centre - geometry_.leftSamples);
        const std::int64_t s = std::max<std::int64_t>(0, windowStart - bufferStartIndex_);
        const std::int64_t e = centre + n - bufferStartIndex_;
        if (!(s < e && e <= count)) {
            return;
        }
        processWindow(lock, std::vector<float>(sampleBuffer_.begin() + s, sampleBuffer_.begin() + e), windowStart,
                      centre + n >= end);
        nextWindowCenterStart_ += n;
        trimBuffer();
    }
}

// Keeps only the left context of the next window.
void SlidingWindowAsrManager::trimBuffer() {
    // Drops what lies before the next window's start. For example, centre 176000 and left 32000
    // keep samples from 144000 on. The upper bound keeps the erase inside the buffer.
    const std::int64_t drop =
        std::max<std::int64_t>(0, nextWindowCenterStart_ - geometry_.leftSamples) - bufferStartIndex_;
    if (drop > 0 && drop <= static_cast<std::int64_t>(sampleBuffer_.size())) {
        sampleBuffer_.erase(sampleBuffer_.begin(), sampleBuffer_.begin() + drop);
        bufferStartIndex_ += drop;
    }
}

// Counts every sample since start or reset, trimmed ones included.
double SlidingWindowAsrManager::receivedSeconds() const {
    return static_cast<double>(bufferStartIndex_ + static_cast<std::int64_t>(sampleBuffer_.size())) /
           static_cast<double>(sampleRate);
}

// Window decoding

void SlidingWindowAsrManager::processWindow(Lock& lock, std::vector<float> window, std::int64_t windowStartSample,
                                            bool isLastChunk) {
    const auto decodeStart = std::chrono::steady_clock::now();
    // No decoder state exists before startStreaming, so the window is skipped.
    if (!decoderState_) {
        logger_.error("Decoder state not initialized");
        return;
    }
    // A local shared_ptr keeps the inner manager alive while the lock is released, even if
    // cleanup() takes it out.
    const std::shared_ptr<AsrManager> inner = asrManager_;
    if (!inner) {
        return;
    }
    // Decoding runs on a copy; decoderState_ is replaced only after a successful pass, so a failed
    // window keeps the prior state.
    TdtDecoderState working = *decoderState_;
    const std::int64_t windowFrameOffset = windowStartSample / frameSamples;

    AsrManager::PassArguments arguments;
    arguments.isLastChunk = isLastChunk;
    arguments.cancellation = cancellation_;
    // A frame already decoded by an earlier window (its right context) never emits again.
    if (lastEmittedFrame_) {
        // The floor is in window-local frames: with last emitted stream frame F and a window
        // starting at frame W, tokens must sit at local frame F + 1 - W or later.
        arguments.emitTokensAfterGlobalFrame = *lastEmittedFrame_ + 1 - windowFrameOffset;
    }
    // Alignment is allowed only while no tokens have been accumulated.
    const bool allowAlignment = accumulatedTokens_.empty();

    // The lock is free while the models run; reset() waits for this window to be stored.
    windowInFlight_ = true;
    // The destructor clears the flag and wakes reset() on every exit from this function, early
    // returns and exceptions included.
    struct InFlight {
        SlidingWindowAsrManager& manager;
        ~InFlight() {
            manager.windowInFlight_ = false;
            manager.windowStored_.notify_all();
        }
    } inFlight{*this};

    AsrManager::PassResult pass;
    std::exception_ptr failure;
    lock.unlock();
    try {
        AsrManager::FrameAligned aligned = AsrManager::frameAlignedAudio(window, allowAlignment);
        // Shorter windows are zero-padded to the model's fixed input; originalLength tells the
        // pass how much is real audio.
        if (aligned.samples.size() < static_cast<std::size_t>(ASRConstants::maxModelSamples)) {
            aligned.samples.resize(static_cast<std::size_t>(ASRConstants::maxModelSamples), 0.0f);
        }
        arguments.originalLength = aligned.frameAlignedLength;
        pass = inner->executeMLInferenceWithTimings(aligned.samples, working, arguments);
    } catch (...) {
        failure = std::current_exception();
    }
    lock.lock();

    if (failure) {
        try {
            std::rethrow_exception(failure);
        } catch (const CancellationError&) {
        } catch (const std::exception& error) {
            if (!cancellation_.isCancelled()) {
                const auto wrapped = SlidingWindowAsrError::modelProcessingFailed(error);
                logger_.error(std::string("Model processing error: ") + wrapped.what());
                attemptErrorRecovery(wrapped);
            }
        }
        return;
    }

    std::vector<std::int64_t> tokenIds = std::move(pass.hypothesis.ySequence);
    std::vector<std::int64_t> timestamps = std::move(pass.hypothesis.timestamps);
    std::vector<float> confidences = std::move(pass.hypothesis.tokenConfidences);
    // Only the v3 decoder applies the floor itself; other model sets get it here.
    if (const auto floor = arguments.emitTokensAfterGlobalFrame;
        floor && timestamps.size() == tokenIds.size() && confidences.size() == tokenIds.size()) {
        std::size_t kept = 0;
        for (std::size_t i = 0; i < tokenIds.size(); ++i) {
            if (timestamps[i] >= *floor) {
                tokenIds[kept] = tokenIds[i];
                timestamps[kept] = timestamps[i];
                confidences[kept] = confidences[i];
                ++kept;
            }
        }
        tokenIds.resize(kept);
        timestamps.resize(kept);
        confidences.resize(kept);
    }
    if (!accumulatedTokens_.empty() && !tokenIds.empty()) {
        DeduplicatedTokens deduplicated =
            removeDuplicateTokenSequence(accumulatedTokens_, tokenIds, maxOverlapTokens,
                                         inner->config().tdtConfig.boundarySearchFrames, logger_);
        tokenIds = std::move(deduplicated.deduped);
        // removedCount leading tokens were cut, so the same number of leading timestamps and
        // confidences are dropped, capped at their size, to keep the arrays parallel.
        if (deduplicated.removedCount > 0) {
            const auto drop = [&](auto& values) {
                values.erase(values.begin(),
                             values.begin() + std::min<std::ptrdiff_t>(deduplicated.removedCount,
                                                                       static_cast<std::ptrdiff_t>(values.size())));
            };
            drop(timestamps);
            drop(confidences);
        }
    }
    decoderState_ = std::move(working);
    // Turns window-local frames into stream frames; the untouched local `timestamps` are kept for
    // rescoring.
    const std::vector<std::int64_t> streamTimestamps = applyGlobalFrameOffset(timestamps, windowStartSample);
    if (!streamTimestamps.empty()) {
        const std::int64_t latest = *std::ranges::max_element(streamTimestamps);
        // Never moves backwards: the new value is the larger of the old one and this window's
        // latest frame.
        lastEmittedFrame_ = std::max(lastEmittedFrame_.value_or(latest), latest);
    }
    const std::chrono::duration<double> processingTime = std::chrono::steady_clock::now() - decodeStart;

    const Vocabulary vocabulary = inner->vocabulary();
    std::string text = inner->convertTokensToText(tokenIds);
    std::vector<TokenTiming> tokenTimings =
        createTokenTimings(tokenIds, streamTimestamps, confidences, {}, vocabulary);
    const float confidence =
        calculateConfidence(static_cast<std::int64_t>(tokenIds.size()), isBlank(text), confidences, logger_);

    accumulatedTokens_.insert(accumulatedTokens_.end(), tokenIds.begin(), tokenIds.end());
    ++processedChunks_;
    logger_.debug("Chunk " + std::to_string(processedChunks_) + ": '" + text +
                  "', time: " + fixedDecimalText(processingTime.count(), 3) + "s)");

    // A window confirms only when both its confidence and the audio received so far reach their
    // thresholds.
    const bool shouldConfirm = static_cast<double>(confidence) >= config_.confirmationThreshold &&
                               receivedSeconds() >= config_.minContextForConfirmation;
    if (shouldConfirm && customVocabulary_ && vocabularyRescorer_) {
        const std::vector<TokenTiming> windowTimings =
            createTokenTimings(tokenIds, timestamps, confidences, {}, vocabulary);
        // Rescoring runs unlocked, and its result replaces the text only when it changed
        // something.
        lock.unlock();
        std::optional<VocabularyRescorer::RescoreOutput> rescored =
            applyVocabularyRescoring(text, windowTimings, window);
        lock.lock();
        if (rescored) {
            text = std::move(rescored->text);
        }
    }
    updateTranscriptionState(text, confidence, shouldConfirm);

    if (updates_) {
        const auto result = updates_->yield(SlidingWindowTranscriptionUpdate(
            text, shouldConfirm, confidence, currentDate(), std::move(tokenIds), std::move(tokenTimings)));
        // A terminated subscriber is dropped, so later windows skip the yield.
        if (result == UpdateStream::YieldResult::terminated) {
            updates_.reset();
        }
    }
}

void SlidingWindowAsrManager::updateTranscriptionState(const std::string& text, float confidence,
                                                       bool shouldConfirm) {
    const double contextSeconds = receivedSeconds();
    // On confirmation, the previous volatile text joins the confirmed text and this window's text
    // becomes volatile. Example: confirmed "a", volatile "b", text "c" gives confirmed "a b",
    // volatile "c".
    if (shouldConfirm) {
        if (!volatileTranscript_.empty()) {
            confirmedTranscript_ = joinedTranscript(confirmedTranscript_, volatileTranscript_);
        }
        volatileTranscript_ = text;
        logger_.debug("CONFIRMED (" + floatDecimalText(confidence) + ", " + fixedDecimalText(contextSeconds, 1) +
                      "s context): promoted to confirmed; new volatile '" + text + "'");
        return;
    }
    // An unconfirmed window replaces the volatile text outright and confirmed text stays as it
    // was.
    volatileTranscript_ = text;
    const std::string reason = contextSeconds >= config_.minContextForConfirmation
                                   ? std::string("low confidence")
                                   : "insufficient context (" + fixedDecimalText(contextSeconds, 1) + "s)";
    logger_.debug("VOLATILE (" + floatDecimalText(confidence) + "): " + reason + " - updated volatile '" + text + "'");
}

std::optional<VocabularyRescorer::RescoreOutput> SlidingWindowAsrManager::applyVocabularyRescoring(
    const std::string& text, const std::vector<TokenTiming>& tokenTimings, std::span<const float> windowSamples) {
    // A configuration landing meanwhile affects only later windows.
    std::shared_ptr<const CustomVocabularyContext> vocabulary;
    std::shared_ptr<const CtcKeywordSpotter> spotter;
    std::shared_ptr<const VocabularyRescorer> rescorer;
    std::optional<ContextBiasingConstants::VocabSizeConfig> sizeConfig;
    {
        std::lock_guard lock(mutex_);
        vocabulary = customVocabulary_;
        spotter = ctcSpotter_;
        rescorer = vocabularyRescorer_;
        sizeConfig = vocabSizeConfig_;
    }
    // Returns nothing when boosting is not configured or the window has no tokens.
    if (!spotter || !rescorer || !vocabulary || tokenTimings.empty()) {
        return std::nullopt;
    }

    CtcKeywordSpotter::CtcLogProbResult ctc;
    try {
        // A spotter error is only logged; the caller keeps the original text.
        ctc = spotter->computeLogProbs(windowSamples);
    } catch (const std::exception& error) {
        logger_.warning(std::string("Vocabulary rescoring failed: ") + error.what());
        return std::nullopt;
    }
    if (ctc.logProbs.empty()) {
        logger_.debug("Vocabulary rescoring skipped: no log probs from CTC");
        return std::nullopt;
    }

    constexpr float defaultMinSimilarity = ContextBiasingConstants::minSimilarityFloor;
    constexpr float defaultCbw = 4.5f;
    constexpr double marginSeconds = 0.5;
    // The larger of the vocabulary's similarity and the size config's, or the floor when there is
    // no size config; cbw falls back to 4.5 and the margin is fixed at 0.5 s.
    const float minSimilarity =
        std::max(vocabulary->minSimilarity, sizeConfig ? sizeConfig->minSimilarity : defaultMinSimilarity);
    const float cbw = sizeConfig ? sizeConfig->cbw : defaultCbw;
    VocabularyRescorer::RescoreOutput output = rescorer->ctcTokenRescore(
        text, tokenTimings, ctc.logProbs, ctc.frameDuration, cbw, marginSeconds, minSimilarity);
    // Nothing changed, so nothing is returned and the caller keeps its text.
    if (!output.wasModified) {
        return std::nullopt;
    }
    logger_.info("Vocabulary rescoring applied " + std::to_string(output.replacements.size()) +
                 " replacement(s) in streaming chunk");
    for (const VocabularyRescorer::RescoringResult& replacement : output.replacements) {
        if (replacement.shouldReplace) {
            logger_.debug("  '" + replacement.originalWord + "' \u2192 '" + replacement.replacementWord.value_or("") +
                          "'");
        }
    }
    return output;
}

void SlidingWindowAsrManager::configureVocabularyBoosting(CustomVocabularyContext vocabulary,
                                                          const CtcModels& ctcModels,
                                                          std::optional<VocabularyRescorer::Config> config) {
    const auto termCount = static_cast<std::int64_t>(vocabulary.terms.size());
    // The spotter and rescorer are built before the lock is taken, so a throw here leaves the
    // previous configuration in place.
    auto spotter =
        std::make_shared<const CtcKeywordSpotter>(ctcModels, static_cast<std::int64_t>(ctcModels.vocabulary.size()));
    const ContextBiasingConstants::VocabSizeConfig sizeConfig = ContextBiasingConstants::rescorerConfig(termCount);
    // The tokenizer must be the one of the models in use, wherever the caller loaded them from.
    const std::filesystem::path tokenizerDirectory =
        ctcModels.directory.empty() ? CtcModels::defaultCacheDirectory(ctcModels.variant) : ctcModels.directory;
    auto rescorer = std::make_shared<const VocabularyRescorer>(
        VocabularyRescorer::create(*spotter, vocabulary, config.value_or(VocabularyRescorer::Config::defaultConfig()),
                                   tokenizerDirectory));
    {
        // All four members are swapped under one lock, so a window's snapshot always sees a
        // matching set.
        std::lock_guard lock(mutex_);
        customVocabulary_ = std::make_shared<const CustomVocabularyContext>(std::move(vocabulary));
        ctcSpotter_ = std::move(spotter);
        vocabSizeConfig_ = sizeConfig;
        vocabularyRescorer_ = std::move(rescorer);
    }
    const bool isLargeVocab = termCount > ContextBiasingConstants::largeVocabThreshold;
    logger_.info("Vocabulary boosting configured with " + std::to_string(termCount) +
                 " terms (isLargeVocab: " + (isLargeVocab ? "true" : "false") + ")");
}

std::vector<std::int64_t> SlidingWindowAsrManager::applyGlobalFrameOffset(std::vector<std::int64_t> frames,
                                                                          std::int64_t windowStartSample) {
    // Integer division by samples per encoder frame gives the window's first frame in stream
    // frames, which is added to each frame.
    const std::int64_t offset = windowStartSample / frameSamples;
    if (offset != 0) {
        for (std::int64_t& frame : frames) {
            frame += offset;
        }
    }
    return frames;
}

// Error recovery

void SlidingWindowAsrManager::attemptErrorRecovery(const std::exception& error) {
    logger_.warning(std::string("Attempting error recovery for: ") + error.what());
    // An exception that is not a SlidingWindowAsrError resets the decoder. Of the known kinds,
    // only modelProcessingFailed does; the others only log.
    const auto* known = dynamic_cast<const SlidingWindowAsrError*>(&error);
    if (known == nullptr) {
        resetDecoderForRecovery();
        return;
    }
    using Kind = SlidingWindowAsrError::Kind;
    switch (known->kind()) {
        case Kind::streamAlreadyExists:
            logger_.error("Stream already exists - cannot recover automatically");
            return;
        case Kind::audioBufferProcessingFailed:
            logger_.info("Recovering from audio buffer error");
            return;
        case Kind::audioConversionFailed:
            logger_.info("Recovering from audio conversion error");
            return;
        case Kind::modelProcessingFailed:
            logger_.info("Recovering from model processing error - resetting decoder state");
            resetDecoderForRecovery();
            return;
        case Kind::invalidConfiguration:
            logger_.error("Configuration error cannot be recovered automatically");
            return;
        case Kind::modelsNotLoaded:
            logger_.error("Models not loaded - cannot recover automatically");
            return;
        case Kind::bufferOverflow:
            logger_.info("Buffer overflow handled automatically");
            return;
    }
}

void SlidingWindowAsrManager::resetDecoderForRecovery() {
    // Does nothing when the inner manager is gone, for example after cleanup().
    if (asrManager_) {
        decoderState_ = TdtDecoderState::make(asrManager_->decoderLayerCount());
        logger_.info("Successfully reset decoder state during error recovery");
    }
}

}  // namespace sonoscribe
