/*
 * Finds where a keyword's token sequence fits best in a run of CTC log-probability frames.
 * fillDPTable runs a max-product CTC recursion over the keyword expanded with blanks, letting the
 * keyword start at any frame at no cost. It collapses each frame's states into one row of tables
 * holding the best score, the frame where that match started and the last frame that emitted a
 * keyword token. ctcWordSpotMultiple reads the full-keyword column of those tables and normalises
 * it per token. It then picks local peaks, or the single best row, and can merge overlapping hits.
 */
#include "Sonoscribe/ASR/Parakeet/SlidingWindow/CustomVocabulary/WordSpotting/CtcDPAlgorithm.hpp"

#include <algorithm>

#include "Sonoscribe/ASR/Parakeet/SlidingWindow/CustomVocabulary/ContextBiasingConstants.hpp"

namespace sonoscribe {

namespace {

// A predecessor at or below half the unreachable score was never reached.
constexpr float reachableFloor = CtcDPAlgorithm::unreachable / 2.0f;

// One position of the keyword's CTC expansion: blank, t1, blank, t2, ..., blank, tN, blank.
struct ExpandedSymbol {
    enum class Kind { token, blank, wildcard };
    Kind kind = Kind::blank;
    std::int64_t id = 0;

    bool emitsKeyword() const { return kind != Kind::blank; }
};

// For tokens [t1, t2] the sequence is blank, t1, blank, t2, blank: 2N + 1 positions, with token m
// at 2m + 1 and its trailing blank at 2m + 2.
std::vector<ExpandedSymbol> buildExpandedSequence(std::span<const std::int64_t> tokens) {
    std::vector<ExpandedSymbol> sequence;
    sequence.reserve(tokens.size() * 2 + 1);
    sequence.push_back({});
    for (std::int64_t token : tokens) {
        if (token == ContextBiasingConstants::wildcardTokenId) {
            sequence.push_back({ExpandedSymbol::Kind::wildcard, 0});
        } else {
            sequence.push_back({ExpandedSymbol::Kind::token, token});
        }
        sequence.push_back({});
    }
    return sequence;
}

// A repeated token, or two wildcards in a row, need a blank between them: no skip over the blank.
bool maySkip(const std::vector<ExpandedSymbol>& sequence, std::size_t s) {
    // States 0 and 1 have no position two back, and a blank is never reached by a skip.
    if (s < 2) return false;
    const ExpandedSymbol& here = sequence[s];
    const ExpandedSymbol& before = sequence[s - 2];
    switch (here.kind) {
        case ExpandedSymbol::Kind::token:
            return !(before.kind == ExpandedSymbol::Kind::token && before.id == here.id);
        case ExpandedSymbol::Kind::wildcard: return before.kind != ExpandedSymbol::Kind::wildcard;
        case ExpandedSymbol::Kind::blank: return false;
    }
    return false;
}

float valueAt(const std::vector<float>& frame, std::int64_t id, float otherwise) {
    // A negative or out-of-range id gives the fallback instead of indexing past the frame.
    return id >= 0 && static_cast<std::size_t>(id) < frame.size() ? frame[static_cast<std::size_t>(id)] : otherwise;
}

float emission(const ExpandedSymbol& symbol, const std::vector<float>& frame, std::int64_t blankId) {
    switch (symbol.kind) {
        // A blank costs nothing when the frame has no blank id, and a wildcard matches any frame
        // at no cost. A token the frame lacks is unreachable.
        case ExpandedSymbol::Kind::blank: return valueAt(frame, blankId, 0.0f);
        case ExpandedSymbol::Kind::wildcard: return 0.0f;
        case ExpandedSymbol::Kind::token: return valueAt(frame, symbol.id, CtcDPAlgorithm::unreachable);
    }
    return 0.0f;
}

// One row of the working tables over the expanded sequence.
struct Row {
    explicit Row(std::size_t length) : ctc(length, CtcDPAlgorithm::unreachable), start(length, 0), last(length, 0) {}

