/*
 * Exercises the embedding extractor against a generated model whose embedding, as the expectations
 * show, is one-hot at the speaking voice's number. The model is wrapped so each test can count
 * model runs and inspect the input arrays. The tests check thresholding on mask weight, how short
 * clips and their masks repeat to fill the fixed window, and how long clips spill into a second
 * waveform row. They also check which malformed masks or outputs throw processingFailed and which
 * give zero embeddings.
 */
#include "Sonoscribe/Diarizer/Extraction/EmbeddingExtractor.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Sonoscribe/Diarizer/Core/DiarizerError.hpp"
#include "Support/DiarizerBundles.hpp"
#include "Support/InstrumentedModel.hpp"
#include "Support/TestSupport.hpp"

using namespace sonoscribe;
using sonoscribe::test::codedFrames;
using tallowin::test::TemporaryDirectory;

namespace {

// Frames in every full-length mask.
constexpr auto frames = static_cast<std::size_t>(codedFrames);
using Embeddings = std::vector<std::vector<float>>;

// Expected embedding for a voice: 256 values with a single 1.
std::vector<float> oneHot(std::size_t position) {
    std::vector<float> values(256, 0.0f);
    values[position] = 1.0f;
    return values;
}

// Weight 1 on frames [first, end).
std::vector<float> maskOver(std::size_t first, std::size_t end) {
    std::vector<float> mask(frames, 0.0f);
    std::fill(mask.begin() + static_cast<std::ptrdiff_t>(first), mask.begin() + static_cast<std::ptrdiff_t>(end), 1.0f);
    return mask;
}

// Row 0 of an input array, read through its strides.
std::vector<float> rowOf(const MLFeatureProvider& input, const std::string& name, std::int64_t row) {
    const auto array = input.featureValue(name)->multiArrayValue();
    std::vector<float> values(static_cast<std::size_t>(array->shape()[1]));
    for (std::size_t i = 0; i < values.size(); ++i) {
        const std::int64_t index[] = {row, static_cast<std::int64_t>(i)};
        values[i] = static_cast<float>(array->value(index));
    }
    return values;
}

class EmbeddingExtractorCoded : public ::testing::Test {
protected:
    // The bundle is written and loaded once per suite and then shared. Each test wraps it in a
    // fresh instrumented model so that call counts and input hooks start clean.
    static void SetUpTestSuite() {
        folder_ = std::make_unique<TemporaryDirectory>();
        model_ = MLModel::load(test::writeCodedEmbeddingBundle(folder_->path() / "Embedding.mlmodelc"));
    }
    static void TearDownTestSuite() {
        model_.reset();
        folder_.reset();
    }
    void SetUp() override { instrumented = std::make_shared<test::InstrumentedModel>(model_); }

