/*
 * Runs a CTC prefix beam search. On each frame, every kept hypothesis is extended by a blank or by
 * one of the best non-blank tokens. Paths that reach the same collapsed prefix are merged in a
 * BeamSet with logAddExp, and the beamWidth best are kept by acoustic plus language-model score.
 * Word scores are added through extendedWordState when a word-boundary piece starts a new word,
 * and once more for the last unfinished word after the final frame. ctcBeamSearch decodes the top
 * hypothesis to text; the MLMultiArray overload first turns batch 0 into frames with ctcFrames.
 */
#include "Sonoscribe/ASR/Parakeet/SlidingWindow/CTC/CtcBeamSearch.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <unordered_map>

namespace sonoscribe {

namespace {

constexpr float kMinusInfinity = -std::numeric_limits<float>::infinity();

// Descending order in which NaN comes after every number, so that sorting stays well defined.
bool higher(float a, float b) noexcept {
    if (std::isnan(a)) {
        return false;
    }
    // A NaN in b ranks below any number, and two NaNs rank equal, so the ordering stays a strict
    // weak order.
    return std::isnan(b) || a > b;
}

struct PrefixHash {
    std::size_t operator()(const std::vector<std::int64_t>& prefix) const noexcept {
        // The hash is seeded with the length and mixes each id in turn, so it depends on the order
        // of the ids.
        std::size_t hash = prefix.size();
        for (const std::int64_t id : prefix) {
            hash ^= std::hash<std::int64_t>{}(id) + 0x9e3779b97f4a7c15ULL + (hash << 6) + (hash >> 2);
        }
        return hash;
    }
};

// Hypotheses keyed by prefix, in the order they were first reached.
class BeamSet {
public:
    // Adds a path's two scores to the hypothesis of `prefix`; a new hypothesis takes its word state from
    // `makeWordState()`. Paths to one prefix share their word state, so only the first path's is ever made.
    template <typename MakeWordState>
    void merge(const std::vector<std::int64_t>& prefix, float pBlank, float pNonBlank, MakeWordState&& makeWordState) {
        // try_emplace stores the index the new beam will take, which keeps beams_ in first-reached
        // order for the stable sort's ties.
        const auto [entry, inserted] = index_.try_emplace(prefix, beams_.size());
        if (inserted) {
            // makeWordState runs only on insertion, so the word and language-model work for a
            // prefix happens once per frame.
            CtcBeam beam = makeWordState();
            beam.prefix = prefix;
            beam.pBlank = pBlank;
            beam.pNonBlank = pNonBlank;
            beams_.push_back(std::move(beam));
        } else {
            CtcBeam& beam = beams_[entry->second];
            // Scores are log-probabilities, so merging two paths adds their probabilities through
            // logAddExp; the word state of later paths is ignored.
            beam.pBlank = logAddExp(beam.pBlank, pBlank);
            beam.pNonBlank = logAddExp(beam.pNonBlank, pNonBlank);
        }
    }

