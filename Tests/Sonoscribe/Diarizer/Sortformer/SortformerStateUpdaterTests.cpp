/*
 * Drives SortformerStateUpdater chunk by chunk with a synthetic model whose embedding rows name
 * their own frame in channel 0, so each test can tell which frames landed in the FIFO or the
 * speaker cache and in what order. The Stream helper keeps one updater and one state together. On
 * every call it rebuilds the prediction block the updater reads: cache rows first, then FIFO rows,
 * then the new chunk's rows. Later tests call the scoring, top-K, silence and input-check steps
 * directly on small hand-made inputs.
 */
#include <cmath>
#include <functional>

#include <gtest/gtest.h>

#include "Sonoscribe/Diarizer/Sortformer/SortformerError.hpp"
#include "Sonoscribe/Diarizer/Sortformer/SortformerStateUpdater.hpp"

namespace sonoscribe {
namespace {

// Every prediction row holds S values, one per speaker slot, and every embedding row holds D
// values; all offsets below are row * S or row * D.
constexpr std::int64_t S = 4;
constexpr std::int64_t D = 512;
using Probabilities = std::function<std::vector<float>(std::int64_t frame)>;

// Drives the updater as the diarizer does with the test model: each stream frame's embedding row carries its
// frame number plus one in channel 0 (silence rows carry the silence mean), and the model's probability of a
// row is the pattern's for that frame (0 for a silence row).
class Stream {
public:
    Stream(const SortformerConfig& config, Probabilities pattern)
        : updater_(config), state_(config), pattern_(std::move(pattern)) {}

    // The first chunk has no left context frame and later ones have one, so the second call sends
    // frames 5 to 18: one left frame, 6 core and 7 right, 14 rows in all.
    StreamingUpdateResult chunk(std::int64_t coreFrames = 6, std::int64_t rightFrames = 7) {
        const std::int64_t left = first_ ? 0 : 1;
        std::vector<float> embeddings;
        std::vector<float> preds;
        // Cached and FIFO rows get their predictions again from the id they carry, in the order
        // the state stores them, ahead of the chunk's own rows.
        for (std::int64_t row = 0; row < state_.spkcacheLength; ++row) append(preds, rowPattern(state_.spkcache, row));
        for (std::int64_t row = 0; row < state_.fifoLength; ++row) append(preds, rowPattern(state_.fifo, row));
        for (std::int64_t f = next_ - left; f < next_ + coreFrames + rightFrames; ++f) {
            std::vector<float> row(D, 0.0f);
            // The id is the frame plus one so that 0 can mark a silence row; rowPattern treats any
            // id below 1 as silence.
            row[0] = static_cast<float>(f + 1);
            append(embeddings, row);
            append(preds, pattern_(f));
        }
        // Only the core frames advance the stream; the right context frames come back as core
        // frames in the next call.
        next_ += coreFrames;
        first_ = false;
        return updater_.streamingUpdate(state_, embeddings, preds, left, rightFrames);
    }

    SortformerStreamingState& state() { return state_; }
    const SortformerStateUpdater& updater() const { return updater_; }

private:
    static void append(std::vector<float>& to, const std::vector<float>& values) {
        to.insert(to.end(), values.begin(), values.end());
    }
    std::vector<float> rowPattern(const std::vector<float>& rows, std::int64_t row) const {
        // Channel 0 of a stored row, for example 6.0 for frame 5.
        const float id = rows[static_cast<std::size_t>(row * D)];
        return id >= 1 ? pattern_(static_cast<std::int64_t>(id) - 1) : std::vector<float>(S, 0.0f);
    }

