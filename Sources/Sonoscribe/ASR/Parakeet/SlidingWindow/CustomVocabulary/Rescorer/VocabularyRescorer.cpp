#include "Sonoscribe/ASR/Parakeet/SlidingWindow/CustomVocabulary/Rescorer/VocabularyRescorer.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "Sonoscribe/Shared/DecimalText.hpp"
#include "Sonoscribe/Shared/SaturatingArithmetic.hpp"
#include "Sonoscribe/Shared/StringUtils.hpp"
#include "Sonoscribe/Shared/UnicodeText.hpp"

namespace sonoscribe {

namespace {

constexpr std::string_view wordMark = "\xE2\x96\x81";  // U+2581
constexpr float negativeInfinity = -std::numeric_limits<float>::infinity();
// Vocabularies up to this size also get candidates from the spotter's own detections.
constexpr std::size_t spotterAnchoredMaxTerms = static_cast<std::size_t>(ContextBiasingConstants::largeVocabThreshold);
constexpr float spotterAnchoredMinScore = -10.0f;
constexpr float relaxedSpanSimilarity = 0.55f;
// A neighbour this similar to the term is a match of its own, not half of a compound.
constexpr float compoundNeighbourSimilarity = 0.9f;
constexpr std::int64_t maxSpanLength = 4;

std::int64_t lengthOf(std::string_view text) { return static_cast<std::int64_t>(UnicodeText::graphemeCount(text)); }

bool isSpaceOrTab(char32_t scalar) { return scalar == U' ' || scalar == U'\t'; }

std::vector<std::string> splitAtSpaces(std::string_view text) {
    std::vector<std::string> pieces;
    std::size_t at = 0;
    while (at <= text.size()) {
        const std::size_t end = std::min(text.find(' ', at), text.size());
        if (end > at) pieces.emplace_back(text.substr(at, end - at));
        at = end + 1;
    }
    return pieces;
}

template <typename Strings, typename Project>
std::string joined(const Strings& items, Project project) {
    std::string text;
    bool first = true;
    for (const auto& item : items) {
        if (!first) text += ' ';
        text += project(item);
        first = false;
    }
    return text;
}

// Candidates and pending replacements are ranked by similarity; one that is not a number ranks last.
float rankOf(float similarity) { return std::isnan(similarity) ? negativeInfinity : similarity; }

// Spans of several words need at least 0.55.
float relaxedMinimum(float minSimilarity) {
    return minSimilarity <= relaxedSpanSimilarity ? relaxedSpanSimilarity : minSimilarity;
}

// √(shorter ÷ longer): a glued string that is longer or shorter than the term loses similarity.
float lengthPenalty(std::int64_t a, std::int64_t b) {
    const auto longer = static_cast<float>(std::max(a, b));
    return longer > 0 ? std::sqrt(static_cast<float>(std::min(a, b)) / longer) : 1.0f;
}

const std::optional<CustomVocabularyTerm::TokenIds>& tokensOf(const CustomVocabularyTerm& term) {
    return term.ctcTokenIds() ? term.ctcTokenIds() : term.tokenIds();
}

// A frame count from seconds ÷ frame duration, truncated, when it is finite and fits 64 bits.
std::optional<std::int64_t> frameCount(double frames) {
    constexpr double limit = 9223372036854775808.0;  // 2^63
    if (!std::isfinite(frames) || frames >= limit || frames < -limit) return std::nullopt;
    return static_cast<std::int64_t>(frames);
}

// The BK-tree distance bound ⌊q × m⌋, kept within [-1, cap] before it becomes an integer so that no threshold
// a vocabulary carries can overflow it.
std::int64_t treeDistanceBound(float q, std::int64_t m, std::int64_t cap) {
    float raw = q * static_cast<float>(m);
    if (!(raw > -1.0f)) raw = -1.0f;
    if (raw >= static_cast<float>(cap)) return cap;
    return static_cast<std::int64_t>(raw);
}

std::unordered_set<std::string> normalizedTexts(const std::vector<VocabularyRescorer::NormalizedForm>& forms) {
    std::unordered_set<std::string> texts;
    for (const auto& form : forms) texts.insert(form.normalized);
    return texts;
}

// The working state of one rescoring pass over a transcript's words.
struct PassState {
    PassState(const VocabularyRescorer& rescorer, std::span<const VocabularyRescorer::WordTiming> words)
        : modifiedWords(words.begin(), words.end()), vocabularySet(rescorer.buildVocabularyNormalizedSet()) {
        for (const auto& word : words) normalizedWords.push_back(VocabularyRescorer::normalizeForSimilarity(word.word));
    }
    VocabularyRescorer::RescoreOutput finish() {
        return VocabularyRescorer::finalizeReplacements(std::move(pending), modifiedWords, replacedIndices,
                                                        replacements);
    }

