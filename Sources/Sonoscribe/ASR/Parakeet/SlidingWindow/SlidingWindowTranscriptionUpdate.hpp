#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Platform/Foundation/Date.hpp"
#include "Sonoscribe/ASR/Parakeet/ASRResult.hpp"

namespace sonoscribe {

// What the sliding-window recogniser reports for each decoded window.
struct SlidingWindowTranscriptionUpdate {
    std::string text;  // the window's text (rewritten when vocabulary boosting changed it)
    bool isConfirmed = false;
    float confidence = 0;
    Date timestamp;                          // when the update was made
    std::vector<std::int64_t> tokenIds;      // the tokens this window added, re-decoded overlap removed
    std::vector<TokenTiming> tokenTimings;   // one per token id, in seconds from the start of the stream

    SlidingWindowTranscriptionUpdate(std::string text, bool isConfirmed, float confidence, Date timestamp,
                                     std::vector<std::int64_t> tokenIds, std::vector<TokenTiming> tokenTimings);

    // The text of every token timing, in order.
    std::vector<std::string> tokens() const;
};

}  // namespace sonoscribe
