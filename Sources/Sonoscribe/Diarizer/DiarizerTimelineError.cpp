/*
 * Builds the three kinds of timeline error, each pairing a kind with its message and counts. The
 * two misalignment factories share one message template and differ only in the word naming the
 * prediction stream. invalidArgument carries the caller's text and zero counts.
 */
#include "Sonoscribe/Diarizer/DiarizerTimelineError.hpp"

namespace sonoscribe {

namespace {

std::string misaligned(const char* kind, std::int64_t valueCount, std::int64_t speakerCount) {
    // misaligned("finalized", 10, 4) gives "The number of finalized predictions (10) isn't a
    // multiple of the speaker count (4)."
    return std::string("The number of ") + kind + " predictions (" + std::to_string(valueCount) + ") isn't a " +
           "multiple of the speaker count (" + std::to_string(speakerCount) + ").";
}

}  // namespace

DiarizerTimelineError DiarizerTimelineError::misalignedFinalizedPredictions(std::int64_t valueCount,
                                                                            std::int64_t speakerCount) {
    return {Kind::misalignedFinalizedPredictions, misaligned("finalized", valueCount, speakerCount), valueCount,
            speakerCount};
}

DiarizerTimelineError DiarizerTimelineError::misalignedTentativePredictions(std::int64_t valueCount,
                                                                            std::int64_t speakerCount) {
    return {Kind::misalignedTentativePredictions, misaligned("tentative", valueCount, speakerCount), valueCount,
            speakerCount};
}

DiarizerTimelineError DiarizerTimelineError::invalidArgument(const std::string& message) {
    return {Kind::invalidArgument, message, /*valueCount=*/0, /*speakerCount=*/0};
}

}  // namespace sonoscribe
