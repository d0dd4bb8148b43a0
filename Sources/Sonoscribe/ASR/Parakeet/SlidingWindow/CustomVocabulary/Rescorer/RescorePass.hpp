#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <unordered_set>
#include <vector>

#include "Sonoscribe/ASR/Parakeet/SlidingWindow/CustomVocabulary/Rescorer/VocabularyRescorer.hpp"

namespace sonoscribe {

// What every rescoring pass over a transcript shares: the CTC evidence candidates are weighed against, the
// transcript's words as written and normalised, the normalised vocabulary, and the approved replacements found
// so far. The passes derive from it; nothing outside the rescorer uses it.
class RescorePass {
public:
    using WordTiming = VocabularyRescorer::WordTiming;
    using LogProbs = VocabularyRescorer::LogProbs;
    using PendingReplacement = VocabularyRescorer::PendingReplacement;
    using RescoreOutput = VocabularyRescorer::RescoreOutput;

    // The CTC evidence of one rescoring call: log-probability frames, seconds per frame, the context-biasing
    // bonus and the margin by which a span's frames are widened on each side.
    struct Evidence {
        const LogProbs& logProbs;
        double frameDuration = 0;
        float cbw = 0;
        double marginSeconds = 0;
    };

    // Spans never cover more transcript words than this.
    static constexpr std::int64_t maxSpanLength = 4;

    // Weighs the words at `span` (ascending, consecutive) against the term's tokens on the evidence; an approved
    // replacement is appended to `pending`.
    static void weigh(const VocabularyRescorer& rescorer, std::span<const WordTiming> words, const Evidence& evidence,
                      const CustomVocabularyTerm& term, const CustomVocabularyTerm::TokenIds& tokens,
                      std::vector<std::int64_t> span, float similarity, std::vector<PendingReplacement>& pending);

    // The CTC token ids of a term, its general ones when it has none of its own.
    static const std::optional<CustomVocabularyTerm::TokenIds>& tokensOf(const CustomVocabularyTerm& term);
    // Spans of several words need at least 0.55.
    static float relaxedMinimum(float minSimilarity);
    static std::unordered_set<std::string> normalizedTexts(
        const std::vector<VocabularyRescorer::NormalizedForm>& forms);

protected:
    RescorePass(const VocabularyRescorer& rescorer, std::span<const WordTiming> words, const Evidence& evidence);

    void weigh(const CustomVocabularyTerm& term, const CustomVocabularyTerm::TokenIds& tokens,
               std::vector<std::int64_t> span, float similarity) {
        weigh(rescorer_, words_, evidence_, term, tokens, std::move(span), similarity, pending_);
    }
    // Applies the approved replacements to the words and returns the rewritten transcript.
    RescoreOutput finish();

    const VocabularyRescorer& rescorer_;
    const std::span<const WordTiming> words_;
    const Evidence evidence_;
    const std::int64_t wordCount_;
    const std::vector<std::string> normalizedWords_;
    // A span spelled like another term (rather than like one of this term's forms) is that term, not a mishearing.
    const std::unordered_set<std::string> vocabularySet_;
    std::vector<PendingReplacement> pending_;
};

}  // namespace sonoscribe
