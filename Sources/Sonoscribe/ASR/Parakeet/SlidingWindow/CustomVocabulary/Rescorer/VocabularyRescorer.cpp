/*
 * Implements VocabularyRescorer. It covers set-up (adaptive boost, construction with an optional
 * BK-tree, tokenizer loading) and text utilities that merge token timings into word timings and
 * normalise and compare strings. It also holds the rules that raise similarity thresholds for
 * short words and stopword spans, and CTC evaluation that scores a term against the transcript
 * phrase inside a widened frame window. ctcTokenRescore is the entry point. It builds word
 * timings, then runs the word-centric pass when the BK-tree flag is set and the term-centric pass
 * otherwise. finalizeReplacements orders pending replacements, applies them greedily without
 * overlapping spans and rebuilds the transcript text.
 */
#include "Sonoscribe/ASR/Parakeet/SlidingWindow/CustomVocabulary/Rescorer/VocabularyRescorer.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "Sonoscribe/ASR/Parakeet/SlidingWindow/CustomVocabulary/Rescorer/CandidateTermSearch.hpp"
#include "Sonoscribe/ASR/Parakeet/SlidingWindow/CustomVocabulary/Rescorer/RescoreText.hpp"
#include "Sonoscribe/ASR/Parakeet/SlidingWindow/CustomVocabulary/Rescorer/SpotterAnchoredCandidates.hpp"
#include "Sonoscribe/ASR/Parakeet/SlidingWindow/CustomVocabulary/Rescorer/TermCentricRescorePass.hpp"
#include "Sonoscribe/ASR/Parakeet/SlidingWindow/CustomVocabulary/Rescorer/WordCentricRescorePass.hpp"
#include "Sonoscribe/Shared/DecimalText.hpp"
#include "Sonoscribe/Shared/SaturatingArithmetic.hpp"
#include "Sonoscribe/Shared/StringUtils.hpp"
#include "Sonoscribe/Shared/UnicodeText.hpp"

