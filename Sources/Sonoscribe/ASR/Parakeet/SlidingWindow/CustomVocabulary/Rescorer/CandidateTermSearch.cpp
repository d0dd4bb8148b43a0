/*
 * Builds the strings one transcript word is compared as and matches them against the vocabulary,
 * either through the rescorer's BK-tree or by comparing with every term. find assembles the word,
 * the word glued to its next one or two words, and phrases of the word with up to three following
 * words. searchTree or scanVocabulary then appends each match at or above the similarity floor to
 * a shared vector, tagged with the number of transcript words it spans. find finally orders that
 * vector by similarity, then span length.
 */
#include "Sonoscribe/ASR/Parakeet/SlidingWindow/CustomVocabulary/Rescorer/CandidateTermSearch.hpp"

#include <algorithm>
#include <cmath>

#include "Sonoscribe/ASR/Parakeet/SlidingWindow/CustomVocabulary/Rescorer/RescoreText.hpp"
#include "Sonoscribe/Shared/SaturatingArithmetic.hpp"

namespace sonoscribe {

namespace {

using RescoreText::lengthOf;

// √(shorter ÷ longer): a glued string that is longer or shorter than the term loses similarity.
float lengthPenalty(std::int64_t a, std::int64_t b) {
    // When both lengths are zero the penalty is 1, so nothing is divided by zero. Example: a glued
    // string of 8 characters against a term of 6 gives √(6 ÷ 8) ≈ 0.87.
    const auto longer = static_cast<float>(std::max(a, b));
    return longer > 0 ? std::sqrt(static_cast<float>(std::min(a, b)) / longer) : 1.0f;
}

// The BK-tree distance bound ⌊q × m⌋, kept within [-1, cap] before it becomes an integer so that no threshold
// a vocabulary carries can overflow it.
std::int64_t treeDistanceBound(float q, std::int64_t m, std::int64_t cap) {
    // Example: q = 0.3 and m = 7 give 2.1, which truncates to a bound of 2.
    float raw = q * static_cast<float>(m);
    // The negated comparison also catches NaN, which becomes -1.
    if (!(raw > -1.0f)) raw = -1.0f;
    // Returning cap here keeps the float-to-integer conversion from seeing a value too large for
    // int64.
    if (raw >= static_cast<float>(cap)) return cap;
    return static_cast<std::int64_t>(raw);
}

void addIfSimilar(std::vector<CandidateTermSearch::CandidateMatch>& found, const CustomVocabularyTerm& term,
                  float similarity, std::int64_t spanLength, float minSimilarity) {
    if (similarity >= minSimilarity) found.push_back({term, similarity, spanLength});
}

}  // namespace

std::vector<CandidateTermSearch::CandidateMatch> CandidateTermSearch::find(
    std::string_view normalizedWord, std::span<const std::string> adjacentNormalized, float minSimilarity) const {
    // An empty word yields no matches; neither the tree nor the vocabulary is consulted.
    if (normalizedWord.empty()) return {};
    Queries queries{.word = std::string(normalizedWord)};
    const std::string& word = queries.word;
    // Only the next three words count, so a phrase never spans more than four words.
    const auto adjacent = adjacentNormalized.first(std::min<std::size_t>(adjacentNormalized.size(), 3));
    if (!adjacent.empty() && !adjacent[0].empty()) queries.glued2 = word + adjacent[0];
    if (adjacent.size() >= 2 && !adjacent[0].empty() && !adjacent[1].empty()) {
        queries.glued3 = word + adjacent[0] + adjacent[1];
        // Example: "a" + "b" + "cd" is four characters, so that glued query is dropped.
        if (lengthOf(*queries.glued3) <= 5) queries.glued3.reset();
    }
    // phrases[0] is the word and one follower, phrases[1] adds a second, and so on; the identity
    // lambda joins the followers as written.
    for (std::size_t following = 1; following <= adjacent.size(); ++following) {
        queries.phrases.push_back(
            word + " " + RescoreText::joined(adjacent.first(following), [](const std::string& s) { return s; }));
    }

    std::vector<CandidateMatch> found;
    const std::optional<BKTree>& tree = rescorer_.bkTree();
    // The tree is used only when the rescorer enables it and has built one; otherwise every term
    // is compared.
    if (rescorer_.useBKTree() && tree) {
        searchTree(*tree, queries, minSimilarity, found);
    } else {
        scanVocabulary(queries, minSimilarity, found);
    }
    // Results are not deduplicated: one term can appear once per query. The stable sort keeps
    // discovery order among equal ranks, and rankOf sends NaN similarities last.
    std::stable_sort(found.begin(), found.end(), [](const CandidateMatch& a, const CandidateMatch& b) {
        const float rankA = RescoreText::rankOf(a.similarity);
        const float rankB = RescoreText::rankOf(b.similarity);
        if (rankA != rankB) return rankA > rankB;
        return a.spanLength > b.spanLength;
    });
    return found;
}

void CandidateTermSearch::searchTree(const BKTree& tree, const Queries& queries, float minSimilarity,
                                     std::vector<CandidateMatch>& found) const {
    // q is the share of edits allowed. Example: minSimilarity 0.8 gives q = 0.2; the word "ann" (m
    // = 3) gets ⌊0.6⌋ = 0 edits, and a 10-character word gets 2.
    const float q = 1.0f - minSimilarity;
    const std::int64_t maxDistance = rescorer_.bkTreeMaxDistance();
    // m is the length the distance bound scales with: short queries still get a few edits.
    // Glued queries (words run together) are weighed by lengthPenalty; single words and phrases are not.
    enum class Penalty { none, lengthDifference };
    const auto search = [&](const std::string& query, std::int64_t m, std::int64_t cap, std::int64_t spanLength,
                            Penalty penalty) {
        const std::int64_t queryLength = lengthOf(query);
        // The tree's distance bound only prunes. Each result's similarity is recomputed,
        // optionally penalised, and filtered against minSimilarity again.
        for (const BKTree::SearchResult& result : tree.search(query, treeDistanceBound(q, m, cap))) {
            float similarity = VocabularyRescorer::stringSimilarity(query, result.normalizedText);
            if (penalty == Penalty::lengthDifference) {
                similarity *= lengthPenalty(queryLength, lengthOf(result.normalizedText));
            }
            addIfSimilar(found, result.term, similarity, spanLength, minSimilarity);
        }
    };
    const std::string& word = queries.word;
    search(word, std::max<std::int64_t>(lengthOf(word), 3), maxDistance, 1, Penalty::none);
    // Phrases exist exactly when there is at least one following word, and both glued queries need
    // one. Returning here therefore skips nothing.
    if (queries.phrases.empty()) return;  // no following words
    if (queries.glued2) {
        search(*queries.glued2, std::max<std::int64_t>(lengthOf(*queries.glued2), 3), maxDistance, 2,
               Penalty::lengthDifference);
    }
    if (queries.glued3) {
        // No floor of 3 is applied, because glued3 is always longer than five characters.
        search(*queries.glued3, lengthOf(*queries.glued3), maxDistance, 3, Penalty::lengthDifference);
    }
    // One more edit is allowed for phrases.
    const std::int64_t phraseCap = saturatingAdd(maxDistance, 1);
    for (std::size_t k = 0; k < queries.phrases.size(); ++k) {
        search(queries.phrases[k], std::max<std::int64_t>(lengthOf(queries.phrases[k]), 3), phraseCap,
               static_cast<std::int64_t>(k) + 2, Penalty::none);
    }
}

void CandidateTermSearch::scanVocabulary(const Queries& queries, float minSimilarity,
                                         std::vector<CandidateMatch>& found) const {
    // Computed once, outside the term loop, since every single-word term is penalised against the
    // same glued lengths.
    const std::int64_t glued2Length = queries.glued2 ? lengthOf(*queries.glued2) : 0;
    const std::int64_t glued3Length = queries.glued3 ? lengthOf(*queries.glued3) : 0;
    const auto add = [&](const CustomVocabularyTerm& term, float similarity, std::int64_t spanLength) {
        addIfSimilar(found, term, similarity, spanLength, minSimilarity);
    };
    for (const CustomVocabularyTerm& term : rescorer_.vocabulary().terms) {
        // Each term is normalised again on every call; a term that normalises to nothing is
        // skipped.
        const std::string normalized = VocabularyRescorer::normalizeForSimilarity(term.text());
        if (normalized.empty()) continue;
        // Here single-word terms are compared only with the word and the glued queries, and
        // multi-word terms only with the phrases. The tree search runs every query against all
        // terms.
        if (RescoreText::splitAtSpaces(normalized).size() == 1) {
            const std::int64_t termLength = lengthOf(normalized);
            add(term, VocabularyRescorer::stringSimilarity(queries.word, normalized), 1);
            if (queries.glued2) {
                add(term,
                    VocabularyRescorer::stringSimilarity(*queries.glued2, normalized) *
                        lengthPenalty(glued2Length, termLength),
                    2);
            }
            if (queries.glued3) {
                add(term,
                    VocabularyRescorer::stringSimilarity(*queries.glued3, normalized) *
                        lengthPenalty(glued3Length, termLength),
                    3);
            }
        } else {
            for (std::size_t k = 0; k < queries.phrases.size(); ++k) {
                add(term, VocabularyRescorer::stringSimilarity(queries.phrases[k], normalized),
                    static_cast<std::int64_t>(k) + 2);
            }
        }
    }
}

}  // namespace sonoscribe
