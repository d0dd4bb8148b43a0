#pragma once

#include <span>
#include <string>

#include "Sonoscribe/ASR/Parakeet/SlidingWindow/CustomVocabulary/Rescorer/RescorePass.hpp"

namespace sonoscribe {

// The rescoring pass that walks the transcript word by word: for each word it asks the rescorer's candidate
// search (the BK-tree when the rescorer has one) which terms the word, or the word with up to three following
// words, resembles, and weighs every candidate that passes the length and stopword rules on CTC evidence.
class WordCentricRescorePass : private RescorePass {
public:
    // The transcript unchanged when there are no words or no log-probabilities.
    static RescoreOutput run(const VocabularyRescorer& rescorer, const std::string& transcript,
                             std::span<const WordTiming> words, const Evidence& evidence, float minSimilarity);

private:
    using RescorePass::RescorePass;
    // Weighs the candidates that start at word `index`.
    void weighCandidatesAt(std::int64_t index, float minSimilarity);
};

}  // namespace sonoscribe
