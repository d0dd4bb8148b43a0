/*
 * Turns incoming audio into per-slot speaker probabilities on a shared DiarizerTimeline. Samples
 * are resampled to the model rate and appended to audioBuffer_. They are then converted into mel
 * frames in featureBuffer_ only as far as the next chunk needs. Each chunk with its left and right
 * context goes through the model and the state updater, which advance the speaker cache and FIFO
 * in state_. Every public method takes lock_ and then calls *Locked helpers that assume it is
 * held. Model-using calls throw notInitialized until initialize() succeeds, and initialize()
 * discards any audio buffered before it.
 */
#include "Sonoscribe/Diarizer/Sortformer/SortformerDiarizer.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <set>

#include "Sonoscribe/Diarizer/Sortformer/SortformerError.hpp"
#include "Sonoscribe/Diarizer/Sortformer/SortformerFeatureLoader.hpp"
#include "Sonoscribe/Shared/AudioConverter.hpp"
#include "Sonoscribe/Shared/DecimalText.hpp"

namespace sonoscribe {

namespace {

constexpr std::int64_t S = SortformerConfig::numSpeakers;
constexpr std::int64_t D = SortformerConfig::preEncoderDims;
constexpr std::int64_t M = SortformerConfig::melFeatures;
// Passed as the frameLimit of commitRunLocked to mean that the finalized frames are not capped.
constexpr std::int64_t noLimit = std::numeric_limits<std::int64_t>::max();

// Converts a signed count or index into a container size or offset; callers pass only non-negative
// values.
std::size_t at(std::int64_t index) { return static_cast<std::size_t>(index); }

// Returns its argument so it can run inside the constructor's initializer list, before state_ and
// stateUpdater_ are built from the same config.
const SortformerConfig& validated(const SortformerConfig& config) {
    const auto refuse = [](const std::string& message) { throw SortformerError::configurationError(message); };
    // The negated form also rejects NaN, because every comparison with NaN is false.
    if (!(config.predScoreThreshold >= 0.0f && config.predScoreThreshold <= 1.0f)) {
        refuse("predScoreThreshold (" + std::to_string(config.predScoreThreshold) + ") must lie in [0, 1]");
    }
    // Must be at least 1 because paddedLength divides by chunkLen.
    if (config.chunkLen < 1) refuse("chunkLen (" + std::to_string(config.chunkLen) + ") must be at least 1");
    for (const auto& [name, value] : {std::pair{"chunkLeftContext", config.chunkLeftContext},
                                      {"chunkRightContext", config.chunkRightContext},
                                      {"fifoLen", config.fifoLen},
                                      {"spkcacheLen", config.spkcacheLen},
                                      {"spkcacheSilFramesPerSpk", config.spkcacheSilFramesPerSpk}}) {
        if (value < 0) refuse(std::string(name) + " (" + std::to_string(value) + ") must not be negative");
        if (value >= SortformerConfig::maxIndex) {
            refuse(std::string(name) + " (" + std::to_string(value) + ") reaches the index limit");
        }
    }
    // chunkLen is not in the loop above, so its index limit is checked here.
    if (config.chunkLen >= SortformerConfig::maxIndex) refuse("chunkLen reaches the index limit");
    // The compressed cache ranks (cache rows + moved rows + silence rows) × speakers candidates by index.
    const std::int64_t candidates =
        (config.spkcacheLen + config.fifoLen + config.chunkLen + config.spkcacheSilFramesPerSpk) * S;
    if (candidates >= SortformerConfig::maxIndex) {
        refuse("speaker-cache candidates (" + std::to_string(candidates) + ") reach the index limit " +
               std::to_string(SortformerConfig::maxIndex));
    }
    return config;
}

// Overrides the caller's slot count and frame duration so the timeline always matches the model's
// output grid.
DiarizerTimelineConfig sortformerTimeline(DiarizerTimelineConfig config, const SortformerConfig& sortformer) {
    config.numSpeakers = S;
    config.frameDurationSeconds = sortformer.frameDurationSeconds();
    return config;
}

void appendValues(std::vector<float>& to, const std::vector<float>& values) {
    to.insert(to.end(), values.begin(), values.end());
}

}  // namespace

// MARK: - Construction and model

SortformerDiarizer::SortformerDiarizer(const SortformerConfig& config, const DiarizerTimelineConfig& timelineConfig)
    : timeline_(std::make_shared<DiarizerTimeline>(sortformerTimeline(timelineConfig, validated(config)))),
      state_(config),
      config_(config),
      stateUpdater_(config),
      melSpectrogram_(makeSortformerMelSpectrogram()) {
    // The lock is not contended yet, but resetBuffersLocked expects the lock-held convention; the
    // reset also sets leadingPad_ from melSpectrogram_, which is already built at this point.
    const std::lock_guard guard(lock_);
    resetBuffersLocked(/*keepingSpeakers=*/false);
}

void SortformerDiarizer::initialize(const std::filesystem::path& mainModelPath) {
    logger_.info("Initializing Sortformer diarizer (combined pipeline mode)");
    // Loading runs before the lock is taken, so other calls are not blocked meanwhile, and a
    // throwing load changes nothing.
    SortformerModels models = SortformerModels::load(config_, mainModelPath);
    const double seconds = models.compilationDuration();
    {
        const std::lock_guard guard(lock_);
        models_.emplace(std::move(models));
        // A fresh streaming state drops the speaker cache and FIFO, and the buffer reset drops
        // buffered audio and timeline speakers.
        state_ = SortformerStreamingState(config_);
        resetBuffersLocked(/*keepingSpeakers=*/false);
    }
    logger_.info("Sortformer initialized in " + fixedDecimalText(seconds, 2) + "s");
}

void SortformerDiarizer::initialize(SortformerModels models) {
    const std::lock_guard guard(lock_);
    models_.emplace(std::move(models));
    state_ = SortformerStreamingState(config_);
    resetBuffersLocked(/*keepingSpeakers=*/false);
    logger_.info("Sortformer initialized with pre-loaded models");
}

bool SortformerDiarizer::isAvailable() const {
    const std::lock_guard guard(lock_);
    return models_.has_value();
}

std::int64_t SortformerDiarizer::numFramesProcessed() const {
    const std::lock_guard guard(lock_);
    return numFramesProcessed_;
}

std::shared_ptr<DiarizerTimeline> SortformerDiarizer::timeline() const {
    const std::lock_guard guard(lock_);
    return timeline_;
}

// Returns a copy taken under the lock, so the caller sees a consistent snapshot.
SortformerStreamingState SortformerDiarizer::state() const {
    const std::lock_guard guard(lock_);
    return state_;
}

// MARK: - Streaming

void SortformerDiarizer::addAudio(std::span<const float> samples) {
    // No source rate means the samples are taken as already at the model rate and pass through
    // unchanged.
    addAudio(samples, /*sourceSampleRate=*/std::nullopt);
}

void SortformerDiarizer::addAudio(std::span<const float> samples, std::optional<double> sourceSampleRate) {
    // Resampling happens before the lock is taken; only the buffer append is serialised.
    const std::vector<float> audio = normalized(samples, sourceSampleRate);
    const std::lock_guard guard(lock_);
    // Appending also extracts the features the next chunk needs, but no model step runs until
    // process().
    appendAudioLocked(audio);
}

std::optional<DiarizerTimelineUpdate> SortformerDiarizer::process() {
    const std::lock_guard guard(lock_);
    return processLocked();
}

std::optional<DiarizerTimelineUpdate> SortformerDiarizer::process(std::span<const float> samples,
                                                                  std::optional<double> sourceSampleRate) {
    const std::vector<float> audio = normalized(samples, sourceSampleRate);
    const std::lock_guard guard(lock_);
    appendAudioLocked(audio);
    return processLocked();
}

std::optional<DiarizerTimelineUpdate> SortformerDiarizer::finalizeSession() {
    const std::lock_guard guard(lock_);
    // Throws notInitialized before anything is padded or marked final.
    modelsLocked();
    // A second call returns nothing; only resetBuffersLocked clears finalized_.
    if (finalized_) return std::nullopt;
    // Frames of real audio not yet on the timeline. For example, if the real samples cover 25
    // frames and 20 are processed, 5 are kept; negative results clamp to 0.
    const std::int64_t keepFrames =
        std::max<std::int64_t>(0, framesCovering(realSamplesReceived_) - numFramesProcessed_);
    // Pads with silence up to the length where every real frame is the core of a chunk with full
    // right context; if enough samples are already there, nothing is added.
    const std::int64_t silence = paddedLength(realSamplesReceived_) - samplesAppended_;
    if (silence > 0) {
        // The silence bypasses appendAudioLocked so realSamplesReceived_ stays the count of real
        // audio.
        audioBuffer_.insert(audioBuffer_.end(), at(silence), 0.0f);
        samplesAppended_ += silence;
    }
    Run run;
    try {
        // featureTargetLocked depends on startFeat_, which moves with each consumed chunk, so
        // extraction and chunk runs alternate until a pass runs no chunk.
        while (true) {
            preprocessAudioToFeatureTargetLocked(featureTargetLocked());
            const std::int64_t before = diarizerChunkIndex_;
            runReadyChunksLocked(run);
            if (diarizerChunkIndex_ == before) break;
        }
    } catch (...) {
        try {
            commitRunLocked(std::move(run), keepFrames);
        } catch (...) {
        }
        throw;
    }
    // If this call ran no chunk, the tentative frames the timeline already holds from an earlier
    // process() are the ones made final.
    if (run.finalized.empty() && run.tentative.empty()) run.tentative = timeline_->tentativePredictions();
    // The last look-ahead frames become final too, as far as they hold real audio.
    std::vector<float> frames = std::move(run.finalized);
    appendValues(frames, run.tentative);
    // Finalized frames come first, then look-ahead frames, cut to keepFrames. For example, 3
    // finalized and 4 tentative frames with keepFrames 5 leave 5, dropping frames that hold only
    // padding.
    frames.resize(std::min(frames.size(), at(keepFrames * S)));
    std::optional<DiarizerTimelineUpdate> update;
    if (!frames.empty()) {
        update = timeline_->addPredictions(frames, {});
        numFramesProcessed_ += static_cast<std::int64_t>(frames.size()) / S;
    }
    timeline_->finalize();
    finalized_ = true;
    return update;
}

// Also drops the speakers and the speaker cache, but keeps the loaded model.
void SortformerDiarizer::reset() {
    const std::lock_guard guard(lock_);
    state_ = SortformerStreamingState(config_);
    resetBuffersLocked(/*keepingSpeakers=*/false);
    logger_.debug("Sortformer state reset");
}

void SortformerDiarizer::cleanup() {
    const std::lock_guard guard(lock_);
    // After this, model-using calls throw notInitialized until initialize() runs again.
    models_.reset();
    state_.cleanup();
    resetBuffersLocked(/*keepingSpeakers=*/false);
    logger_.info("Sortformer resources cleaned up");
}

// MARK: - Whole recordings

std::shared_ptr<DiarizerTimeline> SortformerDiarizer::processComplete(std::span<const float> samples,
                                                                      std::optional<double> sourceSampleRate,
                                                                      std::optional<bool> keepingEnrolledSpeakers,
                                                                      bool finalizeOnCompletion,
                                                                      const ProgressCallback& progressCallback) {
    const std::vector<float> audio = normalized(samples, sourceSampleRate);
    const std::lock_guard guard(lock_);
    return processCompleteLocked(audio, keepingEnrolledSpeakers, finalizeOnCompletion, progressCallback);
}

std::shared_ptr<DiarizerTimeline> SortformerDiarizer::processComplete(const std::filesystem::path& audioFile,
                                                                      std::optional<bool> keepingEnrolledSpeakers,
                                                                      bool finalizeOnCompletion,
                                                                      const ProgressCallback& progressCallback) {
    // The file is decoded and resampled to the model rate before the lock is taken.
    const std::vector<float> audio =
        AudioConverter(static_cast<double>(SortformerConfig::sampleRate)).resampleAudioFile(audioFile);
    const std::lock_guard guard(lock_);
    return processCompleteLocked(audio, keepingEnrolledSpeakers, finalizeOnCompletion, progressCallback);
}

std::shared_ptr<DiarizerTimeline> SortformerDiarizer::processCompleteLocked(
    std::span<const float> samples, std::optional<bool> keepingEnrolledSpeakers, bool finalizeOnCompletion,
    const ProgressCallback& progressCallback) {
    modelsLocked();
    // True only when nothing has been buffered or run since the last stream clear, such as right
    // after a reset or an enrolment.
    const bool untouched = featureBuffer_.empty() && audioBuffer_.empty() && diarizerChunkIndex_ == 0;
    // An explicit keepingEnrolledSpeakers wins; otherwise speakers survive only on an untouched
    // stream.
    const bool keep = keepingEnrolledSpeakers.value_or(untouched);
    if (!keep) state_ = SortformerStreamingState(config_);
    // Any audio buffered by earlier streaming calls is discarded, whatever keep is.
    resetBuffersLocked(keep);

    const auto total = static_cast<std::int64_t>(samples.size());
    std::vector<float> audio(samples.begin(), samples.end());
    // Zero-pads to paddedLength, while std::max never shortens the input. Empty input stays empty
    // because paddedLength(0) is 0.
    audio.resize(at(std::max(total, paddedLength(total))), 0.0f);
    // The loader extracts and chunks the whole padded array itself, so the streaming buffers stay
    // unused here.
    SortformerFeatureLoader loader(config_, audio);
    Run run;
    const std::int64_t sub = SortformerConfig::subsamplingFactor;
    while (auto chunk = loader.next()) {
        // Converts mel offsets into output frames, rounding the left offset to nearest and the
        // right one up. For example, with a subsampling factor of 8, a left offset of 12 gives
        // (12+4)/8 = 2 and a right offset of 9 gives (9+7)/8 = 2.
        const StreamingUpdateResult result =
            runChunkLocked(chunk->chunkFeatures, chunk->chunkLength, (chunk->leftOffset + sub / 2) / sub,
                           (chunk->rightOffset + sub - 1) / sub);
        appendValues(run.finalized, result.confirmed);
        run.frameCount += result.confirmedFrameCount();
        // Only the last chunk's look-ahead is kept, because each earlier chunk's right context is
        // covered by a later chunk's core.
        run.tentative = result.tentative;
        ++diarizerChunkIndex_;
        if (progressCallback) {
            // Progress is an estimate from chunks × core mel frames × stride, capped at the real
            // sample count; the callback runs under lock_.
            progressCallback(std::min(total, diarizerChunkIndex_ * config_.coreFrames() * SortformerConfig::melStride),
                             total, diarizerChunkIndex_);
        }
    }
    // Only frames holding real audio count: finalized ones first, then look-ahead frames if they fall short.
    const std::int64_t wanted = framesCovering(total);
    // For example, with 30 wanted frames and 28 finalized, at most 2 of the last chunk's tentative
    // frames are taken; with 32 finalized, 30 are kept and no tentative frames.
    const std::int64_t finalizedFrames = std::min(run.frameCount, wanted);
    const std::int64_t tentativeFrames =
        std::min(static_cast<std::int64_t>(run.tentative.size()) / S, wanted - finalizedFrames);
    run.finalized.resize(at(finalizedFrames * S));
    run.tentative.resize(at(tentativeFrames * S));
    // Unlike a streaming commit, this count includes the tentative frames that were kept.
    numFramesProcessed_ = finalizedFrames + tentativeFrames;
    if (config_.debugMode) {
        std::fprintf(stderr, "[DEBUG] Phase 2 complete: diarizerChunks=%lld, totalProbs=%lld, totalFrames=%lld\n",
                     static_cast<long long>(diarizerChunkIndex_), static_cast<long long>(numFramesProcessed_ * S),
                     static_cast<long long>(numFramesProcessed_));
        std::fflush(stderr);
    }
    // The timeline content is replaced in one step; keep decides whether its speakers survive.
    timeline_->rebuild(std::move(run.finalized), std::move(run.tentative), keep, finalizeOnCompletion);
    return timeline_;
}

// MARK: - Enrolment

std::shared_ptr<DiarizerSpeaker> SortformerDiarizer::enrollSpeaker(std::span<const float> samples,
                                                                   std::optional<double> sourceSampleRate,
                                                                   std::optional<std::string> named,
                                                                   bool overwritingAssignedSpeakerName) {
    const std::string phrase = named ? "named '" + *named + "'" : "(no name)";
    // Empty audio is refused before any resampling, locking or state change.
    if (samples.empty()) {
        logger_.warning("Failed to enroll speaker " + phrase + " because no speech detected");
        return nullptr;
    }
    const std::vector<float> audio = normalized(samples, sourceSampleRate);
    const std::lock_guard guard(lock_);
    modelsLocked();
    if (timeline_->hasSegments()) {
        logger_.warning("Trying to enroll a speaker while timeline has segments; timeline will be reset");
    }
    // Segments are cleared while speakers stay, and kept records which slots existed before the
    // enrolment.
    timeline_->reset(/*keepingSpeakers=*/true);
    std::set<std::int64_t> kept;
    for (const auto& [slot, speaker] : timeline_->speakers()) kept.insert(slot);
    // Drops any pending streaming audio, so the enrolment starts a chunk sequence of its own.
    clearStreamLocked();
    numFramesProcessed_ = 0;

    // Snapshot of the speaker cache and FIFO that fail() restores.
    const SortformerStreamingState before = state_;
    // Ends the enrolment stream: the speakers in `kept` stay (without segments), the buffers empty.
    const auto finish = [&] {
        // Only speakers whose slot is in kept survive, each without segments.
        timeline_->reset([&kept](const DiarizerSpeaker& speaker) { return kept.contains(speaker.index()); });
        numFramesProcessed_ = 0;
        clearStreamLocked();
    };
    const auto fail = [&] {
        state_ = before;
        finish();
    };

    std::shared_ptr<DiarizerSpeaker> chosen;
    try {
        appendAudioLocked(audio);
        Run run;
        runReadyChunksLocked(run);
        if (run.finalized.empty()) {
            logger_.warning("Failed to enroll speaker " + phrase +
                            ": not enough audio was provided. Please provide at least " +
                            fixedDecimalText(config_.frameDurationSeconds() *
                                                 static_cast<float>(config_.chunkLen + config_.chunkRightContext),
                                             2) +
                            " seconds of speech.");
            // Returns without finish() or fail(), so the enrolment audio stays buffered and later
            // audio continues after it. The required length shown is frame duration × (chunkLen +
            // right context).
            return nullptr;
        }
        // Commits every frame uncapped, so each slot's speech frames can be counted.
        commitRunLocked(std::move(run), noLimit);
        // The slot with the most speech frames wins, and ties keep the first one seen. Starting at
        // -1 lets even a zero-frame slot be chosen, which the segment check below then rejects.
        std::int64_t most = -1;
        for (const auto& [slot, speaker] : timeline_->speakers()) {
            const std::int64_t frames = speaker->numSpeechFrames();
            if (frames > most) {
                most = frames;
                chosen = speaker;
            }
        }
    } catch (...) {
        fail();
        throw;
    }
    if (!chosen || !chosen->hasSegments()) {
        logger_.warning("Failed to enroll speaker " + phrase + " because no speech detected");
        fail();
        return nullptr;
    }
    if (const auto previous = chosen->name()) {
        // The closing quote is added only for the refusal message, which opens a quote before the
        // name.
        const std::string where = *previous + (overwritingAssignedSpeakerName ? "" : "'") + " at index " +
                                  std::to_string(chosen->index());
        if (!overwritingAssignedSpeakerName) {
            logger_.warning("Failed to enroll speaker " + phrase + ": diarizer matched existing speaker '" + where +
                            " and overwritingAssignedSpeakerName=false");
            fail();
            return nullptr;
        }
        logger_.warning("Newly-enrolled speaker " + phrase + " will overwrite the old one named " + where);
    }
    chosen->rename(named);
    // Adds the chosen slot, which may be new, so finish() keeps it.
    kept.insert(chosen->index());
    // Unlike fail(), state_ is not restored, so the cache and FIFO keep the enrolled voice.
    finish();
    logger_.info("Enrolled speaker " + phrase + " with " + std::to_string(audio.size()) + " samples (" +
                 fixedDecimalText(static_cast<float>(audio.size()) / static_cast<float>(SortformerConfig::sampleRate),
                                  1) +
                 "s), spkcache=" + std::to_string(state_.spkcacheLength) + ", fifo=" +
                 std::to_string(state_.fifoLength));
    return chosen;
}

// MARK: - Lock-held steps

std::vector<float> SortformerDiarizer::normalized(std::span<const float> samples,
                                                  std::optional<double> sourceSampleRate) const {
    const auto target = static_cast<double>(SortformerConfig::sampleRate);
    // Empty input, no source rate, or a matching rate give a plain copy.
    if (samples.empty() || !sourceSampleRate || *sourceSampleRate == target) {
        return {samples.begin(), samples.end()};
    }
    return AudioConverter(target).resample(samples, *sourceSampleRate);
}

void SortformerDiarizer::appendAudioLocked(std::span<const float> samples) {
    // Empty input returns before the counters or feature extraction are touched.
    if (samples.empty()) return;
    audioBuffer_.insert(audioBuffer_.end(), samples.begin(), samples.end());
    realSamplesReceived_ += static_cast<std::int64_t>(samples.size());
    samplesAppended_ += static_cast<std::int64_t>(samples.size());
    preprocessAudioToFeatureTargetLocked(featureTargetLocked());
}

void SortformerDiarizer::resetBuffersLocked(bool keepingSpeakers) {
    clearStreamLocked();
    numFramesProcessed_ = 0;
    finalized_ = false;
    timeline_->reset(keepingSpeakers);
    // Reserves room for one chunk's mel frames plus one further core, so appends in steady state
    // need no reallocation.
    featureBuffer_.reserve(at((config_.chunkMelFrames() + config_.coreFrames()) * M));
}

void SortformerDiarizer::clearStreamLocked() {
    audioBuffer_.clear();
    featureBuffer_.clear();
    lastAudioSample_ = 0;
    // Half an FFT of zeros is the centre padding at the start of the stream; the frames consume it
    // before any real audio.
    leadingPad_ = melSpectrogram_->nFFT() / 2;
    samplesAppended_ = 0;
    melFramesComputed_ = 0;
    startFeat_ = 0;
    diarizerChunkIndex_ = 0;
    realSamplesReceived_ = 0;
}

std::int64_t SortformerDiarizer::featureTargetLocked() const {
    // Mel frames the buffer must hold for the next chunk: up to its core end plus the right
    // context. For example, with startFeat_ 4, 10 core frames and 2 right-context frames
    // subsampled by 8, the target is 4+10+16 = 30.
    return config_.coreFrames() + startFeat_ + config_.chunkRightContext * SortformerConfig::subsamplingFactor;
}

void SortformerDiarizer::preprocessAudioToFeatureTargetLocked(std::int64_t targetFeatureFrames) {
    const std::int64_t hop = SortformerConfig::melStride;
    const std::int64_t window = SortformerConfig::melWindow;
    const std::int64_t have = static_cast<std::int64_t>(featureBuffer_.size()) / M;
    const std::int64_t missing = targetFeatureFrames - have;
    const std::int64_t pending = samplesAppended_ - melFramesComputed_ * hop;
    if (audioBuffer_.empty() || pending < window || missing < 1) return;
    // Waits until enough new samples exist: once frames exist, each missing frame needs one hop;
    // the first frame needs a whole window.
    if (pending < (have > 0 ? missing * hop : window + (missing - 1) * hop)) return;
    // Frame i is centred on sample i × hop and reaches window / 2 samples past it: computed only once they exist,
    // so every frame equals the one a single pass over the whole recording gives.
    const std::int64_t lastFrame = melFramesComputed_ + missing - 1;
    if (samplesAppended_ < lastFrame * hop + window / 2) return;

    // The pending audio behind whatever centre padding is still ahead of it, cut into whole windows.
    std::vector<float> input(at(leadingPad_), 0.0f);
    input.insert(input.end(), audioBuffer_.begin(), audioBuffer_.end());
    const std::int64_t span = (melSpectrogram_->nFFT() + window) / 2;  // window end within a frame
    // Every whole frame that fits is computed, possibly more than missing. For example, 1000 input
    // samples, a span of 400 and a hop of 160 give (600/160)+1 = 4 frames.
    const std::int64_t frames = (static_cast<std::int64_t>(input.size()) - span) / hop + 1;
    auto result = melSpectrogram_->computeFlatTransposed(input, lastAudioSample_,
                                                         AudioMelSpectrogram::PaddingMode::prePadded,
                                                         static_cast<int>(frames));
    // Only frames × M values are taken, ignoring anything the transform returns beyond them.
    featureBuffer_.insert(featureBuffer_.end(), result.mel.begin(), result.mel.begin() + frames * M);
    melFramesComputed_ += frames;

    const std::int64_t consumed = frames * hop;
    // Consumed samples come out of the padding first, then the audio. For example, with 200 pad
    // samples, 4 frames and a hop of 160, 640 are consumed: 200 from the padding and 440 from the
    // audio, and sample 439 seeds the next call.
    const std::int64_t fromPad = std::min(leadingPad_, consumed);
    leadingPad_ -= fromPad;
    const std::int64_t fromAudio = consumed - fromPad;
    if (fromAudio > 0) {
        lastAudioSample_ = audioBuffer_[at(fromAudio - 1)];
        audioBuffer_.erase(audioBuffer_.begin(), audioBuffer_.begin() + fromAudio);
    }
}

std::optional<SortformerDiarizer::ChunkFeatures> SortformerDiarizer::peekNextChunkFeaturesLocked() const {
    const std::int64_t frames = static_cast<std::int64_t>(featureBuffer_.size()) / M;
    const std::int64_t lcMel = config_.chunkLeftContext * SortformerConfig::subsamplingFactor;
    const std::int64_t rcMel = config_.chunkRightContext * SortformerConfig::subsamplingFactor;
    // With zero right context, a core shorter than coreFrames is returned when fewer frames are
    // buffered.
    const std::int64_t end = std::min(frames, startFeat_ + config_.coreFrames());
    // No chunk until the core is non-empty and its whole right context is buffered.
    if (startFeat_ >= end || frames < end + rcMel) return std::nullopt;
    // Takes up to lcMel frames of left context, fewer near the start of the stream.
    const std::int64_t first = startFeat_ - std::min(startFeat_, lcMel);
    ChunkFeatures chunk;
    // Copies without touching the buffer, so a chunk whose model step fails can be peeked again.
    chunk.mel.assign(featureBuffer_.begin() + first * M, featureBuffer_.begin() + (end + rcMel) * M);
    chunk.melLength = end + rcMel - first;
    chunk.end = end;
    return chunk;
}

void SortformerDiarizer::consumeChunkLocked(const ChunkFeatures& chunk) {
    startFeat_ = chunk.end;
    // Keep exactly the left context of the next core.
    const std::int64_t drop = chunk.end - config_.chunkLeftContext * SortformerConfig::subsamplingFactor;
    if (drop >= 1) {
        featureBuffer_.erase(featureBuffer_.begin(), featureBuffer_.begin() + drop * M);
        startFeat_ -= drop;
    }
}

StreamingUpdateResult SortformerDiarizer::runChunkLocked(std::span<const float> mel, std::int64_t melLength,
                                                         std::int64_t leftContext, std::int64_t rightContext) {
    const SortformerModels& models = modelsLocked();
    const SortformerModels::MainModelOutput output = models.runMainModel(
        mel, melLength, state_.spkcache, state_.spkcacheLength, state_.fifo, state_.fifoLength, config_);
    // Embeddings are cut to the chunk length the model reports, and never beyond the vector it
    // returned.
    const std::size_t valid = std::min(output.chunkEmbeddings.size(), at(output.chunkLength * D));
    // Advances state_ and splits the predictions into confirmed and tentative frames, with the
    // contexts given in output frames.
    return stateUpdater_.streamingUpdate(state_, std::span(output.chunkEmbeddings).first(valid), output.predictions,
                                         leftContext, rightContext);
}

void SortformerDiarizer::runReadyChunksLocked(Run& run) {
    modelsLocked();
    while (const auto chunk = peekNextChunkFeaturesLocked()) {
        const StreamingUpdateResult result =
            runChunkLocked(chunk->mel, chunk->melLength, diarizerChunkIndex_ == 0 ? 0 : config_.chunkLeftContext,
                           config_.chunkRightContext);
        // Features are consumed only after the model step and state update succeed, which keeps
        // each chunk atomic.
        consumeChunkLocked(*chunk);
        appendValues(run.finalized, result.confirmed);
        run.frameCount += result.confirmedFrameCount();
        run.tentative = result.tentative;
        ++diarizerChunkIndex_;
    }
}

std::optional<DiarizerTimelineUpdate> SortformerDiarizer::processLocked() {
    Run run;
    try {
        runReadyChunksLocked(run);
    } catch (...) {
        try {
            // The chunks that ran before the error still reach the timeline; a commit error is
            // swallowed so the original error is rethrown.
            commitRunLocked(std::move(run), noLimit);
        } catch (...) {
        }
        throw;
    }
    return commitRunLocked(std::move(run), noLimit);
}

std::optional<DiarizerTimelineUpdate> SortformerDiarizer::commitRunLocked(Run run, std::int64_t frameLimit) {
    const std::int64_t frames = std::min(run.frameCount, frameLimit);
    // With no finalized frames, nothing is sent, including the run's tentative frames.
    if (frames <= 0) return std::nullopt;
    run.finalized.resize(at(frames * S));
    const auto tentativeFrames = static_cast<std::int64_t>(run.tentative.size()) / S;
    // The chunk is placed at numFramesProcessed_, the output frame right after everything
    // committed so far.
    auto update = timeline_->addChunk(DiarizerChunkResult(numFramesProcessed_, std::move(run.finalized), frames,
                                                          std::move(run.tentative), tentativeFrames));
    numFramesProcessed_ += frames;
    return update;
}

std::int64_t SortformerDiarizer::framesCovering(std::int64_t samples) const {
    const std::int64_t perFrame = SortformerConfig::subsamplingFactor * SortformerConfig::melStride;
    // Ceiling division. For example, with 4 samples per frame, 9 samples give 3 frames and 0
    // samples give 0.
    return (samples + perFrame - 1) / perFrame;
}

std::int64_t SortformerDiarizer::paddedLength(std::int64_t samples) const {
    if (samples <= 0) return 0;
    // Whole chunks needed to cover the real frames, rounded up.
    const std::int64_t chunks = (framesCovering(samples) + config_.chunkLen - 1) / config_.chunkLen;
    const std::int64_t melFrames =
        chunks * config_.coreFrames() + config_.chunkRightContext * SortformerConfig::subsamplingFactor;
    // Samples needed for that many mel frames. For example, with a hop of 2 and a window of 5, 3
    // mel frames need 2×2+5 = 9 samples.
    return (melFrames - 1) * SortformerConfig::melStride + SortformerConfig::melWindow;
}

const SortformerModels& SortformerDiarizer::modelsLocked() const {
    // Every model-using path calls this first, so an uninitialized or cleaned-up diarizer throws
    // before it changes any state.
    if (!models_) throw SortformerError::notInitialized();
    return *models_;
}

}  // namespace sonoscribe
