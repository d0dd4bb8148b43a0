/*
 * Tests the small local transformer and its loader. A bundle written by the test support is
 * loaded, and its projection, causal forward pass and per-codebook logits are compared with stored
 * reference outputs within 1e-4. Hand-built single-layer weights check the arithmetic exactly,
 * with zeros reducing each stage to an identity. Damaged weight files must fail with errors that
 * name the file and the expected shape.
 */
#include <gtest/gtest.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "Sonoscribe/TTS/Magpie/LocalTransformer/MagpieLocalTransformerLoader.hpp"
#include "Sonoscribe/TTS/Magpie/MagpieConstants.hpp"
#include "Sonoscribe/TTS/Magpie/MagpieError.hpp"
#include "Support/MagpieBundles.hpp"
#include "Support/NpyWriter.hpp"
#include "Support/TestSupport.hpp"

using namespace sonoscribe;
using sonoscribe::test::MagpieBundles;
using sonoscribe::test::NpyWriter;

namespace {

namespace fs = std::filesystem;
namespace Names = MagpieConstants::Files::LocalTransformer;

MagpieModelConfig tinyConfig() { return MagpieModelConfig::decode(MagpieBundles::constantsJson()); }

// ASSERT stops at the first mismatching element, so one failure reports its index instead of
// flooding the log.
void expectNear(const std::vector<float>& actual, const nlohmann::json& expected, const char* what) {
    ASSERT_EQ(actual.size(), expected.size()) << what;
    for (std::size_t i = 0; i < actual.size(); ++i) {
        ASSERT_NEAR(actual[i], expected[i].get<double>(), 1e-4) << what << " at " << i;
    }
}

class MagpieLocalTransformerFiles : public ::testing::Test {
protected:
    // Each test starts from a complete weight folder, which the refusal test rewrites between its
    // cases.
    void SetUp() override { MagpieBundles::writeLocalTransformer(folder_.path()); }

    fs::path weightFolder() const { return folder_.path() / "local_transformer"; }
    // Returns the MagpieError thrown by loading the current folder, so a test can inspect its kind
    // or message.
    MagpieError loadFailure() const {
        return sonoscribe::test::magpieErrorOf(
            [&] { MagpieLocalTransformerLoader::load(folder_.path(), tinyConfig()); });
    }

    tallowin::test::TemporaryDirectory folder_;
};

}  // namespace

TEST_F(MagpieLocalTransformerFiles, MatchesTheNumpyReference) {
    std::ifstream in(std::string(TALLOWIN_TESTS_DIR) +
                     "/Sonoscribe/TTS/Magpie/Fixtures/MagpieLocalTransformerReference.json");
    const nlohmann::json reference = nlohmann::json::parse(in);
    const auto weights = std::make_shared<const MagpieLocalTransformerWeights>(
        MagpieLocalTransformerLoader::load(folder_.path(), tinyConfig()));
    EXPECT_EQ(weights->numCodebooks, 2);
    EXPECT_EQ(weights->numCodesPerCodebook, 8);
    const MagpieLocalTransformer transformer(weights);

    // The reference hidden vector is projected into the local width; the embedding row goes
    // through the same projection and is appended, giving a two-position sequence.
    const std::vector<float> projected = transformer.projectInput(reference["hidden"].get<std::vector<float>>());
    expectNear(projected, reference["projected"], "projection");
    std::vector<float> sequence = projected;
    const std::vector<float> row = transformer.projectInput(reference["embeddingRow"].get<std::vector<float>>());
    sequence.insert(sequence.end(), row.begin(), row.end());

    const std::vector<float> output = transformer.forward(sequence, 2);
    expectNear(output, reference["forward"], "forward");
    // Causal: the first position's output does not depend on the second.
    const std::vector<float> first = transformer.forward(sequence, 1);
    for (std::size_t i = 0; i < first.size(); ++i) ASSERT_NEAR(first[i], output[i], 1e-5) << i;
    for (std::int64_t c = 0; c < 2; ++c) {
        // The output is laid out position by position, 256 values each, so codebook c reads the
        // output of position c.
        const auto last = std::span<const float>(output).subspan(static_cast<std::size_t>(c) * 256, 256);
        expectNear(transformer.codebookLogits(last, c), reference["logits"][static_cast<std::size_t>(c)], "logits");
    }
    // A position count larger than the sequence holds, 11 positions when at most 10 fit, a
    // codebook index equal to the codebook count, and an already projected 256-wide row as input
    // all throw.
    EXPECT_THROW(transformer.forward(sequence, 3), std::invalid_argument);
    EXPECT_THROW(transformer.forward(std::vector<float>(11 * 256), 11), std::invalid_argument);
    EXPECT_THROW(transformer.codebookLogits(row, 2), std::invalid_argument);
    EXPECT_THROW(transformer.projectInput(row), std::invalid_argument);
}

