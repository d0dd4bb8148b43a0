/*
 * Rescores a transcript word by word against the custom vocabulary. run builds one pass over the
 * word timings and evidence, visits every word index in order through weighCandidatesAt, and lets
 * finish produce the output. Each visit asks the rescorer's candidate search which terms the word,
 * or a span starting there, resembles. It filters those terms by length, spelling and stopword
 * rules, and hands the survivors to weigh with their span of word indices.
 */
#include "Sonoscribe/ASR/Parakeet/SlidingWindow/CustomVocabulary/Rescorer/WordCentricRescorePass.hpp"

#include <algorithm>
#include <vector>

#include "Sonoscribe/ASR/Parakeet/SlidingWindow/CustomVocabulary/Rescorer/RescoreText.hpp"

namespace sonoscribe {

RescorePass::RescoreOutput WordCentricRescorePass::run(const VocabularyRescorer& rescorer,
                                                       const std::string& transcript,
                                                       std::span<const WordTiming> words, const Evidence& evidence,
                                                       float minSimilarity) {
    // With no words or no log-probabilities there is nothing to weigh, so the transcript comes
    // back as given with no replacements.
    if (words.empty() || evidence.logProbs.empty()) return {transcript, {}, false};
    WordCentricRescorePass pass(rescorer, words, evidence);
    for (std::int64_t i = 0; i < pass.wordCount_; ++i) pass.weighCandidatesAt(i, minSimilarity);
    return pass.finish();
}

void WordCentricRescorePass::weighCandidatesAt(std::int64_t i, float minSimilarity) {
    const auto normalizedAt = [&](std::int64_t index) -> const std::string& {
        return normalizedWords_[static_cast<std::size_t>(index)];
    };
    // A word that normalises to nothing starts no span.
    if (normalizedAt(i).empty()) return;
    const float relaxedMin = relaxedMinimum(minSimilarity);
    // Up to three following words, stopping at the first that normalises to nothing.
    std::vector<std::string> adjacent;
    // The bound i + 4 caps adjacent at three words and at the transcript's end: for word 5 of 7,
    // only words 6 and 7.
    for (std::int64_t k = i + 1; k < std::min(wordCount_, i + 4) && !normalizedAt(k).empty(); ++k) {
        adjacent.push_back(normalizedAt(k));
    }
    const VocabularyRescorer& rescorer = rescorer_;
    for (const auto& match : rescorer.findCandidateTermsForWord(normalizedAt(i), adjacent, minSimilarity)) {
        const CustomVocabularyTerm& term = match.term;
        const std::int64_t spanLength = match.spanLength;
        if (RescoreText::lengthOf(term.text()) < rescorer.vocabulary().minTermLength) continue;
        const auto& tokens = tokensOf(term);
        // The span must fit in the remaining words: at i = 5 of 7 words, a spanLength of 3 would
        // reach past the end and is dropped.
        if (!tokens || tokens->empty() || spanLength < 1 || spanLength > wordCount_ - i) continue;

        std::vector<std::int64_t> span;
        std::vector<std::string> spanWords;
        for (std::int64_t k = i; k < i + spanLength; ++k) {
            span.push_back(k);
            spanWords.push_back(normalizedAt(k));
        }
        const std::string spanForm = RescoreText::joined(spanWords, [](const std::string& s) { return s; });
        if (spanForm == VocabularyRescorer::normalizeForSimilarity(term.text())) continue;  // already right
        // A span that already spells a different vocabulary term is left alone, unless that
        // spelling is one of this term's own normalised forms.
        const bool anotherTerm = vocabularySet_.contains(spanForm) &&
                                 !normalizedTexts(rescorer.buildNormalizedForms(term)).contains(spanForm);
        if (anotherTerm) continue;
        float threshold = minSimilarity;
        // Single words get the length-ratio threshold and are never replaced when they are
        // stopwords. Multi-word spans take their threshold from the stopword rules, fed the
        // relaxed minimum.
        if (spanLength == 1) {
            threshold = VocabularyRescorer::checkLengthRatioRules(normalizedAt(i), term.text(), match.similarity,
                                                                  minSimilarity);
            if (VocabularyRescorer::stopwords().contains(normalizedAt(i))) continue;
        } else {
            threshold = VocabularyRescorer::checkStopwordRules(normalizedAt(i), spanLength, spanWords, term.text(),
                                                               relaxedMin)
                            .adjustedMinSimilarity;
        }
        // The negated comparison makes a NaN threshold or similarity reject the candidate.
        if (!(threshold <= match.similarity)) continue;
        weigh(term, *tokens, std::move(span), match.similarity);
    }
}

}  // namespace sonoscribe
