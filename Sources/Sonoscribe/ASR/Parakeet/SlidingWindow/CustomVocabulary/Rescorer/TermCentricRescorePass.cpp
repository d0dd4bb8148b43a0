/*
 * Runs the term-by-term rescoring pass. run builds a pass over the word timings and CTC evidence,
 * then calls weighTerm once for each vocabulary term. For small vocabularies it also asks
 * SpotterAnchoredCandidates for detections, and it ends with finish. weighTerm splits a term's
 * normalised forms into multi-word and single-word lists and hands them to weighMultiWordSpans and
 * weighSingleWords. Those walk spans of the transcript, filter them with isReplaceable and
 * similarity thresholds, and pass the survivors to weigh. Every candidate lands in the shared
 * pending_ list, which finish turns into the output.
 */
#include "Sonoscribe/ASR/Parakeet/SlidingWindow/CustomVocabulary/Rescorer/TermCentricRescorePass.hpp"

#include <algorithm>
#include <limits>
#include <string_view>

#include "Sonoscribe/ASR/Parakeet/SlidingWindow/CustomVocabulary/Rescorer/RescoreText.hpp"
#include "Sonoscribe/ASR/Parakeet/SlidingWindow/CustomVocabulary/Rescorer/SpotterAnchoredCandidates.hpp"

