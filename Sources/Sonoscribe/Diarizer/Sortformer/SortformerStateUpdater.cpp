/*
 * Keeps the streaming memory between Sortformer steps. Each step's predictions arrive as
 * speaker-cache rows, then FIFO rows, then the chunk's left context, core and right context, with
 * S values per frame. streamingUpdate appends the core embeddings and their predictions to the
 * FIFO. Once the FIFO passes fifoLen, its oldest rows move to the speaker cache, and silent ones
 * feed a running mean silence embedding on the way. When the cache passes spkcacheLen,
 * compressSpkcache scores every row per speaker and keeps the best ones, filling unused places
 * with that silence mean.
 */
#include "Sonoscribe/Diarizer/Sortformer/SortformerStateUpdater.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "Sonoscribe/Diarizer/Sortformer/SortformerError.hpp"

namespace sonoscribe {

namespace {

constexpr std::int64_t S = SortformerConfig::numSpeakers;
constexpr std::int64_t D = SortformerConfig::preEncoderDims;
constexpr float speechCut = 0.5f;  // a slot speaks in a frame when its probability is above even odds
constexpr float logTwo = 0.6931472f;
// Scores are log-probabilities: adding ln 4 (strong) or ln 2 (weak) multiplies a frame's weight, so each
// speaker's best frames outrank every speaker's ordinary ones and no voice loses its whole share of the cache.
constexpr float strongBoost = 2 * logTwo;
constexpr float weakBoost = logTwo;
constexpr float negativeInfinity = -std::numeric_limits<float>::infinity();

std::size_t at(std::int64_t index) { return static_cast<std::size_t>(index); }

std::string shortfall(const char* what, std::int64_t needed, std::size_t available) {
    return std::string("Not enough ") + what + " streaming update: " + std::to_string(needed) + " > " +
           std::to_string(available);
}

// Row counts that the arrays really hold, so no step reads past them.
void checkState(const SortformerStreamingState& state) {
    // Example: 3 rows of width D must hold exactly 3·D floats, and a negative row count fails.
    const auto holds = [](std::size_t size, std::int64_t rows, std::int64_t width) {
        return rows >= 0 && size == at(rows * width);
    };
    // fifoPreds needs no size check beyond emptiness, because streamingUpdate rebuilds it from the
    // model's predictions whenever the FIFO has rows.
    if (!holds(state.spkcache.size(), state.spkcacheLength, D) || !holds(state.fifo.size(), state.fifoLength, D) ||
        (state.spkcachePreds && !holds(state.spkcachePreds->size(), state.spkcacheLength, S)) ||
        (state.fifoLength == 0 && state.fifoPreds && !state.fifoPreds->empty()) ||
        state.meanSilenceEmbedding.size() != at(D)) {
        throw SortformerError::invalidState("the speaker cache or FIFO does not hold the rows it counts");
    }
}

void append(std::vector<float>& to, std::span<const float> values) {
    to.insert(to.end(), values.begin(), values.end());
}

// A descending list of at most `capacity` (score, index) pairs: a candidate enters only when strictly greater
// than the last kept one, behind every kept pair it does not beat, so ties keep the earlier candidate.
class TopList {
public:
    // Starts full of `initial` entries, so a candidate must strictly beat `initial` to enter. With
    // −infinity as the initial score, no −infinity score ever enters and the placeholder index
    // survives.
    TopList(std::size_t capacity, float initial, std::int64_t initialIndex)
        : entries_(capacity, {initial, initialIndex}), capacity_(capacity) {}
    explicit TopList(std::size_t capacity) : capacity_(capacity) { entries_.reserve(capacity); }