    std::vector<VocabularyRescorer::WordTiming> modifiedWords;
    std::set<std::int64_t> replacedIndices;
    std::vector<VocabularyRescorer::PendingReplacement> pending;
    std::vector<VocabularyRescorer::RescoringResult> replacements;
    const std::unordered_set<std::string> vocabularySet;
    std::vector<std::string> normalizedWords;
};

}  // namespace

bool isWordBoundary(std::string_view token) { return token.starts_with(wordMark) || token.starts_with(' '); }

std::string stripWordBoundaryPrefix(std::string_view token) {
    if (token.starts_with(wordMark)) return std::string(token.substr(wordMark.size()));
    if (token.starts_with(' ')) return std::string(token.substr(1));
    return std::string(token);
}

// Set-up

float VocabularyRescorer::Config::adaptiveCbw(float baseCbw, std::int64_t tokenCount) const {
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
    if (useBKTree_) bkTree_.emplace(vocabulary_.terms);
}

VocabularyRescorer VocabularyRescorer::create(CtcKeywordSpotter spotter, CustomVocabularyContext vocabulary,
                                              Config config,
                                              const std::optional<std::filesystem::path>& ctcModelDirectory) {
    std::shared_ptr<const CtcTokenizer> tokenizer =
        ctcModelDirectory ? CtcTokenizer::load(*ctcModelDirectory) : CtcTokenizer::load();
    return VocabularyRescorer(std::move(spotter), std::move(vocabulary), std::move(tokenizer), config);
}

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
        end = timing.endTime;
    }
    finishWord();
    return words;
}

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

float VocabularyRescorer::stringSimilarity(std::string_view a, std::string_view b) {
    const std::string lowerA = UnicodeText::lowercased(a);
    const std::string lowerB = UnicodeText::lowercased(b);
    const std::int64_t longer = std::max(lengthOf(lowerA), lengthOf(lowerB));
    if (longer < 1) return 1.0f;
    const auto distance = StringUtils::levenshteinDistance(lowerA, lowerB);
    return 1.0f - static_cast<float>(distance) / static_cast<float>(longer);
}

