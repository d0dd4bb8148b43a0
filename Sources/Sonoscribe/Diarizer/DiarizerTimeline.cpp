/*
 * Turns per-frame speaker probabilities into speaker segments and keeps the per-slot state needed
 * to continue across chunks. Each public method takes the lock for its whole call and then hands
 * off to a lock-held step. _addChunkUnlocked stores the finalized block and trims it. It then runs
 * updateSegments over the finalized block, advances the cursor, and runs updateSegments again over
 * the tentative block, so tentative frames are numbered from the new cursor. emit creates a slot's
 * speaker on demand and routes each segment to the finalized or tentative output. Snapshots and
 * rollback copy the predictions, the cursor and the builder states wholesale.
 */
#include "Sonoscribe/Diarizer/DiarizerTimeline.hpp"

#include <cmath>
#include <limits>

namespace sonoscribe {

namespace {

// Returned by the probability lookups for any speaker or frame outside what is stored.
constexpr float notANumber = std::numeric_limits<float>::quiet_NaN();

// Validates the config before any member is built and returns the same reference, so it can sit in
// the initializer list. config_ is declared before scratches_, so scratches_ already sees the
// checked numSpeakers.
const DiarizerTimelineConfig& checked(const DiarizerTimelineConfig& config) {
    if (config.numSpeakers < 1) {
        throw DiarizerTimelineError::invalidArgument("The number of speakers (" +
                                                     std::to_string(config.numSpeakers) + ") must be at least 1.");
    }
    // An absent maxStoredFrames means the finalized predictions grow without bound; zero means
    // none are stored (see _addChunkUnlocked).
    if (config.maxStoredFrames && *config.maxStoredFrames < 0) {
        throw DiarizerTimelineError::invalidArgument("The number of stored frames (" +
                                                     std::to_string(*config.maxStoredFrames) +
                                                     ") must not be negative.");
    }
    return config;
}

}  // namespace

// MARK: - Construction

DiarizerTimeline::DiarizerTimeline(DiarizerTimelineConfig config)
    : config_(checked(config)), scratches_(static_cast<std::size_t>(config_.numSpeakers)) {}

// rebuildUnlocked assumes the lock is held, so it is taken here even though no other thread can
// see the object yet; no update is requested.
DiarizerTimeline::DiarizerTimeline(std::vector<float> finalizedPredictions, std::vector<float> tentativePredictions,
                                   DiarizerTimelineConfig config, bool isComplete)
    : DiarizerTimeline(std::move(config)) {
    const std::lock_guard guard(lock_);
    rebuildUnlocked(std::move(finalizedPredictions), std::move(tentativePredictions), /*keepingSpeakers=*/false,
                    isComplete, /*update=*/nullptr);
}

// Every prediction counts as finalized and the tentative list is empty.
DiarizerTimeline::DiarizerTimeline(std::vector<float> allPredictions, DiarizerTimelineConfig config, bool isComplete)
    : DiarizerTimeline(std::move(allPredictions), {}, std::move(config), isComplete) {}

// checkScratchCount runs before any state is copied; a throw here abandons the half-built object.
// Without storeSegments the snapshot's speakers are dropped.
DiarizerTimeline::DiarizerTimeline(const Snapshot& snapshot, DiarizerTimelineConfig config)
    : DiarizerTimeline(std::move(config)) {
    checkScratchCount(snapshot);
    finalizedPredictions_ = snapshot.finalizedPredictions;
    tentativePredictions_ = snapshot.tentativePredictions;
    // The cursor counts every frame ever finalized, so it can exceed the stored frames once
    // trimming has dropped older ones.
    finalizedCursorFrame_ = snapshot.numFinalizedFrames;
    scratches_ = snapshot.scratches;
    if (config_.storeSegments) {
        for (const auto& [slot, speaker] : snapshot.speakers) {
            speakers_.emplace(slot, std::make_shared<DiarizerSpeaker>(speaker));
        }
    }
}

DiarizerTimeline::DiarizerTimeline(const ConfiguredSnapshot& configured)
    : DiarizerTimeline(configured.snapshot, configured.config) {}

// MARK: - Properties

std::vector<float> DiarizerTimeline::finalizedPredictions() const {
    const std::lock_guard guard(lock_);
    return finalizedPredictions_;
}

std::vector<float> DiarizerTimeline::tentativePredictions() const {
    const std::lock_guard guard(lock_);
    return tentativePredictions_;
}

std::int64_t DiarizerTimeline::numFinalizedFrames() const {
    const std::lock_guard guard(lock_);
    return finalizedCursorFrame_;
}

std::int64_t DiarizerTimeline::numTentativeFrames() const {
    const std::lock_guard guard(lock_);
    return frameCount(tentativePredictions_);
}

std::int64_t DiarizerTimeline::numFrames() const {
    const std::lock_guard guard(lock_);
    // For example, cursor 100 plus 12 tentative floats with 3 speakers (4 frames) gives 104.
    return finalizedCursorFrame_ + frameCount(tentativePredictions_);
}

DiarizerTimeline::SpeakerMap DiarizerTimeline::speakers() const {
    const std::lock_guard guard(lock_);
    return speakers_;
}

bool DiarizerTimeline::hasSegments() const {
    const std::lock_guard guard(lock_);
    for (const auto& [slot, speaker] : speakers_) {
        if (speaker->hasSegments()) return true;
    }
    return false;
}

float DiarizerTimeline::finalizedDuration() const {
    const std::lock_guard guard(lock_);
    // Uses the cursor, not the stored list, so trimmed frames still count toward the duration.
    return config_.frameDurationSeconds * static_cast<float>(finalizedCursorFrame_);
}

float DiarizerTimeline::tentativeDuration() const {
    const std::lock_guard guard(lock_);
    return config_.frameDurationSeconds * static_cast<float>(frameCount(tentativePredictions_));
}

float DiarizerTimeline::duration() const {
    const std::lock_guard guard(lock_);
    return config_.frameDurationSeconds * static_cast<float>(finalizedCursorFrame_ + frameCount(tentativePredictions_));
}

// MARK: - Public operations

DiarizerTimelineUpdate DiarizerTimeline::addChunk(const DiarizerChunkResult& chunk) {
    const std::lock_guard guard(lock_);
    return _addChunkUnlocked(chunk);
}

// The chunk is placed at the current cursor with frame counts derived from the list sizes. The
// alignment check comes first so that those divisions are exact and the later count check in
// _addChunkUnlocked cannot fail.
DiarizerTimelineUpdate DiarizerTimeline::addPredictions(const std::vector<float>& finalizedPredictions,
                                                        const std::vector<float>& tentativePredictions) {
    const std::lock_guard guard(lock_);
    verifyPredictionCounts(finalizedPredictions, tentativePredictions);
    return _addChunkUnlocked(DiarizerChunkResult(finalizedCursorFrame_, finalizedPredictions,
                                                 frameCount(finalizedPredictions), tentativePredictions,
                                                 frameCount(tentativePredictions)));
}

void DiarizerTimeline::finalize() {
    const std::lock_guard guard(lock_);
    _finalizeUnlocked();
}

void DiarizerTimeline::reset(bool keepingSpeakers) {
    const std::lock_guard guard(lock_);
    _resetUnlocked(keepingSpeakers);
}

void DiarizerTimeline::reset(const SpeakerPredicate& keepingSpeakersWhere) {
    const std::lock_guard guard(lock_);
    // The predicate sees each speaker as it was; only the kept ones are emptied afterwards.
    std::erase_if(speakers_, [&](const auto& entry) { return !keepingSpeakersWhere(*entry.second); });
    // Speakers that pass the predicate stay in the map and are then reset along with the
    // predictions and builder states.
    _resetUnlocked(/*keepingSpeakers=*/true);
}

DiarizerTimelineUpdate DiarizerTimeline::rebuild(std::vector<float> finalizedPredictions,
                                                 std::vector<float> tentativePredictions, bool keepingSpeakers,
                                                 bool isComplete) {
    const std::lock_guard guard(lock_);
    DiarizerTimelineUpdate update;
    rebuildUnlocked(std::move(finalizedPredictions), std::move(tentativePredictions), keepingSpeakers, isComplete,
                    &update);
    return update;
}

DiarizerTimeline::Snapshot DiarizerTimeline::takeSnapshot() const {
    const std::lock_guard guard(lock_);
    // The speaker map starts empty and is filled with each speaker's own snapshot below.
    Snapshot snapshot{{}, finalizedPredictions_, tentativePredictions_, finalizedCursorFrame_, scratches_};
    for (const auto& [slot, speaker] : speakers_) {
        snapshot.speakers.emplace(slot, speaker->takeSnapshot());
    }
    return snapshot;
}

void DiarizerTimeline::rollback(const Snapshot& snapshot, bool keepingSpeakers) {
    const std::lock_guard guard(lock_);
    // This check precedes every assignment, so a throw leaves the timeline untouched.
    checkScratchCount(snapshot);
    finalizedPredictions_ = snapshot.finalizedPredictions;
    tentativePredictions_ = snapshot.tentativePredictions;
    finalizedCursorFrame_ = snapshot.numFinalizedFrames;
    scratches_ = snapshot.scratches;
    // Only speakers still present are rolled back; a slot saved in the snapshot but since emptied
    // is not recreated.
    for (const auto& [slot, saved] : snapshot.speakers) {
        if (const auto found = speakers_.find(slot); found != speakers_.end()) {
            found->second->rollback(saved, keepingSpeakers);
        }
    }
    if (!keepingSpeakers) {
        // Without keepingSpeakers, speakers added after the snapshot was taken are dropped.
        std::erase_if(speakers_, [&](const auto& entry) { return !snapshot.speakers.contains(entry.first); });
    }
}

std::shared_ptr<DiarizerSpeaker> DiarizerTimeline::upsertSpeaker(std::optional<std::string> named,
                                                                 std::optional<std::int64_t> atIndex) {
    const std::lock_guard guard(lock_);
    const auto slot = chooseSlot(atIndex);
    if (!slot) return nullptr;
    // An occupied slot keeps its speaker object and only changes its name.
    if (const auto found = speakers_.find(*slot); found != speakers_.end()) {
        found->second->rename(std::move(named));
        return found->second;
    }
    // A fresh speaker gets a random id; its name may be absent.
    auto speaker = std::make_shared<DiarizerSpeaker>(UUID::random(), *slot, std::move(named));
    speakers_.emplace(*slot, speaker);
    return speaker;
}

std::shared_ptr<DiarizerSpeaker> DiarizerTimeline::upsertSpeaker(const std::shared_ptr<DiarizerSpeaker>& speaker,
                                                                 std::optional<std::int64_t> atIndex,
                                                                 bool transferCurrentSegment) {
    const std::lock_guard guard(lock_);
    if (!speaker) return nullptr;
    const auto slot = chooseSlot(atIndex);
    if (!slot) return nullptr;
    // A reference, so the reset at the else branch writes straight into the stored builder state.
    SegmentScratch& scratch = scratches_[static_cast<std::size_t>(*slot)];
    if (transferCurrentSegment) {
        const auto previous = speakers_.find(*slot);
        // Only an open run on a slot that already has a speaker has anything to move. The popped
        // segment is the old speaker's last one, and only if it began at or after the start of the
        // segment being built.
        if (scratch.speaking && previous != speakers_.end()) {
            const std::int64_t runStart = scratch.startFrame;
            // The old speaker's lock is released before the new one's is taken.
            const auto popped = previous->second->popLastIf(
                [runStart](const DiarizerSegment& segment) { return segment.startFrame >= runStart; });
            if (popped) speaker->append(*popped);
        }
    } else {
        // The open run and any held-back segment are forgotten, so the next onset on this slot
        // starts a new segment.
        scratch = SegmentScratch();
    }
    // Replaces any previous speaker object for the slot; apart from the pop above, the old object
    // is left as it was.
    speakers_.insert_or_assign(*slot, speaker);
    speaker->reassign(*slot);
    return speaker;
}

std::shared_ptr<DiarizerSpeaker> DiarizerTimeline::removeSpeaker(std::int64_t atIndex, bool clearCurrentSegment) {
    const std::lock_guard guard(lock_);
    if (atIndex < 0 || atIndex >= config_.numSpeakers) return nullptr;
    // The builder state is cleared even when the slot has no speaker. Without clearing, the run
    // continues and emit will create a new speaker for the slot at its next segment when
    // storeSegments is on.
    if (clearCurrentSegment) scratches_[static_cast<std::size_t>(atIndex)] = SegmentScratch();
    const auto found = speakers_.find(atIndex);
    if (found == speakers_.end()) return nullptr;
    auto speaker = std::move(found->second);
    speakers_.erase(found);
    return speaker;
}

float DiarizerTimeline::probability(std::int64_t speaker, std::int64_t frame) const {
    const std::lock_guard guard(lock_);
    // The first stream frame still stored. For example, cursor 500 with 200 stored frames gives
    // 300, so frame 299 yields NaN.
    const std::int64_t firstStored = finalizedCursorFrame_ - frameCount(finalizedPredictions_);
    if (speaker < 0 || speaker >= config_.numSpeakers || frame < firstStored || frame >= finalizedCursorFrame_) {
        return notANumber;
    }
    // Predictions are frame-major: each frame holds numSpeakers consecutive values.
    return finalizedPredictions_[static_cast<std::size_t>((frame - firstStored) * config_.numSpeakers + speaker)];
}

float DiarizerTimeline::tentativeProbability(std::int64_t speaker, std::int64_t frame) const {
    const std::lock_guard guard(lock_);
    // Tentative frames begin at the cursor and run for the tentative list's frame count.
    if (speaker < 0 || speaker >= config_.numSpeakers || frame < finalizedCursorFrame_ ||
        frame - finalizedCursorFrame_ >= frameCount(tentativePredictions_)) {
        return notANumber;
    }
    return tentativePredictions_[static_cast<std::size_t>((frame - finalizedCursorFrame_) * config_.numSpeakers +
                                                          speaker)];
}

// MARK: - Lock-held steps

DiarizerTimelineUpdate DiarizerTimeline::_addChunkUnlocked(const DiarizerChunkResult& chunk) {
    // Both checks run before anything is mutated, which is what lets addChunk promise an unchanged
    // timeline on error.
    verifyPredictionCounts(chunk.finalizedPredictions, chunk.tentativePredictions);
    if (chunk.finalizedFrameCount != frameCount(chunk.finalizedPredictions)) {
        throw DiarizerTimelineError::invalidArgument(
            "The finalized frame count (" + std::to_string(chunk.finalizedFrameCount) + ") doesn't match the " +
            std::to_string(chunk.finalizedPredictions.size()) + " finalized predictions of " +
            std::to_string(config_.numSpeakers) + " speakers.");
    }
    // With maxStoredFrames zero, finalized predictions are never stored, though segments are still
    // built from the chunk.
    if (!config_.maxStoredFrames || *config_.maxStoredFrames != 0) {
        finalizedPredictions_.insert(finalizedPredictions_.end(), chunk.finalizedPredictions.begin(),
                                     chunk.finalizedPredictions.end());
        trimPredictions();
    }
    tentativePredictions_ = chunk.tentativePredictions;
    // Each chunk replaces all tentative output, so the speakers drop their old tentative segments
    // first.
    for (const auto& [slot, speaker] : speakers_) speaker->clearTentative(/*keepingCapacity=*/true);
    DiarizerTimelineUpdate update{{}, {}, chunk};
    updateSegments(chunk.finalizedPredictions, /*isFinalized=*/true, /*addTrailingTentative=*/false,
                   update.finalizedSegments, update.tentativeSegments);
    // Advancing between the two passes is required: the finalized pass numbers frames from the old
    // cursor, and the tentative pass from the new one.
    finalizedCursorFrame_ += chunk.finalizedFrameCount;
    updateSegments(chunk.tentativePredictions, /*isFinalized=*/false, /*addTrailingTentative=*/true,
                   update.finalizedSegments, update.tentativeSegments);
    return update;
}

// Tentative predictions become finalized without running the builder over them, so the scratches
// stay at the end of the last finalized block.
void DiarizerTimeline::_finalizeUnlocked() {
    finalizedPredictions_.insert(finalizedPredictions_.end(), tentativePredictions_.begin(),
                                 tentativePredictions_.end());
    finalizedCursorFrame_ += frameCount(tentativePredictions_);
    tentativePredictions_.clear();
    for (const auto& [slot, speaker] : speakers_) speaker->finalize();
    trimPredictions();
}

void DiarizerTimeline::_resetUnlocked(bool keepingSpeakers) {
    finalizedPredictions_.clear();
    tentativePredictions_.clear();
    finalizedCursorFrame_ = 0;
    // One fresh builder state per slot, restoring the size that checkScratchCount and the slot
    // indexing expect.
    scratches_.assign(static_cast<std::size_t>(config_.numSpeakers), SegmentScratch());
    if (keepingSpeakers) {
        for (const auto& [slot, speaker] : speakers_) speaker->reset();
    } else {
        speakers_.clear();
    }
}

void DiarizerTimeline::verifyPredictionCounts(const std::vector<float>& finalized,
                                              const std::vector<float>& tentative) const {
    // checked() guarantees at least one speaker, so these modulos never divide by zero.
    const auto speakers = static_cast<std::size_t>(config_.numSpeakers);
    if (finalized.size() % speakers != 0) {
        throw DiarizerTimelineError::misalignedFinalizedPredictions(static_cast<std::int64_t>(finalized.size()),
                                                                    config_.numSpeakers);
    }
    if (tentative.size() % speakers != 0) {
        throw DiarizerTimelineError::misalignedTentativePredictions(static_cast<std::int64_t>(tentative.size()),
                                                                    config_.numSpeakers);
    }
}

void DiarizerTimeline::updateSegments(const std::vector<float>& predictions, bool isFinalized,
                                      bool addTrailingTentative, std::vector<DiarizerSegment>& emittingFinalizedTo,
                                      std::vector<DiarizerSegment>& emittingTentativeTo) {
    // An empty tentative block still runs, because the trailing pass must emit held-back segments
    // and open runs.
    if (predictions.empty() && !addTrailingTentative) return;
    const DiarizerTimelineConfig& c = config_;
    const std::int64_t speakers = c.numSpeakers;
    const std::int64_t frames = frameCount(predictions);
    const std::int64_t base = finalizedCursorFrame_;
    const std::int64_t blockEnd = base + frames;
    // A padded run must be longer than its pads plus minFramesOn to count. A finished segment that ends within
    // reach of the block's end (the gap a join allows, and the pads) is held back: speech in the next block may
    // still join it.
    const std::int64_t shortest = c.onsetPadFrames + c.offsetPadFrames + c.minFramesOn;
    // For example, blockEnd 100, minFramesOff 5 and pads 2 and 3 give 90: a segment ending at 89
    // is emitted, one ending at 90 is held back.
    const std::int64_t holdLimit = blockEnd - c.minFramesOff - c.onsetPadFrames - c.offsetPadFrames;
    // An open run at the end of the tentative block is shown as ending one offset pad past the
    // block.
    const std::int64_t trailingEnd = blockEnd + c.offsetPadFrames;
    const DiarizerEvaluationFunction eval = evaluationFunction(c.activityType);
    // An empty sum yields activity 0 rather than a division by zero.
    const auto mean = [](float sum, std::int64_t count) { return count >= 1 ? sum / static_cast<float>(count) : 0; };

    for (std::int64_t slot = 0; slot < speakers; ++slot) {
        // A copy: only the finalized pass writes it back, so tentative blocks never change the
        // stored builder state.
        SegmentScratch w = scratches_[static_cast<std::size_t>(slot)];
        for (std::int64_t i = 0; i < frames; ++i) {
            const float p = predictions[static_cast<std::size_t>(i * speakers + slot)];
            const std::int64_t f = base + i;
            if (w.speaking) {
                // Hysteresis: a run opens only strictly above onsetThreshold but stays open at or
                // above offsetThreshold.
                if (p >= c.offsetThreshold) {
                    w.unmergedActiveFrameCount += 1;
                    w.unmergedActivitySum += eval(p);
                    continue;
                }
                const std::int64_t end = f + c.offsetPadFrames;
                w.speaking = false;
                // For example, with pads 2 and 3 and minFramesOn 4 the shortest length is 9, so a
                // run starting at 10 needs an end of at least 19. A long-enough run folds its sums
                // and end into the segment being built.
                if (end >= w.unmergedStartFrame + shortest) {
                    w.activeFrameCount += w.unmergedActiveFrameCount;
                    w.activitySum += w.unmergedActivitySum;
                    w.endFrame = end;
                    w.hasSegment = true;
                } else {
                    // The run is too short: a pending segment it was joining comes back.
                    w.hasSegment = w.endFrame >= w.startFrame + shortest;
                }
            } else if (p > c.onsetThreshold) {
                const std::int64_t onset = f - c.onsetPadFrames;
                // A gap longer than minFramesOff emits the pending segment and starts anew. For
                // example, with end 40 and minFramesOff 5, onset 45 joins and onset 46 emits. A
                // shorter gap keeps startFrame and the accumulated sums, so the run joins.
                if (w.hasSegment && w.endFrame + c.minFramesOff < onset) {
                    emit(slot, w.startFrame, w.endFrame, mean(w.activitySum, w.activeFrameCount), isFinalized,
                         emittingFinalizedTo, emittingTentativeTo);
                    w.activitySum = 0;
                    w.activeFrameCount = 0;
                    w.startFrame = onset;
                } else if (!w.hasSegment) {
                    w.startFrame = onset;
                }
                // The pending segment is suspended while the run is open; the too-short branch
                // above can bring it back.
                w.hasSegment = false;
                w.speaking = true;
                w.unmergedStartFrame = onset;
                w.unmergedActivitySum = eval(p);
                w.unmergedActiveFrameCount = 1;
            }
        }
        if (isFinalized) {
            // A finished segment is emitted only when it ends before holdLimit; otherwise it stays
            // pending for the next finalized block.
            if (!w.speaking && w.hasSegment && w.endFrame < holdLimit) {
                emit(slot, w.startFrame, w.endFrame, mean(w.activitySum, w.activeFrameCount), isFinalized,
                     emittingFinalizedTo, emittingTentativeTo);
                w.hasSegment = false;
                w.activitySum = 0;
                w.activeFrameCount = 0;
            }
            scratches_[static_cast<std::size_t>(slot)] = w;
            continue;
        }
        // The tentative pass leaves the builder state as the last finalized block left it.
        if (!w.speaking && w.hasSegment) {
            emit(slot, w.startFrame, w.endFrame, mean(w.activitySum, w.activeFrameCount), isFinalized,
                 emittingFinalizedTo, emittingTentativeTo);
        }
        // The open run is shown only if the whole segment, measured to trailingEnd, is long
        // enough. The else branch is reached only when the run joined a pending segment, because
        // otherwise startFrame equals unmergedStartFrame and both tests match; it then shows the
        // pending segment alone.
        if (w.speaking && addTrailingTentative && trailingEnd >= w.startFrame + shortest) {
            if (trailingEnd >= w.unmergedStartFrame + shortest) {
                emit(slot, w.startFrame, trailingEnd,
                     mean(w.activitySum + w.unmergedActivitySum, w.activeFrameCount + w.unmergedActiveFrameCount),
                     isFinalized, emittingFinalizedTo, emittingTentativeTo);
            } else {
                emit(slot, w.startFrame, w.endFrame, mean(w.activitySum, w.activeFrameCount), isFinalized,
                     emittingFinalizedTo, emittingTentativeTo);
            }
        }
    }
}

void DiarizerTimeline::trimPredictions() {
    if (!config_.maxStoredFrames) return;
    // Keeps the most recent frames only. For example, 200 frames with 3 speakers keeps the last
    // 600 values.
    const auto keep = static_cast<std::size_t>(*config_.maxStoredFrames) * static_cast<std::size_t>(config_.numSpeakers);
    if (finalizedPredictions_.size() > keep) {
        finalizedPredictions_.erase(finalizedPredictions_.begin(),
                                    finalizedPredictions_.begin() +
                                        static_cast<std::ptrdiff_t>(finalizedPredictions_.size() - keep));
    }
}

// MARK: - Private

void DiarizerTimeline::checkScratchCount(const Snapshot& snapshot) const {
    if (static_cast<std::int64_t>(snapshot.scratches.size()) != config_.numSpeakers) {
        throw DiarizerTimelineError::invalidArgument(
            "The snapshot holds " + std::to_string(snapshot.scratches.size()) + " builder states for " +
            std::to_string(config_.numSpeakers) + " speakers.");
    }
}

void DiarizerTimeline::rebuildUnlocked(std::vector<float> finalized, std::vector<float> tentative,
                                       bool keepingSpeakers, bool isComplete, DiarizerTimelineUpdate* update) {
    verifyPredictionCounts(finalized, tentative);
    // The reset puts the cursor at 0, so the finalized pass below numbers frames from the stream's
    // start.
    _resetUnlocked(keepingSpeakers);
    finalizedPredictions_ = std::move(finalized);
    tentativePredictions_ = std::move(tentative);
    std::vector<DiarizerSegment> finalizedOut;
    std::vector<DiarizerSegment> tentativeOut;
    updateSegments(finalizedPredictions_, /*isFinalized=*/true, /*addTrailingTentative=*/false, finalizedOut,
                   tentativeOut);
    finalizedCursorFrame_ = frameCount(finalizedPredictions_);
    updateSegments(tentativePredictions_, /*isFinalized=*/false, /*addTrailingTentative=*/true, finalizedOut,
                   tentativeOut);
    // Built before finalizing or trimming, so the update carries the full lists as given.
    DiarizerChunkResult chunk(0, finalizedPredictions_, finalizedCursorFrame_, tentativePredictions_,
                              frameCount(tentativePredictions_));
    if (isComplete) {
        // With isComplete the tentative frames are merged in as finalized, and trimming happens
        // inside _finalizeUnlocked.
        _finalizeUnlocked();
    } else {
        trimPredictions();
    }
    if (update) *update = {std::move(finalizedOut), std::move(tentativeOut), std::move(chunk)};
}

void DiarizerTimeline::emit(std::int64_t slot, std::int64_t start, std::int64_t end, float activity, bool finalized,
                            std::vector<DiarizerSegment>& finalizedOut, std::vector<DiarizerSegment>& tentativeOut) {
    // With storeSegments off, segments only go to the output lists and no speaker is created or
    // touched.
    DiarizerSegment segment(slot, start, end, finalized, config_.frameDurationSeconds, activity);
    if (config_.storeSegments) {
        auto found = speakers_.find(slot);
        if (found == speakers_.end()) {
            // A slot's speaker is created on its first segment, with a random id and no name.
            found = speakers_.emplace(slot, std::make_shared<DiarizerSpeaker>(UUID::random(), slot)).first;
        }
        // The segment is appended to the speaker before it is moved into the output list.
        found->second->append(segment);
    }
    (finalized ? finalizedOut : tentativeOut).push_back(std::move(segment));
}

// Without an index, picks the lowest slot that has no speaker.
std::optional<std::int64_t> DiarizerTimeline::chooseSlot(std::optional<std::int64_t> atIndex) const {
    if (!config_.storeSegments) return std::nullopt;
    if (atIndex) {
        if (*atIndex < 0 || *atIndex >= config_.numSpeakers) return std::nullopt;
        return atIndex;
    }
    for (std::int64_t slot = 0; slot < config_.numSpeakers; ++slot) {
        if (!speakers_.contains(slot)) return slot;
    }
    return std::nullopt;
}

std::int64_t DiarizerTimeline::frameCount(const std::vector<float>& values) const {
    // Integer division; exact only once verifyPredictionCounts has passed, and otherwise any
    // partial frame is dropped.
    return static_cast<std::int64_t>(values.size()) / config_.numSpeakers;
}

}  // namespace sonoscribe