namespace sonoscribe {

namespace {

using RescoreText::lengthOf;
using RescoreText::rankOf;
using RescoreText::splitAtSpaces;

// The word-start marker in its UTF-8 bytes; a token starting with it, or with a plain space,
// begins a new word.
constexpr std::string_view wordMark = "\xE2\x96\x81";  // U+2581
constexpr float negativeInfinity = -std::numeric_limits<float>::infinity();

bool isSpaceOrTab(char32_t scalar) { return scalar == U' ' || scalar == U'\t'; }

// A frame count from seconds ÷ frame duration, truncated, when it is finite and fits 64 bits.
std::optional<std::int64_t> frameCount(double frames) {
    // 2^63 is exactly representable as a double. Anything at or beyond ±2^63 would overflow the
    // int64 cast, so it is rejected. The cast truncates toward zero, so 12.9 gives 12 and -0.5
    // gives 0.
    constexpr double limit = 9223372036854775808.0;  // 2^63
    if (!std::isfinite(frames) || frames >= limit || frames < -limit) return std::nullopt;
    return static_cast<std::int64_t>(frames);
}

}  // namespace

// Either prefix marks a word start, whichever form the tokenizer emitted.
bool isWordBoundary(std::string_view token) { return token.starts_with(wordMark) || token.starts_with(' '); }

std::string stripWordBoundaryPrefix(std::string_view token) {
    // Only one leading prefix is removed; the rest of the token is kept as written.
    if (token.starts_with(wordMark)) return std::string(token.substr(wordMark.size()));
    if (token.starts_with(' ')) return std::string(token.substr(1));
    return std::string(token);
}

// Set-up

float VocabularyRescorer::Config::adaptiveCbw(float baseCbw, std::int64_t tokenCount) const {
    // The boost is only enlarged for terms with more tokens than the reference. For a base of 3.0,
    // a reference of 3 and 6 tokens, the ratio is 2, log2 gives 1 and the result is 3.0 × 1.3 =
    // 3.9, so the boost grows logarithmically with length.
    if (!useAdaptiveThresholds || referenceTokenCount <= 0 || tokenCount <= referenceTokenCount) {
        return baseCbw;
    }
    const float ratio = static_cast<float>(tokenCount) / static_cast<float>(referenceTokenCount);
    return baseCbw * (1.0f + 0.3f * std::log2(ratio));
}

VocabularyRescorer::VocabularyRescorer(CtcKeywordSpotter spotter, CustomVocabularyContext vocabulary,
                                       std::shared_ptr<const CtcTokenizer> ctcTokenizer, Config config,
                                       bool useBKTree, std::int64_t bkTreeMaxDistance)
    : spotter_(std::move(spotter)),
      vocabulary_(std::move(vocabulary)),
      ctcTokenizer_(std::move(ctcTokenizer)),
      useBKTree_(useBKTree),
      bkTreeMaxDistance_(bkTreeMaxDistance),
      config_(config) {
    // The BK-tree is built only when requested, from vocabulary_.terms, which is already
    // initialised when the body runs.
    if (useBKTree_) bkTree_.emplace(vocabulary_.terms);
}

VocabularyRescorer VocabularyRescorer::create(CtcKeywordSpotter spotter, CustomVocabularyContext vocabulary,
                                              Config config,
                                              const std::optional<std::filesystem::path>& ctcModelDirectory) {
    // The tokenizer is loaded from the given model directory, or from CtcTokenizer's default when
    // none is given.
    std::shared_ptr<const CtcTokenizer> tokenizer =
        ctcModelDirectory ? CtcTokenizer::load(*ctcModelDirectory) : CtcTokenizer::load();
    return VocabularyRescorer(std::move(spotter), std::move(vocabulary), std::move(tokenizer), config);
}

// A function-local static, so it is built once on first use and thread-safe under C++11 rules.
// multiWordStopwords below is a narrower list without the common verbs and adjectives.
const VocabularyRescorer::WordSet& VocabularyRescorer::stopwords() {
    static const WordSet words{
        "a", "an", "the", "some", "any", "no", "every", "each", "all", "and", "or", "but", "so", "if", "then", "than",
        "as", "in", "on", "at", "to", "for", "of", "with", "by", "from", "up", "down", "out", "about", "into", "over",
        "after", "before", "between", "under", "is", "are", "was", "were", "be", "been", "being", "am", "have", "has",
        "had", "do", "does", "did", "will", "would", "can", "could", "go", "goes", "went", "come", "comes", "came",
        "get", "got", "take", "took", "make", "made", "say", "said", "see", "saw", "know", "knew", "think", "thought",
        "i", "you", "he", "she", "it", "we", "they", "me", "him", "her", "us", "them", "my", "your", "his", "its",
        "our", "their", "this", "that", "these", "those", "who", "what", "which", "where", "when", "how", "why",
        "just", "also", "only", "even", "still", "now", "here", "there", "very", "well", "back", "way", "own", "new",
        "old", "good", "great", "first", "last"};
    return words;
}

const VocabularyRescorer::WordSet& VocabularyRescorer::multiWordStopwords() {
    static const WordSet words{
        "a", "an", "the", "some", "any", "no", "every", "each", "all", "and", "or", "but", "so", "if", "then", "than",
        "as", "in", "on", "at", "to", "for", "of", "with", "by", "from", "up", "down", "out", "about", "into", "over",
        "after", "before", "between", "under", "is", "are", "was", "were", "be", "been", "being", "am", "have", "has",
        "had", "do", "does", "did", "will", "would", "can", "could", "i", "you", "he", "she", "it", "we", "they",
        "me", "him", "her", "us", "them", "my", "your", "his", "its", "our", "their", "this", "that", "these",
        "those", "who", "what", "which", "where", "when", "how", "why"};
    return words;
}

// Text utilities

std::vector<VocabularyRescorer::WordTiming> VocabularyRescorer::buildWordTimings(
    std::span<const TokenTiming> tokenTimings) {
    // Subword tokens are merged into words. A boundary token closes the current word and opens a
    // new one at its own start time, and other tokens are appended. For "▁Hel" (0.0–0.2), "lo"
    // (0.2–0.4) and "▁world" (0.5–0.9), the result is "Hello" [0.0, 0.4] and "world" [0.5, 0.9].
    std::vector<WordTiming> words;
    std::string current;
    double start = 0;
    double end = 0;
    const auto finishWord = [&] {
        const std::string_view word = UnicodeText::trimmed(current, isSpaceOrTab);
        if (!word.empty()) words.push_back({std::string(word), start, end});
    };
    for (const TokenTiming& timing : tokenTimings) {
        const std::string& token = timing.token;
        // Blank and pad tokens are skipped entirely, so they neither join a word nor extend its
        // end time.
        if (token.empty() || token == "<blank>" || token == "<pad>") continue;
        if (isWordBoundary(token)) {
            finishWord();
            current = stripWordBoundaryPrefix(token);
            start = timing.startTime;
        } else if (!current.empty()) {
            current += token;
        } else {
            current = token;
            start = timing.startTime;
        }
        // The end time tracks the last kept token, so a word spans from its first token's start to
        // its last token's end.
        end = timing.endTime;
    }
    // Flushes the final word; words that trim to nothing, such as a lone marker, are never
    // emitted.
    finishWord();
    return words;
}

// The text is lowercased, letters, digits, apostrophes and hyphens are kept, each run of spaces,
// tabs or newlines becomes one space, and everything else is dropped. "Dr. O'Neil-Smith!" becomes
// "dr o'neil-smith", while "a.b" merges into "ab".
std::string VocabularyRescorer::normalizeForSimilarity(std::string_view text) {
    std::string normalized;
    bool endsInSpace = false;
    for (const char32_t scalar : UnicodeText::scalars(UnicodeText::lowercased(text))) {
        if (UnicodeText::isAlphanumeric(scalar) || scalar == U'\'' || scalar == U'-') {
            normalized += UnicodeText::utf8(scalar);
            endsInSpace = false;
        } else if ((scalar == U'\t' || scalar == U'\n' || scalar == U' ') && !normalized.empty() && !endsInSpace) {
            normalized += ' ';
            endsInSpace = true;
        }
    }
    return std::string(UnicodeText::trimmed(normalized, UnicodeText::isWhiteSpace));
}

// Similarity is 1 minus the Levenshtein distance over the longer length, after lowercasing.
// "kitten" against "sitting" gives 1 − 3/7 ≈ 0.571, and two empty strings count as identical
// (1.0).
float VocabularyRescorer::stringSimilarity(std::string_view a, std::string_view b) {
    const std::string lowerA = UnicodeText::lowercased(a);
    const std::string lowerB = UnicodeText::lowercased(b);
    const std::int64_t longer = std::max(lengthOf(lowerA), lengthOf(lowerB));
    if (longer < 1) return 1.0f;
    const auto distance = StringUtils::levenshteinDistance(lowerA, lowerB);
    return 1.0f - static_cast<float>(distance) / static_cast<float>(longer);
}

// Only the first grapheme changes, and only when the original starts uppercase and the replacement
// starts lowercase, so ("Hello", "world") gives "World". Any other casing is returned as is.
std::string VocabularyRescorer::preserveCapitalization(std::string_view original, std::string_view replacement) {
    if (original.empty() || replacement.empty()) return std::string(replacement);
    const std::string first = UnicodeText::graphemeClusters(original).front();
    const std::string replacementFirst = UnicodeText::graphemeClusters(replacement).front();
    if (!UnicodeText::isUppercaseCharacter(first) || !UnicodeText::isLowercaseCharacter(replacementFirst)) {
        return std::string(replacement);
    }
    return UnicodeText::uppercased(replacementFirst) + std::string(replacement.substr(replacementFirst.size()));
}

// Holds the normalised text of every term and alias, leaving out empty results; isReplaceable uses
// it to recognise spans that already spell some vocabulary entry.
std::unordered_set<std::string> VocabularyRescorer::buildVocabularyNormalizedSet() const {
    std::unordered_set<std::string> set;
    const auto insert = [&](std::string_view text) {
        if (std::string normalized = normalizeForSimilarity(text); !normalized.empty()) {
            set.insert(std::move(normalized));
        }
    };
    for (const CustomVocabularyTerm& term : vocabulary_.terms) {
        insert(term.text());
        if (term.aliases()) {
            for (const std::string& alias : *term.aliases()) insert(alias);
        }
    }
    return set;
}

std::vector<VocabularyRescorer::NormalizedForm> VocabularyRescorer::buildNormalizedForms(
    const CustomVocabularyTerm& term) const {
    // The term text comes first, then the aliases of every term with the same lowercased text,
    // which includes this term itself, then this term's aliases again. Duplicates after
    // normalisation are dropped in first-seen order, so the term's own form leads whenever it
    // normalises to something non-empty.
    std::vector<std::string> texts{term.text()};
    for (const CustomVocabularyTerm& other : vocabulary_.terms) {
        if (other.textLowercased() == term.textLowercased() && other.aliases()) {
            texts.insert(texts.end(), other.aliases()->begin(), other.aliases()->end());
        }
    }
    if (term.aliases()) texts.insert(texts.end(), term.aliases()->begin(), term.aliases()->end());

    std::vector<NormalizedForm> forms;
    std::unordered_set<std::string> seen;
    for (const std::string& text : texts) {
        std::string normalized = normalizeForSimilarity(text);
        if (normalized.empty() || !seen.insert(normalized).second) continue;
        const auto wordCount = static_cast<std::int64_t>(splitAtSpaces(normalized).size());
        forms.push_back({std::move(normalized), wordCount});
    }
    return forms;
}

// Candidate matching and replacements

std::vector<VocabularyRescorer::CandidateMatch> VocabularyRescorer::findCandidateTermsForWord(
    std::string_view normalizedWord, std::span<const std::string> adjacentNormalized, float minSimilarity) const {
    // A fresh CandidateTermSearch is built over this rescorer for each call.
    return CandidateTermSearch(*this).find(normalizedWord, adjacentNormalized, minSimilarity);
}

// currentSimilarity is ignored. The threshold is raised to at least shortWordSimilarity only for a
// word that is both short and much shorter than the term. A zero-length term gives an infinite or
// NaN ratio, which the negated test sends back to minSimilarity.
float VocabularyRescorer::checkLengthRatioRules(std::string_view normalizedWord, std::string_view vocabTerm,
                                                float /*currentSimilarity*/, float minSimilarity) {
    const std::int64_t wordLength = lengthOf(normalizedWord);
    const float ratio = static_cast<float>(wordLength) / static_cast<float>(lengthOf(vocabTerm));
    if (!(ratio < ContextBiasingConstants::lengthRatioThreshold) ||
        wordLength > ContextBiasingConstants::shortWordMaxLength) {
        return minSimilarity;
    }
    return minSimilarity > ContextBiasingConstants::shortWordSimilarity ? minSimilarity
                                                                         : ContextBiasingConstants::shortWordSimilarity;
}

VocabularyRescorer::StopwordDecision VocabularyRescorer::checkStopwordRules(std::string_view normalizedWord,
                                                                            std::int64_t spanLength,
                                                                            std::span<const std::string> spanWords,
                                                                            std::string_view /*vocabTerm*/,
                                                                            float currentSimilarity) {
    // A single word is flagged when it is a stopword, and its threshold is left unchanged.
    if (spanLength <= 1) {
        return {stopwords().contains(std::string(normalizedWord)), currentSimilarity};
    }
    const bool holdsStopword = std::ranges::any_of(
        spanWords, [](const std::string& word) { return multiWordStopwords().contains(word); });
    // A span containing a multi-word stopword must reach at least stopwordSpanSimilarity, which
    // amounts to the larger of that and currentSimilarity. Multi-word spans are never flagged as
    // stopwords.
    if (holdsStopword && !(currentSimilarity > ContextBiasingConstants::stopwordSpanSimilarity)) {
        return {false, ContextBiasingConstants::stopwordSpanSimilarity};
    }
    return {false, currentSimilarity};
}

VocabularyRescorer::RescoreOutput VocabularyRescorer::finalizeReplacements(
    std::vector<PendingReplacement> pendingReplacements, std::vector<WordTiming>& modifiedWords,
    std::set<std::int64_t>& replacedIndices, std::vector<RescoringResult>& replacements) {
    // Similarities closer than one 0.05 bucket count as equal; among equals the shorter span wins.
    const auto bucketOf = [](float similarity) -> long {
        // The similarity is rounded to the nearest 0.05 step, so 0.87 → 17.4 → 17 and 0.88 → 17.6
        // → 18. A non-finite value maps to the lowest long and sorts last.
        const float scaled = similarity / 0.05f;
        return std::isfinite(scaled) ? std::lround(std::clamp(scaled, -1e9f, 1e9f)) : std::numeric_limits<long>::min();
    };
    // The sort is stable, so entries with equal keys keep their collection order after the bucket,
    // span-length and rankOf comparisons.
    std::stable_sort(pendingReplacements.begin(), pendingReplacements.end(),
                     [&](const PendingReplacement& a, const PendingReplacement& b) {
                         const long bucketA = bucketOf(a.similarity);
                         const long bucketB = bucketOf(b.similarity);
                         if (bucketA != bucketB) return bucketA > bucketB;
                         if (a.candidate.spanLength != b.candidate.spanLength) {
                             return a.candidate.spanLength < b.candidate.spanLength;
                         }
                         return rankOf(a.similarity) > rankOf(b.similarity);
                     });

    const auto wordCount = static_cast<std::int64_t>(modifiedWords.size());
    for (const PendingReplacement& pending : pendingReplacements) {
        const std::vector<std::int64_t>& span = pending.candidate.spanIndices;
        if (span.empty()) continue;
        // An entry applies only if every index is in range and none was claimed by an earlier,
        // higher-ranked entry or was already in replacedIndices, so the applied spans never
        // overlap.
        const bool usable = std::ranges::all_of(span, [&](std::int64_t index) {
            return index >= 0 && index < wordCount && !replacedIndices.contains(index);
        });
        if (!usable) continue;
        for (std::size_t k = 0; k < span.size(); ++k) {
            // The span's first word carries the replacement and the rest are blanked, which keeps
            // indices and timings aligned while the joined text drops them.
            modifiedWords[static_cast<std::size_t>(span[k])].word = k == 0 ? pending.result.replacement : "";
        }
        replacedIndices.insert(span.begin(), span.end());
        replacements.push_back({.originalWord = pending.candidate.originalPhrase,
                                .originalScore = pending.result.originalScore,
                                .replacementWord = pending.result.replacement,
                                .replacementScore = pending.result.boostedVocabScore,
                                .shouldReplace = true,
                                .reason = pending.result.reason});
    }

    std::string text;
    // The text is rebuilt from the non-empty words joined by single spaces.
    for (const WordTiming& entry : modifiedWords) {
        if (entry.word.empty()) continue;
        if (!text.empty()) text += ' ';
        text += entry.word;
    }
    // The flag is true whenever replacements is non-empty, which includes any entries the vector
    // held before this call.
    return {std::move(text), replacements, !replacements.empty()};
}

// CTC match evaluation

VocabularyRescorer::CTCMatchResult VocabularyRescorer::evaluateCTCMatch(const CTCMatchCandidate& candidate,
                                                                        const LogProbs& logProbs,
                                                                        double frameDuration, float cbw,
                                                                        double marginSeconds) const {
    // Gives, for example, "CTC-vs-CTC: 'term'=3.20 > 'phrase'=2.10", with the multi-word label
    // when the span covers more than one word.
    const auto reasonFor = [&](float boosted, float original) {
        return std::string(candidate.spanLength <= 1 ? "CTC-vs-CTC" : "CTC-vs-CTC (multi-word)") + ": '" +
               candidate.vocabTerm + "'=" + fixedDecimalText(boosted, 2) + " > '" + candidate.originalPhrase +
               "'=" + fixedDecimalText(original, 2);
    };
    // The replacement's casing follows the first word of the original phrase.
    const auto replacementText = [&] {
        const std::vector<std::string> words = splitAtSpaces(candidate.originalPhrase);
        return preserveCapitalization(words.empty() ? candidate.originalPhrase : words.front(), candidate.vocabTerm);
    };

    // The span's frames widened by the margin on each side, within the frames at hand.
    const bool validDuration = frameDuration > 0 && std::isfinite(frameDuration);
    // Times are converted to frames and the margin is added on both sides. With 0.08 s frames, a
    // 0.2 s margin gives 2 frames and a span of 1.0–1.5 s gives frames 12 and 18, so the search
    // runs over frames 10 to 20. A bad duration or an overflowing count rejects the match with −∞
    // scores.
    const std::optional<std::int64_t> marginFrames =
        validDuration ? frameCount(marginSeconds / frameDuration) : std::nullopt;
    const std::optional<std::int64_t> startFrame =
        validDuration ? frameCount(candidate.spanStartTime / frameDuration) : std::nullopt;
    const std::optional<std::int64_t> endFrame =
        validDuration ? frameCount(candidate.spanEndTime / frameDuration) : std::nullopt;
    if (!marginFrames || !startFrame || !endFrame) {
        return {false, negativeInfinity, negativeInfinity, replacementText(),
                reasonFor(negativeInfinity, negativeInfinity)};
    }
    const auto frames = static_cast<std::int64_t>(logProbs.size());
    // Saturating arithmetic keeps huge margins from overflowing before the window is clamped to 0
    // and the frame count.
    const std::int64_t searchStart = std::max<std::int64_t>(0, saturatingSubtract(*startFrame, *marginFrames));
    const std::int64_t searchEnd = std::min(frames, saturatingAdd(*endFrame, *marginFrames));
    const auto scoreOf = [&](std::span<const std::int64_t> tokens) {
        return spotter_.ctcWordSpotConstrained(logProbs, tokens, searchStart, searchEnd).score;
    };

    // The term is first scored with its stored, boundary-marked tokens.
    float termScore = scoreOf(candidate.vocabTokens);
    // Without a tokenizer the original phrase cannot be scored, so the match is rejected and only
    // the term score is reported.
    if (!ctcTokenizer_) {
        return {false, negativeInfinity, termScore, candidate.vocabTerm, "No tokenizer available"};
    }
    // The term may sit inside a word rather than start one.
    std::size_t chosenTokenCount = candidate.vocabTokens.size();
    // The boundary-free encoding is kept only when it scores higher. Its token count then sets the
    // adaptive boost.
    if (const std::vector<std::int64_t> unbounded = ctcTokenizer_->encodeWithoutBoundary(candidate.vocabTerm);
        !unbounded.empty() && unbounded != candidate.vocabTokens) {
        if (const float score = scoreOf(unbounded); score > termScore) {
            termScore = score;
            chosenTokenCount = unbounded.size();
        }
    }
    // The original phrase is scored in the same window, so the two scores are directly comparable.
    const std::vector<std::int64_t> originalTokens = ctcTokenizer_->encode(candidate.originalPhrase);
    if (originalTokens.empty()) {
        return {false, negativeInfinity, termScore, candidate.vocabTerm, "Empty tokens for original phrase"};
    }
    const float originalScore = scoreOf(originalTokens);
    // Replacement needs the original to score strictly below the boosted term. A term at −5.0 with
    // a boost of 3.0 gives −2.0, which beats an original at −3.0; NaN scores never replace.
    const float boosted = termScore + config_.adaptiveCbw(cbw, static_cast<std::int64_t>(chosenTokenCount));
    return {originalScore < boosted, originalScore, boosted, replacementText(), reasonFor(boosted, originalScore)};
}

// Rescoring passes

VocabularyRescorer::RescoreOutput VocabularyRescorer::ctcTokenRescore(const std::string& transcript,
                                                                      std::span<const TokenTiming> tokenTimings,
                                                                      const LogProbs& logProbs, double frameDuration,
                                                                      float cbw, double marginSeconds,
                                                                      float minSimilarity) const {
    // Word timings are rebuilt from tokens here, so both passes see the same words.
    const std::vector<WordTiming> wordTimings = buildWordTimings(tokenTimings);
    return useBKTree_ ? rescoreWithConstrainedCTCWordCentric(transcript, wordTimings, logProbs, frameDuration, cbw,
                                                             marginSeconds, minSimilarity)
                      : rescoreWithConstrainedCTCTermCentric(transcript, wordTimings, logProbs, frameDuration, cbw,
                                                             marginSeconds, minSimilarity);
}

VocabularyRescorer::RescoreOutput VocabularyRescorer::rescoreWithConstrainedCTCWordCentric(
    const std::string& transcript, std::span<const WordTiming> wordTimings, const LogProbs& logProbs,
    double frameDuration, float cbw, double marginSeconds, float minSimilarity) const {
    // Evidence is built from logProbs, frameDuration, cbw and marginSeconds, in that order.
    return WordCentricRescorePass::run(*this, transcript, wordTimings, {logProbs, frameDuration, cbw, marginSeconds},
                                       minSimilarity);
}

VocabularyRescorer::RescoreOutput VocabularyRescorer::rescoreWithConstrainedCTCTermCentric(
    const std::string& transcript, std::span<const WordTiming> wordTimings, const LogProbs& logProbs,
    double frameDuration, float cbw, double marginSeconds, float minSimilarity) const {
    return TermCentricRescorePass::run(*this, transcript, wordTimings, {logProbs, frameDuration, cbw, marginSeconds},
                                       minSimilarity);
}

void VocabularyRescorer::collectSpotterAnchoredCandidates(
    std::span<const WordTiming> wordTimings, const LogProbs& logProbs, double frameDuration, float cbw,
    double marginSeconds, const std::unordered_set<std::string>& vocabularyNormalizedSet,
    std::vector<PendingReplacement>& pendingReplacements) const {
    // The same evidence packing as the passes, for callers that gather spotter candidates
    // themselves.
    SpotterAnchoredCandidates::collect(*this, wordTimings, {logProbs, frameDuration, cbw, marginSeconds},
                                       vocabularyNormalizedSet, pendingReplacements);
}

std::vector<std::int64_t> VocabularyRescorer::wordIndices(std::span<const WordTiming> wordTimings, double start,
                                                          double end) {
    // Forwards to SpotterAnchoredCandidates, whose header describes the overlap and
    // nearest-midpoint rule.
    return SpotterAnchoredCandidates::wordIndices(wordTimings, start, end);
}

}  // namespace sonoscribe
