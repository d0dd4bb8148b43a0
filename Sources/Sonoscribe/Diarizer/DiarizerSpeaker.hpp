#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Foundation/UUID.hpp"
#include "Sonoscribe/Diarizer/DiarizerSegment.hpp"

namespace sonoscribe {

// The speaker of one timeline slot: an optional name and its finalized and tentative segments in insertion
// order. Shared (std::shared_ptr) between the timeline and its callers; every member except id() takes the
// speaker's own lock, once per call, so any thread may read it while the timeline works. A read-modify-write
// through the list accessors is two separate locked steps.
class DiarizerSpeaker {
public:
    struct Snapshot {
        std::optional<std::string> name;
        std::int64_t index = 0;
        std::vector<DiarizerSegment> finalizedSegments;
        std::vector<DiarizerSegment> tentativeSegments;
    };
    // Decides whether popLastIf removes the segment it is given; may throw.
    using SegmentPredicate = std::function<bool(const DiarizerSegment&)>;

    DiarizerSpeaker(const UUID& id, std::int64_t index, std::optional<std::string> name = std::nullopt);
    // A new id with the snapshot's name, index and segments.
    explicit DiarizerSpeaker(const Snapshot& snapshot);
    DiarizerSpeaker(const DiarizerSpeaker&) = delete;
    DiarizerSpeaker& operator=(const DiarizerSpeaker&) = delete;

    const UUID& id() const noexcept { return id_; }
    std::optional<std::string> name() const;
    void setName(std::optional<std::string> name);
    std::int64_t index() const;
    void setIndex(std::int64_t index);
    void rename(std::optional<std::string> name) { setName(std::move(name)); }
    void reassign(std::int64_t toSlot) { setIndex(toSlot); }

    std::vector<DiarizerSegment> finalizedSegments() const;
    void setFinalizedSegments(std::vector<DiarizerSegment> segments);
    std::vector<DiarizerSegment> tentativeSegments() const;
    void setTentativeSegments(std::vector<DiarizerSegment> segments);

    // The name when set, else "Speaker <index>".
    std::string description() const;
    bool hasSegments() const;
    std::int64_t segmentCount() const;
    std::int64_t finalizedSegmentCount() const;
    std::int64_t tentativeSegmentCount() const;
    // The last tentative segment, else the last finalized one.
    std::optional<DiarizerSegment> lastSegment() const;
    float speechDuration() const;
    float finalizedSpeechDuration() const;
    float tentativeSpeechDuration() const;
    std::int64_t numSpeechFrames() const;
    std::int64_t numFinalizedSpeechFrames() const;
    std::int64_t numTentativeSpeechFrames() const;

    void appendTentative(const DiarizerSegment& segment);
    void appendFinalized(const DiarizerSegment& segment);
    // To the finalized list when the segment is finalized, else to the tentative list.
    void append(const DiarizerSegment& segment);
    // Moves the tentative segments, in order, behind the finalized ones; their isFinalized stays.
    void finalize();
    // Empties both lists; the name and index stay.
    void reset();
    void clearTentative(bool keepingCapacity);

    std::optional<DiarizerSegment> popLastTentative();
    std::optional<DiarizerSegment> popLastFinalized();
    std::optional<DiarizerSegment> popLast(bool fromFinalized);
    // From the tentative list, or the finalized one when that is empty.
    std::optional<DiarizerSegment> popLast();
    // Removes the segment lastSegment() names when `predicate` (called under the lock) accepts it; an error of the
    // predicate propagates and removes nothing.
    std::optional<DiarizerSegment> popLastIf(const SegmentPredicate& predicate);

    Snapshot takeSnapshot() const;
    // Restores the index and both lists, and the name unless `keepingName`; the id never changes.
    void rollback(const Snapshot& snapshot, bool keepingName);

private:
    std::vector<DiarizerSegment>* lastList();

    mutable std::mutex lock_;
    const UUID id_;
    std::optional<std::string> name_;
    std::int64_t index_;
    std::vector<DiarizerSegment> finalizedSegments_;
    std::vector<DiarizerSegment> tentativeSegments_;
};

}  // namespace sonoscribe