    // Only state 0 is reachable after a reset, and its start is this row, so a keyword that begins
    // here records it.
    void reset(std::int64_t row) {
        std::fill(ctc.begin(), ctc.end(), CtcDPAlgorithm::unreachable);
        std::fill(start.begin(), start.end(), 0);
        std::fill(last.begin(), last.end(), 0);
        ctc[0] = 0.0f;  // the free start: not begun yet, at no cost
        start[0] = row;
    }

    std::vector<float> ctc;
    std::vector<std::int64_t> start;
    std::vector<std::int64_t> last;
};

// Column m + 1 of a result row: the better of token m's state and the blank after it (the token on ties).
void collapse(const Row& row, std::size_t rowIndex, CtcDPAlgorithm::Tables& tables) {
    // columns − 1 is the token count, so m covers every token. On row 0 only unreachable states
    // are copied.
    for (std::size_t m = 0; m + 1 < tables.columns; ++m) {
        const std::size_t token = 2 * m + 1;
        const std::size_t taken = row.ctc[token] >= row.ctc[token + 1] ? token : token + 1;
        const std::size_t cell = rowIndex * tables.columns + m + 1;
        tables.dp[cell] = row.ctc[taken];
        tables.backtrack[cell] = row.start[taken];
        tables.lastMatch[cell] = row.last[taken];
    }
}

}  // namespace

CtcDPAlgorithm::Tables CtcDPAlgorithm::fillDPTable(LogProbsView logProbs,
                                                   std::span<const std::int64_t> keywordTokens,
                                                   std::int64_t blankId) {
    Tables tables;
    tables.rows = logProbs.size() + 1;
    tables.columns = keywordTokens.size() + 1;
    const std::size_t cells = tables.rows * tables.columns;
    tables.dp.assign(cells, unreachable);
    tables.backtrack.assign(cells, 0);
    tables.lastMatch.assign(cells, 0);
    // Column 0 is 0 in every row: an empty keyword prefix costs nothing at any frame, which lets a
    // match begin anywhere.
    for (std::size_t j = 0; j < tables.rows; ++j) tables.dp[j * tables.columns] = 0.0f;
    if (keywordTokens.empty()) return tables;

    const std::vector<ExpandedSymbol> sequence = buildExpandedSequence(keywordTokens);
    const std::size_t length = sequence.size();
    // Every row depends only on the one before it, so two rows of the working tables suffice.
    Row previous(length);
    Row current(length);
    previous.reset(0);
    collapse(previous, 0, tables);
    for (std::size_t j = 1; j < tables.rows; ++j) {
        const auto frameIndex = static_cast<std::int64_t>(j - 1);
        const std::vector<float>& frame = logProbs[j - 1];
        current.reset(static_cast<std::int64_t>(j));
        // State 0 is not recomputed: reset keeps it at 0 in every row as the free start.
        for (std::size_t s = 1; s < length; ++s) {
            const float stay = previous.ctc[s];
            const float advance = previous.ctc[s - 1];
            const bool skipAllowed = maySkip(sequence, s);
            const float skip = skipAllowed ? previous.ctc[s - 2] : unreachable;
            // Ties go to staying, then to advancing.
            std::size_t from = s;
            // Example: stay −5, advance −3 and skip −4 choose advance. Stay −3, advance −3 and
            // skip −2 choose skip.
            if (advance > stay) {
                from = skip > advance ? s - 2 : s - 1;
            } else if (skip > stay) {
                from = s - 2;
            }
            const float chosen = previous.ctc[from];
            // A state whose best predecessor was never reached stays unreachable instead of
            // growing from the sentinel.
            if (chosen <= reachableFloor) continue;
            current.ctc[s] = emission(sequence[s], frame, blankId) + chosen;
            // Leaving state 0 means the keyword begins in this frame, whose 0-based index is j −
            // 1. Otherwise the predecessor's start is carried forward.
            current.start[s] = from == 0 ? frameIndex : previous.start[from];
            // last holds the row number j, one more than the 0-based index of the last frame that
            // emitted a token or wildcard.
            current.last[s] = sequence[s].emitsKeyword() ? static_cast<std::int64_t>(j) : previous.last[from];
        }
        collapse(current, j, tables);
        std::swap(previous, current);
    }
    return tables;
}

std::vector<CtcDPAlgorithm::Occurrence> CtcDPAlgorithm::ctcWordSpotMultiple(
    LogProbsView logProbs, std::span<const std::int64_t> keywordTokens, float minScore, bool mergeOverlap,
    std::int64_t blankId) {
    const std::size_t frames = logProbs.size();
    const std::size_t tokens = keywordTokens.size();
    // Fewer frames than tokens, or no tokens at all, give no occurrences.
    if (tokens == 0 || frames < tokens) return {};
    const Tables tables = fillDPTable(logProbs, keywordTokens, blankId);
    const std::int64_t counted = nonWildcardCount(keywordTokens);
    // Dividing by the number of real tokens (at least 1, wildcards not counted) puts keywords of
    // different lengths on one scale.
    const float divisor = counted >= 1 ? static_cast<float>(counted) : 1.0f;
    auto normalised = [&](std::size_t row) { return tables.score(row, tokens) / divisor; };
    auto occurrenceAt = [&](std::size_t row) {
        return Occurrence{normalised(row), tables.start(row, tokens), tables.last(row, tokens)};
    };

    std::vector<Occurrence> occurrences;
    for (std::size_t i = tokens; i <= frames; ++i) {
        const float value = normalised(i);
        const float before = i > tokens ? normalised(i - 1) : unreachable;
        const float after = i < frames ? normalised(i + 1) : unreachable;
        // A row is a peak when it is not below the previous row, is above the next one, and
        // reaches minScore; missing neighbours count as unreachable. On a plateau only its last
        // row qualifies: scores −3, −2, −2, −4 pick the third row.
        if (before <= value && after < value && value >= minScore) {
            occurrences.push_back(occurrenceAt(i));
        }
    }
    if (occurrences.empty()) {
        std::size_t best = tokens;
        // Without peaks, the earliest best row is used if it reaches minScore.
        for (std::size_t i = tokens + 1; i <= frames; ++i) {
            if (normalised(i) > normalised(best)) best = i;
        }
        if (normalised(best) >= minScore) occurrences.push_back(occurrenceAt(best));
    }
    if (!mergeOverlap) return occurrences;

    std::stable_sort(occurrences.begin(), occurrences.end(),
                     [](const Occurrence& a, const Occurrence& b) { return a.startFrame < b.startFrame; });
    std::vector<Occurrence> merged;
    for (const Occurrence& occurrence : occurrences) {
        // Hits overlap when the kept one ends at or after the next one's start. The merged hit
        // keeps the larger score and end, and takes the start of the higher scorer. For example,
        // (−2, 3 to 8) and (−1, 6 to 10) become (−1, 6 to 10).
        if (!merged.empty() && merged.back().endFrame >= occurrence.startFrame) {
            Occurrence& last = merged.back();
            if (occurrence.score > last.score) last.startFrame = occurrence.startFrame;
            last.endFrame = std::max(last.endFrame, occurrence.endFrame);
            last.score = std::max(last.score, occurrence.score);
        } else {
            merged.push_back(occurrence);
        }
    }
    return merged;
}

std::int64_t CtcDPAlgorithm::nonWildcardCount(std::span<const std::int64_t> keywordTokens) {
    return std::count_if(keywordTokens.begin(), keywordTokens.end(),
                         [](std::int64_t token) { return token != ContextBiasingConstants::wildcardTokenId; });
}

}  // namespace sonoscribe
