#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <unordered_set>
#include <vector>

#include "Sonoscribe/ASR/Parakeet/SlidingWindow/CustomVocabulary/Rescorer/RescorePass.hpp"

namespace sonoscribe {

// The rescoring pass that walks the vocabulary term by term: for each term it measures every span of the
// transcript against the term's normalised forms (multi-word forms against spans of their word count and one
// more; single-word forms against single words and against two or three words glued together), weighs the
// spans that pass the length and stopword rules on CTC evidence, and for small vocabularies adds the spans
// where the spotter hears a term.
class TermCentricRescorePass : private RescorePass {
public:
    // The transcript unchanged when there are no words or no log-probabilities.
    static RescoreOutput run(const VocabularyRescorer& rescorer, const std::string& transcript,
                             std::span<const WordTiming> words, const Evidence& evidence, float minSimilarity);

private:
    // One term's normalised forms, sorted by word count.
    struct TermForms {
        std::string termForm;  // the term's own text, normalised
        std::unordered_set<std::string> all;
        std::vector<std::string> multiWord;
        std::vector<std::string> singleWord;
        std::int64_t fewestWords = 0;  // of the multi-word forms
        std::int64_t mostWords = 0;
    };

    using RescorePass::RescorePass;
    void weighTerm(const CustomVocabularyTerm& term, float minSimilarity);
    // Spans of as many words as the multi-word forms, and one more.
    void weighMultiWordSpans(const CustomVocabularyTerm& term, const CustomVocabularyTerm::TokenIds& tokens,
                             const TermForms& forms, float relaxedMin);
    // Single words, and two or three words that together spell a single-word form.
    void weighSingleWords(const CustomVocabularyTerm& term, const CustomVocabularyTerm::TokenIds& tokens,
                          const TermForms& forms, float minSimilarity, float relaxedMin);
    // Neither empty nor the term itself nor another term.
    bool isReplaceable(const std::string& form, const TermForms& forms) const;
};

}  // namespace sonoscribe