std::string VocabularyRescorer::preserveCapitalization(std::string_view original, std::string_view replacement) {
    if (original.empty() || replacement.empty()) return std::string(replacement);
    const std::string first = UnicodeText::graphemeClusters(original).front();
    const std::string replacementFirst = UnicodeText::graphemeClusters(replacement).front();
    if (!UnicodeText::isUppercaseCharacter(first) || !UnicodeText::isLowercaseCharacter(replacementFirst)) {
        return std::string(replacement);
    }
    return UnicodeText::uppercased(replacementFirst) + std::string(replacement.substr(replacementFirst.size()));
}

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
    if (normalizedWord.empty()) return {};
    const std::string word(normalizedWord);
    const auto adjacent = adjacentNormalized.first(std::min<std::size_t>(adjacentNormalized.size(), 3));

    // The glued two- and three-word strings, and the phrases of two to four words.
    std::optional<std::string> glued2;
    std::optional<std::string> glued3;
    if (!adjacent.empty() && !adjacent[0].empty()) glued2 = word + adjacent[0];
    if (adjacent.size() >= 2 && !adjacent[0].empty() && !adjacent[1].empty()) {
        glued3 = word + adjacent[0] + adjacent[1];
        if (lengthOf(*glued3) <= 5) glued3.reset();
    }
    std::vector<std::string> phrases;  // phrases[k] spans k + 2 words
    for (std::size_t following = 1; following <= adjacent.size(); ++following) {
        phrases.push_back(word + " " + joined(adjacent.first(following), [](const std::string& s) { return s; }));
    }

    std::vector<CandidateMatch> found;
    const auto add = [&](const CustomVocabularyTerm& term, float similarity, std::int64_t spanLength) {
        if (similarity >= minSimilarity) found.push_back({term, similarity, spanLength});
    };

    if (useBKTree_ && bkTree_) {
        const float q = 1.0f - minSimilarity;
        const auto search = [&](const std::string& query, std::int64_t m, std::int64_t cap, std::int64_t spanLength,
                                bool penalised) {
            const std::int64_t queryLength = lengthOf(query);
            for (const BKTree::SearchResult& result : bkTree_->search(query, treeDistanceBound(q, m, cap))) {
                float similarity = stringSimilarity(query, result.normalizedText);
                if (penalised) similarity *= lengthPenalty(queryLength, lengthOf(result.normalizedText));
                add(result.term, similarity, spanLength);
            }
        };
        search(word, std::max<std::int64_t>(lengthOf(word), 3), bkTreeMaxDistance_, 1, false);
        if (!adjacent.empty()) {
            if (glued2) search(*glued2, std::max<std::int64_t>(lengthOf(*glued2), 3), bkTreeMaxDistance_, 2, true);
            if (glued3) search(*glued3, lengthOf(*glued3), bkTreeMaxDistance_, 3, true);
            // One more edit is allowed for phrases.
            const std::int64_t phraseCap = saturatingAdd(bkTreeMaxDistance_, 1);
            for (std::size_t k = 0; k < phrases.size(); ++k) {
                search(phrases[k], std::max<std::int64_t>(lengthOf(phrases[k]), 3), phraseCap,
                       static_cast<std::int64_t>(k) + 2, false);
            }
        }
    } else {
        const std::int64_t glued2Length = glued2 ? lengthOf(*glued2) : 0;
        const std::int64_t glued3Length = glued3 ? lengthOf(*glued3) : 0;
        for (const CustomVocabularyTerm& term : vocabulary_.terms) {
            const std::string normalized = normalizeForSimilarity(term.text());
            if (normalized.empty()) continue;
            if (splitAtSpaces(normalized).size() == 1) {
                const std::int64_t termLength = lengthOf(normalized);
                add(term, stringSimilarity(word, normalized), 1);
                if (glued2) {
                    add(term, stringSimilarity(*glued2, normalized) * lengthPenalty(glued2Length, termLength), 2);
                }
                if (glued3) {
                    add(term, stringSimilarity(*glued3, normalized) * lengthPenalty(glued3Length, termLength), 3);
                }
            } else {
                for (std::size_t k = 0; k < phrases.size(); ++k) {
                    add(term, stringSimilarity(phrases[k], normalized), static_cast<std::int64_t>(k) + 2);
                }
            }
        }
    }

    std::stable_sort(found.begin(), found.end(), [](const CandidateMatch& a, const CandidateMatch& b) {
        if (rankOf(a.similarity) != rankOf(b.similarity)) return rankOf(a.similarity) > rankOf(b.similarity);
        return a.spanLength > b.spanLength;
    });
    return found;
}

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
    if (spanLength <= 1) {
        return {stopwords().contains(std::string(normalizedWord)), currentSimilarity};
    }
    const bool holdsStopword = std::ranges::any_of(
        spanWords, [](const std::string& word) { return multiWordStopwords().contains(word); });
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
        const float scaled = similarity / 0.05f;
        return std::isfinite(scaled) ? std::lround(std::clamp(scaled, -1e9f, 1e9f)) : std::numeric_limits<long>::min();
    };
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
        const bool usable = std::ranges::all_of(span, [&](std::int64_t index) {
            return index >= 0 && index < wordCount && !replacedIndices.contains(index);
        });
        if (!usable) continue;
        for (std::size_t k = 0; k < span.size(); ++k) {
            modifiedWords[static_cast<std::size_t>(span[k])].word = k == 0 ? pending.result.replacement : "";
        }
        replacedIndices.insert(span.begin(), span.end());
        replacements.push_back({pending.candidate.originalPhrase, pending.result.originalScore,
                                pending.result.replacement, pending.result.boostedVocabScore, true,
                                pending.result.reason});
    }

    std::string text;
    for (const WordTiming& entry : modifiedWords) {
        if (entry.word.empty()) continue;
        if (!text.empty()) text += ' ';
        text += entry.word;
    }
    return {std::move(text), replacements, !replacements.empty()};
}

// CTC match evaluation

