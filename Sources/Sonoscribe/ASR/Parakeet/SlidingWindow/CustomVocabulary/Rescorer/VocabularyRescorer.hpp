#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "Sonoscribe/ASR/Parakeet/ASRResult.hpp"
#include "Sonoscribe/ASR/Parakeet/SlidingWindow/CustomVocabulary/BKTree/BKTree.hpp"
#include "Sonoscribe/ASR/Parakeet/SlidingWindow/CustomVocabulary/ContextBiasingConstants.hpp"
#include "Sonoscribe/ASR/Parakeet/SlidingWindow/CustomVocabulary/CustomVocabularyContext.hpp"
#include "Sonoscribe/ASR/Parakeet/SlidingWindow/CustomVocabulary/WordSpotting/CtcKeywordSpotter.hpp"
#include "Sonoscribe/ASR/Parakeet/SlidingWindow/CustomVocabulary/WordSpotting/CtcTokenizer.hpp"

namespace sonoscribe {

// A token that starts a word: it begins with the word mark U+2581 or with a space.
bool isWordBoundary(std::string_view token);
// The token without its word mark or leading space; any other token unchanged.
std::string stripWordBoundaryPrefix(std::string_view token);

// Rewrites transcript words into custom-vocabulary terms when the CTC evidence favours them. A span of words
// becomes a candidate when it resembles a term in spelling (or, for small vocabularies, when the spotter hears the
// term there); the CTC score of the term's tokens plus a context-biasing bonus is then compared with that of the
// span's own tokens in the span's frames, and the winning, non-overlapping replacements are applied.
//
// An immutable value: every operation is a synchronous computation over its inputs, so any number of threads may
// use one rescorer at once. Texts are UTF-8; lengths count user-perceived characters; times are seconds on the
// time line of the log-probabilities.
class VocabularyRescorer {
public:
    using WordSet = std::unordered_set<std::string>;
    using LogProbs = CtcKeywordSpotter::LogProbs;

    struct Config {
        bool useAdaptiveThresholds = ContextBiasingConstants::defaultUseAdaptiveThresholds;
        std::int64_t referenceTokenCount = ContextBiasingConstants::defaultReferenceTokenCount;

        static Config defaultConfig() { return {}; }
        // Terms of more tokens than the reference get a larger bonus: base × (1 + 0.3 × log2(tokens / reference)).
        // The base unchanged when adaptation is off, the reference is not positive or the term is not longer.
        float adaptiveCbw(float baseCbw, std::int64_t tokenCount) const;

        bool operator==(const Config&) const = default;
    };

    struct WordTiming {
        std::string word;
        double startTime = 0;  // of the word's first token
        double endTime = 0;    // of its last token
        bool operator==(const WordTiming&) const = default;
    };

    // A term that a transcript word, alone or with the words after it, resembles in spelling.
    struct CandidateMatch {
        CustomVocabularyTerm term;
        float similarity = 0;
        std::int64_t spanLength = 1;  // transcript words matched, 1 to 4
        bool operator==(const CandidateMatch&) const = default;
    };

    struct CTCMatchCandidate {
        std::string originalPhrase;  // the span's words as written, joined by single spaces
        std::string vocabTerm;
        std::vector<std::int64_t> vocabTokens;
        float similarity = 0;
        std::int64_t spanLength = 1;
        std::vector<std::int64_t> spanIndices;  // ascending, consecutive word positions
        double spanStartTime = 0;
        double spanEndTime = 0;
        bool operator==(const CTCMatchCandidate&) const = default;
    };

    struct CTCMatchResult {
        bool shouldReplace = false;
        float originalScore = 0;      // CTC score of the span's own tokens
        float boostedVocabScore = 0;  // CTC score of the term plus its bonus
        std::string replacement;      // the term with the span's capitalisation
        std::string reason;
        bool operator==(const CTCMatchResult&) const = default;
    };

    struct PendingReplacement {
        CTCMatchCandidate candidate;
        CTCMatchResult result;
        float similarity = 0;
    };

