#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace sonoscribe {

// Best-path (Viterbi) CTC alignment of one keyword against frame log-probabilities, with a free start and a
// free end, so one pass over the frames scores every place the keyword could have been spoken. Pure functions.
//
// Log-probabilities are frames of natural-log piece probabilities (piece id = position); frames may differ in
// length, and an id is valid for a frame when it lies inside it. The keyword token -1 is a wildcard that
// matches any one piece at no cost.
struct CtcDPAlgorithm {
    CtcDPAlgorithm() = delete;

    // Frames of piece log-probabilities (a std::vector of frames converts).
    using LogProbsView = std::span<const std::vector<float>>;

    // Row j is the state after the first j frames (row 0: before any); column m means the first m keyword
    // symbols are matched (column 0 is 0 everywhere: nothing matched yet costs nothing).
    struct Tables {
        std::size_t rows = 0;     // frames + 1
        std::size_t columns = 0;  // tokens + 1
        std::vector<float> dp;                  // best score, the lowest float where unreachable
        std::vector<std::int64_t> backtrack;    // frame index of the alignment's first keyword frame
        std::vector<std::int64_t> lastMatch;    // row of the alignment's last keyword frame (frame + 1)

        float score(std::size_t row, std::size_t column) const { return dp[row * columns + column]; }
        std::int64_t start(std::size_t row, std::size_t column) const { return backtrack[row * columns + column]; }
        std::int64_t last(std::size_t row, std::size_t column) const { return lastMatch[row * columns + column]; }
    };

    // A spotted occurrence: frames [startFrame, endFrame) with the score per non-wildcard token.
    struct Occurrence {
        float score = 0.0f;
        std::int64_t startFrame = 0;
        std::int64_t endFrame = 0;
        bool operator==(const Occurrence&) const = default;
    };

    // The lowest finite float: the score of an unreachable state.
    static constexpr float unreachable = -3.4028235e38f;

    static Tables fillDPTable(LogProbsView logProbs, std::span<const std::int64_t> keywordTokens,
                              std::int64_t blankId);

    // Every local maximum (the last row of a plateau) of the normalised end score that reaches minScore, in row
    // order; else the single best row when it reaches minScore. With mergeOverlap, occurrences sorted by start
    // and those that touch or overlap merged (larger score and end, the start of the higher-scoring one).
    static std::vector<Occurrence> ctcWordSpotMultiple(LogProbsView logProbs,
                                                       std::span<const std::int64_t> keywordTokens, float minScore,
                                                       bool mergeOverlap, std::int64_t blankId);

    // Tokens other than the wildcard.
    static std::int64_t nonWildcardCount(std::span<const std::int64_t> keywordTokens);
};

}  // namespace sonoscribe
