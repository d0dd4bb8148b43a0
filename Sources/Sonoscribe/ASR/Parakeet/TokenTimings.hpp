#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "Sonoscribe/ASR/Parakeet/ASRResult.hpp"

namespace sonoscribe {

class AppLogger;

using Vocabulary = std::unordered_map<std::int64_t, std::string>;

// A vocabulary piece as a token's text: every word mark (U+2581) becomes a space; nothing is trimmed.
std::string normalizedTimingToken(std::string_view piece);

// Token ids to text: known, non-empty pieces joined, word marks turned into spaces, blanks and tabs trimmed.
std::string convertTokensToText(std::span<const std::int64_t> ids, const Vocabulary& vocabulary);

// One timing per token, ordered by emission frame, with times in seconds. The emission delay in frames comes
// from TDT_EMISSION_DELAY_FRAMES (default 1), read on every call. Mismatched inputs give no timings.
std::vector<TokenTiming> createTokenTimings(std::span<const std::int64_t> tokenIds,
                                            std::span<const std::int64_t> timestamps,
                                            std::span<const float> confidences,
                                            std::span<const std::int64_t> tokenDurations,
                                            const Vocabulary& vocabulary);

// The utterance confidence in [0.1, 1.0]: the mean token confidence; 0.1 for empty text, 0.5 (with a warning)
// when the confidences do not match the tokens.
float calculateConfidence(std::int64_t tokenCount, bool isEmpty, std::span<const float> tokenConfidences,
                          const AppLogger& logger);

struct DeduplicatedTokens {
    std::vector<std::int64_t> deduped;
    std::int64_t removedCount = 0;
};

// Removes the start of `current` that repeats the end of `previous` (a carried-over punctuation token, an
// exact suffix-prefix overlap, or a bounded run near the start).
DeduplicatedTokens removeDuplicateTokenSequence(std::span<const std::int64_t> previous,
                                                std::span<const std::int64_t> current, std::int64_t maxOverlap,
                                                std::int64_t boundarySearchFrames, const AppLogger& logger);

}  // namespace sonoscribe