    struct NormalizedForm {
        std::string normalized;
        std::int64_t wordCount = 0;
        bool operator==(const NormalizedForm&) const = default;
        struct Hash {
            std::size_t operator()(const NormalizedForm& form) const noexcept {
                return std::hash<std::string>{}(form.normalized) ^ (std::hash<std::int64_t>{}(form.wordCount) << 1);
            }
        };
    };

    struct RescoringResult {
        std::string originalWord;
        float originalScore = 0;
        std::optional<std::string> replacementWord;
        std::optional<float> replacementScore;
        bool shouldReplace = false;
        std::string reason;
        bool operator==(const RescoringResult&) const = default;
    };

    struct RescoreOutput {
        std::string text;
        std::vector<RescoringResult> replacements;  // in the order they were applied
        bool wasModified = false;                   // replacements is not empty
        bool operator==(const RescoreOutput&) const = default;
    };

    struct StopwordDecision {
        bool shouldSkip = false;
        float adjustedMinSimilarity = 0;
    };

    // With `useBKTree` the candidate search goes through a BK-tree built here from the vocabulary's terms, and
    // ctcTokenRescore runs the word-centric pass instead of the term-centric one. Without a tokenizer no
    // candidate is ever replaced.
    VocabularyRescorer(CtcKeywordSpotter spotter, CustomVocabularyContext vocabulary,
                       std::shared_ptr<const CtcTokenizer> ctcTokenizer, Config config, bool useBKTree = false,
                       std::int64_t bkTreeMaxDistance = ContextBiasingConstants::bkTreeMaxDistance);

    // A rescorer with the "tokenizer.json" of `ctcModelDirectory` (by default the 110M spotter model's folder),
    // without a BK-tree. Throws CtcTokenizer::Error when the tokenizer cannot be loaded.
    static VocabularyRescorer create(CtcKeywordSpotter spotter, CustomVocabularyContext vocabulary, Config config,
                                     const std::optional<std::filesystem::path>& ctcModelDirectory = std::nullopt);

    const CtcKeywordSpotter& spotter() const noexcept { return spotter_; }
    const CustomVocabularyContext& vocabulary() const noexcept { return vocabulary_; }
    const std::shared_ptr<const CtcTokenizer>& ctcTokenizer() const noexcept { return ctcTokenizer_; }
    bool useBKTree() const noexcept { return useBKTree_; }
    const std::optional<BKTree>& bkTree() const noexcept { return bkTree_; }
    std::int64_t bkTreeMaxDistance() const noexcept { return bkTreeMaxDistance_; }
    const Config& config() const noexcept { return config_; }

    // Lowercase words that are never replaced on their own (122 words). Built once, on first use.
    static const WordSet& stopwords();
    // Lowercase words that make a multi-word span demand the higher stopword-span similarity (83 words: the
    // stopwords without their common verbs and trailing adverbs and adjectives). Built once, on first use.
    static const WordSet& multiWordStopwords();

    // Text utilities shared by the passes.

    // Groups sentencepiece-style tokens into words: a token beginning with the word mark or a space starts a
    // word; empty, "<blank>" and "<pad>" tokens are skipped.
    static std::vector<WordTiming> buildWordTimings(std::span<const TokenTiming> tokenTimings);
    // Lowercased, letters, marks, numbers, "'" and "-" kept, runs of spaces, tabs and line feeds as one space,
    // everything else dropped without a gap, trimmed.
    static std::string normalizeForSimilarity(std::string_view text);
    // 1 − edit distance ÷ longer length over the lowercased characters; 1 for two empty texts.
    static float stringSimilarity(std::string_view a, std::string_view b);
    // The replacement with its first character uppercased when the original's first is uppercase and the
    // replacement's lowercase; otherwise the replacement unchanged.
    static std::string preserveCapitalization(std::string_view original, std::string_view replacement);
    // The normalised texts of every term and alias of the vocabulary, empty ones left out.
    std::unordered_set<std::string> buildVocabularyNormalizedSet() const;
    // The term's text, the aliases of every vocabulary term spelled like it, and its own aliases, normalised,
    // without empty texts and repeats, in that order.
    std::vector<NormalizedForm> buildNormalizedForms(const CustomVocabularyTerm& term) const;