VocabularyRescorer::CTCMatchResult VocabularyRescorer::evaluateCTCMatch(const CTCMatchCandidate& candidate,
                                                                        const LogProbs& logProbs,
                                                                        double frameDuration, float cbw,
                                                                        double marginSeconds) const {
    const auto reasonFor = [&](float boosted, float original) {
        return std::string(candidate.spanLength <= 1 ? "CTC-vs-CTC" : "CTC-vs-CTC (multi-word)") + ": '" +
               candidate.vocabTerm + "'=" + fixedDecimalText(boosted, 2) + " > '" + candidate.originalPhrase +
               "'=" + fixedDecimalText(original, 2);
    };
    const auto replacementText = [&] {
        const std::vector<std::string> words = splitAtSpaces(candidate.originalPhrase);
        return preserveCapitalization(words.empty() ? candidate.originalPhrase : words.front(), candidate.vocabTerm);
    };

    // The span's frames widened by the margin on each side, within the frames at hand.
    const bool validDuration = frameDuration > 0 && std::isfinite(frameDuration);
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
    const std::int64_t searchStart = std::max<std::int64_t>(0, saturatingSubtract(*startFrame, *marginFrames));
    const std::int64_t searchEnd = std::min(frames, saturatingAdd(*endFrame, *marginFrames));
    const auto scoreOf = [&](std::span<const std::int64_t> tokens) {
        return spotter_.ctcWordSpotConstrained(logProbs, tokens, searchStart, searchEnd).score;
    };

    float termScore = scoreOf(candidate.vocabTokens);
    if (!ctcTokenizer_) {
        return {false, negativeInfinity, termScore, candidate.vocabTerm, "No tokenizer available"};
    }
    // The term may sit inside a word rather than start one.
    std::size_t chosenTokenCount = candidate.vocabTokens.size();
    if (const std::vector<std::int64_t> unbounded = ctcTokenizer_->encodeWithoutBoundary(candidate.vocabTerm);
        !unbounded.empty() && unbounded != candidate.vocabTokens) {
        if (const float score = scoreOf(unbounded); score > termScore) {
            termScore = score;
            chosenTokenCount = unbounded.size();
        }
    }
    const std::vector<std::int64_t> originalTokens = ctcTokenizer_->encode(candidate.originalPhrase);
    if (originalTokens.empty()) {
        return {false, negativeInfinity, termScore, candidate.vocabTerm, "Empty tokens for original phrase"};
    }
    const float originalScore = scoreOf(originalTokens);
    const float boosted = termScore + config_.adaptiveCbw(cbw, static_cast<std::int64_t>(chosenTokenCount));
    return {originalScore < boosted, originalScore, boosted, replacementText(), reasonFor(boosted, originalScore)};
}

// Rescoring passes

VocabularyRescorer::RescoreOutput VocabularyRescorer::ctcTokenRescore(const std::string& transcript,
                                                                      std::span<const TokenTiming> tokenTimings,
                                                                      const LogProbs& logProbs, double frameDuration,
                                                                      float cbw, double marginSeconds,
                                                                      float minSimilarity) const {
    const std::vector<WordTiming> wordTimings = buildWordTimings(tokenTimings);
    return useBKTree_ ? rescoreWithConstrainedCTCWordCentric(transcript, wordTimings, logProbs, frameDuration, cbw,
                                                             marginSeconds, minSimilarity)
                      : rescoreWithConstrainedCTCTermCentric(transcript, wordTimings, logProbs, frameDuration, cbw,
                                                             marginSeconds, minSimilarity);
}