    void offer(float score, std::int64_t index) {
        if (capacity_ == 0) return;
        if (entries_.size() == capacity_) {
            // A tie with the last kept score, or a NaN, fails this test and is dropped.
            if (!(score > entries_.back().first)) return;
            entries_.pop_back();
        }
        // The new pair goes before the first strictly lower score, which places it after any equal
        // ones: offering 3 to [5, 3] gives [5, 3, new 3].
        auto position = std::find_if(entries_.begin(), entries_.end(),
                                     [score](const auto& entry) { return score > entry.first; });
        entries_.insert(position, {score, index});
    }
    const std::vector<std::pair<float, std::int64_t>>& entries() const { return entries_; }

private:
    std::vector<std::pair<float, std::int64_t>> entries_;
    std::size_t capacity_;
};

}  // namespace

SortformerStateUpdater::SortformerStateUpdater(const SortformerConfig& config) : config_(config) {}

StreamingUpdateResult SortformerStateUpdater::streamingUpdate(SortformerStreamingState& state,
                                                              std::span<const float> chunk,
                                                              std::span<const float> preds, std::int64_t leftContext,
                                                              std::int64_t rightContext) const {
    // Validated first, because every offset below is computed from the counted rows.
    checkState(state);
    const std::int64_t cacheRows = state.spkcacheLength;
    const std::int64_t fifoRows = state.fifoLength;
    const std::int64_t fifoEnd = (cacheRows + fifoRows) * S;
    // Only checked when the FIFO has rows, since only then are their predictions read.
    if (fifoRows > 0 && at(fifoEnd) > preds.size()) {
        throw SortformerError::insufficientPredsLength(shortfall("predictions for FIFO in", fifoEnd, preds.size()));
    }
    const std::int64_t chunkFrames = static_cast<std::int64_t>(chunk.size()) / D;
    const std::int64_t coreFrames = chunkFrames - leftContext - rightContext;
    if (coreFrames < 0 || leftContext < 0 || rightContext < 0) {
        const std::int64_t needed = (std::max<std::int64_t>(0, leftContext) + rightContext) * D;
        throw SortformerError::insufficientChunkLength(shortfall("chunk embeddings for", needed, chunk.size()));
    }
    // Example with 4 speakers: 10 cache rows, 5 FIFO rows, 1 left-context frame, 6 core frames and
    // 7 right-context frames give p0 = 64, p1 = 88 and p2 = 116, so preds must hold at least 116
    // values.
    const std::int64_t p0 = (cacheRows + fifoRows + leftContext) * S;
    const std::int64_t p1 = p0 + coreFrames * S;
    const std::int64_t p2 = p1 + rightContext * S;
    if (at(p2) > preds.size()) {
        throw SortformerError::insufficientPredsLength(
            at(p1) <= preds.size() ? shortfall("predictions for tentative predictions in", p2, preds.size())
                                   : shortfall("predictions for chunk in", p1, preds.size()));
    }

    // The FIFO rows' predictions are replaced by this step's values rather than kept from the step
    // that added them.
    if (fifoRows > 0) state.fifoPreds.emplace(preds.begin() + cacheRows * S, preds.begin() + fifoEnd);
    const auto core = chunk.subspan(at(leftContext * D), at(coreFrames * D));
    const auto confirmed = preds.subspan(at(p0), at(p1 - p0));
    append(state.fifo, core);
    state.fifoLength += coreFrames;
    // With an empty FIFO, checkState has already ensured that any held predictions are empty, so
    // this only starts the vector.
    if (!state.fifoPreds) state.fifoPreds.emplace();
    append(*state.fifoPreds, confirmed);

    if (state.fifoLength > config_.fifoLen) {
        // At least a whole update period moves at once, so the cache is compressed at most once per period.
        const std::int64_t popped = std::min(state.fifoLength, std::max(config_.spkcacheUpdatePeriod,
                                                                        state.fifoLength - config_.fifoLen));
        // Copied before the erases below, which would invalidate iterators into the FIFO. The
        // copies then feed both the silence profile and the cache.
        const std::vector<float> rows(state.fifo.begin(), state.fifo.begin() + popped * D);
        const std::vector<float> rowPreds(state.fifoPreds->begin(), state.fifoPreds->begin() + popped * S);
        updateSilenceProfile(state, rows, rowPreds, popped);
        state.fifo.erase(state.fifo.begin(), state.fifo.begin() + popped * D);
        state.fifoPreds->erase(state.fifoPreds->begin(), state.fifoPreds->begin() + popped * S);
        state.fifoLength -= popped;
        append(state.spkcache, rows);
        state.spkcacheLength += popped;
        // The cache's own predictions are tracked only after its first compression; until then
        // they are taken from the model's output when needed.
        if (state.spkcachePreds) append(*state.spkcachePreds, rowPreds);
        if (state.spkcacheLength > config_.spkcacheLen) {
            if (!state.spkcachePreds) {
                // First compression: the model's probabilities of the existing rows, then the moved ones.
                std::vector<float> cachePreds(preds.begin(), preds.begin() + cacheRows * S);
                append(cachePreds, rowPreds);
                state.spkcachePreds = std::move(cachePreds);
            }
            // Runs only when the cache overflows, and reduces it to exactly spkcacheLen rows.
            compressSpkcache(state);
        }
    }
    // Returns the core frames' predictions as confirmed and the right-context frames' predictions
    // as tentative, with S values per frame.
    return {std::vector<float>(confirmed.begin(), confirmed.end()),
            std::vector<float>(preds.begin() + p1, preds.begin() + p2), S};
}

// Applies the logistic function to each element: 0 maps to 0.5, large negative inputs approach 0
// and large positive ones approach 1.
std::vector<float> SortformerStateUpdater::applySigmoid(std::span<const float> values) {
    std::vector<float> out(values.size());
    std::transform(values.begin(), values.end(), out.begin(), [](float x) { return 1.0f / (1.0f + std::exp(-x)); });
    return out;
}

// A running mean of the silent frames leaving the FIFO: the compressed cache's silence rows stand for what
// silence sounds like in this stream.
void SortformerStateUpdater::updateSilenceProfile(SortformerStreamingState& state, std::span<const float> embs,
                                                  std::span<const float> preds, std::int64_t frameCount) const {
    // A frame counts as silent when its S probabilities sum to less than silenceThreshold; a NaN
    // sum fails the test and the frame is skipped.
    for (std::int64_t frame = 0; frame < frameCount; ++frame) {
        float sum = 0;
        for (std::int64_t s = 0; s < S && at(frame * S + s) < preds.size(); ++s) sum += preds[at(frame * S + s)];
        if (!(config_.silenceThreshold > sum)) continue;
        const auto n = static_cast<float>(state.silenceFrameCount);
        const std::int64_t first = frame * D;
        for (std::size_t j = 0; j < state.meanSilenceEmbedding.size() && j < at(D) && at(first) + j < embs.size();
             ++j) {
            // Incremental mean: with n = 3 frames averaged to 0.2 and a new value of 0.6, the
            // entry becomes (0.2·3 + 0.6) / 4 = 0.3.
            state.meanSilenceEmbedding[j] = (state.meanSilenceEmbedding[j] * n + embs[at(first) + j]) / (n + 1);
        }
        state.silenceFrameCount += 1;
    }
}

void SortformerStateUpdater::compressSpkcache(SortformerStreamingState& state) const {
    if (!state.spkcachePreds) return;
    checkState(state);
    const std::int64_t rows = state.spkcacheLength;
    const std::int64_t capacity = config_.spkcacheLen;
    const std::int64_t reserved = config_.spkcacheSilFramesPerSpk;
    // These are the per-speaker places left after the reserved silence rows, with the integer
    // division done first. Example: capacity 188, 4 speakers and 3 reserved rows give 47 − 3 = 44,
    // and a strongBoostRate of 0.75 then gives 33 frames after truncation.
    const auto budget = static_cast<float>(capacity / S - reserved);
    const auto strongCount = static_cast<std::int64_t>(config_.strongBoostRate * budget);
    const auto weakCount = static_cast<std::int64_t>(config_.weakBoostRate * budget);
    const auto minPositives = static_cast<std::int64_t>(config_.minPosScoresRate * budget);
    const std::span<const float> cachePreds(*state.spkcachePreds);

    std::vector<float> scores = getLogPredScores(cachePreds, rows);
    disableLowScores(cachePreds, scores, rows, minPositives);
    // Rows past the capacity are the ones that just arrived: a small bonus lets the cache follow recent voices.
    for (std::int64_t frame = capacity; frame < rows; ++frame) {
        for (std::int64_t s = 0; s < S; ++s) scores[at(frame * S + s)] += config_.scoresBoostLatest;
    }
    if (rows > 0) {
        if (strongCount > 0) boostTopKScores(scores, rows, std::min(strongCount, rows), strongBoost);
        // The weak pass ranks scores that already carry the strong boost.
        if (weakCount > 0) boostTopKScores(scores, rows, std::min(weakCount, rows), weakBoost);
    }
    // The reserved silence rows always win their places; getTopKIndices marks them for the silence profile.
    scores.insert(scores.end(), at(reserved * S), std::numeric_limits<float>::infinity());
    // Keeps the capacity best of the rows plus reserved frames across all speakers; a frame chosen
    // for two speakers is copied twice.
    const TopKIndices top = getTopKIndices(scores, rows + reserved, capacity);

    std::vector<float> cache;
    std::vector<float> predsOut;
    cache.reserve(at(capacity * D));
    predsOut.reserve(at(capacity * S));
    // Builds exactly capacity rows in the order getTopKIndices returns. A disabled place gets the
    // mean silence embedding and zero predictions; any other place copies the chosen row and its
    // predictions.
    for (std::int64_t j = 0; j < capacity; ++j) {
        if (top.isDisabled[at(j)]) {
            std::vector<float> silence(at(D), 0.0f);
            std::copy_n(state.meanSilenceEmbedding.begin(), std::min(state.meanSilenceEmbedding.size(), at(D)),
                        silence.begin());
            append(cache, silence);
            predsOut.insert(predsOut.end(), at(S), 0.0f);
        } else {
            const std::int64_t frame = top.indices[at(j)];
            cache.insert(cache.end(), state.spkcache.begin() + frame * D, state.spkcache.begin() + (frame + 1) * D);
            predsOut.insert(predsOut.end(), state.spkcachePreds->begin() + frame * S,
                            state.spkcachePreds->begin() + (frame + 1) * S);
        }
    }
    state.spkcache = std::move(cache);
    state.spkcacheLength = capacity;
    state.spkcachePreds = std::move(predsOut);
}

std::vector<float> SortformerStateUpdater::getLogPredScores(std::span<const float> preds,
                                                            std::int64_t frameCount) const {
    const float threshold = config_.predScoreThreshold;
    std::vector<float> scores(at(frameCount * S));
    for (std::int64_t frame = 0; frame < frameCount; ++frame) {
        float quiet = 0;
        float* row = scores.data() + frame * S;
        // Per slot: ln p + the sum over the other slots of ln(1 − p) + ln 2, how clearly this speaker alone
        // speaks, so overlapped frames rank low. The floor keeps the logarithms finite and ranks every unsure
        // frame alike.
        for (std::int64_t s = 0; s < S; ++s) {
            const float p = preds[at(frame * S + s)];
            const float a = std::log(std::max(p, threshold));
            // p is clamped to [0, 1 − threshold], so log1p never receives −1.
            const float b = std::log1p(-std::min(std::max(p, 0.0f), 1.0f - threshold));
            row[s] = a - b + logTwo;
            quiet += b;
        }
        // Example with probabilities 0.9, 0.1, 0.1 and 0.1: the first slot scores ln 0.9 + 3·ln
        // 0.9 + ln 2 ≈ 0.27, and the second scores ln 0.1 + ln 0.1 + 2·ln 0.9 + ln 2 ≈ −4.12.
        for (std::int64_t s = 0; s < S; ++s) row[s] += quiet;
    }
    return scores;
}

void SortformerStateUpdater::disableLowScores(std::span<const float> preds, std::vector<float>& scores,
                                              std::int64_t frameCount, std::int64_t minPosScores) const {
    // Counts, per speaker, the frames above even odds whose score is also positive, which means p
    // times the product of the other slots' (1 − p) exceeds 1/2. For example, 0.9 with the rest at
    // 0.1 gives 0.656 and counts, while 0.9 beside a 0.6 gives 0.29 and does not.
    std::int64_t positives[S] = {};
    for (std::int64_t frame = 0; frame < frameCount; ++frame) {
        for (std::int64_t s = 0; s < S; ++s) {
            const std::size_t i = at(frame * S + s);
            if (preds[i] > speechCut && scores[i] > 0) positives[s] += 1;
        }
    }
    for (std::int64_t frame = 0; frame < frameCount; ++frame) {
        for (std::int64_t s = 0; s < S; ++s) {
            const std::size_t i = at(frame * S + s);
            // A speaker with enough confident frames drops its unsure ones; a rare voice keeps them, so that it
            // still reaches the cache.
            if (!(preds[i] > speechCut) || (scores[i] <= 0 && positives[s] >= minPosScores)) {
                scores[i] = negativeInfinity;
            }
        }
    }
}

SortformerStateUpdater::TopKIndices SortformerStateUpdater::getTopKIndices(std::span<const float> scores,
                                                                         std::int64_t frameCount,
                                                                         std::int64_t k) const {
    if (k < 1) return {};
    const std::int64_t candidates = frameCount * S;
    // At most frameCount·S candidates can be kept, and places left unfilled keep the −infinity
    // placeholder.
    TopList top(at(std::min(candidates, k)), negativeInfinity, SortformerConfig::maxIndex);
    // Uses the flat index s·frameCount + frame and visits speaker by speaker, so among equal
    // scores the lower speaker and the earlier frame win.
    for (std::int64_t s = 0; s < S; ++s) {
        for (std::int64_t frame = 0; frame < frameCount; ++frame) {
            top.offer(scores[at(frame * S + s)], s * frameCount + frame);
        }
    }
    // Sized k, so when there are fewer candidates than places, the tail stays at maxIndex and is
    // flagged as disabled below.
    std::vector<std::int64_t> flat(at(k), SortformerConfig::maxIndex);
    for (std::size_t i = 0; i < top.entries().size(); ++i) {
        const auto& [score, index] = top.entries()[i];
        flat[i] = score == negativeInfinity ? SortformerConfig::maxIndex : index;
    }
    // Sorting the flat indices groups the chosen rows by speaker and, within a speaker, by frame.
    std::sort(flat.begin(), flat.end());
    TopKIndices result{std::move(flat), std::vector<bool>(at(k))};
    for (std::size_t j = 0; j < result.indices.size(); ++j) {
        std::int64_t& value = result.indices[j];
        bool disabled = value == SortformerConfig::maxIndex;
        if (!disabled) {
            // Example: frameCount 50 and flat index 107 (speaker 2, frame 7) give frame 7.
            value %= frameCount;
            // The last spkcacheSilFramesPerSpk frames are the infinite-scored rows that
            // compressSpkcache appended, so they become silence places.
            disabled = value >= frameCount - config_.spkcacheSilFramesPerSpk;
        }
        result.isDisabled[j] = disabled;
        // Disabled places point at row 0 only to keep the index in range; compressSpkcache checks
        // isDisabled before using it.
        if (disabled) value = 0;
    }
    return result;
}

void SortformerStateUpdater::boostTopKScores(std::vector<float>& scores, std::int64_t frameCount, std::int64_t k,
                                             float scaleFactor) const {
    if (k < 1) return;
    // For each speaker separately, adds scaleFactor to that speaker's k highest finite scores.
    // −infinity entries are never boosted, and ties go to the earlier frame.
    for (std::int64_t s = 0; s < S; ++s) {
        TopList top(at(k));
        for (std::int64_t frame = 0; frame < frameCount; ++frame) {
            const float score = scores[at(frame * S + s)];
            if (score != negativeInfinity) top.offer(score, frame);
        }
        for (const auto& [score, frame] : top.entries()) scores[at(frame * S + s)] += scaleFactor;
    }
}

}  // namespace sonoscribe