    // Candidate matching and replacements.

    // The terms that the word alone, glued to its next one or two words, or as a phrase with its next one to
    // three words resembles at `minSimilarity` or more; best first, longer spans first among equals.
    std::vector<CandidateMatch> findCandidateTermsForWord(std::string_view normalizedWord,
                                                          std::span<const std::string> adjacentNormalized,
                                                          float minSimilarity) const;
    // The minimum similarity for a word much shorter than the term: at least 0.8 for short words.
    static float checkLengthRatioRules(std::string_view normalizedWord, std::string_view vocabTerm,
                                       float currentSimilarity, float minSimilarity);
    // A stopword alone is never replaced; a span holding a function word needs at least 0.85.
    static StopwordDecision checkStopwordRules(std::string_view normalizedWord, std::int64_t spanLength,
                                               std::span<const std::string> spanWords, std::string_view vocabTerm,
                                               float currentSimilarity);
    // Applies the approved replacements that do not overlap earlier ones, best similarity bucket (0.05 wide)
    // first, shorter spans first within a bucket, and joins the remaining words with single spaces.
    static RescoreOutput finalizeReplacements(std::vector<PendingReplacement> pendingReplacements,
                                              std::vector<WordTiming>& modifiedWords,
                                              std::set<std::int64_t>& replacedIndices,
                                              std::vector<RescoringResult>& replacements);

    // Decides one candidate on CTC evidence within its span's frames widened by the margin. A frame duration
    // that is not positive and finite, or frame counts that are not finite 64-bit numbers, give a non-replacing
    // result with both scores negative infinity. Never fails.
    CTCMatchResult evaluateCTCMatch(const CTCMatchCandidate& candidate, const LogProbs& logProbs,
                                    double frameDuration, float cbw, double marginSeconds) const;

    // Groups the token timings into words and rescores them: word-centric with the BK-tree setting, else
    // term-centric. The transcript unchanged when there are no words or no log-probabilities.
    RescoreOutput ctcTokenRescore(const std::string& transcript, std::span<const TokenTiming> tokenTimings,
                                  const LogProbs& logProbs, double frameDuration, float cbw, double marginSeconds,
                                  float minSimilarity) const;

private:
    friend struct VocabularyRescorerTestAccess;

    // The two passes, carried out by WordCentricRescorePass and TermCentricRescorePass.
    RescoreOutput rescoreWithConstrainedCTCWordCentric(const std::string& transcript,
                                                       std::span<const WordTiming> wordTimings,
                                                       const LogProbs& logProbs, double frameDuration, float cbw,
                                                       double marginSeconds, float minSimilarity) const;
    RescoreOutput rescoreWithConstrainedCTCTermCentric(const std::string& transcript,
                                                       std::span<const WordTiming> wordTimings,
                                                       const LogProbs& logProbs, double frameDuration, float cbw,
                                                       double marginSeconds, float minSimilarity) const;
    // For small vocabularies: spans where the spotter hears a term, whatever their spelling
    // (SpotterAnchoredCandidates).
    void collectSpotterAnchoredCandidates(std::span<const WordTiming> wordTimings, const LogProbs& logProbs,
                                          double frameDuration, float cbw, double marginSeconds,
                                          const std::unordered_set<std::string>& vocabularyNormalizedSet,
                                          std::vector<PendingReplacement>& pendingReplacements) const;
    // The leading run of consecutive words that overlap [start, end]; when none does, the word whose midpoint
    // is nearest the range's. None for no words or an empty range.
    static std::vector<std::int64_t> wordIndices(std::span<const WordTiming> wordTimings, double start, double end);

    CtcKeywordSpotter spotter_;
    CustomVocabularyContext vocabulary_;
    std::shared_ptr<const CtcTokenizer> ctcTokenizer_;
    bool useBKTree_ = false;
    std::optional<BKTree> bkTree_;
    std::int64_t bkTreeMaxDistance_ = ContextBiasingConstants::bkTreeMaxDistance;
    Config config_;
};

}  // namespace sonoscribe
