/*
 * Implements the state and helpers that every rescoring pass shares. The constructor normalises
 * each transcript word and fetches the vocabulary's normalised set once, so passes look these up
 * rather than recompute them. weigh turns a term and a span of word indices into a CTC match
 * candidate, lets the rescorer evaluate it on the evidence, and keeps the candidate only when
 * replacement is approved. finish hands all kept candidates to the rescorer's finaliser over a
 * copy of the words.
 */
#include "Sonoscribe/ASR/Parakeet/SlidingWindow/CustomVocabulary/Rescorer/RescorePass.hpp"

#include <set>
#include <utility>

#include "Sonoscribe/ASR/Parakeet/SlidingWindow/CustomVocabulary/Rescorer/RescoreText.hpp"

namespace sonoscribe {

namespace {

// The similarity floor that spans of several words must reach, whatever lower minimum a vocabulary
// sets.
constexpr float relaxedSpanSimilarity = 0.55f;

std::vector<std::string> normalizedWordsOf(std::span<const RescorePass::WordTiming> words) {
    std::vector<std::string> normalized;
    normalized.reserve(words.size());
    for (const auto& word : words) normalized.push_back(VocabularyRescorer::normalizeForSimilarity(word.word));
    return normalized;
}

}  // namespace

RescorePass::RescorePass(const VocabularyRescorer& rescorer, std::span<const WordTiming> words,
                         const Evidence& evidence)
    : rescorer_(rescorer),
      words_(words),
      evidence_(evidence),
      wordCount_(static_cast<std::int64_t>(words.size())),
      normalizedWords_(normalizedWordsOf(words)),
      vocabularySet_(rescorer.buildVocabularyNormalizedSet()) {}

void RescorePass::weigh(const VocabularyRescorer& rescorer, std::span<const WordTiming> words,
                        const Evidence& evidence, const CustomVocabularyTerm& term,
                        const CustomVocabularyTerm::TokenIds& tokens, std::vector<std::int64_t> span, float similarity,
                        std::vector<PendingReplacement>& pending) {
    const auto wordAt = [&](std::int64_t index) -> const WordTiming& { return words[static_cast<std::size_t>(index)]; };
    const auto spanLength = static_cast<std::int64_t>(span.size());
    // The span must be non-empty, since its time range runs from the first word's start to the
    // last word's end.
    const double start = wordAt(span.front()).startTime;
    const double end = wordAt(span.back()).endTime;
    std::string phrase = RescoreText::joined(span, [&](std::int64_t index) { return wordAt(index).word; });
    VocabularyRescorer::CTCMatchCandidate candidate{std::move(phrase), term.text(), tokens,          similarity,
                                                    spanLength,        std::move(span), start, end};
    VocabularyRescorer::CTCMatchResult result = rescorer.evaluateCTCMatch(
        candidate, evidence.logProbs, evidence.frameDuration, evidence.cbw, evidence.marginSeconds);
    // A rejected candidate is discarded; an approved one keeps its similarity next to the
    // evaluation result.
    if (result.shouldReplace) pending.push_back({std::move(candidate), std::move(result), similarity});
}

const std::optional<CustomVocabularyTerm::TokenIds>& RescorePass::tokensOf(const CustomVocabularyTerm& term) {
    // Prefers the spotter-model ids, falling back to the general ones. The reference points into
    // the term, so the term must outlive its use.
    return term.ctcTokenIds() ? term.ctcTokenIds() : term.tokenIds();
}

float RescorePass::relaxedMinimum(float minSimilarity) {
    // Example: 0.4 is raised to 0.55, while 0.7 stays 0.7.
    return minSimilarity <= relaxedSpanSimilarity ? relaxedSpanSimilarity : minSimilarity;
}

std::unordered_set<std::string> RescorePass::normalizedTexts(
    const std::vector<VocabularyRescorer::NormalizedForm>& forms) {
    std::unordered_set<std::string> texts;
    for (const auto& form : forms) texts.insert(form.normalized);
    return texts;
}

RescorePass::RescoreOutput RescorePass::finish() {
    // words_ only views the caller's words, so the finaliser rewrites a copy. pending_ is moved
    // out, which is why finish belongs at the end of a pass.
    std::vector<WordTiming> modifiedWords(words_.begin(), words_.end());
    std::set<std::int64_t> replacedIndices;
    std::vector<VocabularyRescorer::RescoringResult> replacements;
    return VocabularyRescorer::finalizeReplacements(std::move(pending_), modifiedWords, replacedIndices, replacements);
}

}  // namespace sonoscribe
