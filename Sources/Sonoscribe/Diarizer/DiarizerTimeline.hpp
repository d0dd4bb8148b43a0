#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Sonoscribe/Diarizer/DiarizerChunkResult.hpp"
#include "Sonoscribe/Diarizer/DiarizerSegment.hpp"
#include "Sonoscribe/Diarizer/DiarizerSpeaker.hpp"
#include "Sonoscribe/Diarizer/DiarizerTimelineConfig.hpp"
#include "Sonoscribe/Diarizer/DiarizerTimelineError.hpp"

namespace sonoscribe {

// The streaming diarizers' shared back end: per-frame speaker probabilities in, speaker segments out.
//
// A diarizer hands it, chunk by chunk, a block of finalized probabilities (frames that will not change) and a
// block of tentative ones (the frames after them, replaced by the next chunk). A per-slot hysteresis builder
// turns them into segments: a run opens above onsetThreshold and stays open at or above offsetThreshold, is
// padded by the pad frames, counts with at least minFramesOn active frames, and joins the previous segment
// across a padded gap of at most minFramesOff frames. Finalized segments never change afterwards; the
// tentative ones are replaced on every step. One DiarizerSpeaker per occupied slot keeps both lists.
//
// Thread contract: one non-recursive lock guards everything and every public member except config() and
// speakerCapacity() holds it for its whole call, so readers on any thread may run while a diarizer adds
// chunks. Lock order: a diarizer's lock, then the timeline's, then at most one speaker's. The operations named
// "_…Unlocked" and the other lock-held steps below assume the caller holds lock().
class DiarizerTimeline {
public:
    // The builder state of one slot. The frame fields start at the smallest Int, meaning no frame.
    struct SegmentScratch {
        static constexpr std::int64_t noFrame = std::numeric_limits<std::int64_t>::min();

        bool speaking = false;     // a run is open
        bool hasSegment = false;   // a built segment waits to be emitted
        std::int64_t startFrame = noFrame;  // segment being built or held back
        std::int64_t endFrame = noFrame;
        float activitySum = 0;
        std::int64_t activeFrameCount = 0;
        std::int64_t unmergedStartFrame = noFrame;  // the open run on its own
        float unmergedActivitySum = 0;
        std::int64_t unmergedActiveFrameCount = 0;

        bool operator==(const SegmentScratch&) const = default;
    };

    struct Snapshot {
        std::map<std::int64_t, DiarizerSpeaker::Snapshot> speakers;
        std::vector<float> finalizedPredictions;
        std::vector<float> tentativePredictions;
        std::int64_t numFinalizedFrames = 0;
        std::vector<SegmentScratch> scratches;  // one per slot
    };

    struct ConfiguredSnapshot {
        DiarizerTimelineConfig config;
        Snapshot snapshot;
    };

    // Choices of which speakers survive a reset, for callers' own use.
    enum class KeptOnReset { nothing, namedSpeakers, allSpeakers, speakersWithoutSegments, speakersWithSegments };

    using SpeakerMap = std::map<std::int64_t, std::shared_ptr<DiarizerSpeaker>>;
    // Runs with the timeline's lock held: it may read the speaker but must not call into this timeline.
    using SpeakerPredicate = std::function<bool(const DiarizerSpeaker&)>;

    // All constructors throw DiarizerTimelineError::invalidArgument for numSpeakers below 1 or a negative
    // maxStoredFrames.
    explicit DiarizerTimeline(DiarizerTimelineConfig config);
    // Built as rebuild() does; throws DiarizerTimelineError for misaligned lists.
    DiarizerTimeline(std::vector<float> finalizedPredictions, std::vector<float> tentativePredictions,
                     DiarizerTimelineConfig config, bool isComplete);
    DiarizerTimeline(std::vector<float> allPredictions, DiarizerTimelineConfig config, bool isComplete);
    // The snapshot's predictions, cursor and builder state; with storeSegments its speakers under new ids.
    // Throws invalidArgument unless the snapshot has one scratch per slot.
    DiarizerTimeline(const Snapshot& snapshot, DiarizerTimelineConfig config);
    explicit DiarizerTimeline(const ConfiguredSnapshot& configured);
    DiarizerTimeline(const DiarizerTimeline&) = delete;
    DiarizerTimeline& operator=(const DiarizerTimeline&) = delete;

    const DiarizerTimelineConfig& config() const noexcept { return config_; }
    std::int64_t speakerCapacity() const noexcept { return config_.numSpeakers; }