    static std::unique_ptr<TemporaryDirectory> folder_;
    static std::shared_ptr<MLModel> model_;
    std::shared_ptr<test::InstrumentedModel> instrumented;
};

std::unique_ptr<TemporaryDirectory> EmbeddingExtractorCoded::folder_;
std::shared_ptr<MLModel> EmbeddingExtractorCoded::model_;

TEST_F(EmbeddingExtractorCoded, MasksUnderTheThresholdGiveZerosWithoutARun) {
    // Voice 7 talks in frames 0-99, voice 9 in frames 300-399; the middle mask weighs 9.
    const auto audio = test::codedRecording(160000, {{0, 0, 100, 1, 7}, {0, 300, 400, 1, 9}});
    EmbeddingExtractor extractor(instrumented);
    // The masks weigh 100, 9 and 100. The 9 falls under the threshold of 10, so it yields zeros
    // and the model runs only twice.
    const auto embeddings = extractor.getEmbeddings(audio, {maskOver(0, 100), maskOver(100, 109), maskOver(300, 400)},
                                                    10.0f);
    ASSERT_EQ(embeddings.size(), 3U);
    EXPECT_EQ(embeddings[0], oneHot(7));
    EXPECT_EQ(embeddings[1], std::vector<float>(256, 0.0f));
    EXPECT_EQ(embeddings[2], oneHot(9));
    EXPECT_EQ(instrumented->calls, 2);

    // A weight of exactly the threshold runs; no masks run nothing.
    EXPECT_EQ(extractor.getEmbeddings(audio, {maskOver(0, 10)}, 10.0f), Embeddings{oneHot(7)});
    EXPECT_EQ(instrumented->calls, 3);
    // No masks give no embeddings and no model run.
    EXPECT_TRUE(extractor.getEmbeddings(audio, {}, 10.0f).empty());
    EXPECT_EQ(instrumented->calls, 3);
}

// A 48000-sample clip, offset by 0.5 so no sample is zero, and a mask cycling 0 to 4, to show how
// both are repeated.
TEST_F(EmbeddingExtractorCoded, AShortClipAndItsMaskRepeatToFillTheWindow) {
    std::vector<float> clip(48000);
    for (std::size_t i = 0; i < clip.size(); ++i) clip[i] = static_cast<float>(i % 977) + 0.5f;
    std::vector<float> mask(frames);
    for (std::size_t f = 0; f < frames; ++f) mask[f] = static_cast<float>(f % 5);

    std::vector<float> waveform;
    std::vector<float> waveformRow1;
    std::vector<float> maskRow;
    instrumented->onInput = [&](const MLFeatureProvider& input) {
        waveform = rowOf(input, "waveform", 0);
        waveformRow1 = rowOf(input, "waveform", 1);
        maskRow = rowOf(input, "mask", 0);
    };
    EmbeddingExtractor(instrumented).getEmbeddings(clip, {mask}, 10.0f);

    ASSERT_EQ(waveform.size(), 160000U);
    for (std::size_t i = 0; i < waveform.size(); ++i) {
        ASSERT_EQ(waveform[i], clip[i % clip.size()]) << "sample " << i;  // three and a third times
    }
    // The second waveform row stays zero when the clip fits in one window.
    EXPECT_EQ(waveformRow1, std::vector<float>(160000, 0.0f));
    // Real audio covers 48000 of 160000 samples, or 0.3 of the frames, rounded to nearest: 0.3 ×
    // 589 = 176.7 gives 177. The mask repeats with that period.
    const std::size_t valid = (48000 * frames + 80000) / 160000;  // 177 frames of real audio
    ASSERT_EQ(valid, 177U);
    ASSERT_EQ(maskRow.size(), frames);
    for (std::size_t f = 0; f < frames; ++f) {
        ASSERT_EQ(maskRow[f], mask[f % valid]) << "frame " << f;
    }
}

TEST_F(EmbeddingExtractorCoded, ALongClipSpillsIntoTheSecondRow) {
    // 240000 samples: the first 160000 fill row 0, the next 80000 start row 1, and the rest of row
    // 1 is zero.
    std::vector<float> clip(240000);
    for (std::size_t i = 0; i < clip.size(); ++i) clip[i] = static_cast<float>(i % 1013);
    std::vector<float> row0;
    std::vector<float> row1;
    std::vector<float> maskRow;
    instrumented->onInput = [&](const MLFeatureProvider& input) {
        row0 = rowOf(input, "waveform", 0);
        row1 = rowOf(input, "waveform", 1);
        maskRow = rowOf(input, "mask", 0);
    };
    const auto mask = maskOver(0, 50);
    EmbeddingExtractor(instrumented).getEmbeddings(clip, {mask}, 10.0f);
    EXPECT_TRUE(std::equal(row0.begin(), row0.end(), clip.begin()));
    EXPECT_TRUE(std::equal(row1.begin(), row1.begin() + 80000, clip.begin() + 160000));
    EXPECT_EQ(std::vector<float>(row1.begin() + 80000, row1.end()), std::vector<float>(80000, 0.0f));
    EXPECT_EQ(maskRow, mask);  // every frame is covered: nothing repeats
}

// Each run writes and loads a bundle built with the given output size and name, then extracts
// embeddings from a one-voice recording.
TEST(EmbeddingExtractorOutputs, MalformedMasksAndOutputsAreRefusedOrZeroed) {
    TemporaryDirectory folder;
    const auto audio = test::codedRecording(160000, {{0, 0, 100, 1, 7}});
    const auto run = [&](const test::CodedEmbeddingOptions& options, const std::vector<std::vector<float>>& masks,
                         float threshold) {
        const auto model = MLModel::load(test::writeCodedEmbeddingBundle(
            folder.path() / (options.outputName + std::to_string(options.size) + ".mlmodelc"), options));
        return EmbeddingExtractor(model).getEmbeddings(audio, masks, threshold);
    };
    const auto expectFailure = [](const std::function<void()>& call, const std::string& message) {
        try {
            call();
            ADD_FAILURE() << "no error for " << message;
        } catch (const DiarizerError& error) {
            EXPECT_EQ(error.kind(), DiarizerError::Kind::processingFailed);
            EXPECT_EQ(std::string(error.what()), "Processing failed: " + message);
        }
    };
    // A 128-value output is refused because 256 values per row are expected.
    expectFailure([&] { run({128, "embedding"}, {maskOver(0, 100)}, 10.0f); },
                  "Embedding output \"embedding\" has shape [3, 128], expected at least 256 values per row");
    // Masks of 589 and 10 frames differ in length, so the call is refused.
    expectFailure([&] { run({}, {maskOver(0, 100), std::vector<float>(10, 1.0f)}, 10.0f); },
                  "Speaker masks differ in length: 10 and 589 frames");
    // Under a threshold of 0, an empty mask's weight of 0 qualifies, so the mask reaches the check
    // that refuses it.
    expectFailure([&] { run({}, {{}, {}}, 0.0f); }, "Speaker mask holds no frames");
    // Empty masks under a positive threshold never reach the model.
    EXPECT_EQ(run({}, {{}}, 10.0f), Embeddings{std::vector<float>(256, 0.0f)});
    // A prediction without an "embedding" output gives zeros.
    EXPECT_EQ(run({256, "voice"}, {maskOver(0, 100)}, 10.0f), Embeddings{std::vector<float>(256, 0.0f)});
}

}  // namespace
