/*
 * Turns keyword-spotter detections on the CTC evidence into replacement candidates. collect runs
 * the rescorer's spotter on the log-probabilities and ranks the detections by score. It maps each
 * detection's time range to transcript words with wordIndices. Spans that are already right,
 * spelled like another term, or made only of stopwords are skipped; the rest go to
 * RescorePass::weigh, which appends approved replacements to the caller's pending list.
 */
#include "Sonoscribe/ASR/Parakeet/SlidingWindow/CustomVocabulary/Rescorer/SpotterAnchoredCandidates.hpp"

#include <algorithm>
#include <cmath>

#include "Sonoscribe/ASR/Parakeet/SlidingWindow/CustomVocabulary/Rescorer/RescoreText.hpp"

namespace sonoscribe {

namespace {

// Detections below this length-normalised CTC score are too weak to anchor a candidate.
constexpr float spotterAnchoredMinScore = -10.0f;

}  // namespace

std::vector<std::int64_t> SpotterAnchoredCandidates::wordIndices(std::span<const WordTiming> wordTimings,
                                                                 double start, double end) {
    // An empty transcript, or a range that is reversed, empty or NaN, maps to no words.
    if (wordTimings.empty() || !(start < end)) return {};
    std::vector<std::int64_t> indices;
    // The words are read as time-ordered. Words that merely touch the range at a boundary count as
    // overlapping, and the loop stops at the first word starting after it.
    for (std::size_t i = 0; i < wordTimings.size(); ++i) {
        if (wordTimings[i].endTime < start) continue;
        if (wordTimings[i].startTime > end) break;
        // Only the first unbroken run of overlapping indices is kept.
        if (!indices.empty() && indices.back() + 1 != static_cast<std::int64_t>(i)) break;  // a run ends
        indices.push_back(static_cast<std::int64_t>(i));
    }
    if (!indices.empty()) return indices;

    // When no word overlaps, the word whose midpoint lies nearest the range's midpoint is used,
    // the earlier one on a tie. Example: range 1.0–1.4 (middle 1.2) with word midpoints 0.9 and
    // 1.6 picks the first.
    const double middle = (start + end) / 2;
    const auto distance = [&](const WordTiming& word) {
        return std::abs((word.startTime + word.endTime) / 2 - middle);
    };
    std::size_t nearest = 0;
    for (std::size_t i = 1; i < wordTimings.size(); ++i) {
        if (distance(wordTimings[i]) < distance(wordTimings[nearest])) nearest = i;
    }
    return {static_cast<std::int64_t>(nearest)};
}

void SpotterAnchoredCandidates::collect(const VocabularyRescorer& rescorer, std::span<const WordTiming> wordTimings,
                                        const RescorePass::Evidence& evidence,
                                        const std::unordered_set<std::string>& vocabularyNormalizedSet,
                                        std::vector<RescorePass::PendingReplacement>& pendingReplacements) {
    const CustomVocabularyContext& vocabulary = rescorer.vocabulary();
    std::vector<CtcKeywordSpotter::KeywordDetection> detections =
        rescorer.spotter()
            .spotKeywordsFromLogProbs(evidence.logProbs, evidence.frameDuration, vocabulary, spotterAnchoredMinScore)
            .detections;
    // Best score first, so the seen-set below keeps each term's strongest detection per span;
    // stable order breaks ties and NaN scores go last.
    std::stable_sort(detections.begin(), detections.end(), [](const auto& a, const auto& b) {
        return RescoreText::rankOf(a.score) > RescoreText::rankOf(b.score);
    });

    std::unordered_set<std::string> seen;
    for (const CtcKeywordSpotter::KeywordDetection& detection : detections) {
        const CustomVocabularyTerm& term = detection.term;
        // Terms shorter than the vocabulary's minimum length are never anchored.
        if (RescoreText::lengthOf(term.text()) < vocabulary.minTermLength) continue;
        std::vector<std::int64_t> span = wordIndices(wordTimings, detection.startTime, detection.endTime);
        // Spans longer than RescorePass::maxSpanLength words are skipped.
        if (span.empty() || static_cast<std::int64_t>(span.size()) > RescorePass::maxSpanLength) continue;
        // A term is weighed once per span, by its best detection there, even when that one is dropped below.
        if (!seen.insert(term.textLowercased() + ":" + std::to_string(span.front()) + ":" +
                         std::to_string(span.size()))
                 .second) {
            continue;
        }

        const auto wordAt = [&](std::int64_t index) -> const std::string& {
            return wordTimings[static_cast<std::size_t>(index)].word;
        };
        const std::string spanText = RescoreText::joined(span, wordAt);
        const std::string spanForm = VocabularyRescorer::normalizeForSimilarity(spanText);
        const std::vector<VocabularyRescorer::NormalizedForm> forms = rescorer.buildNormalizedForms(term);
        const std::unordered_set<std::string> formSet = RescorePass::normalizedTexts(forms);
        // The span is spelled exactly like another vocabulary entry, so it is left alone.
        if (vocabularyNormalizedSet.contains(spanForm) && !formSet.contains(spanForm)) continue;  // another term
        if (spanForm == VocabularyRescorer::normalizeForSimilarity(term.text()) || formSet.contains(spanForm)) {
            continue;  // already right
        }
        const auto& tokens = RescorePass::tokensOf(term);
        // A term without token ids cannot be weighed on the CTC evidence.
        if (!tokens || tokens->empty()) continue;
        const auto isStopword = [&](std::int64_t index) {
            return VocabularyRescorer::stopwords().contains(VocabularyRescorer::normalizeForSimilarity(wordAt(index)));
        };
        // Skipped when every word in the span is a stopword.
        if (std::ranges::all_of(span, isStopword)) continue;  // a lone stopword, or a span of nothing else

        float similarity = 0;
        // Similarity is the best over all the term's normalised forms, starting from 0.
        for (const VocabularyRescorer::NormalizedForm& form : forms) {
            similarity = std::max(similarity, VocabularyRescorer::stringSimilarity(spanForm, form.normalized));
        }
        // No similarity threshold is applied here; the CTC evaluation inside weigh alone decides
        // whether the replacement is kept.
        RescorePass::weigh(rescorer, wordTimings, evidence, term, *tokens, std::move(span), similarity,
                           pendingReplacements);
    }
}

}  // namespace sonoscribe
