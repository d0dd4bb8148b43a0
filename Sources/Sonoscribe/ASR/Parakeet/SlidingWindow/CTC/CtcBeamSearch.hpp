#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Platform/CoreML/MLMultiArray.hpp"
#include "Sonoscribe/ASR/Parakeet/SlidingWindow/CTC/ARPALanguageModel.hpp"
#include "Sonoscribe/ASR/Parakeet/SlidingWindow/CTC/CtcDecoding.hpp"

namespace sonoscribe {

// ln(e^a + e^b) in single precision; -inf on either side returns the other without evaluating exp(-inf - -inf).
float logAddExp(float a, float b) noexcept;

// One hypothesis of the CTC prefix beam search: a collapsed token prefix with the log-probabilities of its
// alignments that end in a blank and in its last token, and the language-model terms of the words along it.
struct CtcBeam {
    std::vector<std::int64_t> prefix;  // emitted ids after collapsing; never the blank
    float pBlank = 0.0f;
    float pNonBlank = 0.0f;
    float lmScore = 0.0f;                 // weighted word scores plus word bonuses of the completed words
    std::vector<std::string> wordPieces;  // the word under construction (kept only with a model)
    std::optional<std::string> prevWord;  // the last completed word

    float totalAcoustic() const noexcept { return logAddExp(pBlank, pNonBlank); }
    float total() const noexcept { return totalAcoustic() + lmScore; }
    std::optional<std::int64_t> lastToken() const {
        return prefix.empty() ? std::nullopt : std::optional<std::int64_t>(prefix.back());
    }
};

// CTC prefix beam search over frames of log-probabilities indexed by token id, with an optional word model fused
// at word starts (pieces beginning with U+2581): when such a piece extends a hypothesis, the word completed before
// it adds lmWeight * lm->score(word, previous word) + wordBonus; the last word is scored once at the end. Each frame
// tries the `tokenCandidates` best non-blank ids of the first frame's range (ids beyond a shorter frame score -inf
// there) and keeps the `beamWidth` best hypotheses. Negative widths and counts act as 0 and give an empty text.
// Returns the text of the best hypothesis through decodeCtcTokenIds.
std::string ctcBeamSearch(const std::vector<std::vector<float>>& logProbs, const CtcVocabulary& vocabulary,
                          const ARPALanguageModel* lm, std::int64_t beamWidth, float lmWeight, float wordBonus,
                          std::int64_t blankId, std::int64_t tokenCandidates);

// The same over a [batch, T, V] float32 or float16 array, batch 0, read through its strides. Throws
// ASRError::processingFailed naming the shape and type for any other array.
std::string ctcBeamSearch(const MLMultiArray& logProbs, const CtcVocabulary& vocabulary, const ARPALanguageModel* lm,
                          std::int64_t beamWidth, float lmWeight, float wordBonus, std::int64_t blankId,
                          std::int64_t tokenCandidates);

// The search's finished hypotheses (last word scored), best total first; ties keep the order in which the search
// first reached them. ctcBeamSearch decodes the first.
std::vector<CtcBeam> ctcBeamSearchHypotheses(const std::vector<std::vector<float>>& logProbs,
                                             const CtcVocabulary& vocabulary, const ARPALanguageModel* lm,
                                             std::int64_t beamWidth, float lmWeight, float wordBonus,
                                             std::int64_t blankId, std::int64_t tokenCandidates);

}  // namespace sonoscribe
