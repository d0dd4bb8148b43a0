#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "Platform/Foundation/Date.hpp"
#include "Platform/Foundation/UUID.hpp"
#include "Sonoscribe/Diarizer/Clustering/SpeakerTypes.hpp"
#include "Sonoscribe/Shared/AppLogger.hpp"

namespace sonoscribe {

// The chunked diarizer's speaker database: every speaker heard or enrolled, keyed by id. Each new embedding
// either joins its nearest known speaker (within speakerThreshold, refining the voice when also within
// embeddingThreshold) or founds a numbered new speaker ("1", "2", ... named "Speaker <n>").
//
// A plain value without locks: copies share nothing, and its owner calls it from one thread at a time.
// Choices made here:
// - Speakers are kept in insertion order (an update keeps a speaker's place), so ties between equal distances
//   and every unsorted list come out the same from run to run.
// - Created ids never replace a stored speaker: numbering skips every number whose decimal id is taken, which
//   matters after loading known speakers has set the counter low. Past the largest 64-bit number it looks for
//   the lowest free one.
// - Embeddings holding NaN or infinity are refused by assignment, so no speaker (or its JSON) holds them. An
//   all-zero embedding is accepted and founds a speaker that never matches.
// - Numeric ids are optional sign and decimal digits within 64 bits; counters stop at the largest value
//   instead of overflowing.
// - Floats in messages are the shortest text reading back as the same 32-bit value ("4.0", "inf").
// Messages go to the logger category "SpeakerManager"; no operation throws.
class SpeakerManager {
public:
    static constexpr std::size_t embeddingSize = 256;

    struct SpeakerMatch {
        std::optional<std::string> id;
        float distance;
    };
    struct MatchingSpeaker {
        std::string id;
        float distance;
    };
    struct MergeablePair {
        std::string speakerToMerge;
        std::string destination;
        friend bool operator==(const MergeablePair&, const MergeablePair&) = default;
    };
    struct GlobalSpeakerStats {
        std::int64_t totalSpeakers;
        float totalDuration;
        float averageConfidence;  // a tenth of the mean update count, at most 1
        std::int64_t speakersWithHistory;
    };

    SpeakerManager(float speakerThreshold, float embeddingThreshold, float minSpeechDuration,
                   float minEmbeddingUpdateDuration);

    // Largest cosine distance (exclusive) at which an embedding joins a known speaker.
    float speakerThreshold;
    // Largest cosine distance (exclusive) at which a joining embedding also refines the speaker's voice.
    float embeddingThreshold;
    // Least speech, in seconds, that may found a new speaker.
    float minSpeechDuration;
    // Kept for callers; no operation reads it.
    float minEmbeddingUpdateDuration;

    // --- Matching and assignment ---

    // The speaker that received the embedding (updated or created), as stored after the call, or none for an
    // embedding not of 256 finite values or a new voice with too little speech. `confidence` and `newName`
    // have no effect; a missing threshold means speakerThreshold.
    std::optional<Speaker> assignSpeaker(std::span<const float> embedding, float speechDuration, float confidence,
                                         std::optional<float> speakerThreshold,
                                         const std::optional<std::string>& newName);
    // The nearest speaker within the threshold (inclusive), or (none, +infinity).
    SpeakerMatch findSpeaker(std::span<const float> embedding, std::optional<float> speakerThreshold) const;
    // Every speaker within the threshold (inclusive), nearest first; equal distances in database order.
    std::vector<MatchingSpeaker> findMatchingSpeakers(std::span<const float> embedding,
                                                      std::optional<float> speakerThreshold) const;
    std::vector<std::string> findSpeakers(const std::function<bool(const Speaker&)>& predicate) const;
    bool hasSpeaker(const std::string& id) const { return index_.contains(id); }
    std::size_t speakerCount() const noexcept { return speakers_.size(); }
    // Sorted by code point, so numeric ids sort as text ("1", "10", "2").
    std::vector<std::string> speakerIds() const;
    std::vector<std::string> permanentSpeakerIds() const;
    // The speakers keyed by id.
    std::map<std::string, Speaker> getAllSpeakers() const;
    // The speakers in database order; each one's key is its id.
    const std::vector<Speaker>& getSpeakerList() const noexcept { return speakers_; }
    std::optional<Speaker> getSpeaker(const std::string& id) const;

    // --- Enrolment and maintenance ---

    // Loads enrolled speakers (256-value embeddings only) as the mode says; the counter becomes one past the
    // largest numeric id this call stored, merged or overwrote (1 when none), even when it was higher.
    void initializeKnownSpeakers(const std::vector<Speaker>& speakers, SpeakerInitializationMode mode,
                                 bool preserveIfPermanent);
    // Empties the database, or keeps only the permanent speakers; the counter follows what is kept.
    void reset(bool keepIfPermanent);
    void makeSpeakerPermanent(const std::string& id);
    void revokePermanence(const std::string& id);
    void resetPermanentFlags();
    // The destination absorbs the source, which is removed; nothing happens for equal or unknown ids, or for a
    // permanent source when stopIfPermanent is set.
    void mergeSpeaker(const std::string& sourceId, const std::string& destinationId,
                      const std::optional<std::string>& mergedName, bool stopIfPermanent);
    // Pairs of speakers closer than the threshold (exclusive); a permanent partner is the destination.
    std::vector<MergeablePair> findMergeablePairs(std::optional<float> speakerThreshold,
                                                  bool excludeIfBothPermanent) const;
    void removeSpeaker(const std::string& id, bool keepIfPermanent);
    // Removes the speakers last updated strictly before the date.
    void removeSpeakersInactive(Date since, bool keepIfPermanent);
    // Removes the speakers not updated in the last `seconds`.
    void removeSpeakersInactive(double seconds, bool keepIfPermanent);
    void removeSpeakers(const std::function<bool(const Speaker&)>& predicate, bool keepIfPermanent = true);
    // Replaces the fields of a stored speaker (never clearing its flag or changing its creation date), or
    // stores a new one with its embedding normalised; a new numeric id m raises the counter to at least m + 1.
    void upsertSpeaker(const Speaker& speaker);
    void upsertSpeaker(const std::string& id, const std::optional<std::string>& name,
                       std::span<const float> currentEmbedding, float duration,
                       const std::vector<RawEmbedding>& rawEmbeddings, std::int64_t updateCount,
                       std::optional<Date> createdAt, std::optional<Date> updatedAt, bool isPermanent);
    // Moves one history entry to the end of another speaker's history, changing nothing else. With the same
    // id on both sides the entry moves to the end of that history.
    bool reassignSegment(const UUID& segmentId, const std::string& from, const std::string& to);
    // The ids (not the display names), sorted as speakerIds().
    std::vector<std::string> getCurrentSpeakerNames() const;
    GlobalSpeakerStats getGlobalSpeakerStats() const;

private:
    // (id, distance) of the first nearest speaker; (none, +infinity) when no distance is finite.
    SpeakerMatch findClosestSpeaker(std::span<const float> embedding) const;
    void updateExistingSpeaker(const std::string& speakerId, std::span<const float> embedding, float duration,
                               float distance);
    std::string takeNextSpeakerId();

    Speaker* find(const std::string& id);
    const Speaker* find(const std::string& id) const;
    // Stores the speaker under its id, in place when the id is held, at the end otherwise.
    void store(Speaker speaker);
    void erase(const std::string& id);

    AppLogger logger_;
    std::vector<Speaker> speakers_;                        // database order
    std::unordered_map<std::string, std::size_t> index_;  // id to position in speakers_
    std::int64_t nextSpeakerId_ = 1;
};

}  // namespace sonoscribe
