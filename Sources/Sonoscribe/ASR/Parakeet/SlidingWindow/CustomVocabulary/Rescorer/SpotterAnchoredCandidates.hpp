#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <unordered_set>
#include <vector>

#include "Sonoscribe/ASR/Parakeet/SlidingWindow/CustomVocabulary/Rescorer/RescorePass.hpp"

namespace sonoscribe {

// Candidates that come from hearing rather than spelling: the spans where the keyword spotter detects a term,
// whatever the transcript wrote there. Small vocabularies only, because every term is spotted over all frames.
struct SpotterAnchoredCandidates {
    using WordTiming = RescorePass::WordTiming;

    // Spots the rescorer's vocabulary in the log-probabilities (best detection first), maps each detection onto
    // the words it overlaps and weighs that span against the term; approved replacements are appended to
    // `pendingReplacements`. Never fails.
    static void collect(const VocabularyRescorer& rescorer, std::span<const WordTiming> wordTimings,
                        const RescorePass::Evidence& evidence,
                        const std::unordered_set<std::string>& vocabularyNormalizedSet,
                        std::vector<RescorePass::PendingReplacement>& pendingReplacements);

    // The leading run of consecutive words that overlap [start, end]; when none does, the word whose midpoint is
    // nearest the range's. None for no words or an empty range.
    static std::vector<std::int64_t> wordIndices(std::span<const WordTiming> wordTimings, double start, double end);
};

}  // namespace sonoscribe
