#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Platform/Foundation/Date.hpp"
#include "Platform/Foundation/UUID.hpp"

namespace sonoscribe {

// One per-segment embedding in a speaker's history; immutable.
class RawEmbedding {
public:
    // Stores the embedding L2-normalised.
    RawEmbedding(const UUID& segmentId, std::span<const float> embedding, Date timestamp);

    const UUID& segmentId() const noexcept { return segmentId_; }  // the segment that produced it
    const std::vector<float>& embedding() const noexcept { return embedding_; }
    Date timestamp() const noexcept { return timestamp_; }  // orders entries when merged histories are cut

    // Keys "segmentId", "embedding", "timestamp": canonical UUID text, numbers, ISO-8601 UTC text with
    // microseconds. Reading requires every key, ignores others and keeps the values as read (no normalising).
    nlohmann::ordered_json toJSON() const;
    static RawEmbedding fromJSON(const nlohmann::ordered_json& json);

    friend bool operator==(const RawEmbedding&, const RawEmbedding&) = default;

private:
    struct AsRead {};
    RawEmbedding(AsRead, const UUID& segmentId, std::vector<float> embedding, Date timestamp)
        : segmentId_(segmentId), embedding_(std::move(embedding)), timestamp_(timestamp) {}

    UUID segmentId_;
    std::vector<float> embedding_;
    Date timestamp_;
};

class SendableSpeaker;

// One entry of the speaker database: a main embedding for matching, recomputed from a capped history of
// per-segment embeddings, the speech attributed to the speaker and a permanence flag for enrolled speakers.
//
// A plain value: copies share nothing. The operations keep the main embedding L2-normalised and the history
// at 50 entries at most; fields assigned directly, or read from JSON, are kept exactly as given.
// Identity is the id alone: speakers with equal ids are equal whatever else they hold.
class Speaker {
public:
    static constexpr std::size_t rawEmbeddingCap = 50;
    // An embedding counts only when its sum of squares is above this (a magnitude of 0.1).
    static constexpr float energyThreshold = 0.01f;

    // A missing id becomes a new random UUID text, a missing name the id, missing dates one reading of now.
    // The embedding is stored L2-normalised; the counter starts at 1 with an empty history.
    Speaker(std::optional<std::string> id, std::optional<std::string> name, std::span<const float> currentEmbedding,
            float duration, std::optional<Date> createdAt, std::optional<Date> updatedAt, bool isPermanent);

    const std::string& id() const noexcept { return id_; }

    std::string name;
    std::vector<float> currentEmbedding;  // the main embedding
    float duration = 0;                   // seconds of speech attributed
    Date createdAt;
    Date updatedAt;
    std::int64_t updateCount = 1;
    std::vector<RawEmbedding> rawEmbeddings;  // oldest first in normal use
    bool isPermanent = false;

    // Adds the embedding to the history, then blends it into the new mean with weight 1 - alpha; adds the
    // duration and counts the update. An embedding that fails the energy test changes nothing.
    void updateMainEmbedding(float duration, std::span<const float> embedding, const UUID& segmentId, float alpha);
    // Appends the entry (dropping the oldest one when 50 or more are held) and recomputes the main embedding;
    // an entry that fails the energy test changes nothing.
    void addRawEmbedding(const RawEmbedding& entry);
    // Removes the first entry of that segment and recomputes the main embedding; none when there is no entry.
    std::optional<RawEmbedding> removeRawEmbedding(const UUID& segmentId);
    // The main embedding becomes the normalised mean of the history entries as long as the first one; an empty
    // history changes nothing.
    void recalculateMainEmbedding();
    // Absorbs the other speaker: histories joined (the 50 newest kept, newest first, when longer), durations
    // and counters summed, the name replaced when one is given. Id, creation date and flag stay.
    void mergeWith(const Speaker& other, const std::optional<std::string>& keepName);
    SendableSpeaker toSendable() const;

    // Keys "id", "name", "currentEmbedding", "duration", "createdAt", "updatedAt", "updateCount",
    // "rawEmbeddings", "isPermanent" in that order; reading requires every key, ignores others and keeps the
    // values as read.
    nlohmann::ordered_json toJSON() const;
    static Speaker fromJSON(const nlohmann::ordered_json& json);

    friend bool operator==(const Speaker& a, const Speaker& b) noexcept { return a.id_ == b.id_; }

    // Whether an embedding carries enough energy to count (sum of squares above energyThreshold; NaN fails).
    static bool passesEnergyTest(std::span<const float> embedding) noexcept;

private:
    std::string id_;
};

// An immutable snapshot of a speaker for callers and other threads, with a numeric id.
class SendableSpeaker {
public:
    SendableSpeaker(std::int64_t id, std::string name, float duration, std::vector<float> mainEmbedding,
                    Date createdAt, Date updatedAt);
    // The id is the speaker's id when that reads as a decimal integer ("7", "+7", "-3"), otherwise the
    // absolute value of the id text's hash, which holds for one process only.
    explicit SendableSpeaker(const Speaker& speaker);

    std::int64_t id() const noexcept { return id_; }
    const std::string& name() const noexcept { return name_; }
    float duration() const noexcept { return duration_; }
    const std::vector<float>& mainEmbedding() const noexcept { return mainEmbedding_; }
    Date createdAt() const noexcept { return createdAt_; }
    Date updatedAt() const noexcept { return updatedAt_; }
    // The name, or "Speaker #<id>" when it is empty.
    std::string label() const;

    // Equal ids and names; the hash covers the id alone.
    friend bool operator==(const SendableSpeaker& a, const SendableSpeaker& b) noexcept {
        return a.id_ == b.id_ && a.name_ == b.name_;
    }

private:
    std::int64_t id_;
    std::string name_;
    float duration_;
    std::vector<float> mainEmbedding_;
    Date createdAt_;
    Date updatedAt_;
};

// How a list of enrolled speakers meets the speakers already held (see SpeakerManager).
enum class SpeakerInitializationMode { reset, merge, overwrite, skip };

}  // namespace sonoscribe

template <>
struct std::hash<sonoscribe::Speaker> {
    std::size_t operator()(const sonoscribe::Speaker& speaker) const noexcept {
        return std::hash<std::string>{}(speaker.id());
    }
};

template <>
struct std::hash<sonoscribe::SendableSpeaker> {
    std::size_t operator()(const sonoscribe::SendableSpeaker& speaker) const noexcept {
        return std::hash<std::int64_t>{}(speaker.id());
    }
};
