/*
 * Keeps a registry of speakers, matches voice embeddings to them by cosine distance, and creates,
 * refines, merges and removes speakers. speakers_ holds the speakers and index_ maps each id to
 * its position. Every change goes through store and erase, which keep the two in step, so pointers
 * from find last only until the next append or erase. nextSpeakerId_ is the next numeric id to
 * try: takeNextSpeakerId skips ids in use, and reset, initializeKnownSpeakers and upsertSpeaker
 * move it past the numeric ids they keep. Speakers handed out are copies.
 */
#include "Sonoscribe/Diarizer/Clustering/SpeakerManager.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

#include "Sonoscribe/Diarizer/Clustering/SpeakerOperations.hpp"
#include "Sonoscribe/Diarizer/Offline/Utils/VDSPOperations.hpp"
#include "Sonoscribe/Shared/DecimalText.hpp"
#include "Sonoscribe/Shared/StringUtils.hpp"

namespace sonoscribe {

namespace {

using std::chrono::microseconds;

// Starting distance for searches: any finite distance beats it, and an empty registry reports it
// as the closest distance.
constexpr float infinity = std::numeric_limits<float>::infinity();
// Ceiling for numeric ids; successor and takeNextSpeakerId stop here instead of overflowing.
constexpr std::int64_t largestId = std::numeric_limits<std::int64_t>::max();
// Weight of the main embedding when a close match refines it: one segment moves a voice print by a tenth, so a
// single odd segment cannot take it over.
constexpr float refinementAlpha = 0.9f;

// Only ids that parse as integers take part in the next-id bookkeeping; any other id is ignored
// there.
std::optional<std::int64_t> numericId(const std::string& id) { return StringUtils::integerValue(id); }

// One past the value, staying at the largest number instead of overflowing.
std::int64_t successor(std::int64_t value) { return value == largestId ? largestId : value + 1; }

std::vector<std::string> sortedByCodePoint(std::vector<std::string> ids) {
    std::sort(ids.begin(), ids.end());  // char_traits<char> compares as unsigned bytes: UTF-8 code point order
    return ids;
}

}  // namespace

SpeakerManager::SpeakerManager(float speakerThreshold, float embeddingThreshold, float minSpeechDuration,
                               float minEmbeddingUpdateDuration)
    : speakerThreshold(speakerThreshold),
      embeddingThreshold(embeddingThreshold),
      minSpeechDuration(minSpeechDuration),
      minEmbeddingUpdateDuration(minEmbeddingUpdateDuration),
      logger_("SpeakerManager") {}

// --- Storage ---

Speaker* SpeakerManager::find(const std::string& id) {
    // The pointer refers into speakers_ and goes stale after any store that appends and after any
    // erase.
    const auto found = index_.find(id);
    return found == index_.end() ? nullptr : &speakers_[found->second];
}

const Speaker* SpeakerManager::find(const std::string& id) const {
    const auto found = index_.find(id);
    return found == index_.end() ? nullptr : &speakers_[found->second];
}

// Keeps one entry per id. An existing id is replaced in place and keeps its position; a new one is
// appended and indexed at the old size.
void SpeakerManager::store(Speaker speaker) {
    if (Speaker* stored = find(speaker.id())) {
        *stored = std::move(speaker);
        return;
    }
    index_.emplace(speaker.id(), speakers_.size());
    speakers_.push_back(std::move(speaker));
}

void SpeakerManager::erase(const std::string& id) {
    const auto found = index_.find(id);
    if (found == index_.end()) return;
    const std::size_t position = found->second;
    // Erasing shifts every later speaker down by one, so their index entries are decremented.
    // Example: erasing position 1 of [A, B, C] moves C's entry from 2 to 1.
    speakers_.erase(speakers_.begin() + static_cast<std::ptrdiff_t>(position));
    index_.erase(found);
    for (auto& [key, at] : index_) {
        if (at > position) --at;
    }
}

// --- Matching and assignment ---

SpeakerManager::SpeakerMatch SpeakerManager::findClosestSpeaker(std::span<const float> embedding) const {
    // The strict < keeps the earliest stored speaker on ties, and a NaN distance never wins; with
    // no speakers the id stays empty.
    SpeakerMatch best{.id = std::nullopt, .distance = infinity};
    for (const Speaker& speaker : speakers_) {
        const float distance = SpeakerUtilities::cosineDistance(embedding, speaker.currentEmbedding);
        if (distance < best.distance) best = {speaker.id(), distance};
    }
    return best;
}

std::optional<Speaker> SpeakerManager::assignSpeaker(std::span<const float> embedding, float speechDuration,
                                                     float /*confidence*/, std::optional<float> speakerThreshold,
                                                     const std::optional<std::string>& /*newName*/) {
    // Wrong-sized or non-finite embeddings are rejected with an error log and leave the registry
    // unchanged.
    if (embedding.size() != embeddingSize) {
        logger_.error("Invalid embedding size: " + std::to_string(embedding.size()));
        return std::nullopt;
    }
    if (!std::all_of(embedding.begin(), embedding.end(), [](float value) { return std::isfinite(value); })) {
        logger_.error("Invalid embedding: contains NaN or Inf");
        return std::nullopt;
    }
    // Matching and storage both use this L2-normalised copy, never the caller's values.
    const std::vector<float> normalized = VDSPOperations::l2Normalize(embedding);
    const float threshold = speakerThreshold.value_or(this->speakerThreshold);

    const SpeakerMatch closest = findClosestSpeaker(normalized);
    // Strictly below the threshold here, whereas findSpeaker and findMatchingSpeakers also accept
    // equality.
    if (closest.id && closest.distance < threshold) {
        updateExistingSpeaker(*closest.id, normalized, speechDuration, closest.distance);
        // Returns a copy taken after the update, so it shows the refined state.
        return *find(*closest.id);
    }
    // Written as a negation so that a NaN duration also fails and creates no speaker.
    if (!(speechDuration >= minSpeechDuration)) {
        logger_.debug("Audio segment too short (" + floatDecimalText(speechDuration) + "s) to create new speaker");
        return std::nullopt;
    }

    const std::string id = takeNextSpeakerId();
    // New speakers are named "Speaker <id>" and start with the normalised embedding as their
    // single raw embedding.
    Speaker speaker(id, "Speaker " + id, normalized, speechDuration, /*createdAt=*/std::nullopt,
                    /*updatedAt=*/std::nullopt, /*isPermanent=*/false);
    speaker.addRawEmbedding(RawEmbedding(UUID::random(), normalized, currentDate()));
    // store receives a copy, so the local can still be returned afterwards.
    store(speaker);
    logger_.info("Created new speaker " + id + " (distance to closest: " + floatDecimalText(closest.distance) + ")");
    return speaker;
}

std::string SpeakerManager::takeNextSpeakerId() {
    // Example: with nextSpeakerId_ at 3 and "3" and "4" taken, this returns "5" and leaves
    // nextSpeakerId_ at 6.
    std::int64_t candidate = nextSpeakerId_;
    while (hasSpeaker(std::to_string(candidate))) {
        if (candidate == largestId) {
            // Every number up to the largest is taken: fall back to the lowest free one.
            candidate = 1;
            while (hasSpeaker(std::to_string(candidate))) ++candidate;
            break;
        }
        ++candidate;
    }
    // successor keeps the counter at the ceiling when the chosen candidate is the largest id.
    nextSpeakerId_ = successor(candidate);
    return std::to_string(candidate);
}

void SpeakerManager::updateExistingSpeaker(const std::string& speakerId, std::span<const float> embedding,
                                           float duration, float distance) {
    // Precondition: the id exists. The only caller passes the id that findClosestSpeaker just
    // returned.
    Speaker& speaker = *find(speakerId);
    // A very close match refines the main embedding, but only if it passes the energy test, and a
    // failing segment changes nothing at all. A looser match only adds its duration and refreshes
    // updatedAt.
    if (distance < embeddingThreshold) {
        if (!Speaker::passesEnergyTest(embedding)) return;
        speaker.updateMainEmbedding(duration, embedding, UUID::random(), refinementAlpha);
        return;
    }
    speaker.duration += duration;
    speaker.updatedAt = currentDate();
}

SpeakerManager::SpeakerMatch SpeakerManager::findSpeaker(std::span<const float> embedding,
                                                         std::optional<float> speakerThreshold) const {
    // Unlike assignSpeaker, the embedding is used as given, without validation or normalisation.
    const SpeakerMatch closest = findClosestSpeaker(embedding);
    // The comparison is inclusive. A miss returns no id and an infinite distance rather than the
    // real nearest distance.
    if (closest.id && closest.distance <= speakerThreshold.value_or(this->speakerThreshold)) return closest;
    return {.id = std::nullopt, .distance = infinity};
}

std::vector<SpeakerManager::MatchingSpeaker> SpeakerManager::findMatchingSpeakers(
    std::span<const float> embedding, std::optional<float> speakerThreshold) const {
    const float threshold = speakerThreshold.value_or(this->speakerThreshold);
    std::vector<MatchingSpeaker> matches;
    for (const Speaker& speaker : speakers_) {
        const float distance = SpeakerUtilities::cosineDistance(embedding, speaker.currentEmbedding);
        if (distance <= threshold) matches.push_back({speaker.id(), distance});
    }
    // stable_sort keeps storage order among speakers at equal distances.
    std::stable_sort(matches.begin(), matches.end(),
                     [](const MatchingSpeaker& a, const MatchingSpeaker& b) { return a.distance < b.distance; });
    return matches;
}

// Results follow storage order; callers that need another order sort them afterwards.
std::vector<std::string> SpeakerManager::findSpeakers(const std::function<bool(const Speaker&)>& predicate) const {
    std::vector<std::string> ids;
    for (const Speaker& speaker : speakers_) {
        if (predicate(speaker)) ids.push_back(speaker.id());
    }
    return ids;
}

std::vector<std::string> SpeakerManager::speakerIds() const {
    std::vector<std::string> ids;
    ids.reserve(speakers_.size());
    for (const Speaker& speaker : speakers_) ids.push_back(speaker.id());
    // Sorted by bytes, so the order depends neither on insertion nor on earlier erasures.
    return sortedByCodePoint(std::move(ids));
}

std::vector<std::string> SpeakerManager::permanentSpeakerIds() const {
    return sortedByCodePoint(findSpeakers([](const Speaker& speaker) { return speaker.isPermanent; }));
}

// Returns copies keyed by id, so later registry changes do not show through.
std::map<std::string, Speaker> SpeakerManager::getAllSpeakers() const {
    std::map<std::string, Speaker> all;
    for (const Speaker& speaker : speakers_) all.emplace(speaker.id(), speaker);
    return all;
}

std::optional<Speaker> SpeakerManager::getSpeaker(const std::string& id) const {
    const Speaker* speaker = find(id);
    return speaker ? std::optional<Speaker>(*speaker) : std::nullopt;
}

// --- Enrolment and maintenance ---

void SpeakerManager::initializeKnownSpeakers(const std::vector<Speaker>& speakers, SpeakerInitializationMode mode,
                                             bool preserveIfPermanent) {
    // Reset mode clears the registry first, keeping permanent speakers if asked. The final else
    // branch then overwrites any kept speaker that reappears, unless preserveIfPermanent protects
    // it.
    if (mode == SpeakerInitializationMode::reset) reset(preserveIfPermanent);
    // Only ids accepted in this call raise the counter. takeNextSpeakerId still skips any id
    // hasSpeaker reports, so a lower counter only means extra skipping.
    std::int64_t largest = 0;
    for (const Speaker& given : speakers) {
        const std::string& id = given.id();
        // Only the embedding size is checked; a skipped speaker is not stored and leaves the
        // counter alone.
        if (given.currentEmbedding.size() != embeddingSize) {
            logger_.warning("Skipping speaker " + id +
                            " - invalid embedding size: " + std::to_string(given.currentEmbedding.size()));
            continue;
        }
        Speaker* existing = find(id);
        if (existing == nullptr) {
            store(given);
        } else if (mode == SpeakerInitializationMode::skip) {
            logger_.warning("Speaker " + id + " is already initialized. Skipping new speaker.");
            continue;
        } else if (mode == SpeakerInitializationMode::merge) {
            if (existing->isPermanent && preserveIfPermanent) {
                logger_.warning("Failed to merge Speaker " + id + " into Speaker " + existing->id() +
                                " because the existing speaker is permanent. Skipping");
                continue;
            }
            logger_.warning("Speaker " + id + " is already initialized. Merging with old speaker.");
            existing->mergeWith(given, given.name);
        } else {
            if (existing->isPermanent && preserveIfPermanent) {
                logger_.warning("Failed to overwrite Speaker " + id + " because it is permanent. Skipping");
                continue;
            }
            logger_.warning("Speaker " + id + " is already initialized. Overwriting old speaker.");
            *existing = given;
        }
        // Entries skipped by any branch never reach this line, so they do not move the counter.
        if (const auto value = numericId(id)) largest = std::max(largest, *value);
        logger_.info("Initialized known speaker: " + id + " with " + std::to_string(given.rawEmbeddings.size()) +
                     " raw embeddings");
    }
    // Example: accepted ids "2", "9" and "guest" give nextSpeakerId_ 10, and no numeric ids at all
    // give 1.
    nextSpeakerId_ = successor(largest);
    logger_.info("Initialized with " + std::to_string(speakers_.size()) +
                 " known speakers, next ID will be: " + std::to_string(nextSpeakerId_));
}

void SpeakerManager::reset(bool keepIfPermanent) {
    if (keepIfPermanent) {
        // Permanent speakers are moved out and stored again because their positions change and the
        // index has to be rebuilt.
        std::vector<Speaker> kept;
        std::int64_t largest = 0;
        for (Speaker& speaker : speakers_) {
            if (!speaker.isPermanent) continue;
            if (const auto value = numericId(speaker.id())) largest = std::max(largest, *value);
            kept.push_back(std::move(speaker));
        }
        speakers_.clear();
        index_.clear();
        for (Speaker& speaker : kept) store(std::move(speaker));
        nextSpeakerId_ = successor(largest);
    } else {
        speakers_.clear();
        index_.clear();
        // With nothing kept, numbering restarts at 1.
        nextSpeakerId_ = 1;
    }
    logger_.info("Speaker database reset");
}

void SpeakerManager::makeSpeakerPermanent(const std::string& id) {
    Speaker* speaker = find(id);
    if (speaker == nullptr) {
        logger_.warning("Failed to mark speaker " + id + " as permanent (speaker not found).");
        return;
    }
    logger_.info("Marking speaker " + id + " as permanent.");
    speaker->isPermanent = true;
}

void SpeakerManager::revokePermanence(const std::string& id) {
    Speaker* speaker = find(id);
    if (speaker == nullptr) {
        logger_.warning("Failed to revoke permanence from speaker " + id + " (speaker not found).");
        return;
    }
    logger_.info("Revoking permanence from speaker " + id + ".");
    speaker->isPermanent = false;
}

void SpeakerManager::resetPermanentFlags() {
    for (Speaker& speaker : speakers_) speaker.isPermanent = false;
}

void SpeakerManager::mergeSpeaker(const std::string& sourceId, const std::string& destinationId,
                                  const std::optional<std::string>& mergedName, bool stopIfPermanent) {
    // Merging a speaker into itself is ignored, and so are missing ids, without any log.
    if (sourceId == destinationId) return;
    const Speaker* source = find(sourceId);
    Speaker* destination = find(destinationId);
    if (source == nullptr || destination == nullptr) return;
    // Only the source's permanence is checked; a permanent destination still absorbs the source.
    if (stopIfPermanent && source->isPermanent) return;
    // Merge before erase: source points into speakers_ and is no longer valid once erase shifts
    // the vector.
    destination->mergeWith(*source, mergedName);
    erase(sourceId);
}

std::vector<SpeakerManager::MergeablePair> SpeakerManager::findMergeablePairs(std::optional<float> speakerThreshold,
                                                                              bool excludeIfBothPermanent) const {
    const float threshold = speakerThreshold.value_or(this->speakerThreshold);
    std::vector<MergeablePair> pairs;
    // Each unordered pair is visited once, with i before j in storage order.
    for (std::size_t i = 0; i < speakers_.size(); ++i) {
        for (std::size_t j = i + 1; j < speakers_.size(); ++j) {
            const Speaker& a = speakers_[i];
            const Speaker& b = speakers_[j];
            if (excludeIfBothPermanent && a.isPermanent && b.isPermanent) {
                logger_.info("findMergeablePairs: Skipping " + a.id() + " and " + b.id() + " as both are permanent");
                continue;
            }
            const float distance = SpeakerUtilities::cosineDistance(a.currentEmbedding, b.currentEmbedding);
            // Negated so that a NaN distance is skipped.
            if (!(distance < threshold)) continue;
            // When b is permanent it goes second and a first; otherwise a goes second. The field
            // order is the only thing that differs.
            pairs.push_back(b.isPermanent ? MergeablePair{a.id(), b.id()} : MergeablePair{b.id(), a.id()});
        }
    }
    return pairs;
}

void SpeakerManager::removeSpeaker(const std::string& id, bool keepIfPermanent) {
    const Speaker* speaker = find(id);
    // The permanence check runs first; either refusal only logs a warning and changes nothing.
    if (keepIfPermanent && speaker != nullptr && speaker->isPermanent) {
        logger_.warning("Failed to remove speaker: " + id + " (Speaker is permanent)");
        return;
    }
    if (speaker == nullptr) {
        logger_.warning("Failed to remove speaker: " + id + " (Speaker not found)");
        return;
    }
    erase(id);
    logger_.info("Removing speaker: " + id);
}

void SpeakerManager::removeSpeakersInactive(Date since, bool keepIfPermanent) {
    // Iterates over a copy because erase shifts speakers_ and would disturb a loop over it.
    const std::vector<Speaker> snapshot = speakers_;
    for (const Speaker& speaker : snapshot) {
        if (speaker.updatedAt < since && !(keepIfPermanent && speaker.isPermanent)) {
            erase(speaker.id());
            logger_.info("Removing speaker " + speaker.id() + " due to inactivity");
        }
    }
}

void SpeakerManager::removeSpeakersInactive(double seconds, bool keepIfPermanent) {
    // The cutoff is worked out in double microseconds and clamped, so any span converts safely.
    if (std::isnan(seconds)) return;
    // Example: 3600 seconds gives a cutoff 3.6e9 microseconds before now; a negative span moves
    // the cutoff into the future.
    const double cutoff = static_cast<double>(currentDate().time_since_epoch().count()) - seconds * 1e6;
    constexpr double lowest = static_cast<double>(std::numeric_limits<std::int64_t>::min());  // -2^63, exact
    constexpr double beyond = -lowest;                                                       // 2^63
    // Out-of-range cutoffs clamp to Date::min or Date::max instead of overflowing the int64
    // conversion.
    const Date since = cutoff <= lowest   ? Date::min()
                       : cutoff >= beyond ? Date::max()
                                          : Date(microseconds(static_cast<std::int64_t>(cutoff)));
    removeSpeakersInactive(since, keepIfPermanent);
}

void SpeakerManager::removeSpeakers(const std::function<bool(const Speaker&)>& predicate, bool keepIfPermanent) {
    // Same snapshot pattern as above, so erasing during the loop is harmless.
    const std::vector<Speaker> snapshot = speakers_;
    for (const Speaker& speaker : snapshot) {
        if (predicate(speaker) && !(keepIfPermanent && speaker.isPermanent)) {
            erase(speaker.id());
            logger_.info("Removing speaker " + speaker.id() + " based on predicate");
        }
    }
}

void SpeakerManager::upsertSpeaker(const Speaker& speaker) {
    upsertSpeaker(speaker.id(), speaker.name, speaker.currentEmbedding, speaker.duration, speaker.rawEmbeddings,
                  speaker.updateCount, speaker.createdAt, speaker.updatedAt, speaker.isPermanent);
}

void SpeakerManager::upsertSpeaker(const std::string& id, const std::optional<std::string>& name,
                                   std::span<const float> currentEmbedding, float duration,
                                   const std::vector<RawEmbedding>& rawEmbeddings, std::int64_t updateCount,
                                   std::optional<Date> createdAt, std::optional<Date> updatedAt, bool isPermanent) {
    const Date now = currentDate();
    // An existing speaker keeps its id, createdAt and position. Its name changes only when one is
    // given, and permanence can be set here but never cleared.
    if (Speaker* existing = find(id)) {
        existing->currentEmbedding.assign(currentEmbedding.begin(), currentEmbedding.end());
        existing->duration = duration;
        existing->rawEmbeddings = rawEmbeddings;
        existing->updateCount = updateCount;
        existing->updatedAt = updatedAt.value_or(now);
        if (name) existing->name = *name;
        if (isPermanent) existing->isPermanent = true;
        logger_.info("Updated existing speaker: " + id);
        return;
    }
    // A new speaker's name defaults to its id rather than "Speaker <id>", and any missing date
    // becomes now.
    Speaker speaker(id, name.value_or(id), currentEmbedding, duration, createdAt.value_or(now),
                    updatedAt.value_or(now), isPermanent);
    speaker.rawEmbeddings = rawEmbeddings;
    speaker.updateCount = updateCount;
    store(std::move(speaker));
    // Raises the counter past a numeric id but never lowers it. Example: upserting "7" while the
    // counter is 3 sets it to 8.
    if (const auto value = numericId(id)) nextSpeakerId_ = std::max(nextSpeakerId_, successor(*value));
    logger_.info("Inserted new speaker: " + id);
}

bool SpeakerManager::reassignSegment(const UUID& segmentId, const std::string& from, const std::string& to) {
    Speaker* source = find(from);
    Speaker* destination = find(to);
    if (source == nullptr || destination == nullptr) {
        logger_.warning("One or both speakers not found: from=" + from + ", to=" + to);
        return false;
    }
    auto& history = source->rawEmbeddings;
    const auto found = std::find_if(history.begin(), history.end(),
                                    [&](const RawEmbedding& entry) { return entry.segmentId() == segmentId; });
    if (found == history.end()) {
        logger_.warning("Segment " + segmentId.uuidString() + " not found in speaker " + from);
        return false;
    }
    // Copied before erasing, because erasing invalidates found.
    const RawEmbedding entry = *found;
    history.erase(found);
    destination->rawEmbeddings.push_back(entry);  // the source itself when both ids are the same
    logger_.info("Reassigned segment " + segmentId.uuidString() + " from " + from + " to " + to);
    return true;
}

std::vector<std::string> SpeakerManager::getCurrentSpeakerNames() const { return speakerIds(); }

SpeakerManager::GlobalSpeakerStats SpeakerManager::getGlobalSpeakerStats() const {
    // An empty registry returns zeros without logging.
    if (speakers_.empty()) {
        return {.totalSpeakers = 0, .totalDuration = 0, .averageConfidence = 0, .speakersWithHistory = 0};
    }
    float totalDuration = 0;
    double updates = 0;  // wide enough for any realistic sum, and never overflowing
    std::int64_t withHistory = 0;
    for (const Speaker& speaker : speakers_) {
        totalDuration += speaker.duration;
        updates += static_cast<double>(speaker.updateCount);
        if (!speaker.rawEmbeddings.empty()) ++withHistory;
    }
    const auto total = static_cast<std::int64_t>(speakers_.size());
    // This is the average updateCount divided by 10. Example: counts 4 and 16 give 10 / 10 = 1.0,
    // and counts 3 and 5 give 0.4.
    const float confidence = static_cast<float>(updates) / static_cast<float>(total) / 10;
    // snprintf truncates the message to fit these 256 bytes.
    char line[256];
    std::snprintf(line, sizeof line,
                  "Global stats - Speakers: %lld, Duration: %.1fs, Avg confidence: %.2f, With history: %lld",
                  static_cast<long long>(total), static_cast<double>(totalDuration), static_cast<double>(confidence),
                  static_cast<long long>(withHistory));
    logger_.info(line);
    // The log shows the uncapped value, while the returned average is capped at 1.
    return {.totalSpeakers = total,
            .totalDuration = totalDuration,
            .averageConfidence = std::min(confidence, 1.0f),
            .speakersWithHistory = withHistory};
}

}  // namespace sonoscribe
