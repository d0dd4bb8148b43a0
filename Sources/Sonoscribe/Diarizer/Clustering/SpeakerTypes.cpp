/*
 * Implements the speaker records used in clustering: a RawEmbedding is one segment's embedding,
 * and a Speaker keeps a capped history of them plus a main embedding that each history change
 * recomputes through SpeakerUtilities. updateMainEmbedding goes through addRawEmbedding, which
 * re-averages, and then blends the new vector into that mean. Removal and merging likewise end
 * with a fresh main embedding. The JSON readers bypass those operations and store fields as read,
 * so a loaded history is neither capped nor filtered. SendableSpeaker copies a Speaker into a
 * snapshot with a numeric id.
 */
#include "Sonoscribe/Diarizer/Clustering/SpeakerTypes.hpp"

#include <algorithm>
#include <limits>

#include "Platform/Foundation/JSONFields.hpp"
#include "Sonoscribe/Diarizer/Clustering/SpeakerOperations.hpp"
#include "Sonoscribe/Diarizer/Offline/Utils/VDSPOperations.hpp"
#include "Sonoscribe/Shared/SaturatingArithmetic.hpp"
#include "Sonoscribe/Shared/StringUtils.hpp"

namespace sonoscribe {

RawEmbedding::RawEmbedding(const UUID& segmentId, std::span<const float> embedding, Date timestamp)
    : segmentId_(segmentId), embedding_(VDSPOperations::l2Normalize(embedding)), timestamp_(timestamp) {}

nlohmann::ordered_json RawEmbedding::toJSON() const {
    nlohmann::ordered_json json;
    json["segmentId"] = segmentId_.uuidString();
    json["embedding"] = embedding_;
    json["timestamp"] = iso8601Text(timestamp_);
    return json;
}

RawEmbedding RawEmbedding::fromJSON(const nlohmann::ordered_json& json) {
    using namespace JSONFields;
    UUID segmentId = readUUID(json, "segmentId");
    std::vector<float> embedding = readFloatArray(json, "embedding");
    const Date timestamp = readDate(json, "timestamp");
    // The private AsRead constructor skips l2Normalize, so the stored vector stays exactly as it
    // appears in the JSON.
    return RawEmbedding(AsRead{}, segmentId, std::move(embedding), timestamp);
}

Speaker::Speaker(std::optional<std::string> id, std::optional<std::string> name,
                 std::span<const float> currentEmbedding, float duration, std::optional<Date> createdAt,
                 std::optional<Date> updatedAt, bool isPermanent)
    : currentEmbedding(VDSPOperations::l2Normalize(currentEmbedding)),
      duration(duration),
      isPermanent(isPermanent),
      id_(id ? std::move(*id) : UUID::random().uuidString()) {
    // name is set here rather than in the initializer list because id_ is declared last and only
    // holds its value once that list has run; now is read once, so two missing dates come out
    // equal.
    const Date now = currentDate();
    this->name = name ? std::move(*name) : id_;
    this->createdAt = createdAt.value_or(now);
    this->updatedAt = updatedAt.value_or(now);
}

// Example: four values of 0.05 sum to 0.01, which is not above the threshold, so that embedding
// fails; a NaN entry makes the sum NaN and the comparison false.
bool Speaker::passesEnergyTest(std::span<const float> embedding) noexcept {
    float sumOfSquares = 0;
    for (const float value : embedding) sumOfSquares += value * value;
    return sumOfSquares > energyThreshold;
}

void Speaker::updateMainEmbedding(float duration, std::span<const float> embedding, const UUID& segmentId,
                                  float alpha) {
    if (!passesEnergyTest(embedding)) return;
    const std::vector<float> normalized = VDSPOperations::l2Normalize(embedding);
    // addRawEmbedding stores the normalised copy and recomputes the mean from the whole history,
    // and the blend below starts from that mean.
    addRawEmbedding(RawEmbedding(segmentId, normalized, currentDate()));
    // The blend starts from the mean that already holds the new entry, so it counts twice.
    if (currentEmbedding.size() == normalized.size()) {
        for (std::size_t i = 0; i < normalized.size(); ++i) {
            // Example: alpha 0.9, a mean of (1, 0) and a new vector (0, 1) give (0.9, 0.1),
            // renormalised to about (0.994, 0.110); when the lengths differ the blend is skipped,
            // but the duration and counter below still change.
            currentEmbedding[i] = currentEmbedding[i] * alpha + normalized[i] * (1 - alpha);
        }
        currentEmbedding = VDSPOperations::l2Normalize(currentEmbedding);
    }
    this->duration += duration;
    updatedAt = currentDate();
    updateCount = saturatingAdd(updateCount, 1);
}

void Speaker::addRawEmbedding(const RawEmbedding& entry) {
    if (!passesEnergyTest(entry.embedding())) return;
    // Only one entry is dropped per call. At exactly 50 the oldest goes and the size stays 50, but
    // a history already above 50, as read from JSON, keeps its length.
    if (rawEmbeddings.size() >= rawEmbeddingCap) rawEmbeddings.erase(rawEmbeddings.begin());
    rawEmbeddings.push_back(entry);
    recalculateMainEmbedding();
}

std::optional<RawEmbedding> Speaker::removeRawEmbedding(const UUID& segmentId) {
    const auto found = std::find_if(rawEmbeddings.begin(), rawEmbeddings.end(),
                                    [&](const RawEmbedding& entry) { return entry.segmentId() == segmentId; });
    if (found == rawEmbeddings.end()) return std::nullopt;
    // The entry is copied out before erase, because erase destroys the element the iterator points
    // to.
    RawEmbedding removed = *found;
    rawEmbeddings.erase(found);
    recalculateMainEmbedding();
    return removed;
}

void Speaker::recalculateMainEmbedding() {
    auto mean = SpeakerUtilities::averageEmbeddings(rawEmbeddings);
    // When averageEmbeddings yields nothing, the main embedding and updatedAt keep their old
    // values.
    if (!mean) return;
    currentEmbedding = std::move(*mean);
    updatedAt = currentDate();
}

void Speaker::mergeWith(const Speaker& other, const std::optional<std::string>& keepName) {
    const std::int64_t otherCount = other.updateCount;  // other may be this speaker itself
    auto merged = SpeakerUtilities::mergeSpeakers(rawEmbeddings, duration, other.rawEmbeddings, other.duration,
                                                  static_cast<std::int64_t>(rawEmbeddingCap));
    rawEmbeddings = std::move(merged.mergedRaw);
    duration = merged.mergedDuration;
    if (keepName) name = *keepName;
    if (merged.newMainEmbedding) currentEmbedding = std::move(*merged.newMainEmbedding);
    updatedAt = currentDate();
    updateCount = saturatingAdd(updateCount, otherCount);
}

SendableSpeaker Speaker::toSendable() const { return SendableSpeaker(*this); }

nlohmann::ordered_json Speaker::toJSON() const {
    nlohmann::ordered_json history = nlohmann::ordered_json::array();
    for (const RawEmbedding& entry : rawEmbeddings) history.push_back(entry.toJSON());
    nlohmann::ordered_json json;
    json["id"] = id_;
    json["name"] = name;
    json["currentEmbedding"] = currentEmbedding;
    json["duration"] = duration;
    json["createdAt"] = iso8601Text(createdAt);
    json["updatedAt"] = iso8601Text(updatedAt);
    json["updateCount"] = updateCount;
    json["rawEmbeddings"] = std::move(history);
    json["isPermanent"] = isPermanent;
    return json;
}

Speaker Speaker::fromJSON(const nlohmann::ordered_json& json) {
    using namespace JSONFields;
    // The constructor gets an empty embedding, and the stored one is assigned just after, so the
    // value read from JSON is not normalised.
    Speaker speaker(readString(json, "id"), readString(json, "name"), {}, readFloat(json, "duration"),
                    readDate(json, "createdAt"), readDate(json, "updatedAt"), readBool(json, "isPermanent"));
    speaker.currentEmbedding = readFloatArray(json, "currentEmbedding");  // as read, not normalised
    speaker.updateCount = readInteger(json, "updateCount");
    // Entries are pushed directly instead of through addRawEmbedding, so there is no cap, no
    // energy test and no recomputed main embedding.
    for (const auto& entry : requireArray(json, "rawEmbeddings")) {
        speaker.rawEmbeddings.push_back(RawEmbedding::fromJSON(entry));
    }
    return speaker;
}

SendableSpeaker::SendableSpeaker(std::int64_t id, std::string name, float duration, std::vector<float> mainEmbedding,
                                 Date createdAt, Date updatedAt)
    : id_(id),
      name_(std::move(name)),
      duration_(duration),
      mainEmbedding_(std::move(mainEmbedding)),
      createdAt_(createdAt),
      updatedAt_(updatedAt) {}

SendableSpeaker::SendableSpeaker(const Speaker& speaker)
    : name_(speaker.name),
      duration_(speaker.duration),
      mainEmbedding_(speaker.currentEmbedding),
      createdAt_(speaker.createdAt),
      updatedAt_(speaker.updatedAt) {
    // Example: the id "42" gives 42, while a UUID text gives the absolute value of its hash, which
    // differs between processes.
    if (const auto number = StringUtils::integerValue(speaker.id())) {
        id_ = *number;
    } else {
        // The size_t hash is reinterpreted as signed, so hashes above the int64 maximum turn
        // negative and are folded back by the sign flip below.
        const auto hash = static_cast<std::int64_t>(std::hash<std::string>{}(speaker.id()));
        // The most negative hash has no positive counterpart; it stands for the largest value.
        id_ = hash == std::numeric_limits<std::int64_t>::min() ? std::numeric_limits<std::int64_t>::max()
                                                                : (hash < 0 ? -hash : hash);
    }
}

// Example: an empty name with id 42 gives "Speaker #42".
std::string SendableSpeaker::label() const { return name_.empty() ? "Speaker #" + std::to_string(id_) : name_; }

}  // namespace sonoscribe
