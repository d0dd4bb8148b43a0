/*
 * Runs the streaming speaker model over queued audio and turns its per-frame speaker probabilities
 * into a timeline. A single mutex guards the mutable state: public methods take it and then call
 * the *Locked helpers, which expect it held. Audio goes into the feature provider, and flushLocked
 * pulls every ready chunk through the model and hands the probabilities to the timeline.
 * finalizeSession and processComplete end a pass. Until a model is attached, at construction or
 * through initialize, only a placeholder timeline with one slot and 0.1 s frames exists.
 * enrollSpeaker runs a clip against snapshots and rolls both back when no slot can take it.
 */
#include "Sonoscribe/Diarizer/LS-EEND/LSEENDDiarizer.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <stdexcept>
#include <vector>

#include "Sonoscribe/Diarizer/LS-EEND/LSEENDError.hpp"

namespace sonoscribe {

namespace {

// Until a model says how many slots and how long a frame is, the timeline needs some shape to exist at all.
DiarizerTimelineConfig placeholderConfig() {
    return DiarizerTimelineConfig::defaultConfig(/*numSpeakers=*/1, /*frameDurationSeconds=*/0.1f);
}

// The caller's settings with the model's slots and frame duration.
DiarizerTimelineConfig modelBound(std::optional<DiarizerTimelineConfig> config, const LSEENDMetadata& metadata) {
    // Without caller settings, the model's shape gets default thresholds and no pads. With
    // settings, only the slots and frame duration are overwritten, so counts converted from
    // seconds against another frame duration keep their frame numbers.
    if (!config) return DiarizerTimelineConfig::defaultConfig(metadata.maxSpeakers, metadata.frameDurationSeconds);
    config->numSpeakers = metadata.maxSpeakers;
    config->frameDurationSeconds = metadata.frameDurationSeconds;
    return *config;
}

}  // namespace

// MARK: - Construction and model

LSEENDDiarizer::LSEENDDiarizer(std::optional<DiarizerTimelineConfig> timelineConfig)
    : timelineConfig_(timelineConfig.value_or(placeholderConfig())) {
    // Only a timeline is made here. Session and model stay empty, so streaming calls throw
    // notInitialized until initialize.
    timeline_ = std::make_shared<DiarizerTimeline>(timelineConfig_);
}

LSEENDDiarizer::LSEENDDiarizer(std::shared_ptr<LSEENDModel> model, std::optional<DiarizerTimelineConfig> timelineConfig)
    : timelineConfig_(model ? modelBound(timelineConfig, model->metadata()) : placeholderConfig()) {
    const std::lock_guard guard(lock_);
    attachLocked(std::move(model));
}

LSEENDDiarizer::LSEENDDiarizer(ModelNames::LSEEND::Variant variant, ModelNames::LSEEND::StepSize stepSize,
                               std::optional<DiarizerTimelineConfig> timelineConfig)
    : LSEENDDiarizer(LSEENDModel::loadFromHuggingFace(variant, stepSize, /*cacheDirectory=*/std::nullopt,
                                                      MLComputeUnits::cpuOnly),
                     std::move(timelineConfig)) {}

void LSEENDDiarizer::initialize(std::shared_ptr<LSEENDModel> model) {
    const std::lock_guard guard(lock_);
    attachLocked(std::move(model));
}

void LSEENDDiarizer::initialize(ModelNames::LSEEND::Variant variant, ModelNames::LSEEND::StepSize stepSize,
                                const std::optional<std::filesystem::path>& cacheDirectory,
                                MLComputeUnits computeUnits, const DownloadProgressHandler& progressHandler) {
    initialize(LSEENDModel::loadFromHuggingFace(variant, stepSize, cacheDirectory, computeUnits, progressHandler));
}

void LSEENDDiarizer::attachLocked(std::shared_ptr<LSEENDModel> model) {
    if (!model) throw std::invalid_argument("LSEENDDiarizer: no model");
    const LSEENDMetadata& metadata = model->metadata();
    // Everything that can throw is built before any member changes, so a failed attach leaves the
    // previous model, session and timeline in place.
    auto session = std::make_unique<LSEENDFeatureProvider>(metadata);
    // Binding to timelineConfig_ keeps the thresholds and pads from before while taking the new
    // model's shape.
    DiarizerTimelineConfig config = modelBound(timelineConfig_, metadata);
    // The new timeline replaces the old one, including one set through setTimeline, and drops its
    // segments and speakers.
    auto timeline = std::make_shared<DiarizerTimeline>(config);

    model_ = std::move(model);
    session_ = std::move(session);
    timelineConfig_ = config;
    timeline_ = std::move(timeline);
    targetSampleRate_ = metadata.sampleRate;
    // 0.1 s frames give 10 Hz.
    modelFrameHz_ = 1.0 / static_cast<double>(metadata.frameDurationSeconds);
    numSpeakers_ = metadata.maxSpeakers;
    isAvailable_ = true;
    // The warm-up count in flushLocked restarts from the first chunk of the new session.
    framesFedToModel_ = 0;
    finalized_ = false;
}

// MARK: - Contract members

bool LSEENDDiarizer::isAvailable() const {
    const std::lock_guard guard(lock_);
    return isAvailable_;
}

std::int64_t LSEENDDiarizer::numFramesProcessed() const {
    const std::lock_guard guard(lock_);
    // This is the timeline's count of finalized frames, not framesFedToModel_.
    return timeline_->numFinalizedFrames();
}

std::optional<std::int64_t> LSEENDDiarizer::targetSampleRate() const {
    const std::lock_guard guard(lock_);
    return targetSampleRate_;
}

std::optional<double> LSEENDDiarizer::modelFrameHz() const {
    const std::lock_guard guard(lock_);
    return modelFrameHz_;
}

std::optional<std::int64_t> LSEENDDiarizer::numSpeakers() const {
    const std::lock_guard guard(lock_);
    return numSpeakers_;
}

std::shared_ptr<DiarizerTimeline> LSEENDDiarizer::timeline() const {
    const std::lock_guard guard(lock_);
    return timeline_;
}

void LSEENDDiarizer::setTimeline(std::shared_ptr<DiarizerTimeline> timeline) {
    // The null check runs before the lock, so a null timeline never replaces the current one.
    if (!timeline) throw std::invalid_argument("LSEENDDiarizer: no timeline");
    const std::lock_guard guard(lock_);
    timeline_ = std::move(timeline);
}

DiarizerTimelineConfig LSEENDDiarizer::timelineConfig() const {
    const std::lock_guard guard(lock_);
    return timelineConfig_;
}

// MARK: - Streaming

void LSEENDDiarizer::addAudio(std::span<const float> samples, std::optional<double> sourceSampleRate) {
    // Empty input returns before locking and without checking that a model is attached.
    if (samples.empty()) return;
    const std::lock_guard guard(lock_);
    sessionLocked().enqueueAudio(samples, sourceSampleRate, /*eagerPreprocessing=*/true);
}

std::optional<DiarizerTimelineUpdate> LSEENDDiarizer::process() {
    const std::lock_guard guard(lock_);
    return flushLocked(/*recordFrames=*/true, {});
}

std::optional<DiarizerTimelineUpdate> LSEENDDiarizer::process(std::span<const float> samples,
                                                              std::optional<double> sourceSampleRate) {
    const std::lock_guard guard(lock_);
    if (!samples.empty()) sessionLocked().enqueueAudio(samples, sourceSampleRate, /*eagerPreprocessing=*/true);
    return flushLocked(/*recordFrames=*/true, {});
}

std::optional<DiarizerTimelineUpdate> LSEENDDiarizer::finalizeSession() {
    const std::lock_guard guard(lock_);
    // A second call returns nothing and changes nothing until reset or a new recording restarts
    // the session.
    if (finalized_) return std::nullopt;
    // Padding with silence pushes the right context through, so the last real frames get model
    // output.
    sessionLocked().drainRightContextWithSilence(/*flush=*/true);
    std::optional<DiarizerTimelineUpdate> update = flushLocked(/*recordFrames=*/true, {});
    // The timeline is finalized only after the flush, so the last predictions are included.
    timeline_->finalize();
    finalized_ = true;
    return update;
}

void LSEENDDiarizer::reset() {
    const std::lock_guard guard(lock_);
    if (session_) session_->reset();
    framesFedToModel_ = 0;
    finalized_ = false;
    // Unlike cleanup, the model and session stay, so streaming can resume at once, with no
    // speakers kept.
    timeline_->reset(/*keepingSpeakers=*/false);
}

// The timeline and timelineConfig_ survive. Afterwards isAvailable is false and calls that touch
// the session throw notInitialized until initialize.
void LSEENDDiarizer::cleanup() {
    const std::lock_guard guard(lock_);
    if (session_) session_->reset();
    framesFedToModel_ = 0;
    finalized_ = false;
    model_.reset();
    session_.reset();
    modelFrameHz_.reset();
    numSpeakers_.reset();
    targetSampleRate_.reset();
    isAvailable_ = false;
}

// MARK: - Whole recordings

std::shared_ptr<DiarizerTimeline> LSEENDDiarizer::processComplete(std::span<const float> samples,
                                                                  std::optional<double> sourceSampleRate,
                                                                  std::optional<bool> keepingEnrolledSpeakers,
                                                                  bool finalizeOnCompletion,
                                                                  const ProgressCallback& progressCallback) {
    const std::lock_guard guard(lock_);
    restartLocked(keepingEnrolledSpeakers);
    if (!samples.empty()) session_->enqueueAudio(samples, sourceSampleRate, /*eagerPreprocessing=*/true);
    processRecordingLocked(finalizeOnCompletion, progressCallback);
    return timeline_;
}

std::shared_ptr<DiarizerTimeline> LSEENDDiarizer::processComplete(const std::filesystem::path& audioFile,
                                                                  std::optional<bool> keepingEnrolledSpeakers,
                                                                  bool finalizeOnCompletion,
                                                                  const ProgressCallback& progressCallback) {
    const std::lock_guard guard(lock_);
    restartLocked(keepingEnrolledSpeakers);
    session_->enqueueAudioFile(audioFile);
    processRecordingLocked(finalizeOnCompletion, progressCallback);
    return timeline_;
}

void LSEENDDiarizer::restartLocked(std::optional<bool> keepingEnrolledSpeakers) {
    if (!session_ || !model_) throw LSEENDError::notInitialized();
    // Without the argument, enrolled speakers are kept only when the timeline holds no segments,
    // as it does right after enrollSpeaker resets it.
    const bool keep = keepingEnrolledSpeakers.value_or(!timeline_->hasSegments());
    session_->reset();
    framesFedToModel_ = 0;
    finalized_ = false;
    timeline_->reset(keep);
}

void LSEENDDiarizer::processRecordingLocked(bool finalizeOnCompletion, const ProgressCallback& progressCallback) {
    LSEENDFeatureProvider& session = sessionLocked();
    // Without finalizing, the right context stays queued and the last frames wait for more audio.
    if (finalizeOnCompletion) session.drainRightContextWithSilence(/*flush=*/true);
    flushLocked(/*recordFrames=*/true, progressCallback);
    if (finalizeOnCompletion) {
        timeline_->finalize();
        finalized_ = true;
    }
}

// MARK: - Enrolment

std::shared_ptr<DiarizerSpeaker> LSEENDDiarizer::enrollSpeaker(std::span<const float> samples,
                                                               std::optional<double> sourceSampleRate,
                                                               std::optional<std::string> named,
                                                               bool overwritingAssignedSpeakerName) {
    const std::lock_guard guard(lock_);
    LSEENDFeatureProvider& session = sessionLocked();
    // Both snapshots come before anything runs, so a thrown error or an unusable result restores
    // both the stream and the timeline.
    LSEENDFeatureProvider::Snapshot streamBefore = session.takeSnapshot();
    const DiarizerTimeline::Snapshot timelineBefore = timeline_->takeSnapshot();
    if (timeline_->hasSegments()) {
        logger_.warning("Enrolling speaker mid session. The timeline will be reset if successful.");
    }
    // framesFedToModel_ is no part of either snapshot: chunks of already queued audio stay counted.
    const auto rollBack = [&] {
        session.rollback(std::move(streamBefore), /*keepingState=*/false);
        timeline_->rollback(timelineBefore, /*keepingSpeakers=*/false);
    };

    std::set<std::int64_t> protectedSlots;
    std::optional<DiarizerTimelineUpdate> update;
    try {
        // What is already queued goes through first, so the frames after it are the clip's alone; the slots that
        // hold speakers by then are marked, so that a fresh slot wins the clip when it can.
        session.drainRightContextWithSilence(/*flush=*/true);
        flushLocked(/*recordFrames=*/true, {});
        for (const auto& [slot, speaker] : timeline_->speakers()) {
            // With no name requested, every existing slot is protected. With a name, only slots
            // whose speakers already have names are protected, so an unnamed slot can take the
            // name.
            if (!named || speaker->name()) protectedSlots.insert(slot);
        }
        session.enqueueAudio(samples, sourceSampleRate, /*eagerPreprocessing=*/false);
        session.drainRightContextWithSilence(/*flush=*/true);
        // With recordFrames off, no warm-up frames are marked and framesFedToModel_ does not grow
        // for the clip's chunks.
        update = flushLocked(/*recordFrames=*/false, {});
    } catch (...) {
        rollBack();
        throw;
    }
    // A clip that produced no finalized segment cannot be matched to a slot.
    if (!update || update->finalizedSegments.empty()) {
        rollBack();
        return nullptr;
    }

    std::map<std::int64_t, float> scores;  // walked by ascending slot
    for (const DiarizerSegment& segment : update->finalizedSegments) {
        // Each slot scores activity times length in frames. Segments of 10 frames at 0.8 and 5
        // frames at 0.6 give 8 + 3 = 11.
        scores[segment.speakerIndex] += segment.activity * static_cast<float>(segment.endFrame - segment.startFrame);
    }
    // A slot outside the protected set beats one inside it; within a group the strictly higher score wins.
    auto best = scores.begin();
    // With slot 0 protected at 20 and slot 2 free at 5, slot 2 wins. Ties keep the lower slot,
    // because the map ascends and only a strictly higher score replaces the best.
    for (auto entry = std::next(best); entry != scores.end(); ++entry) {
        const bool entryProtected = protectedSlots.contains(entry->first);
        const bool bestProtected = protectedSlots.contains(best->first);
        if ((!entryProtected && (bestProtected || best->second < entry->second)) ||
            (entryProtected && bestProtected && best->second < entry->second)) {
            best = entry;
        }
    }
    const DiarizerTimeline::SpeakerMap speakers = timeline_->speakers();
    const auto found = speakers.find(best->first);
    // The winning slot may have no speaker record. A protected winner is renamed only when
    // overwriting is allowed.
    if (found == speakers.end() ||
        (named && !overwritingAssignedSpeakerName && protectedSlots.contains(best->first))) {
        rollBack();
        return nullptr;
    }
    found->second->setName(std::move(named));
    // Resetting with speakers kept drops the clip's segments but leaves the enrolled speaker for
    // the next session.
    timeline_->reset(/*keepingSpeakers=*/true);
    return found->second;
}

// MARK: - Model steps

LSEENDFeatureProvider& LSEENDDiarizer::sessionLocked() const {
    if (!session_) throw LSEENDError::notInitialized();
    return *session_;
}

std::optional<DiarizerTimelineUpdate> LSEENDDiarizer::flushLocked(bool recordFrames,
                                                                  const ProgressCallback& progressCallback) {
    if (!session_ || !model_) throw LSEENDError::notInitialized();
    const LSEENDMetadata& metadata = model_->metadata();
    // The audio samples that make up one model chunk: hop length × subsampling × chunk size.
    const std::int64_t samplesPerChunk = metadata.hopLength * metadata.subsampling * metadata.chunkSize;
    const std::int64_t ready = session_->readyChunks();
    // total is fixed before the loop and only feeds the progress callback.
    const std::int64_t total = ready * samplesPerChunk;
    std::vector<float> probabilities;
    probabilities.reserve(static_cast<std::size_t>(ready * metadata.chunkSize * metadata.maxSpeakers));
    std::int64_t chunks = 0;
    try {
        while (const std::shared_ptr<LSEENDInput> input = session_->emitNextChunk()) {
            if (recordFrames) {
                // The first convDelay frames after a restart are marked as warm-up, at most one
                // chunk's worth per chunk. With convDelay 10 and chunkSize 8, the chunks get 8,
                // then 2, then 0.
                input->setWarmupFrames(
                    std::max<std::int64_t>(0, std::min(metadata.chunkSize, metadata.convDelay - framesFedToModel_)));
            }
            const std::vector<float> chunk = model_->predict(*input);
            // The chunk is committed only after its prediction returns, so a throwing prediction
            // leaves it uncommitted.
            session_->commitChunk();
            if (recordFrames) framesFedToModel_ += metadata.chunkSize;
            probabilities.insert(probabilities.end(), chunk.begin(), chunk.end());
            ++chunks;
            if (progressCallback) progressCallback(chunks * samplesPerChunk, total, chunks);
        }
    } catch (...) {
        // What did run stays in the stream: its frames go to the timeline before the error does.
        try {
            // Any timeline error here is swallowed so that the model's error is the one rethrown.
            if (!probabilities.empty()) timeline_->addPredictions(probabilities, {});
        } catch (...) {
        }
        throw;
    }
    // When no chunk was ready, the timeline is left untouched.
    if (probabilities.empty()) return std::nullopt;
    return timeline_->addPredictions(probabilities, {});
}

}  // namespace sonoscribe
