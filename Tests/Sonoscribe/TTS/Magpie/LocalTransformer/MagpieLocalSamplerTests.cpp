/*
 * Tests the local sampler that turns a hidden vector into one code per codebook. sampleTopK is
 * tested on its own for which indices a seeded generator can reach, and for the inputs where it
 * returns an argmax without drawing. sample is tested through a tiny two-codebook transformer
 * whose logits are set by hand through its output biases and weights. Those tests cover reserved
 * codes, guidance from an unconditional input, and refusal of embedding tables that are too small.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>

#include "Sonoscribe/TTS/Magpie/LocalTransformer/MagpieLocalSampler.hpp"
#include "Sonoscribe/TTS/Magpie/MagpieConstants.hpp"

using namespace sonoscribe;

namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr std::int64_t kCodes = MagpieConstants::numCodesPerCodebook;

// A two-wide transformer that passes its input through: identity projection, no attention or feed-forward
// weights, so the last position's output is that position's input and logit v = row v of the codebook's
// projection · input + bias v.
std::shared_ptr<MagpieLocalTransformerWeights> passThroughWeights() {
    // Buffer sizes follow the two-wide model: 10 positions × 2 = 20 positional values, 3 × 2 × 2 =
    // 12 query/key/value weights, and a zero 2 × 2 matrix each for the attention output and both
    // feed-forward layers.
    auto w = std::make_shared<MagpieLocalTransformerWeights>();
    w->localDim = 2;
    w->dModel = 2;
    w->ffnDim = 2;
    w->maxPositions = 10;
    w->numCodebooks = 2;
    w->numCodesPerCodebook = kCodes;
    w->inProjWeight = {1, 0, 0, 1};
    w->inProjBias = {0, 0};
    w->posEmbedding.assign(20, 0);
    w->norm1Weight = {1, 1};
    w->norm2Weight = {1, 1};
    w->saQkvWeight.assign(12, 0);
    w->saOWeight.assign(4, 0);
    w->ffnConv1Weight.assign(4, 0);
    w->ffnConv2Weight.assign(4, 0);
    // Output weights start at zero, so each codebook's logits equal its biases until a test sets
    // some rows.
    w->outProjWeights.assign(2, std::vector<float>(static_cast<std::size_t>(kCodes) * 2, 0));
    w->outProjBiases.assign(2, std::vector<float>(static_cast<std::size_t>(kCodes), 0));
    return w;
}

// Every table: code 0 → [0.9, 0.2], code 1 → [0.2, 0.9], other codes zero.
std::shared_ptr<const std::vector<std::vector<float>>> tables() {
    std::vector<float> table(static_cast<std::size_t>(kCodes) * 2, 0);
    table[0] = 0.9f;
    table[1] = 0.2f;
    table[2] = 0.2f;
    table[3] = 0.9f;
    return std::make_shared<const std::vector<std::vector<float>>>(2, table);
}

// Four hundred draws from a fixed seed at temperature 1 collect every index the sampler can return
// for these logits.
std::set<std::int64_t> drawn(const std::vector<float>& logits, std::int64_t k) {
    MagpieSamplerRng rng(11);
    std::set<std::int64_t> indices;
    for (int i = 0; i < 400; ++i) indices.insert(MagpieLocalSampler::sampleTopK(logits, k, 1.0f, rng));
    return indices;
}

}  // namespace

TEST(MagpieLocalSampler, TopKKeepsExactlyKWithLowIndicesWinningTies) {
    const std::vector<float> logits{1, 3, 3, 2};
    // For {1, 3, 3, 2} with k = 2 the two 3s at indices 1 and 2 survive; with k = 1 the tie goes
    // to the lower index, 1.
    EXPECT_EQ(drawn(logits, 2), (std::set<std::int64_t>{1, 2}));
    EXPECT_EQ(drawn(logits, 1), (std::set<std::int64_t>{1}));
    // The top three of {5, 7, 7, 1} are 7, 7 and 5, so only index 3 is never drawn.
    EXPECT_EQ(drawn({5, 7, 7, 1}, 3), (std::set<std::int64_t>{0, 1, 2}));
    // A k of zero, a negative k, or a k equal to the number of logits all leave every index
    // drawable.
    for (const std::int64_t k : {std::int64_t{0}, std::int64_t{-5}, std::int64_t{4}}) {
        EXPECT_EQ(drawn(logits, k), (std::set<std::int64_t>{0, 1, 2, 3})) << k;
    }
}

TEST(MagpieLocalSampler, UndrawableDistributionsFallBackToArgmaxWithoutADraw) {
    const struct {
        std::vector<float> logits;
        float temperature;
        std::int64_t expected;
    } cases[] = {
        {{-kInf, -kInf, -kInf}, 1.0f, 0},
        {{1, 4, 4, 2}, NAN, 1},
        {{}, 1.0f, 0},
        {{3}, NAN, 0},
    };
    // All-minus-infinity logits, a NaN temperature and an empty vector each give index 0 or the
    // first of the largest logits, as with {1, 4, 4, 2} giving 1.
    for (const auto& [logits, temperature, expected] : cases) {
        MagpieSamplerRng rng(3);
        MagpieSamplerRng twin(3);
        EXPECT_EQ(MagpieLocalSampler::sampleTopK(logits, 80, temperature, rng), expected);
        // Comparing the next output with a twin seeded alike shows the fallback consumed no random
        // number.
        EXPECT_EQ(rng.mt().genrandInt32(), twin.mt().genrandInt32());
    }
    // Temperature 0 acts as 1e-8: a logit 1e-5 below the largest never wins.
    MagpieSamplerRng rng(3);
    const std::vector<float> close{2.0f, 1.99999f, 0};
    // The gap of about 1e-5 divided by 1e-8 is near 1000, so the second logit's weight is
    // negligible against the first.
    for (int i = 0; i < 100; ++i) EXPECT_EQ(MagpieLocalSampler::sampleTopK(close, 0, 0, rng), 0);
}

TEST(MagpieLocalSampler, ReservedCodesAndEndOfSpeech) {
    auto weights = passThroughWeights();
    for (auto& bias : weights->outProjBiases) {
        // With zero output weights and a zero hidden input, the logits are just these biases: 10
        // on codes 2016 to 2023 and 5 on code 5.
        for (std::int32_t code = 2016; code <= 2023; ++code) bias[static_cast<std::size_t>(code)] = 10;
        bias[5] = 5;
    }
    const MagpieLocalSampler sampler(MagpieLocalTransformer(weights), tables());
    MagpieSynthesisOptions options;
    options.temperature = 0;
    MagpieSamplerRng rng(1);
    const std::vector<float> hidden{0, 0};
    // At temperature 0 with the third argument false, both codebooks give 2017, not 2016, which is
    // the lowest of the tied codes.
    EXPECT_EQ(sampler.sample(hidden, std::nullopt, false, options, rng), (std::vector<std::int32_t>{2017, 2017}));
    // With the third argument true, none of the high-biased codes is picked, and code 5, the next
    // largest logit, wins for both codebooks.
    EXPECT_EQ(sampler.sample(hidden, std::nullopt, true, options, rng), (std::vector<std::int32_t>{5, 5}));
}

TEST(MagpieLocalSampler, GuidanceMixesTwiceConditionalMinusUnconditional) {
    auto weights = passThroughWeights();
    for (auto& rows : weights->outProjWeights) {
        rows[0] = 1;  // logit 0 = input[0]
        rows[3] = 1;  // logit 1 = input[1]
    }
    const MagpieLocalSampler sampler(MagpieLocalTransformer(weights), tables());
    MagpieSynthesisOptions options;
    // A topK of 1 makes every choice an argmax, so the results do not depend on the generator.
    options.topK = 1;
    const std::vector<float> conditional{1.0f, 0.6f};
    const std::vector<float> unconditional{1.5f, 0.1f};
    MagpieSamplerRng rng(2);
    // Unguided the conditional logits choose code 0; 2c - u = [0.5, 1.1] chooses code 1, and the next codebook
    // follows the embedding of the code chosen ([0.9, 0.2] or [0.2, 0.9]) in both branches.
    EXPECT_EQ(sampler.sample(conditional, std::nullopt, false, options, rng), (std::vector<std::int32_t>{0, 0}));
    // With the default guidance scale, supplying the unconditional input leaves the choice
    // unchanged.
    EXPECT_EQ(sampler.sample(conditional, unconditional, false, options, rng), (std::vector<std::int32_t>{0, 0}));
    options.cfgScale = 2;
    EXPECT_EQ(sampler.sample(conditional, unconditional, false, options, rng), (std::vector<std::int32_t>{1, 1}));
    // Without an unconditional input, the scale of 2 has no effect and code 0 wins again.
    EXPECT_EQ(sampler.sample(conditional, std::nullopt, false, options, rng), (std::vector<std::int32_t>{0, 0}));
}

TEST(MagpieLocalSampler, RefusesMissingTablesAndRows) {
    auto weights = passThroughWeights();
    weights->outProjBiases[0][3] = 1;  // code 3, which a one-row table lacks
    // Supplying one table for two codebooks is refused when the sampler is built.
    EXPECT_THROW(MagpieLocalSampler(MagpieLocalTransformer(weights),
                                    std::make_shared<const std::vector<std::vector<float>>>(1)),
                 std::invalid_argument);
    const MagpieLocalSampler shortTables(MagpieLocalTransformer(weights),
                                         std::make_shared<const std::vector<std::vector<float>>>(
                                             2, std::vector<float>{0.9f, 0.2f}));
    MagpieSynthesisOptions options;
    options.topK = 1;
    MagpieSamplerRng rng(2);
    // Codebook 0 picks code 3 from its bias, and the next step needs row 3 of a table that holds
    // only one two-wide row, so sampling throws.
    EXPECT_THROW(shortTables.sample(std::vector<float>{0, 0}, std::nullopt, false, options, rng),
                 std::invalid_argument);
    EXPECT_THROW(shortTables.sample(std::vector<float>{0, 0, 0}, std::nullopt, false, options, rng),
                 std::invalid_argument);
}