    SortformerStateUpdater updater_;
    SortformerStreamingState state_;
    Probabilities pattern_;
    std::int64_t next_ = 0;
    bool first_ = true;
};

// Speaker 0 and 1 take turns every 10 frames; slots 2 and 3 never speak.
std::vector<float> turns(std::int64_t frame) {
    std::vector<float> p(S, 0.05f);
    // frame / 10 % 2 picks slot 0 for frames 0 to 9, slot 1 for 10 to 19, then slot 0 again; every
    // other slot stays at 0.05.
    p[static_cast<std::size_t>((frame / 10) % 2)] = 0.9f;
    return p;
}

// The first chunk's 6 core frames become confirmed and stay in the FIFO, its 7 right frames are
// only tentative, and nothing reaches the cache; the last FIFO row carries id 6, which is frame 5.
TEST(SortformerStateUpdaterMoves, firstChunkFillsTheFifoOnly) {
    Stream stream(SortformerConfig::defaultConfig(), turns);
    const StreamingUpdateResult result = stream.chunk();
    EXPECT_EQ(result.confirmed.size(), std::size_t(6 * S));
    EXPECT_EQ(result.tentative.size(), std::size_t(7 * S));
    EXPECT_EQ(result.confirmed[0], 0.9f);
    EXPECT_EQ(stream.state().fifoLength, 6);
    EXPECT_EQ(stream.state().fifo[5 * D], 6.0f);
    EXPECT_EQ(stream.state().spkcacheLength, 0);
    EXPECT_EQ(stream.state().fifoPreds->size(), std::size_t(6 * S));
}

// chunksBeforeMove counts chunk calls up to and including the one whose update moves frames into
// the cache; fifoAfter and cacheAfter are the lengths right after that call.
struct MoveCase {
    const char* name;
    SortformerConfig config;
    int chunksBeforeMove;
    std::int64_t fifoAfter;
    std::int64_t cacheAfter;
};

void PrintTo(const MoveCase& c, std::ostream* out) { *out << c.name; }

class SortformerStateUpdaterMoveTable : public ::testing::TestWithParam<MoveCase> {};

TEST_P(SortformerStateUpdaterMoveTable, theFifoOverflowsIntoTheCache) {
    const MoveCase& c = GetParam();
    Stream stream(c.config, turns);
    // All but the last of those calls must leave the cache empty.
    for (int i = 1; i < c.chunksBeforeMove; ++i) stream.chunk();
    EXPECT_EQ(stream.state().spkcacheLength, 0);
    stream.chunk();
    EXPECT_EQ(stream.state().fifoLength, c.fifoAfter);
    EXPECT_EQ(stream.state().spkcacheLength, c.cacheAfter);
    EXPECT_EQ(stream.state().spkcache[0], 1.0f);  // the oldest frames moved, in order
    if (c.fifoAfter > 0) {
        // The FIFO resumes at the frame after the last moved one: 31 moved frames leave id 32 at
        // its head.
        EXPECT_EQ(stream.state().fifo[0], static_cast<float>(c.cacheAfter + 1));
    }
    // Moving alone gives the cache no predictions; they appear only once the cache is compressed,
    // as the next test shows.
    EXPECT_FALSE(stream.state().spkcachePreds);
}

SortformerConfig withFifo(std::int64_t fifoLen) {
    SortformerConfig config = SortformerConfig::defaultConfig();
    config.fifoLen = fifoLen;
    return config;
}

// Default: 7 chunks of 6 core frames make 42, 31 of them move and 11 stay. Balanced: 32 chunks
// make 192, 144 move and 48 stay. A FIFO of length 0 hands the first chunk's 6 frames to the cache
// at once.
INSTANTIATE_TEST_SUITE_P(
    SortformerStateUpdaterMoves, SortformerStateUpdaterMoveTable,
    ::testing::Values(MoveCase{"defaultMovesThePeriodAt42", SortformerConfig::defaultConfig(), 7, 11, 31},
                      MoveCase{"balancedMoves144Past188", SortformerConfig::balancedV2(), 32, 48, 144},
                      MoveCase{"emptyFifoMovesEachCoreAtOnce", withFifo(0), 1, 0, 6}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SortformerStateUpdaterMoves, seventhMoveCompressesTheCacheWithSilenceRowsPerSpeaker) {
    Stream stream(SortformerConfig::defaultConfig(), turns);
    int moves = 0;
    while (moves < 7) {
        // Adding 1000 when predictions exist makes their first appearance count as a change even
        // if the length stayed the same.
        const std::int64_t before = stream.state().spkcacheLength + (stream.state().spkcachePreds ? 1000 : 0);
        stream.chunk();
        if (stream.state().spkcacheLength + (stream.state().spkcachePreds ? 1000 : 0) != before) ++moves;
        if (moves < 7) {
            ASSERT_FALSE(stream.state().spkcachePreds) << moves;
        }
    }
    const SortformerStreamingState& state = stream.state();
    // Six moves of 31 rows give 186; a seventh would give 217, so the cache is cut back to 188
    // rows.
    ASSERT_EQ(state.spkcacheLength, 188);
    ASSERT_EQ(state.spkcache.size(), std::size_t(188 * D));
    ASSERT_EQ(state.spkcachePreds->size(), std::size_t(188 * S));
    // Rows grouped by speaker: speaker 0's frames in time order, its 3 silence rows, then speaker 1's, then the
    // 3 silence rows of each silent speaker.
    std::vector<int> owners;
    std::vector<float> lastId(2, 0.0f);
    for (std::int64_t row = 0; row < 188; ++row) {
        const float* p = state.spkcachePreds->data() + row * S;
        // A row belongs to the speaker above 0.5; otherwise it is a silence row, which must have
        // all-zero predictions.
        const int owner = p[0] > 0.5f ? 0 : p[1] > 0.5f ? 1 : -1;
        if (owner >= 0) {
            const float id = state.spkcache[static_cast<std::size_t>(row * D)];
            EXPECT_GT(id, lastId[static_cast<std::size_t>(owner)]);
            lastId[static_cast<std::size_t>(owner)] = id;
            EXPECT_EQ(turns(static_cast<std::int64_t>(id) - 1)[static_cast<std::size_t>(owner)], 0.9f);
        } else {
            EXPECT_EQ(p[0] + p[1] + p[2] + p[3], 0.0f);
        }
        // Runs of one speaker collapse to one entry while every silence row is kept. So the
        // expected list shows speaker 0, three silence rows, speaker 1, three more, and six for
        // the two silent slots.
        if (owners.empty() || (owners.back() != owner) || owner == -1) owners.push_back(owner);
    }
    const std::vector<int> expected{0, -1, -1, -1, 1, -1, -1, -1, -1, -1, -1, -1, -1, -1};
    EXPECT_EQ(owners, expected);
}

// The per-frame sums are 0.19, 0.2 and 0, so frames 0 and 2 count and the mean of channel 0 is (2
// + 4) / 2 = 3; frame 1's 100 would have pulled it far off.
TEST(SortformerStateUpdaterSilence, onlyFramesSummingBelowTheThresholdJoinTheMean) {
    const SortformerStateUpdater updater(SortformerConfig::defaultConfig());
    SortformerStreamingState state(SortformerConfig::defaultConfig());
    std::vector<float> rows(3 * D, 0.0f);
    rows[0] = 2.0f;       // frame 0: silent (0.19)
    rows[D] = 100.0f;     // frame 1: exactly 0.2, not silent
    rows[2 * D] = 4.0f;   // frame 2: silent (0)
    const std::vector<float> preds{0.1f, 0.09f, 0, 0, 0.1f, 0.1f, 0, 0, 0, 0, 0, 0};
    updater.updateSilenceProfile(state, rows, preds, 3);
    EXPECT_EQ(state.silenceFrameCount, 2);
    EXPECT_FLOAT_EQ(state.meanSilenceEmbedding[0], 3.0f);
    EXPECT_EQ(state.meanSilenceEmbedding[1], 0.0f);
}

TEST(SortformerStateUpdaterTopK, tiesPreferTheLowerSpeakerThenTheEarlierFrame) {
    SortformerConfig config = SortformerConfig::defaultConfig();
    // There are no reserved silence frames, so all five places are open to scores.
    config.spkcacheSilFramesPerSpk = 0;
    const SortformerStateUpdater updater(config);
    const auto top = updater.getTopKIndices(std::vector<float>(3 * S, 1.0f), 3, 5);
    // All twelve scores tie. The returned values are frame indices: speaker 0's three frames come
    // first, then speaker 1's first two.
    EXPECT_EQ(top.indices, (std::vector<std::int64_t>{0, 1, 2, 0, 1}));
    EXPECT_EQ(top.isDisabled, std::vector<bool>(5, false));

    // Fewer usable scores than places: the rest is disabled, and reserved frames are disabled too.
    const SortformerStateUpdater reserving(SortformerConfig::defaultConfig());
    const float inf = INFINITY;
    // Only two scores are finite, both speaker 2's; the three infinite ones stand for reserved
    // frames.
    std::vector<float> scores(5 * S, -inf);
    scores[0 * S + 2] = 0.5f;   // speaker 2, frame 0
    scores[1 * S + 2] = 0.7f;   // speaker 2, frame 1
    for (std::int64_t f = 2; f < 5; ++f) scores[static_cast<std::size_t>(f * S + 1)] = inf;  // speaker 1 reserved
    const auto reserved = reserving.getTopKIndices(scores, 5, 7);
    // The three infinite places are disabled with index 0, the two finite scores give frames 0 and
    // 1, and the two places left over are disabled with index 0 too.
    EXPECT_EQ(reserved.indices, (std::vector<std::int64_t>{0, 0, 0, 0, 1, 0, 0}));
    EXPECT_EQ(reserved.isDisabled, (std::vector<bool>{true, true, true, false, false, true, true}));
    EXPECT_TRUE(reserving.getTopKIndices(scores, 5, 0).indices.empty());

    // In speaker 0's column the two earliest of the three tied frames gain 0.5, the third does
    // not, and -inf stays -inf.
    std::vector<float> boosted(4 * S, 1.0f);
    boosted[3 * S] = -inf;
    reserving.boostTopKScores(boosted, 4, 2, 0.5f);
    EXPECT_EQ(boosted[0], 1.5f);
    EXPECT_EQ(boosted[S], 1.5f);
    EXPECT_EQ(boosted[2 * S], 1.0f);
    EXPECT_EQ(boosted[3 * S], -inf);
}

TEST(SortformerStateUpdaterScores, scoresFavourASpeakerWhoSpeaksAloneAndDisableTheRest) {
    const SortformerStateUpdater updater(SortformerConfig::defaultConfig());
    // Frame 0 has speaker 0 alone at 0.9; frame 1 has speakers 0 and 1 both at 0.9.
    const std::vector<float> preds{0.9f, 0.1f, 0.1f, 0.1f, 0.9f, 0.9f, 0.1f, 0.1f};
    std::vector<float> scores = updater.getLogPredScores(preds, 2);
    const float quiet = 3 * std::log1p(-0.1f) + std::log1p(-0.75f);
    EXPECT_NEAR(scores[0], std::log(0.9f) - std::log1p(-0.75f) + std::log(2.0f) + quiet, 1e-5);
    EXPECT_GT(scores[0], scores[4]);
    updater.disableLowScores(preds, scores, 2, 1);
    EXPECT_TRUE(std::isfinite(scores[0]));
    EXPECT_EQ(scores[1], -INFINITY);  // not speaking
    EXPECT_EQ(scores[4], -INFINITY);  // speaking but unconfident, while speaker 0 has a confident frame
    EXPECT_TRUE(std::isfinite(scores[5]));  // speaker 1 has no confident frame and keeps its weak one
}

// After two chunks the FIFO holds 12 frames, so it needs 48 prediction values. The chunk's left
// frame and 6 core frames need 28 more (76), and its 7 right frames another 28 (104). Each case
// fails one check, and the state must compare equal afterwards.
TEST(SortformerStateUpdaterErrors, shortInputsAreRefusedBeforeAnythingChanges) {
    Stream stream(SortformerConfig::defaultConfig(), turns);
    stream.chunk();
    stream.chunk();
    const SortformerStreamingState before = stream.state();
    const std::vector<float> chunk(14 * D, 0.0f);
    struct Case {
        std::size_t predValues;
        std::size_t chunkValues;
        const char* message;
    };
    for (const Case c : {Case{40, 14 * D, "Not enough predictions for FIFO in streaming update: 48 > 40"},
                         {48 + 20, 14 * D, "Not enough predictions for chunk in streaming update: 76 > 68"},
                         {48 + 40, 14 * D, "Not enough predictions for tentative predictions in streaming update: "
                                           "104 > 88"},
                         {200, 7 * D, "Not enough chunk embeddings for streaming update: 4096 > 3584"}}) {
        try {
            stream.updater().streamingUpdate(stream.state(), std::span(chunk).first(c.chunkValues),
                                             std::vector<float>(c.predValues, 0.5f), 1, 7);
            ADD_FAILURE() << c.message;
        } catch (const SortformerError& error) {
            EXPECT_EQ(error.message(), c.message);
        }
        EXPECT_EQ(stream.state(), before);
    }
    SortformerStreamingState broken = before;
    // A FIFO length that disagrees with the rows the state holds must be refused as well.
    broken.fifoLength = 3;
    EXPECT_THROW(stream.updater().streamingUpdate(broken, chunk, std::vector<float>(400, 0.5f), 1, 7),
                 SortformerError);
}

}  // namespace
}  // namespace sonoscribe
