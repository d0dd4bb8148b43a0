/*
 * Scores a hypothesis diarization against a reference on a frame grid and reports the error rate
 * and its parts. Both segment lists are rasterised into per-label activity grids. Hypothesis
 * labels are then paired one-to-one with reference labels by a minimum-cost assignment that
 * maximises co-active frames, and each scored frame adds miss, false alarm and confusion counts.
 * Speaker names are grouped, compared and hashed under canonical Unicode equivalence through their
 * NFC form. A collar around each reference boundary takes frames out of scoring but not out of the
 * label matching.
 */
#include "Sonoscribe/Diarizer/DiarizationDER.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <stdexcept>
#include <unordered_map>

#include "Sonoscribe/Shared/UnicodeText.hpp"

namespace sonoscribe {

namespace {

// Each side's distinct labels in order of first appearance, grouped by canonical equivalence; a label keeps
// the spelling it first appeared with.
struct Labels {
    std::vector<std::string> names;
    std::vector<std::size_t> ofSegment;  // label index of each segment

    explicit Labels(const std::vector<DERSpeakerSegment>& segments) {
        std::unordered_map<std::string, std::size_t> index;
        ofSegment.reserve(segments.size());
        for (const DERSpeakerSegment& segment : segments) {
            // `try_emplace` inserts only when the NFC key is new, giving it the next index; a
            // precomposed and a decomposed "é" therefore share one label, which keeps whichever
            // spelling came first.
            const auto [found, added] = index.try_emplace(UnicodeText::nfc(segment.speaker()), names.size());
            if (added) {
                names.push_back(segment.speaker());
            }
            ofSegment.push_back(found->second);
        }
    }
    std::size_t size() const noexcept { return names.size(); }
};

// The nearest frame of a time, an exact half rounding down; kept in double so infinities clamp safely.
double frameIndex(double time, double frameStep) { return std::ceil(time / frameStep - 0.5); }

// A frame index limited to [0, numFrames]; NaN counts as 0.
std::size_t clampFrame(double index, std::size_t numFrames) {
    // A negative index and NaN both fail this test and map to frame 0.
    if (!(index > 0)) {
        return 0;
    }
    // An index at or beyond `numFrames` becomes `numFrames`, which works as an exclusive end.
    return index >= static_cast<double>(numFrames) ? numFrames : static_cast<std::size_t>(index);
}

// Frame-major activity grid: cell (frame f, label l) at f * labels + l.
std::vector<std::uint8_t> rasterise(const std::vector<DERSpeakerSegment>& segments, const Labels& labels,
                                    std::size_t numFrames, double frameStep) {
    const std::size_t n = labels.size();
    std::vector<std::uint8_t> grid(numFrames * n, 0);
    for (std::size_t s = 0; s < segments.size(); ++s) {
        const DERSpeakerSegment& segment = segments[s];
        // Empty, reversed and NaN-bounded segments mark no frames.
        if (!(segment.start() < segment.end())) {
            continue;
        }
        // With a step of 0.01, a segment from 0.004 to 0.026 gets first ceil(-0.1)=0 and last
        // ceil(2.1)=3, so it marks frames 0 to 2.
        const std::size_t first = clampFrame(frameIndex(segment.start(), frameStep), numFrames);
        const std::size_t last = clampFrame(frameIndex(segment.end(), frameStep), numFrames);
        for (std::size_t f = first; f < last; ++f) {
            grid[f * n + labels.ofSegment[s]] = 1;
        }
    }
    return grid;
}

}  // namespace

bool operator==(const DERSpeakerSegment& a, const DERSpeakerSegment& b) {
    return a.start() == b.start() && a.end() == b.end() && UnicodeText::canonicallyEquivalent(a.speaker(), b.speaker());
}

DERResult DiarizationDER::compute(const std::vector<DERSpeakerSegment>& ref, const std::vector<DERSpeakerSegment>& hyp,
                                  double frameStep, double collar) {
    // Negated comparisons make NaN fail both checks as well.
    if (!(frameStep > 0) || !std::isfinite(frameStep)) {
        throw std::invalid_argument("DiarizationDER: frameStep must be positive and finite");
    }
    if (!(collar >= 0) || !std::isfinite(collar)) {
        throw std::invalid_argument("DiarizationDER: collar must be zero or more and finite");
    }
    const Labels refLabels(ref);
    const Labels hypLabels(hyp);
    // Starting at 0 and using `>` means NaN ends are ignored, and all-negative ends still give a
    // grid of one frame.
    double maxEnd = 0;
    for (const auto* side : {&ref, &hyp}) {
        for (const DERSpeakerSegment& segment : *side) {
            if (segment.end() > maxEnd) {
                maxEnd = segment.end();
            }
        }
    }
    // The +1 leaves one frame past the last end; a maximum end of 1.0 at step 0.01 gives 101
    // frames. An infinite end makes this infinite, and the check below rejects it before the cast.
    const double frames = std::ceil(maxEnd / frameStep) + 1;
    if (!(frames <= maxFrames)) {
        throw std::invalid_argument("DiarizationDER: more than 100 million frames");
    }
    const auto numFrames = static_cast<std::size_t>(frames);
    const std::size_t nRef = refLabels.size();
    const std::size_t nHyp = hypLabels.size();
    // This early return comes after the size check, so an oversized grid still throws even with no
    // labels.
    if (nRef == 0 && nHyp == 0) {
        return DERResult(0, 0, 0, 0, 0, {});
    }

    const std::vector<std::uint8_t> refGrid = rasterise(ref, refLabels, numFrames, frameStep);
    const std::vector<std::uint8_t> hypGrid = rasterise(hyp, hypLabels, numFrames, frameStep);

    // Co-active frames of every hypothesis and reference pair, collar or not.
    std::vector<std::int64_t> overlap(nHyp * nRef, 0);
    // The overlap counts every frame, including collar frames, so the mapping sees all of the
    // audio.
    for (std::size_t f = 0; f < numFrames; ++f) {
        for (std::size_t h = 0; h < nHyp; ++h) {
            if (!hypGrid[f * nHyp + h]) {
                continue;
            }
            for (std::size_t r = 0; r < nRef; ++r) {
                overlap[h * nRef + r] += refGrid[f * nRef + r];
            }
        }
    }

    // Minimising maxOverlap - overlap maximises the co-active frames of the mapping; padding costs maxOverlap.
    std::vector<std::optional<std::size_t>> mapped(nHyp);
    // The matrix is made square by padding, and a padded cell costs `maxOverlap`, the same as a
    // real pair with no overlap. For example, overlaps of 50 and 10 for one hypothesis give costs
    // 0 and 40.
    const std::size_t size = std::max(nRef, nHyp);
    const std::int64_t maxOverlap = overlap.empty() ? 0 : *std::max_element(overlap.begin(), overlap.end());
    std::vector<std::int64_t> cost(size * size, maxOverlap);
    for (std::size_t h = 0; h < nHyp; ++h) {
        for (std::size_t r = 0; r < nRef; ++r) {
            cost[h * size + r] = maxOverlap - overlap[h * nRef + r];
        }
    }
    const std::vector<std::int64_t> assignment = Hungarian::solve(cost, size);
    for (std::size_t h = 0; h < nHyp; ++h) {
        const std::int64_t column = assignment[h];
        // A hypothesis assigned to a padding column, or to a reference it never overlaps, stays
        // unmapped. Its active frames can then never be correct and become confusion or false
        // alarm.
        if (column >= 0 && static_cast<std::size_t>(column) < nRef &&
            overlap[h * nRef + static_cast<std::size_t>(column)] > 0) {
            mapped[h] = static_cast<std::size_t>(column);
        }
    }

    const std::vector<bool> scored = collarMask(ref, numFrames, frameStep, collar);
    std::int64_t miss = 0;
    std::int64_t falseAlarm = 0;
    std::int64_t confusion = 0;
    std::int64_t total = 0;
    for (std::size_t f = 0; f < numFrames; ++f) {
        if (!scored[f]) {
            continue;
        }
        const std::uint8_t* refs = refGrid.data() + f * nRef;
        const std::uint8_t* hyps = hypGrid.data() + f * nHyp;
        // For example, references A and B active with only X (mapped to A) active gives nref 2,
        // nhyp 1 and correct 1, so miss 1, false alarm 0 and confusion 0.
        const std::int64_t nref = std::count(refs, refs + nRef, std::uint8_t{1});
        std::int64_t nhyp = 0;
        std::int64_t correct = 0;
        for (std::size_t h = 0; h < nHyp; ++h) {
            if (hyps[h]) {
                ++nhyp;
                correct += mapped[h] && refs[*mapped[h]] ? 1 : 0;
            }
        }
        miss += std::max<std::int64_t>(nref - nhyp, 0);
        falseAlarm += std::max<std::int64_t>(nhyp - nref, 0);
        confusion += std::min(nref, nhyp) - correct;
        // The total counts reference speaker-frames, so overlapping speech counts once per speaker
        // and the rate can exceed 1.
        total += nref;
    }

    const auto seconds = [frameStep](std::int64_t count) { return static_cast<double>(count) * frameStep; };
    const double missSeconds = seconds(miss);
    const double falseAlarmSeconds = seconds(falseAlarm);
    const double confusionSeconds = seconds(confusion);
    const double totalSeconds = seconds(total);
    // With no scored reference speech the rate is reported as 0, even when there are false alarms.
    const double der = totalSeconds > 0 ? (confusionSeconds + (falseAlarmSeconds + missSeconds)) / totalSeconds : 0;
    std::map<std::string, std::string> mapping;
    for (std::size_t h = 0; h < nHyp; ++h) {
        if (mapped[h]) {
            // Names use each label's first spelling; hypothesis labels are distinct, so `emplace`
            // never meets a duplicate key.
            mapping.emplace(hypLabels.names[h], refLabels.names[*mapped[h]]);
        }
    }
    return DERResult(der, confusionSeconds, falseAlarmSeconds, missSeconds, totalSeconds, std::move(mapping));
}

std::vector<bool> DiarizationDER::collarMask(const std::vector<DERSpeakerSegment>& ref, std::size_t numFrames,
                                             double frameStep, double collar) {
    // Each boundary unscores half the collar on either side, with floor and ceil widening outward.
    // A collar of 0.25 at step 0.01 around 1.0 gives floor(87.5)=87 and ceil(112.5)=113, so frames
    // 87 to 112 are unscored.
    std::vector<bool> scored(numFrames, true);
    if (!(collar > 0)) {
        return scored;
    }
    for (const DERSpeakerSegment& segment : ref) {
        if (!(segment.start() < segment.end())) {
            continue;
        }
        for (const double boundary : {segment.start(), segment.end()}) {
            const std::size_t first = clampFrame(std::floor((boundary - collar / 2) / frameStep), numFrames);
            const std::size_t last = clampFrame(std::ceil((boundary + collar / 2) / frameStep), numFrames);
            // `std::max` keeps the range from running backwards when clamping leaves `last` below
            // `first`.
            std::fill(scored.begin() + static_cast<std::ptrdiff_t>(first),
                      scored.begin() + static_cast<std::ptrdiff_t>(std::max(first, last)), false);
        }
    }
    return scored;
}

// Solves a square minimum-cost assignment with row potentials `u` and column potentials `v`,
// indexed from 1 so that column 0 can act as a sentinel. Each outer pass adds row i and grows a
// shortest augmenting path over reduced costs. It shifts the potentials by each step's `delta`,
// then flips the assignments along `way` back to the sentinel.
std::vector<std::int64_t> Hungarian::solve(std::span<const std::int64_t> costSquare, std::size_t n) {
    if (n == 0) {
        return {};
    }
    if (costSquare.size() < n * n) {
        throw std::invalid_argument("Hungarian: cost matrix smaller than n x n");
    }
    // This value marks a column not yet reached, kept well below the type's maximum.
    constexpr std::int64_t inf = std::numeric_limits<std::int64_t>::max() / 4;
    std::vector<std::int64_t> u(n + 1, 0);
    std::vector<std::int64_t> v(n + 1, 0);
    std::vector<std::size_t> p(n + 1, 0);    // p[j]: the row holding column j (0: none); column 0 is a sentinel
    std::vector<std::size_t> way(n + 1, 0);  // the column before j on the augmenting path
    for (std::size_t i = 1; i <= n; ++i) {
        p[0] = i;
        std::size_t j0 = 0;
        std::vector<std::int64_t> minv(n + 1, inf);
        std::vector<bool> used(n + 1, false);
        do {
            used[j0] = true;
            const std::size_t i0 = p[j0];
            std::int64_t delta = inf;
            std::size_t j1 = 0;
            for (std::size_t j = 1; j <= n; ++j) {
                if (used[j]) {
                    continue;
                }
                // The reduced cost of the edge from row `i0` to column j; `minv[j]` keeps the
                // cheapest such edge found so far and `way[j]` keeps the column it came through.
                const std::int64_t cur = costSquare[(i0 - 1) * n + (j - 1)] - u[i0] - v[j];
                if (cur < minv[j]) {
                    minv[j] = cur;
                    way[j] = j0;
                }
                if (minv[j] < delta) {
                    delta = minv[j];
                    j1 = j;
                }
            }
            // Visited columns move their row's `u` up and their own `v` down, which keeps tree
            // edges at zero reduced cost; the slack of unvisited columns shrinks by the same
            // `delta`.
            for (std::size_t j = 0; j <= n; ++j) {
                if (used[j]) {
                    u[p[j]] += delta;
                    v[j] -= delta;
                } else {
                    minv[j] -= delta;
                }
            }
            j0 = j1;
        } while (p[j0] != 0);
        // Walking `way` back to column 0 reassigns each column on the path to its predecessor's
        // row, which frees a place for row i.
        do {
            const std::size_t j1 = way[j0];
            p[j0] = p[j1];
            j0 = j1;
        } while (j0 != 0);
    }
    std::vector<std::int64_t> assignment(n, -1);
    // Columns were stored 1-based, so both indices drop by one to index the result by row.
    for (std::size_t j = 1; j <= n; ++j) {
        if (p[j] != 0) {
            assignment[p[j] - 1] = static_cast<std::int64_t>(j - 1);
        }
    }
    return assignment;
}

}  // namespace sonoscribe

// The hash is consistent with `operator==`: canonically equivalent names share an NFC form, and
// -0.0 compares equal to 0.0, so both must hash the same.
std::size_t std::hash<sonoscribe::DERSpeakerSegment>::operator()(const sonoscribe::DERSpeakerSegment& segment) const {
    // Adding 0.0 turns -0.0 into 0.0.
    std::size_t seed = std::hash<std::string>{}(sonoscribe::UnicodeText::nfc(segment.speaker()));
    for (const double value : {segment.start() + 0.0, segment.end() + 0.0}) {
        // Each coordinate is mixed in with a golden-ratio constant and shifted copies of the seed,
        // so start and end are not interchangeable in the hash.
        seed ^= std::hash<double>{}(value) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
    }
    return seed;
}