    std::vector<float> finalizedPredictions() const;
    std::vector<float> tentativePredictions() const;
    std::int64_t numFinalizedFrames() const;
    std::int64_t numTentativeFrames() const;
    std::int64_t numFrames() const;
    SpeakerMap speakers() const;  // a copy of the map; the speakers are shared
    bool hasSegments() const;
    float finalizedDuration() const;
    float tentativeDuration() const;
    float duration() const;

    // Adds one chunk at the cursor (its startFrame is carried, not consulted). Throws DiarizerTimelineError
    // before changing anything for misaligned lists or a finalizedFrameCount that is not the finalized frame count.
    DiarizerTimelineUpdate addChunk(const DiarizerChunkResult& chunk);
    DiarizerTimelineUpdate addPredictions(const std::vector<float>& finalizedPredictions,
                                          const std::vector<float>& tentativePredictions);
    // Makes all tentative output final; the builder state stays at the end of the last finalized block.
    void finalize();
    void reset(bool keepingSpeakers);
    void reset(const SpeakerPredicate& keepingSpeakersWhere);
    // Recomputes everything from whole prediction lists (the update's chunk starts at frame 0).
    DiarizerTimelineUpdate rebuild(std::vector<float> finalizedPredictions, std::vector<float> tentativePredictions,
                                   bool keepingSpeakers, bool isComplete);
    Snapshot takeSnapshot() const;
    // Restores onto the existing speaker objects; throws invalidArgument (changing nothing) unless the snapshot
    // has one scratch per slot.
    void rollback(const Snapshot& snapshot, bool keepingSpeakers);

    // Names the speaker of a slot (the lowest free one without an index), creating it when needed. Null when
    // storeSegments is off, the index is outside the slots or every slot is taken.
    std::shared_ptr<DiarizerSpeaker> upsertSpeaker(std::optional<std::string> named,
                                                   std::optional<std::int64_t> atIndex);
    // Files `speaker` under a slot, replacing whatever speaker object was there, and sets its index. With
    // `transferCurrentSegment` the previous speaker's segment of the open run moves to it and the run goes on;
    // otherwise the slot's builder state starts afresh. Null as above.
    std::shared_ptr<DiarizerSpeaker> upsertSpeaker(const std::shared_ptr<DiarizerSpeaker>& speaker,
                                                   std::optional<std::int64_t> atIndex, bool transferCurrentSegment);
    // Removes and returns the speaker of a slot (null for an empty slot or one outside the slots).
    std::shared_ptr<DiarizerSpeaker> removeSpeaker(std::int64_t atIndex, bool clearCurrentSegment);

    // The stored finalized probability of a stream frame, NaN when it is not stored.
    float probability(std::int64_t speaker, std::int64_t frame) const;
    // The tentative probability of a stream frame, NaN when there is none.
    float tentativeProbability(std::int64_t speaker, std::int64_t frame) const;

    // MARK: Lock-held steps, for diarizers that combine several of them atomically.

    [[nodiscard]] std::unique_lock<std::mutex> lock() const { return std::unique_lock(lock_); }
    DiarizerTimelineUpdate _addChunkUnlocked(const DiarizerChunkResult& chunk);
    void _finalizeUnlocked();
    void _resetUnlocked(bool keepingSpeakers);
    void verifyPredictionCounts(const std::vector<float>& finalized, const std::vector<float>& tentative) const;
    // The segment builder over one block at the cursor, appending what it emits to the two lists.
    void updateSegments(const std::vector<float>& predictions, bool isFinalized, bool addTrailingTentative,
                        std::vector<DiarizerSegment>& emittingFinalizedTo,
                        std::vector<DiarizerSegment>& emittingTentativeTo);
    void trimPredictions();

private:
    void checkScratchCount(const Snapshot& snapshot) const;
    void rebuildUnlocked(std::vector<float> finalized, std::vector<float> tentative, bool keepingSpeakers,
                         bool isComplete, DiarizerTimelineUpdate* update);
    void emit(std::int64_t slot, std::int64_t start, std::int64_t end, float activity, bool finalized,
              std::vector<DiarizerSegment>& finalizedOut, std::vector<DiarizerSegment>& tentativeOut);
    std::optional<std::int64_t> chooseSlot(std::optional<std::int64_t> atIndex) const;
    std::int64_t frameCount(const std::vector<float>& values) const;

    mutable std::mutex lock_;
    const DiarizerTimelineConfig config_;
    SpeakerMap speakers_;
    std::vector<float> finalizedPredictions_;
    std::vector<float> tentativePredictions_;
    std::int64_t finalizedCursorFrame_ = 0;
    std::vector<SegmentScratch> scratches_;
};

}  // namespace sonoscribe
