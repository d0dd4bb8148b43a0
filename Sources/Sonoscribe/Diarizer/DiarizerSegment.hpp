#pragma once

#include <compare>
#include <cstdint>
#include <string>

#include "Platform/Foundation/UUID.hpp"

namespace sonoscribe {

// One speaker's speech over the frames [startFrame, endFrame) of a stream, pads included. Every construction
// draws a new id; equality and ordering look only at the frames and the slot.
struct DiarizerSegment {
    std::int64_t speakerIndex = 0;  // speaker slot
    std::int64_t startFrame = 0;
    std::int64_t endFrame = 0;  // exclusive
    bool isFinalized = false;   // made from finalized predictions
    float activity = 0;         // mean evaluation of the segment's active frames

    DiarizerSegment(std::int64_t speakerIndex, std::int64_t startFrame, std::int64_t endFrame, bool finalized,
                    float frameDurationSeconds, float activity = 0);
    // Times in seconds, converted to frames as diarizerFramesForDuration does (and throwing as it does).
    static DiarizerSegment fromTimes(std::int64_t speakerIndex, float startTime, float endTime, bool finalized,
                                     float frameDurationSeconds, float activity = 0);

    const UUID& id() const noexcept { return id_; }
    float frameDurationSeconds() const noexcept { return frameDurationSeconds_; }

    float startTime() const { return frameDurationSeconds_ * static_cast<float>(startFrame); }
    float endTime() const { return frameDurationSeconds_ * static_cast<float>(endFrame); }
    std::int64_t length() const { return endFrame - startFrame; }
    float duration() const { return frameDurationSeconds_ * static_cast<float>(length()); }
    // "Speaker <slot>".
    std::string speakerLabel() const { return "Speaker " + std::to_string(speakerIndex); }

    // True also for segments that only touch.
    bool overlaps(const DiarizerSegment& other) const {
        return other.endFrame >= startFrame && endFrame >= other.startFrame;
    }
    // Spans both segments; the activity becomes their length-weighted mean (0 when both are empty).
    void absorb(const DiarizerSegment& other);
    void extendEnd(std::int64_t toFrame);
    void extendStart(std::int64_t toFrame);

    friend bool operator==(const DiarizerSegment& a, const DiarizerSegment& b) {
        return a.startFrame == b.startFrame && a.endFrame == b.endFrame && a.speakerIndex == b.speakerIndex;
    }
    friend std::strong_ordering operator<=>(const DiarizerSegment& a, const DiarizerSegment& b) {
        if (const auto order = a.startFrame <=> b.startFrame; order != 0) return order;
        if (const auto order = a.endFrame <=> b.endFrame; order != 0) return order;
        return a.speakerIndex <=> b.speakerIndex;
    }

private:
    UUID id_;
    float frameDurationSeconds_;
};

}  // namespace sonoscribe
