/*
 * Implements the stateless speaker helpers: the cosine distance and embedding checks sit
 * underneath everything else, and creation, history updates and merges are built on them. Every
 * result is a new value and arguments are never changed. A history update validates and normalises
 * the segment embedding, appends it to a copy of the history with the oldest entry dropped at
 * capacity, and separately blends it into the main embedding. A merge joins both histories, trims
 * them to the newest entries and rebuilds the main embedding as their normalised mean.
 */
#include "Sonoscribe/Diarizer/Clustering/SpeakerOperations.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

#include "Sonoscribe/Diarizer/Offline/Utils/VDSPOperations.hpp"
#include "Sonoscribe/Shared/AppLogger.hpp"
#include "Sonoscribe/Shared/DecimalText.hpp"

namespace sonoscribe {

namespace {

constexpr float infinity = std::numeric_limits<float>::infinity();

// A function-local static, so the logger is built on first use and then shared by every call here.
const AppLogger& logger() {
    static const AppLogger instance("SpeakerUtilities");
    return instance;
}

struct Products {
    float dot;
    float squaresA;
    float squaresB;
};

// One pass over both vectors; eight partial sums per product let the compiler vectorise the loop.
Products products(std::span<const float> a, std::span<const float> b) {
    constexpr std::size_t lanes = 8;
    float dot[lanes] = {}, squaresA[lanes] = {}, squaresB[lanes] = {};
    const std::size_t n = a.size();
    std::size_t i = 0;
    for (; i + lanes <= n; i += lanes) {
        for (std::size_t lane = 0; lane < lanes; ++lane) {
            dot[lane] += a[i + lane] * b[i + lane];
            squaresA[lane] += a[i + lane] * a[i + lane];
            squaresB[lane] += b[i + lane] * b[i + lane];
        }
    }
    // The tail left after the last full group of eight, for example 3 values of an 11-value
    // vector, is added into lane 0 only.
    for (; i < n; ++i) {
        dot[0] += a[i] * b[i];
        squaresA[0] += a[i] * a[i];
        squaresB[0] += b[i] * b[i];
    }
    Products result{.dot = 0, .squaresA = 0, .squaresB = 0};
    for (std::size_t lane = 0; lane < lanes; ++lane) {
        result.dot += dot[lane];
        result.squaresA += squaresA[lane];
        result.squaresB += squaresB[lane];
    }
    return result;
}

float magnitude(std::span<const float> values) {
    float sum = 0;
    for (const float value : values) sum += value * value;
    return std::sqrt(sum);
}

// The first `capacity` entries of the joined list, newest first, when it is longer; otherwise it as it is.
std::vector<RawEmbedding> keepNewest(std::vector<RawEmbedding> joined, std::int64_t capacity) {
    // A negative capacity counts as 0, so the list is then emptied once it holds any entries.
    const std::size_t keep = static_cast<std::size_t>(std::max<std::int64_t>(capacity, 0));
    if (joined.size() <= keep) return joined;
    // The stable sort keeps entries with equal timestamps in their joined order. In a merge that
    // puts speaker 1's entries before speaker 2's when they tie.
    std::stable_sort(joined.begin(), joined.end(),
                     [](const RawEmbedding& a, const RawEmbedding& b) { return a.timestamp() > b.timestamp(); });
    joined.erase(joined.begin() + static_cast<std::ptrdiff_t>(keep), joined.end());
    return joined;
}

// The normalised mean of the vectors as long as the first one (others are skipped); none when the list or its
// first vector is empty.
template <typename Item, typename Vector>
std::optional<std::vector<float>> normalizedMean(const std::vector<Item>& items, Vector vectorOf) {
    // If the first vector is non-empty, the first item always counts, so count is at least 1 and
    // the division below never divides by zero.
    if (items.empty() || vectorOf(items.front()).empty()) return std::nullopt;
    const std::size_t length = vectorOf(items.front()).size();
    std::vector<float> sum(length, 0.0f);
    std::size_t count = 0;
    for (const Item& item : items) {
        const std::vector<float>& vector = vectorOf(item);
        // A vector whose length differs from the first is left out of both the sum and the count.
        // For lengths 256, 128 and 256, the mean is taken over two vectors.
        if (vector.size() != length) continue;
        for (std::size_t i = 0; i < length; ++i) sum[i] += vector[i];
        ++count;
    }
    for (float& value : sum) value /= static_cast<float>(count);
    return VDSPOperations::l2Normalize(sum);
}

}  // namespace

// The two presets differ only in the assignment distance: 0.65 on macOS and 0.55 on iOS.
const SpeakerUtilities::AssignmentConfig SpeakerUtilities::AssignmentConfig::macOS{.maxDistanceForAssignment = 0.65f,
                                                                                   .maxDistanceForUpdate = 0.45f,
                                                                                   .minSpeakerDuration = 4.0f,
                                                                                   .minSegmentDuration = 1.0f};
const SpeakerUtilities::AssignmentConfig SpeakerUtilities::AssignmentConfig::iOS{.maxDistanceForAssignment = 0.55f,
                                                                                 .maxDistanceForUpdate = 0.45f,
                                                                                 .minSpeakerDuration = 4.0f,
                                                                                 .minSegmentDuration = 1.0f};
const SpeakerUtilities::AssignmentConfig SpeakerUtilities::AssignmentConfig::current{.maxDistanceForAssignment = 0.65f,
                                                                                     .maxDistanceForUpdate = 0.45f,
                                                                                     .minSpeakerDuration = 4.0f,
                                                                                     .minSegmentDuration = 1.0f};

SpeakerUtilities::SpeakerCreationParams::SpeakerCreationParams(std::string id, std::optional<std::string> name,
                                                               float duration, std::vector<float> embedding,
                                                               Date createdAt, Date updatedAt)
    : id(std::move(id)),
      duration(duration),
      embedding(std::move(embedding)),
      createdAt(createdAt),
      updatedAt(updatedAt) {
    // Uses this->id because the id parameter has already been moved into the member. A missing
    // name with id "3" becomes "Speaker 3".
    this->name = name ? std::move(*name) : "Speaker " + this->id;
}

float SpeakerUtilities::cosineDistance(std::span<const float> a, std::span<const float> b) {
    // Both an empty pair and a length mismatch give +infinity, so such a candidate is never chosen
    // as the nearest speaker.
    if (a.size() != b.size() || a.empty()) {
        logger().error("Invalid embeddings: a.count=" + std::to_string(a.size()) +
                       ", b.count=" + std::to_string(b.size()));
        return infinity;
    }
    const Products p = products(a, b);
    // Written as a negation so that a NaN sum of squares is also rejected, not just a zero one.
    if (!(p.squaresA > 0) || !(p.squaresB > 0)) {
        logger().warning("Zero magnitude embedding detected");
        return infinity;
    }
    constexpr float unitTolerance = 0.001f;
    // When both squared norms are within 0.001 of 1, the dot product is used as the similarity
    // directly, which skips the two square roots. Vectors that are already normalised take this
    // path.
    const bool unitVectors = std::abs(p.squaresA - 1) <= unitTolerance && std::abs(p.squaresB - 1) <= unitTolerance;
    const float similarity = unitVectors ? p.dot : p.dot / (std::sqrt(p.squaresA) * std::sqrt(p.squaresB));
    // Clamping keeps the result in [0, 2]: opposite vectors give 2, identical vectors give 0 even
    // if rounding pushes the similarity above 1, and orthogonal vectors give 1.
    if (similarity <= -1) return 2;
    return 1 - std::min(similarity, 1.0f);
}

bool SpeakerUtilities::validateEmbedding(std::span<const float> embedding, float minMagnitude) {
    if (embedding.empty()) {
        logger().error("Empty embedding");
        return false;
    }
    const float m = magnitude(embedding);
    // The magnitude must be strictly above the minimum. A NaN value makes the magnitude NaN, so it
    // fails here and is logged as low magnitude. An infinite value gives an infinite magnitude,
    // which passes this check and is caught by the finiteness check below.
    if (!(m > minMagnitude)) {
        logger().warning("Low magnitude embedding: " + floatDecimalText(m));
        return false;
    }
    if (std::any_of(embedding.begin(), embedding.end(), [](float value) { return !std::isfinite(value); })) {
        logger().error("Embedding contains NaN or Inf");
        return false;
    }
    return true;
}

SpeakerUtilities::AssignmentDecision SpeakerUtilities::shouldAssignSpeaker(float distance, float duration,
                                                                           const AssignmentConfig& config) {
    const float confidence = 1 - distance;
    // Below 0.2 a segment is assigned whatever its length, and only its duration decides the
    // update. For example, distance 0.1 with 2 seconds is assigned but not used to update.
    if (distance < highConfidenceDistance) {
        return {.shouldAssign = true,
                .shouldUpdate = duration >= config.minSpeakerDuration,
                .confidence = confidence,
                .reason = "Very high confidence match"};
    }
    if (distance < config.maxDistanceForAssignment && duration >= config.minSegmentDuration) {
        // With the macOS preset, distance 0.5 and 5 seconds is assigned but does not update the
        // speaker, because 0.5 is above 0.45. Distance 0.4 with 5 seconds both assigns and
        // updates.
        const bool update = duration >= config.minSpeakerDuration && distance <= config.maxDistanceForUpdate;
        return {.shouldAssign = true,
                .shouldUpdate = update,
                .confidence = confidence,
                .reason = "Sufficient confidence and duration"};
    }
    // Any distance at or above the assignment limit, including NaN, is reported as "Distance too
    // far". A close match that fails only on duration is reported as "Duration too short".
    return {.shouldAssign = false,
            .shouldUpdate = false,
            .confidence = confidence,
            .reason = distance < config.maxDistanceForAssignment ? "Duration too short" : "Distance too far"};
}

SpeakerUtilities::ClosestSpeaker SpeakerUtilities::findClosestSpeaker(std::span<const float> embedding,
                                                                      const std::vector<Speaker>& candidates) {
    const Speaker* best = nullptr;
    float bestDistance = infinity;
    for (const Speaker& candidate : candidates) {
        const float distance = cosineDistance(embedding, candidate.currentEmbedding);
        // The strict comparison keeps the earlier candidate when distances tie. A candidate at
        // +infinity is never picked, so a list with no finite distance returns no speaker.
        if (distance < bestDistance) {
            bestDistance = distance;
            best = &candidate;
        }
    }
    if (best == nullptr) return {.speaker = std::nullopt, .distance = infinity};
    return {.speaker = *best, .distance = bestDistance};
}

SpeakerUtilities::SpeakerCreationResult SpeakerUtilities::validateSpeakerCreation(
    const std::string& id, const std::optional<std::string>& name, float duration, std::span<const float> embedding,
    const AssignmentConfig& config) {
    // The negated comparison also refuses a NaN duration.
    if (!(duration >= config.minSpeakerDuration)) {
        return SpeakerCreationFailure{"Duration " + floatDecimalText(duration) + " < minimum " +
                                      floatDecimalText(config.minSpeakerDuration)};
    }
    if (!validateEmbedding(embedding, minimumMagnitude)) {
        return SpeakerCreationFailure{"Invalid embedding: failed quality checks"};
    }
    // The clock is read twice, so the two dates can differ by the time between the calls.
    const Date createdAt = currentDate();
    const Date updatedAt = currentDate();
    // The stored embedding is the L2-normalised copy, not the caller's values.
    return SpeakerCreationParams(id, name, duration, VDSPOperations::l2Normalize(embedding), createdAt, updatedAt);
}

std::optional<Speaker> SpeakerUtilities::createSpeaker(const std::string& id, const std::optional<std::string>& name,
                                                       float duration, std::span<const float> embedding,
                                                       const AssignmentConfig& config) {
    const SpeakerCreationResult result = validateSpeakerCreation(id, name, duration, embedding, config);
    if (const auto* failure = std::get_if<SpeakerCreationFailure>(&result)) {
        logger().error("Failed to create speaker: " + failure->reason);
        return std::nullopt;
    }
    const auto& params = std::get<SpeakerCreationParams>(result);
    // A speaker created here is never permanent.
    return Speaker(params.id, params.name, params.embedding, params.duration, params.createdAt, params.updatedAt,
                   /*isPermanent=*/false);
}

std::optional<std::vector<float>> SpeakerUtilities::updateEmbedding(std::span<const float> current,
                                                                    std::span<const float> newEmbedding, float alpha) {
    // The new embedding is validated (and logs) only when the lengths agree.
    if (current.empty() || current.size() != newEmbedding.size() ||
        !validateEmbedding(newEmbedding, minimumMagnitude)) {
        logger().error("Invalid embeddings for update");
        return std::nullopt;
    }
    // Both inputs are normalised before blending. With alpha 0.9 the result is 90% the current
    // voice and 10% the new one, and it is normalised again at the end.
    std::vector<float> blend = VDSPOperations::l2Normalize(current);
    const std::vector<float> normalizedNew = VDSPOperations::l2Normalize(newEmbedding);
    for (std::size_t i = 0; i < blend.size(); ++i) blend[i] = blend[i] * alpha + normalizedNew[i] * (1 - alpha);
    return VDSPOperations::l2Normalize(blend);
}

std::optional<SpeakerUtilities::RawEmbeddingAddition> SpeakerUtilities::addRawEmbedding(
    const std::vector<RawEmbedding>& list, const UUID& segmentId, std::span<const float> embedding, Date timestamp,
    std::int64_t maxCapacity) {
    if (!validateEmbedding(embedding, minimumMagnitude)) {
        logger().warning("Invalid embedding for segment " + segmentId.uuidString());
        return std::nullopt;
    }
    // The history stores the normalised embedding, stamped with the caller's timestamp.
    RawEmbedding entry(segmentId, VDSPOperations::l2Normalize(embedding), timestamp);
    std::vector<RawEmbedding> updated = list;
    // A capacity below 1 still removes at most the one entry there is.
    if (!updated.empty() && static_cast<std::int64_t>(updated.size()) >= maxCapacity) updated.erase(updated.begin());
    // The flag is taken after any drop and before the append. It is therefore true only when the
    // returned list holds at least three entries. At capacity 50, a full history of 50 stays at
    // 50.
    const bool shouldRecalculate = updated.size() > 1;
    updated.push_back(std::move(entry));
    return RawEmbeddingAddition{.updated = std::move(updated), .shouldRecalculate = shouldRecalculate};
}

SpeakerUtilities::RawEmbeddingRemoval SpeakerUtilities::removeRawEmbedding(const std::vector<RawEmbedding>& list,
                                                                           const UUID& segmentId) {
    // Only the first entry with this segment id is removed; any later duplicate stays in the list.
    const auto found = std::find_if(list.begin(), list.end(),
                                    [&](const RawEmbedding& entry) { return entry.segmentId() == segmentId; });
    if (found == list.end()) return {.updated = list, .removed = std::nullopt, .shouldRecalculate = false};
    std::vector<RawEmbedding> updated = list;
    updated.erase(updated.begin() + (found - list.begin()));
    const bool shouldRecalculate = !updated.empty();
    return {.updated = std::move(updated), .removed = *found, .shouldRecalculate = shouldRecalculate};
}

std::optional<SpeakerUtilities::SpeakerUpdateResult> SpeakerUtilities::updateSpeakerWithSegment(
    std::span<const float> currentMainEmbedding, const std::vector<RawEmbedding>& currentRawEmbeddings,
    float currentDuration, float segmentDuration, std::span<const float> segmentEmbedding, const UUID& segmentId,
    float alpha, float minSegmentDuration) {
    // A segment shorter than the minimum changes nothing. The caller gets no result and keeps its
    // own values.
    if (segmentDuration < minSegmentDuration) return std::nullopt;
    if (!validateEmbedding(segmentEmbedding, minimumMagnitude)) return std::nullopt;
    const std::vector<float> normalized = VDSPOperations::l2Normalize(segmentEmbedding);
    // The entry is stamped with the current time, and the history is capped at 50 entries.
    auto addition = addRawEmbedding(currentRawEmbeddings, segmentId, normalized, currentDate(), segmentUpdateCapacity);
    if (!addition) return std::nullopt;
    // The history and duration are updated even when the main embedding could not be blended. For
    // example, an empty or mismatched current embedding leaves updatedMainEmbedding absent.
    return SpeakerUpdateResult{.updatedMainEmbedding = updateEmbedding(currentMainEmbedding, normalized, alpha),
                               .updatedRawEmbeddings = std::move(addition->updated),
                               .updatedDuration = currentDuration + segmentDuration,
                               .shouldRecalculate = addition->shouldRecalculate};
}

SpeakerUtilities::MergedSpeakers SpeakerUtilities::mergeSpeakers(const std::vector<RawEmbedding>& speaker1Raw,
                                                                 float speaker1Duration,
                                                                 const std::vector<RawEmbedding>& speaker2Raw,
                                                                 float speaker2Duration, std::int64_t maxCapacity) {
    std::vector<RawEmbedding> joined = speaker1Raw;
    joined.insert(joined.end(), speaker2Raw.begin(), speaker2Raw.end());
    joined = keepNewest(std::move(joined), maxCapacity);
    // The new main embedding is the mean of only the entries kept after trimming. An empty joined
    // history leaves it absent.
    auto mainEmbedding = averageEmbeddings(joined);
    return {.mergedRaw = std::move(joined),
            .mergedDuration = speaker1Duration + speaker2Duration,
            .newMainEmbedding = std::move(mainEmbedding)};
}

std::optional<std::vector<float>> SpeakerUtilities::averageEmbeddings(
    const std::vector<std::vector<float>>& embeddings) {
    // The accessor returns a const reference, so no vector is copied for each item.
    return normalizedMean(embeddings, [](const std::vector<float>& embedding) -> const auto& { return embedding; });
}

std::optional<std::vector<float>> SpeakerUtilities::averageEmbeddings(const std::vector<RawEmbedding>& history) {
    return normalizedMean(history, [](const RawEmbedding& entry) -> const auto& { return entry.embedding(); });
}

}  // namespace sonoscribe
