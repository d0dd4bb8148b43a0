#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "Platform/Foundation/Date.hpp"
#include "Platform/Foundation/UUID.hpp"
#include "Sonoscribe/Diarizer/Clustering/SpeakerTypes.hpp"

namespace sonoscribe {

// Stateless functions about speaker embeddings and records: the cosine distance the speaker database matches
// with, embedding checks, an assignment decision with presets, validated creation, and value-returning forms
// of the history update and the merge. None changes its arguments or throws; failures are absent results,
// a failure case or an infinite distance, logged under the category "SpeakerUtilities". Numbers in messages
// are the shortest text that reads back as the same 32-bit float, with a fractional digit ("4.0").
struct SpeakerUtilities {
    // Below this distance a segment is always assigned.
    static constexpr float highConfidenceDistance = 0.2f;
    // The least magnitude every function here asks of an embedding.
    static constexpr float minimumMagnitude = 0.1f;
    // History kept by updateSpeakerWithSegment.
    static constexpr std::int64_t segmentUpdateCapacity = 50;

    struct AssignmentConfig {
        float maxDistanceForAssignment;  // assign only below this distance
        float maxDistanceForUpdate;      // update the speaker only at or below this distance
        float minSpeakerDuration;        // seconds to update a speaker, or to found one
        float minSegmentDuration;        // seconds to be assigned at all, outside the high-confidence case

        static const AssignmentConfig macOS;
        static const AssignmentConfig iOS;
        static const AssignmentConfig current;  // this platform's: the macOS values
    };

    struct AssignmentDecision {
        bool shouldAssign;
        bool shouldUpdate;
        float confidence;  // 1 - distance
        std::string reason;
    };

    struct SpeakerCreationParams {
        // A missing name becomes "Speaker <id>".
        SpeakerCreationParams(std::string id, std::optional<std::string> name, float duration,
                              std::vector<float> embedding, Date createdAt, Date updatedAt);

        std::string id;
        std::string name;
        float duration;
        std::vector<float> embedding;
        Date createdAt;
        Date updatedAt;
    };
    struct SpeakerCreationFailure {
        std::string reason;
    };
    using SpeakerCreationResult = std::variant<SpeakerCreationParams, SpeakerCreationFailure>;

    struct SpeakerUpdateResult {
        std::optional<std::vector<float>> updatedMainEmbedding;  // absent when it could not be updated
        std::vector<RawEmbedding> updatedRawEmbeddings;
        float updatedDuration;
        bool shouldRecalculate;
    };

    struct ClosestSpeaker {
        std::optional<Speaker> speaker;
        float distance;
    };
    struct RawEmbeddingAddition {
        std::vector<RawEmbedding> updated;
        bool shouldRecalculate;  // the list now holds three or more entries
    };
    struct RawEmbeddingRemoval {
        std::vector<RawEmbedding> updated;
        std::optional<RawEmbedding> removed;
        bool shouldRecalculate;  // something was removed and entries remain
    };
    struct MergedSpeakers {
        std::vector<RawEmbedding> mergedRaw;
        float mergedDuration;
        std::optional<std::vector<float>> newMainEmbedding;
    };

    // One minus the cosine similarity, in [0, 2]; +infinity (logged) for vectors of different or zero length
    // or without magnitude.
    static float cosineDistance(std::span<const float> a, std::span<const float> b);
    // Not empty, magnitude above minMagnitude, every value finite; each failure logged.
    static bool validateEmbedding(std::span<const float> embedding, float minMagnitude);
    static AssignmentDecision shouldAssignSpeaker(float distance, float duration, const AssignmentConfig& config);
    // The first candidate nearest to the embedding; (none, +infinity) when no distance is finite.
    static ClosestSpeaker findClosestSpeaker(std::span<const float> embedding, const std::vector<Speaker>& candidates);
    static SpeakerCreationResult validateSpeakerCreation(const std::string& id, const std::optional<std::string>& name,
                                                         float duration, std::span<const float> embedding,
                                                         const AssignmentConfig& config);
    static std::optional<Speaker> createSpeaker(const std::string& id, const std::optional<std::string>& name,
                                                float duration, std::span<const float> embedding,
                                                const AssignmentConfig& config);
    // The normalised blend current * alpha + new * (1 - alpha) of the two normalised vectors.
    static std::optional<std::vector<float>> updateEmbedding(std::span<const float> current,
                                                             std::span<const float> newEmbedding, float alpha);
    static std::optional<RawEmbeddingAddition> addRawEmbedding(const std::vector<RawEmbedding>& list,
                                                               const UUID& segmentId, std::span<const float> embedding,
                                                               Date timestamp, std::int64_t maxCapacity);
    static RawEmbeddingRemoval removeRawEmbedding(const std::vector<RawEmbedding>& list, const UUID& segmentId);
    static std::optional<SpeakerUpdateResult> updateSpeakerWithSegment(
        std::span<const float> currentMainEmbedding, const std::vector<RawEmbedding>& currentRawEmbeddings,
        float currentDuration, float segmentDuration, std::span<const float> segmentEmbedding, const UUID& segmentId,
        float alpha, float minSegmentDuration);
    // Histories joined; when longer than maxCapacity, the newest entries kept, newest first.
    static MergedSpeakers mergeSpeakers(const std::vector<RawEmbedding>& speaker1Raw, float speaker1Duration,
                                        const std::vector<RawEmbedding>& speaker2Raw, float speaker2Duration,
                                        std::int64_t maxCapacity);
    // The normalised mean of the embeddings as long as the first one; none for none or an empty first one.
    static std::optional<std::vector<float>> averageEmbeddings(const std::vector<std::vector<float>>& embeddings);
    // The same over the embeddings of a history, in its order.
    static std::optional<std::vector<float>> averageEmbeddings(const std::vector<RawEmbedding>& history);
};

}  // namespace sonoscribe