VocabularyRescorer::RescoreOutput VocabularyRescorer::rescoreWithConstrainedCTCWordCentric(
    const std::string& transcript, std::span<const WordTiming> wordTimings, const LogProbs& logProbs,
    double frameDuration, float cbw, double marginSeconds, float minSimilarity) const {
    if (wordTimings.empty() || logProbs.empty()) return {transcript, {}, false};
    PassState state(*this, wordTimings);
    const std::vector<std::string>& normalizedWords = state.normalizedWords;
    const float relaxedMin = relaxedMinimum(minSimilarity);
    const auto wordCount = static_cast<std::int64_t>(wordTimings.size());
    const auto word = [&](std::int64_t index) { return wordTimings[static_cast<std::size_t>(index)].word; };
    const auto normalizedAt = [&](std::int64_t index) -> const std::string& {
        return normalizedWords[static_cast<std::size_t>(index)];
    };

    for (std::int64_t i = 0; i < wordCount; ++i) {
        if (normalizedAt(i).empty()) continue;
        std::vector<std::string> adjacent;
        for (std::int64_t k = i + 1; k < std::min(wordCount, i + 4) && !normalizedAt(k).empty(); ++k) {
            adjacent.push_back(normalizedAt(k));
        }
        for (const CandidateMatch& match : findCandidateTermsForWord(normalizedAt(i), adjacent, minSimilarity)) {
            const CustomVocabularyTerm& term = match.term;
            const std::int64_t spanLength = match.spanLength;
            if (lengthOf(term.text()) < vocabulary_.minTermLength) continue;
            const auto& tokens = tokensOf(term);
            if (!tokens || tokens->empty() || spanLength < 1 || spanLength > wordCount - i) continue;

            std::vector<std::int64_t> span;
            std::vector<std::string> spanWords;
            for (std::int64_t k = i; k < i + spanLength; ++k) {
                span.push_back(k);
                spanWords.push_back(normalizedAt(k));
            }
            const std::string spanForm = joined(spanWords, [](const std::string& s) { return s; });
            if (spanForm == normalizeForSimilarity(term.text())) continue;  // already right
            const bool anotherTerm = state.vocabularySet.contains(spanForm) &&
                                     !normalizedTexts(buildNormalizedForms(term)).contains(spanForm);
            if (anotherTerm) continue;
            float threshold = minSimilarity;
            if (spanLength == 1) {
                threshold = checkLengthRatioRules(normalizedAt(i), term.text(), match.similarity, minSimilarity);
                if (stopwords().contains(normalizedAt(i))) continue;
            } else {
                threshold = checkStopwordRules(normalizedAt(i), spanLength, spanWords, term.text(), relaxedMin)
                                .adjustedMinSimilarity;
            }
            if (!(threshold <= match.similarity)) continue;

            CTCMatchCandidate candidate{joined(span, word), term.text(), *tokens, match.similarity, spanLength, span,
                                        wordTimings[static_cast<std::size_t>(i)].startTime,
                                        wordTimings[static_cast<std::size_t>(span.back())].endTime};
            CTCMatchResult result = evaluateCTCMatch(candidate, logProbs, frameDuration, cbw, marginSeconds);
            if (result.shouldReplace) {
                state.pending.push_back({std::move(candidate), std::move(result), match.similarity});
            }
        }
    }
    return state.finish();
}

