#pragma once

#include <cstdint>

namespace sonoscribe {

// The fixed numbers that tune custom-vocabulary boosting: CTC score floors, similarity thresholds, the
// context-biasing weight and the vocabulary-size tiers. Every part of the keyword spotter and the rescorer reads its
// defaults from here.
struct ContextBiasingConstants {
    ContextBiasingConstants() = delete;

    // The rescorer's similarity threshold and context-biasing weight (added to a term's CTC score when it is
    // compared with the transcript's own) for one vocabulary size.
    struct VocabSizeConfig {
        float minSimilarity = 0.0f;
        float cbw = 0.0f;
        bool operator==(const VocabSizeConfig&) const = default;
    };

    // Token id that stands for any token in a keyword's token sequence.
    static constexpr std::int64_t wildcardTokenId = -1;
    static constexpr std::int64_t defaultBlankId = 1024;
    // Spotter detection threshold when the caller gives none.
    static constexpr float defaultMinSpotterScore = -15.0f;
    static constexpr float defaultMinVocabCtcScore = -12.0f;
    // Softmax temperature of the spotter's log-probabilities.
    static constexpr float ctcTemperature = 1.0f;
    // Subtracted from the blank's log-probability after the log-softmax; 0 leaves the blank as the model gave it.
    static constexpr float blankBias = 0.0f;
    static constexpr float minSimilarityFloor = 0.5f;
    static constexpr float defaultMinSimilarity = 0.52f;
    static constexpr float defaultMinCombinedConfidence = 0.54f;
    // A transcript word shorter than this fraction of the term counts as too short...
    static constexpr float lengthRatioThreshold = 0.75f;
    // ...and must then reach this similarity.
    static constexpr float shortWordSimilarity = 0.8f;
    // Similarity demanded of a multi-word span that holds a stopword.
    static constexpr float stopwordSpanSimilarity = 0.85f;
    static constexpr float defaultCbw = 3.0f;
    static constexpr float defaultAlpha = 0.5f;
    // Seconds added on each side of a transcript span when its CTC score is measured.
    static constexpr double defaultMarginSeconds = 0.1;
    static constexpr std::int64_t largeVocabThreshold = 10;
    static constexpr std::int64_t extraLargeVocabThreshold = 100;
    // Term tokens up to which the spotter's threshold is not relaxed, and the relaxation per further token.
    static constexpr std::int64_t baselineTokenCountForThreshold = 3;
    static constexpr float thresholdRelaxationPerToken = 1.0f;
    static constexpr std::int64_t defaultReferenceTokenCount = 3;
    static constexpr bool defaultUseAdaptiveThresholds = true;
    // The length-ratio rule applies to transcript words of at most this many characters.
    static constexpr std::int64_t shortWordMaxLength = 4;
    static constexpr bool useBkTree = false;
    static constexpr std::int64_t bkTreeMaxDistance = 3;

    // Larger vocabularies hold more near neighbours, so they demand closer matches: 0.5 up to 10 terms, 0.55 up
    // to 100, 0.6 beyond (a negative count counts as small); the weight is 4.5 in every tier.
    static constexpr VocabSizeConfig rescorerConfig(std::int64_t vocabSize) noexcept {
        constexpr float cbw = 4.5f;
        if (vocabSize > extraLargeVocabThreshold) {
            return {0.6f, cbw};
        }
        if (vocabSize > largeVocabThreshold) {
            return {0.55f, cbw};
        }
        return {0.5f, cbw};
    }
};

}  // namespace sonoscribe
