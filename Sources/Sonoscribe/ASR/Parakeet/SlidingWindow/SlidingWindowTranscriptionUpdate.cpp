/*
 * Holds one sliding-window update and derives its token texts from the timings. The constructor
 * moves the strings and vectors in, and tokens() reads only tokenTimings, so its length follows
 * the timings and not tokenIds.
 */
#include "Sonoscribe/ASR/Parakeet/SlidingWindow/SlidingWindowTranscriptionUpdate.hpp"

namespace sonoscribe {

SlidingWindowTranscriptionUpdate::SlidingWindowTranscriptionUpdate(std::string text, bool isConfirmed,
                                                                   float confidence, Date timestamp,
                                                                   std::vector<std::int64_t> tokenIds,
                                                                   std::vector<TokenTiming> tokenTimings)
    : text(std::move(text)),
      isConfirmed(isConfirmed),
      confidence(confidence),
      timestamp(timestamp),
      tokenIds(std::move(tokenIds)),
      tokenTimings(std::move(tokenTimings)) {}

std::vector<std::string> SlidingWindowTranscriptionUpdate::tokens() const {
    std::vector<std::string> texts;
    // One entry per timing, so an update with no timings gives an empty list.
    texts.reserve(tokenTimings.size());
    for (const TokenTiming& timing : tokenTimings) {
        texts.push_back(timing.token);
    }
    return texts;
}

}  // namespace sonoscribe