VocabularyRescorer::RescoreOutput VocabularyRescorer::rescoreWithConstrainedCTCTermCentric(
    const std::string& transcript, std::span<const WordTiming> wordTimings, const LogProbs& logProbs,
    double frameDuration, float cbw, double marginSeconds, float minSimilarity) const {
    if (wordTimings.empty() || logProbs.empty()) return {transcript, {}, false};
    PassState state(*this, wordTimings);
    const std::vector<std::string>& wordForms = state.normalizedWords;
    const float relaxedMin = relaxedMinimum(minSimilarity);
    const auto wordCount = static_cast<std::int64_t>(wordTimings.size());
    const auto timingAt = [&](std::int64_t index) -> const WordTiming& {
        return wordTimings[static_cast<std::size_t>(index)];
    };
    const auto formAt = [&](std::int64_t index) -> const std::string& {
        return wordForms[static_cast<std::size_t>(index)];
    };
    const auto spanOf = [](std::int64_t first, std::int64_t length) {
        std::vector<std::int64_t> span;
        for (std::int64_t k = first; k < first + length; ++k) span.push_back(k);
        return span;
    };
    const auto phraseOf = [&](const std::vector<std::int64_t>& span) {
        return joined(span, [&](std::int64_t index) { return timingAt(index).word; });
    };
    const auto evaluate = [&](const CustomVocabularyTerm& term, const CustomVocabularyTerm::TokenIds& tokens,
                              std::vector<std::int64_t> span, float similarity) {
        const auto spanLength = static_cast<std::int64_t>(span.size());
        const double start = timingAt(span.front()).startTime;
        const double end = timingAt(span.back()).endTime;
        CTCMatchCandidate candidate{phraseOf(span), term.text(), tokens, similarity, spanLength, std::move(span),
                                    start, end};
        CTCMatchResult result = evaluateCTCMatch(candidate, logProbs, frameDuration, cbw, marginSeconds);
        if (result.shouldReplace) state.pending.push_back({std::move(candidate), std::move(result), similarity});
    };

    for (const CustomVocabularyTerm& term : vocabulary_.terms) {
        if (lengthOf(term.text()) < vocabulary_.minTermLength) continue;
        const auto& tokens = tokensOf(term);
        const std::vector<NormalizedForm> forms = buildNormalizedForms(term);
        if (!tokens || tokens->empty() || forms.empty()) continue;
        const std::string termForm = normalizeForSimilarity(term.text());
        const std::unordered_set<std::string> formSet = normalizedTexts(forms);
        std::vector<std::string> multiWordForms;
        std::vector<std::string> singleWordForms;
        std::int64_t fewestWords = std::numeric_limits<std::int64_t>::max();
        std::int64_t mostWords = 0;
        for (const NormalizedForm& form : forms) {
            if (form.wordCount >= 2) {
                multiWordForms.push_back(form.normalized);
                fewestWords = std::min(fewestWords, form.wordCount);
                mostWords = std::max(mostWords, form.wordCount);
            } else if (form.wordCount == 1) {
                singleWordForms.push_back(form.normalized);
            }
        }
        const auto bestSimilarity = [](std::string_view text, const std::vector<std::string>& candidates) {
            float best = 0;
            for (const std::string& candidate : candidates) best = std::max(best, stringSimilarity(text, candidate));
            return best;
        };

        // Spans of as many words as the multi-word forms, and one more.
        if (!multiWordForms.empty()) {
            const std::int64_t shortest = std::max<std::int64_t>(2, fewestWords);
            const std::int64_t longest = std::min(maxSpanLength, mostWords + 1);
            for (std::int64_t length = shortest; length <= longest && length <= wordCount; ++length) {
                for (std::int64_t start = 0; start + length <= wordCount; ++start) {
                    std::vector<std::int64_t> span = spanOf(start, length);
                    const std::string spanForm = normalizeForSimilarity(phraseOf(span));
                    if (spanForm.empty() || spanForm == termForm) continue;
                    if (state.vocabularySet.contains(spanForm) && !formSet.contains(spanForm)) continue;
                    const float best = bestSimilarity(spanForm, multiWordForms);
                    if (!(relaxedMin <= best)) continue;
                    evaluate(term, *tokens, std::move(span), best);
                }
            }
        }

        // Single words, and two or three words that together spell a single-word form.
        if (!singleWordForms.empty()) {
            const std::int64_t termLength = lengthOf(term.text());
            const auto matchesAlone = [&](const std::string& form) {
                return std::ranges::any_of(singleWordForms, [&](const std::string& single) {
                    return stringSimilarity(form, single) >= compoundNeighbourSimilarity;
                });
            };
            for (std::int64_t j = 0; j < wordCount; ++j) {
                const std::string& wordForm = formAt(j);
                if (wordForm.empty() || wordForm == termForm) continue;
                if (state.vocabularySet.contains(wordForm) && !formSet.contains(wordForm)) continue;
                float best = bestSimilarity(wordForm, singleWordForms);
                std::int64_t spanLength = 1;
                const std::string* next = j + 1 < wordCount ? &formAt(j + 1) : nullptr;
                const std::string* secondNext = j + 2 < wordCount ? &formAt(j + 2) : nullptr;
                if (next && !next->empty() && termLength >= 4 && !matchesAlone(*next)) {
                    const std::string compound = wordForm + *next;
                    for (const std::string& single : singleWordForms) {
                        if (const float similarity = stringSimilarity(compound, single); similarity > best) {
                            best = similarity;
                            spanLength = 2;
                        }
                    }
                }
                if (secondNext && !secondNext->empty() && next && !next->empty() && termLength >= 8 &&
                    !matchesAlone(*next) && !matchesAlone(*secondNext)) {
                    const std::string compound = wordForm + *next + *secondNext;
                    for (const std::string& single : singleWordForms) {
                        if (const float similarity = stringSimilarity(compound, single); similarity > best) {
                            best = similarity;
                            spanLength = 3;
                        }
                    }
                }
                float threshold = minSimilarity;
                if (spanLength == 1) {
                    threshold = checkLengthRatioRules(wordForm, term.text(), best, minSimilarity);
                    if (stopwords().contains(wordForm)) continue;
                } else {
                    const std::span<const std::string> spanWords(wordForms.data() + j,
                                                                 static_cast<std::size_t>(spanLength));
                    threshold = checkStopwordRules(wordForm, spanLength, spanWords, term.text(), relaxedMin)
                                    .adjustedMinSimilarity;
                }
                if (!(threshold <= best)) continue;
                evaluate(term, *tokens, spanOf(j, spanLength), best);
            }
        }
    }

    if (vocabulary_.terms.size() <= spotterAnchoredMaxTerms) {
        collectSpotterAnchoredCandidates(wordTimings, logProbs, frameDuration, cbw, marginSeconds, state.vocabularySet,
                                         state.pending);
    }
    return state.finish();
}