TEST(MagpieLocalTransformer, SingleLayerIdentities) {
    // Zero weights except the norm scales: the output is the position-embedded input; one position attends to
    // itself only; a constant row normalises to zeros.
    auto w = std::make_shared<MagpieLocalTransformerWeights>();
    // These sizes fix the buffer lengths below: 16 for the 4 × 4 projection, 40 for 10 positions ×
    // 4, 48 for query, key and value, and 32 for each 4 × 8 feed-forward matrix.
    w->localDim = 4;
    w->dModel = 4;
    w->ffnDim = 8;
    w->maxPositions = 10;
    w->numCodebooks = 1;
    w->numCodesPerCodebook = 2;
    w->inProjWeight.assign(16, 0);
    w->inProjBias = {1, 2, 3, 4};
    w->posEmbedding.assign(40, 0.5f);
    w->norm1Weight.assign(4, 1);
    w->norm2Weight.assign(4, 1);
    w->saQkvWeight.assign(48, 0);
    w->saOWeight.assign(16, 0);
    w->ffnConv1Weight.assign(32, 0);
    w->ffnConv2Weight.assign(32, 0);
    // Logit 0 reads element 0 plus 0.5, and logit 1 reads element 1 minus 0.5.
    w->outProjWeights = {{1, 0, 0, 0, 0, 1, 0, 0}};
    w->outProjBiases = {{0.5f, -0.5f}};
    {
        const MagpieLocalTransformer transformer(w);
        // With every layer weight zero, each position's output is its input plus its 0.5
        // positional entry.
        EXPECT_EQ(transformer.forward(std::vector<float>{1, 2, 3, 4, 5, 6, 7, 8}, 2),
                  (std::vector<float>{1.5f, 2.5f, 3.5f, 4.5f, 5.5f, 6.5f, 7.5f, 8.5f}));
        // A zero projection matrix leaves only the bias, whatever the input.
        EXPECT_EQ(transformer.projectInput(std::vector<float>{9, 9, 9, 9}), (std::vector<float>{1, 2, 3, 4}));
        // 2 + 0.5 and 3 − 0.5 give the equal pair.
        EXPECT_EQ(transformer.codebookLogits(std::vector<float>{2, 3, 0, 0}, 0), (std::vector<float>{2.5f, 2.5f}));
    }
    // Values pass through attention unchanged for one position: the value projection reaches the output
    // through the identity output projection, on top of the residual.
    for (int d = 0; d < 4; ++d) {
        // Rows 8 to 11 of the 12-row packed weight are taken as the value block here.
        w->saQkvWeight[static_cast<std::size_t>((8 + d) * 4 + d)] = 1;  // V = H
        w->saOWeight[static_cast<std::size_t>(d * 4 + d)] = 1;
    }
    const MagpieLocalTransformer transformer(w);
    // A constant row: H = LayerNorm = 0, so V = 0 and the output is the input.
    EXPECT_EQ(transformer.forward(std::vector<float>{2, 2, 2, 2}, 1), (std::vector<float>{2.5f, 2.5f, 2.5f, 2.5f}));
    // Adding 0.5 gives (−1, 0, 1, 2), whose variance is still 1.25; its normalised form is (−1.5 +
    // d) times the scale, which is added to the residual −1 + d.
    const std::vector<float> output = transformer.forward(std::vector<float>{-1.5f, -0.5f, 0.5f, 1.5f}, 1);
    const float scale = 1.0f / std::sqrt(1.25f + 0.00001f);  // variance of (-1.5, -0.5, 0.5, 1.5) is 1.25
    for (int d = 0; d < 4; ++d) {
        EXPECT_NEAR(output[static_cast<std::size_t>(d)], -1.0f + static_cast<float>(d) + (-1.5f + d) * scale, 1e-6);
    }
    w->inProjBias.pop_back();
    // A bias shorter than dModel is refused when the transformer is built.
    EXPECT_THROW(MagpieLocalTransformer{w}, std::invalid_argument);
}

TEST_F(MagpieLocalTransformerFiles, LoaderRefusals) {
    // The kernel dimension is optional: ffn_conv1 was written as [1024, 256, 1], ffn_conv2 as [256, 1024].
    NpyWriter::write(weightFolder() / Names::ffnConv1Weight, {256, 1024}, std::vector<float>(262144));
    EXPECT_STREQ(loadFailure().what(), "Invalid .npy file at ffn_conv1_weight.npy: expected shape [1024, 256] or "
                                       "[1024, 256, 1], got [256, 1024]");
    // Rewriting the whole folder restores every file before the next damage is applied.
    MagpieBundles::writeLocalTransformer(folder_.path());

    // 3072 = 768 × 4: the first dimension is right and the second is not.
    NpyWriter::write(weightFolder() / Names::saQkvWeight, {768, 4}, std::vector<float>(3072));
    EXPECT_STREQ(loadFailure().what(),
                 "Invalid .npy file at sa_qkv_weight.npy: expected shape [768, 256], got [768, 4]");
    MagpieBundles::writeLocalTransformer(folder_.path());

    fs::remove(weightFolder() / Names::outProjBias(1));
    // A missing file is reported by its path relative to the model folder.
    EXPECT_STREQ(loadFailure().what(), "Magpie model file not found: local_transformer/out_proj_1_bias.npy");
    tallowin::test::writeFile(weightFolder() / Names::outProjBias(1), "not numpy");
    // A file that exists but is not .npy gives a different error kind from a missing one.
    EXPECT_EQ(loadFailure().kind(), MagpieError::Kind::invalidNpyFile);

    fs::remove_all(weightFolder());
    // With the whole folder gone, the error names the folder rather than its first file.
    EXPECT_STREQ(loadFailure().what(), "Magpie model file not found: local_transformer");
}