namespace sonoscribe {

namespace {

// Vocabularies up to this size also get candidates from the spotter's own detections.
constexpr std::size_t spotterAnchoredMaxTerms = static_cast<std::size_t>(ContextBiasingConstants::largeVocabThreshold);
// A neighbour this similar to the term is a match of its own, not half of a compound.
constexpr float compoundNeighbourSimilarity = 0.9f;

// Consecutive indices starting at first, so spanOf(3, 2) gives {3, 4}; a length of zero or less
// gives an empty vector.
std::vector<std::int64_t> spanOf(std::int64_t first, std::int64_t length) {
    std::vector<std::int64_t> span;
    for (std::int64_t k = first; k < first + length; ++k) span.push_back(k);
    return span;
}

// The highest stringSimilarity of text against any candidate; with no candidates the result stays
// 0, which fails any positive threshold.
float bestSimilarity(std::string_view text, const std::vector<std::string>& candidates) {
    float best = 0;
    for (const std::string& candidate : candidates) {
        best = std::max(best, VocabularyRescorer::stringSimilarity(text, candidate));
    }
    return best;
}

}  // namespace

RescorePass::RescoreOutput TermCentricRescorePass::run(const VocabularyRescorer& rescorer,
                                                       const std::string& transcript,
                                                       std::span<const WordTiming> words, const Evidence& evidence,
                                                       float minSimilarity) {
    // Nothing can be weighed without words or frames, so the transcript comes back unchanged with
    // no replacements.
    if (words.empty() || evidence.logProbs.empty()) return {transcript, {}, false};
    TermCentricRescorePass pass(rescorer, words, evidence);
    // Every term is weighed first, so term-centric and spotter candidates share one pending list
    // before finish resolves them.
    for (const CustomVocabularyTerm& term : rescorer.vocabulary().terms) pass.weighTerm(term, minSimilarity);
    // The spotter scans all frames once per term, so it runs only while the vocabulary is no
    // larger than the large-vocabulary threshold.
    if (rescorer.vocabulary().terms.size() <= spotterAnchoredMaxTerms) {
        SpotterAnchoredCandidates::collect(rescorer, words, evidence, pass.vocabularySet_, pass.pending_);
    }
    return pass.finish();
}

void TermCentricRescorePass::weighTerm(const CustomVocabularyTerm& term, float minSimilarity) {
    // Terms shorter than the vocabulary's minTermLength, as measured by RescoreText::lengthOf, are
    // never matched.
    if (RescoreText::lengthOf(term.text()) < rescorer_.vocabulary().minTermLength) return;
    const auto& tokens = tokensOf(term);
    const std::vector<VocabularyRescorer::NormalizedForm> normalizedForms = rescorer_.buildNormalizedForms(term);
    // A term with no token ids cannot be scored on CTC evidence, and one with no normalised forms
    // has nothing to compare against.
    if (!tokens || tokens->empty() || normalizedForms.empty()) return;
    // fewestWords starts at the int64 maximum so that the first multi-word form's std::min sets
    // it; mostWords starts at 0 for the same reason with std::max.
    TermForms forms{VocabularyRescorer::normalizeForSimilarity(term.text()), normalizedTexts(normalizedForms), {}, {},
                    std::numeric_limits<std::int64_t>::max(), 0};
    for (const VocabularyRescorer::NormalizedForm& form : normalizedForms) {
        // Forms of two or more words are compared against spans of words, and one-word forms
        // against single words and compounds; forms with no words are dropped.
        if (form.wordCount >= 2) {
            forms.multiWord.push_back(form.normalized);
            forms.fewestWords = std::min(forms.fewestWords, form.wordCount);
            forms.mostWords = std::max(forms.mostWords, form.wordCount);
        } else if (form.wordCount == 1) {
            forms.singleWord.push_back(form.normalized);
        }
    }
    // Multi-word spans and compounds are held to the relaxed minimum, while a lone word keeps
    // minSimilarity and goes through the length-ratio rule.
    const float relaxedMin = relaxedMinimum(minSimilarity);
    if (!forms.multiWord.empty()) weighMultiWordSpans(term, *tokens, forms, relaxedMin);
    if (!forms.singleWord.empty()) weighSingleWords(term, *tokens, forms, minSimilarity, relaxedMin);
}

bool TermCentricRescorePass::isReplaceable(const std::string& form, const TermForms& forms) const {
    // A span that already reads as the term needs no change. A span equal to some other vocabulary
    // entry is left alone unless it is one of this term's own forms, such as an alias, so that
    // terms never overwrite one another.
    if (form.empty() || form == forms.termForm) return false;
    return !vocabularySet_.contains(form) || forms.all.contains(form);
}

void TermCentricRescorePass::weighMultiWordSpans(const CustomVocabularyTerm& term,
                                                 const CustomVocabularyTerm::TokenIds& tokens, const TermForms& forms,
                                                 float relaxedMin) {
    // Span lengths run from the fewest words to one more than the most, capped at maxSpanLength
    // and the word count; forms of 2 and 3 words give lengths 2 to 4.
    const std::int64_t shortest = std::max<std::int64_t>(2, forms.fewestWords);
    const std::int64_t longest = std::min(maxSpanLength, forms.mostWords + 1);
    for (std::int64_t length = shortest; length <= longest && length <= wordCount_; ++length) {
        for (std::int64_t start = 0; start + length <= wordCount_; ++start) {
            std::vector<std::int64_t> span = spanOf(start, length);
            const std::string spanForm = VocabularyRescorer::normalizeForSimilarity(RescoreText::joined(
                span, [&](std::int64_t index) { return words_[static_cast<std::size_t>(index)].word; }));
            if (!isReplaceable(spanForm, forms)) continue;
            const float best = bestSimilarity(spanForm, forms.multiWord);
            // The negated comparison also rejects a NaN similarity.
            if (!(relaxedMin <= best)) continue;
            weigh(term, tokens, std::move(span), best);
        }
    }
}

void TermCentricRescorePass::weighSingleWords(const CustomVocabularyTerm& term,
                                              const CustomVocabularyTerm::TokenIds& tokens, const TermForms& forms,
                                              float minSimilarity, float relaxedMin) {
    const std::int64_t termLength = RescoreText::lengthOf(term.text());
    const auto matchesAlone = [&](const std::string& form) {
        return std::ranges::any_of(forms.singleWord, [&](const std::string& single) {
            return VocabularyRescorer::stringSimilarity(form, single) >= compoundNeighbourSimilarity;
        });
    };
    const auto formAt = [&](std::int64_t index) -> const std::string& {
        return normalizedWords_[static_cast<std::size_t>(index)];
    };
    for (std::int64_t j = 0; j < wordCount_; ++j) {
        const std::string& wordForm = formAt(j);
        if (!isReplaceable(wordForm, forms)) continue;
        float best = bestSimilarity(wordForm, forms.singleWord);
        std::int64_t spanLength = 1;
        // A compound the recogniser heard as two or three words; only for terms long enough to be split.
        const auto tryCompound = [&](const std::string& compound, std::int64_t length) {
            for (const std::string& single : forms.singleWord) {
                if (const float similarity = VocabularyRescorer::stringSimilarity(compound, single);
                    similarity > best) {
                    best = similarity;
                    spanLength = length;
                }
            }
        };
        const std::string* next = j + 1 < wordCount_ ? &formAt(j + 1) : nullptr;
        const std::string* secondNext = j + 2 < wordCount_ ? &formAt(j + 2) : nullptr;
        // A two-word compound is tried only for terms of length 4 or more, and only when the next
        // word is not already a near match (0.9 or above) of a single-word form on its own.
        if (next && !next->empty() && termLength >= 4 && !matchesAlone(*next)) tryCompound(wordForm + *next, 2);
        // Three-word compounds need a term length of 8 or more, and neither following word may be
        // a match on its own.
        if (secondNext && !secondNext->empty() && next && !next->empty() && termLength >= 8 &&
            !matchesAlone(*next) && !matchesAlone(*secondNext)) {
            tryCompound(wordForm + *next + *secondNext, 3);
        }
        float threshold = minSimilarity;
        // A lone word may have its threshold raised by the length-ratio rule, and a stopword is
        // never replaced on its own.
        if (spanLength == 1) {
            threshold = VocabularyRescorer::checkLengthRatioRules(wordForm, term.text(), best, minSimilarity);
            if (VocabularyRescorer::stopwords().contains(wordForm)) continue;
        } else {
            // j + spanLength never passes the word count, because compounds were only tried when
            // the following words exist.
            const std::span<const std::string> spanWords(normalizedWords_.data() + j,
                                                         static_cast<std::size_t>(spanLength));
            threshold = VocabularyRescorer::checkStopwordRules(wordForm, spanLength, spanWords, term.text(), relaxedMin)
                            .adjustedMinSimilarity;
        }
        // As above, the negated test drops NaN similarities and thresholds.
        if (!(threshold <= best)) continue;
        weigh(term, tokens, spanOf(j, spanLength), best);
    }
}

}  // namespace sonoscribe