// Spotter-anchored candidates

std::vector<std::int64_t> VocabularyRescorer::wordIndices(std::span<const WordTiming> wordTimings, double start,
                                                          double end) {
    if (wordTimings.empty() || !(start < end)) return {};
    std::vector<std::int64_t> indices;
    for (std::size_t i = 0; i < wordTimings.size(); ++i) {
        if (wordTimings[i].endTime < start) continue;
        if (wordTimings[i].startTime > end) break;
        if (!indices.empty() && indices.back() + 1 != static_cast<std::int64_t>(i)) break;  // a run ends
        indices.push_back(static_cast<std::int64_t>(i));
    }
    if (!indices.empty()) return indices;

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

void VocabularyRescorer::collectSpotterAnchoredCandidates(
    std::span<const WordTiming> wordTimings, const LogProbs& logProbs, double frameDuration, float cbw,
    double marginSeconds, const std::unordered_set<std::string>& vocabularyNormalizedSet,
    std::vector<PendingReplacement>& pendingReplacements) const {
    std::vector<CtcKeywordSpotter::KeywordDetection> detections =
        spotter_.spotKeywordsFromLogProbs(logProbs, frameDuration, vocabulary_, spotterAnchoredMinScore).detections;
    std::stable_sort(detections.begin(), detections.end(), [](const auto& a, const auto& b) {
        return rankOf(a.score) > rankOf(b.score);
    });

    std::unordered_set<std::string> seen;
    for (const CtcKeywordSpotter::KeywordDetection& detection : detections) {
        const CustomVocabularyTerm& term = detection.term;
        if (lengthOf(term.text()) < vocabulary_.minTermLength) continue;
        std::vector<std::int64_t> span = wordIndices(wordTimings, detection.startTime, detection.endTime);
        if (span.empty() || static_cast<std::int64_t>(span.size()) > maxSpanLength) continue;
        // A term is weighed once per span, by its best detection there, even when that one is dropped below.
        if (!seen.insert(term.textLowercased() + ":" + std::to_string(span.front()) + ":" +
                         std::to_string(span.size()))
                 .second) {
            continue;
        }

        const std::string spanText =
            joined(span, [&](std::int64_t index) { return wordTimings[static_cast<std::size_t>(index)].word; });
        const std::string spanForm = normalizeForSimilarity(spanText);
        const std::vector<NormalizedForm> forms = buildNormalizedForms(term);
        const std::unordered_set<std::string> formSet = normalizedTexts(forms);
        if (vocabularyNormalizedSet.contains(spanForm) && !formSet.contains(spanForm)) continue;  // another term
        if (spanForm == normalizeForSimilarity(term.text()) || formSet.contains(spanForm)) continue;  // already right
        const auto& tokens = tokensOf(term);
        if (!tokens || tokens->empty()) continue;
        const auto isStopword = [&](std::int64_t index) {
            return stopwords().contains(normalizeForSimilarity(wordTimings[static_cast<std::size_t>(index)].word));
        };
        if (std::ranges::all_of(span, isStopword)) continue;  // a lone stopword, or a span of nothing else

        float similarity = 0;
        for (const NormalizedForm& form : forms) {
            similarity = std::max(similarity, stringSimilarity(spanForm, form.normalized));
        }
        const auto spanLength = static_cast<std::int64_t>(span.size());
        const double start = wordTimings[static_cast<std::size_t>(span.front())].startTime;
        const double end = wordTimings[static_cast<std::size_t>(span.back())].endTime;
        CTCMatchCandidate candidate{spanText, term.text(), *tokens, similarity, spanLength, std::move(span), start,
                                    end};
        CTCMatchResult result = evaluateCTCMatch(candidate, logProbs, frameDuration, cbw, marginSeconds);
        if (result.shouldReplace) {
            pendingReplacements.push_back({std::move(candidate), std::move(result), similarity});
        }
    }
}

}  // namespace sonoscribe
