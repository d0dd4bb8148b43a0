#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace sonoscribe {

// The timeline's error; what() is the case's description.
class DiarizerTimelineError : public std::runtime_error {
public:
    enum class Kind {
        misalignedFinalizedPredictions,
        misalignedTentativePredictions,
        invalidArgument,  // a value the timeline cannot work with; the text names it
    };

    static DiarizerTimelineError misalignedFinalizedPredictions(std::int64_t valueCount, std::int64_t speakerCount);
    static DiarizerTimelineError misalignedTentativePredictions(std::int64_t valueCount, std::int64_t speakerCount);
    static DiarizerTimelineError invalidArgument(const std::string& message);

    Kind kind() const noexcept { return kind_; }
    // The offending value count and the speaker count of the two misalignment cases; 0 for invalidArgument.
    std::int64_t valueCount() const noexcept { return valueCount_; }
    std::int64_t speakerCount() const noexcept { return speakerCount_; }

private:
    DiarizerTimelineError(Kind kind, const std::string& description, std::int64_t valueCount,
                          std::int64_t speakerCount)
        : std::runtime_error(description), kind_(kind), valueCount_(valueCount), speakerCount_(speakerCount) {}

    Kind kind_;
    std::int64_t valueCount_;
    std::int64_t speakerCount_;
};

}  // namespace sonoscribe