    std::vector<CtcBeam> take() && { return std::move(beams_); }

private:
    std::vector<CtcBeam> beams_;
    std::unordered_map<std::vector<std::int64_t>, std::size_t, PrefixHash> index_;
};

void sortByTotal(std::vector<CtcBeam>& beams) {
    // stable_sort keeps first-reached order among equal totals.
    std::stable_sort(beams.begin(), beams.end(),
                     [](const CtcBeam& a, const CtcBeam& b) { return higher(a.total(), b.total()); });
}

std::string joined(const std::vector<std::string>& pieces) {
    return std::accumulate(pieces.begin(), pieces.end(), std::string());
}

// The word state of `h` extended by a token whose piece is `piece`.
CtcBeam extendedWordState(const CtcBeam& h, std::string_view piece, const ARPALanguageModel* lm, float lmWeight,
                          float wordBonus) {
    CtcBeam next;
    next.lmScore = h.lmScore;
    next.prevWord = h.prevWord;
    if (lm == nullptr) {
        return next;
    }
    // A piece without the boundary mark continues the current word; its pieces are joined only
    // when the word ends.
    if (!piece.starts_with(kCtcWordBoundary)) {
        next.wordPieces = h.wordPieces;
        next.wordPieces.emplace_back(piece);
        return next;
    }
    // A new word starts, so the one under construction is complete.
    if (std::string word = joined(h.wordPieces); !word.empty()) {
        // For example, a score of -2.0 with lmWeight 0.5 and wordBonus 1.0 adds -2.0 * 0.5 + 1.0 =
        // 0.0 to lmScore.
        const float term = lm->score(word, h.prevWord) * lmWeight + wordBonus;
        next.lmScore = h.lmScore + term;
        next.prevWord = std::move(word);
    }
    // A bare boundary piece starts an empty word; otherwise the text after the mark becomes the
    // word's first piece.
    if (piece.size() > kCtcWordBoundary.size()) {
        next.wordPieces.emplace_back(piece.substr(kCtcWordBoundary.size()));
    }
    return next;
}

}  // namespace

float logAddExp(float a, float b) noexcept {
    // Checking for -inf first avoids -inf - -inf = NaN in the exponent; when both sides are -inf,
    // -inf is returned.
    if (a == kMinusInfinity) {
        return b;
    }
    if (b == kMinusInfinity) {
        return a;
    }
    // Subtracting the larger value keeps exp from overflowing: logAddExp(1000, 1000) gives 1000 +
    // ln 2 instead of inf.
    const float m = a <= b ? b : a;
    return m + std::log(std::exp(a - m) + std::exp(b - m));
}

std::vector<CtcBeam> ctcBeamSearchHypotheses(const std::vector<std::vector<float>>& logProbs,
                                             const CtcVocabulary& vocabulary, const ARPALanguageModel* lm,
                                             std::int64_t beamWidth, float lmWeight, float wordBonus,
                                             std::int64_t blankId, std::int64_t tokenCandidates) {
    // No frames, or a first frame with no values, gives no hypotheses and so an empty text.
    if (logProbs.empty() || logProbs.front().empty()) {
        return {};
    }
    const auto keptBeams = static_cast<std::size_t>(std::max<std::int64_t>(0, beamWidth));
    // The first frame's width fixes the token range used for every frame.
    const auto tokenCount = static_cast<std::int64_t>(logProbs.front().size());

    std::vector<std::int64_t> tokenIds;
    for (std::int64_t id = 0; id < tokenCount; ++id) {
        if (id != blankId) {
            tokenIds.push_back(id);
        }
    }
    // The candidate count is capped at the number of non-blank ids; a negative tokenCandidates
    // tries none.
    const auto candidateCount =
        std::min(tokenIds.size(), static_cast<std::size_t>(std::max<std::int64_t>(0, tokenCandidates)));

    // The search starts from the empty prefix with log-probability 0 of ending in a blank, that
    // is, probability 1.
    std::vector<CtcBeam> beams(1);
    beams.front().pBlank = 0.0f;
    beams.front().pNonBlank = kMinusInfinity;
    std::vector<std::int64_t> extended;
    for (const auto& frame : logProbs) {
        const auto value = [&](std::int64_t id) {
            // Out-of-range ids, including a negative blankId, score -inf instead of reading past
            // the frame.
            return id >= 0 && static_cast<std::size_t>(id) < frame.size() ? frame[static_cast<std::size_t>(id)]
                                                                           : kMinusInfinity;
        };
        const float blank = value(blankId);
        // The best ids by value, equal values in ascending id order: a stable sort's first candidateCount.
        std::partial_sort(tokenIds.begin(), tokenIds.begin() + static_cast<std::ptrdiff_t>(candidateCount),
                          tokenIds.end(), [&](std::int64_t a, std::int64_t b) {
                              const float va = value(a);
                              const float vb = value(b);
                              if (higher(va, vb)) return true;
                              if (higher(vb, va)) return false;
                              return a < b;
                          });

        BeamSet next;
        for (const CtcBeam& h : beams) {
            // a is the prefix's total probability; a blank keeps the same prefix, so all of it
            // moves into pBlank.
            const float a = logAddExp(h.pBlank, h.pNonBlank);
            const auto sameWordState = [&] {
                CtcBeam copy;
                copy.lmScore = h.lmScore;
                copy.wordPieces = h.wordPieces;
                copy.prevWord = h.prevWord;
                return copy;
            };
            next.merge(h.prefix, a + blank, kMinusInfinity, sameWordState);
            for (std::size_t k = 0; k < candidateCount; ++k) {
                const std::int64_t c = tokenIds[k];
                const float p = value(c);
                const auto extendedState = [&] {
                    const auto piece = vocabulary.find(c);
                    return extendedWordState(h, piece == vocabulary.end() ? std::string_view() : piece->second, lm,
                                             lmWeight, wordBonus);
                };
                extended = h.prefix;
                extended.push_back(c);
                // lastToken is nullopt for the empty prefix, so no token counts as a repeat there.
                if (h.lastToken() == c) {
                    // The repeated token prolongs the current emission; a second emission needs a blank between.
                    next.merge(h.prefix, kMinusInfinity, h.pNonBlank + p, sameWordState);
                    // Only paths ending in a blank may emit the same token again as a new
                    // emission.
                    next.merge(extended, kMinusInfinity, h.pBlank + p, extendedState);
                } else {
                    // A different token may follow a path of either kind, so it takes the prefix's
                    // whole probability a.
                    next.merge(extended, kMinusInfinity, a + p, extendedState);
                }
            }
        }
        beams = std::move(next).take();
        sortByTotal(beams);
        // This only shrinks the vector; a beamWidth of 0 empties it, so later frames have nothing
        // to extend.
        beams.resize(std::min(beams.size(), keptBeams));
    }

    // The last word has no boundary piece after it, so it is scored here; without a model,
    // wordPieces stays empty.
    if (lm != nullptr) {
        for (CtcBeam& beam : beams) {
            if (const std::string word = joined(beam.wordPieces); !word.empty()) {
                beam.lmScore += lm->score(word, beam.prevWord) * lmWeight + wordBonus;
            }
        }
    }
    // Sorting again is needed because the final word terms can reorder the hypotheses.
    sortByTotal(beams);
    return beams;
}

std::string ctcBeamSearch(const std::vector<std::vector<float>>& logProbs, const CtcVocabulary& vocabulary,
                          const ARPALanguageModel* lm, std::int64_t beamWidth, float lmWeight, float wordBonus,
                          std::int64_t blankId, std::int64_t tokenCandidates) {
    const auto beams =
        ctcBeamSearchHypotheses(logProbs, vocabulary, lm, beamWidth, lmWeight, wordBonus, blankId, tokenCandidates);
    // Empty input or a zero width leaves no beams and gives an empty text.
    return beams.empty() ? std::string() : decodeCtcTokenIds(beams.front().prefix, vocabulary);
}

std::string ctcBeamSearch(const MLMultiArray& logProbs, const CtcVocabulary& vocabulary, const ARPALanguageModel* lm,
                          std::int64_t beamWidth, float lmWeight, float wordBonus, std::int64_t blankId,
                          std::int64_t tokenCandidates) {
    return ctcBeamSearch(ctcFrames(logProbs, "CTC beam search"), vocabulary, lm, beamWidth, lmWeight, wordBonus,
                         blankId, tokenCandidates);
}

}  // namespace sonoscribe
