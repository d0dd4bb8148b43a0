/*
 * Tests the segmentation processor against a coded model bundle, written to a temporary folder
 * once per suite. Coded recordings place chosen powerset classes on chosen frames, and getSegments
 * must expand each class into per-speaker activity rows. Other tests zero-pad short audio, rewrite
 * the model output into padded or float16 arrays through an instrumented wrapper, and load bundles
 * with unsupported output shapes or names. Score rows are also fed straight to both powerset
 * decoders. kindOf reports which DiarizerError kind a call throws.
 */
#include "Sonoscribe/Diarizer/Segmentation/SegmentationProcessor.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "Sonoscribe/Diarizer/Core/DiarizerError.hpp"
#include "Sonoscribe/Shared/ANEMemoryUtils.hpp"
#include "Support/DiarizerBundles.hpp"
#include "Support/InstrumentedModel.hpp"
#include "Support/TestSupport.hpp"

using namespace sonoscribe;
using sonoscribe::test::CodedSpan;
using sonoscribe::test::codedFrames;
using tallowin::test::TemporaryDirectory;

namespace {

using Row = std::vector<float>;

class SegmentationProcessorCoded : public ::testing::Test {
protected:
    // The model is loaded once for the whole suite. Teardown releases it before deleting the
    // folder that holds its bundle.
    static void SetUpTestSuite() {
        folder_ = std::make_unique<TemporaryDirectory>();
        model_ = MLModel::load(test::writeCodedSegmentationBundle(folder_->path() / "Segmentation.mlmodelc"));
    }
    static void TearDownTestSuite() {
        model_.reset();
        folder_.reset();
    }

    static std::unique_ptr<TemporaryDirectory> folder_;
    static std::shared_ptr<MLModel> model_;
};

std::unique_ptr<TemporaryDirectory> SegmentationProcessorCoded::folder_;
std::shared_ptr<MLModel> SegmentationProcessorCoded::model_;

// Returns the kind of the DiarizerError the call throws, and its message if asked. Any other
// exception propagates. A call that throws nothing records a test failure, and the
// invalidArrayBounds then returned cannot match the processingFailed every caller expects.
DiarizerError::Kind kindOf(const std::function<void()>& call, std::string* message = nullptr) {
    try {
        call();
    } catch (const DiarizerError& error) {
        if (message) *message = error.what();
        return error.kind();
    }
    ADD_FAILURE() << "no DiarizerError";
    return DiarizerError::Kind::invalidArrayBounds;
}

TEST_F(SegmentationProcessorCoded, EveryPowersetClassExpandsIntoItsSpeakers) {
    const std::vector<Row> expected = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {1, 1, 0}, {1, 0, 1}, {0, 1, 1}};
    std::vector<CodedSpan> spans;
    // Each span puts class c on frame c alone, so frame f should decode to expected[f]. Classes 0
    // to 3 are silence and single speakers; classes 4 to 6 are speaker pairs.
    for (std::int64_t c = 0; c < 7; ++c) {
        spans.push_back({0, c, c + 1, c, 1});
    }
    const auto audio = test::codedRecording(160000, spans);
    const SegmentationProcessor processor;
    const auto output = processor.getSegments(audio, *model_, 160000);

    ASSERT_EQ(output.segments.size(), 1U);
    ASSERT_EQ(output.segments[0].size(), static_cast<std::size_t>(codedFrames));
    for (std::size_t f = 0; f < expected.size(); ++f) {
        EXPECT_EQ(output.segments[0][f], expected[f]) << "class " << f;
    }
    // Frame 7 carries no span and must still decode to silence.
    EXPECT_EQ(output.segments[0][7], (Row{0, 0, 0}));
    ASSERT_TRUE(output.featureProvider);
    EXPECT_TRUE(output.featureProvider->featureValue("segments"));
}

TEST_F(SegmentationProcessorCoded, ShortAudioIsZeroPaddedToTheInputLength) {
    // Class 1 in every frame of a full window, but only the first 80,000 samples are handed over.
    const auto audio = test::codedRecording(160000, {{0, 0, codedFrames, 1, 1}});
    const SegmentationProcessor processor;
    const auto segments = processor.getSegments(std::span(audio).first(80000), *model_, 160000).segments;
    // Frame f sits at sample f × 270. Frames 0 to 296 lie below 80,000 (296 × 270 = 79,920), so
    // 297 frames keep class 1 and the zero-padded rest decode as silence.
    const std::size_t covered = 80000 / 270 + 1;  // frames whose sample lies below 80,000
    for (std::size_t f = 0; f < segments[0].size(); ++f) {
        ASSERT_EQ(segments[0][f], (f < covered ? Row{1, 0, 0} : Row{0, 0, 0})) << "frame " << f;
    }
}

TEST_F(SegmentationProcessorCoded, Float16AndPaddedOutputsAreReadThroughTheirStrides) {
    const auto audio = test::codedRecording(160000, {{0, 0, 100, 4, 1}, {0, 100, 200, 3, 1}});
    const SegmentationProcessor processor;
    const auto plain = processor.getSegments(audio, *model_, 160000).segments;

    auto instrumented = std::make_shared<test::InstrumentedModel>(model_);
    for (const bool half : {false, true}) {
        SCOPED_TRACE(half ? "float16" : "padded float32");
        // The scores are copied into an aligned float32 array with padded rows and, on the second
        // pass, converted to float16. The decoded segments must equal the plain run, so the reader
        // has to follow strides and data type.
        instrumented->rewriteOutput = [half](MLFeatureDictionary& features) {
            const auto& scores = *features.at("segments").multiArrayValue();
            // Rows padded to 16 elements: a reader that ignores strides sees the padding as scores.
            auto padded = ANEMemoryUtils::createAlignedArray(scores.shape(), MLMultiArrayDataType::float32, true);
            ANEMemoryUtils::strideAwareCopy(scores, *padded);
            features.insert_or_assign("segments",
                                      MLFeatureValue(half ? ANEMemoryUtils::convertToFloat16(*padded) : padded));
        };
        EXPECT_EQ(processor.getSegments(audio, *instrumented, 160000).segments, plain);
    }
}

TEST(SegmentationProcessorOutputs, UnsupportedOutputsAreRefusedByName) {
    TemporaryDirectory folder;
    struct Case {
        const char* name;
        test::CodedSegmentationOptions options;
        const char* message;
    };
    // Eight classes exceed the 1-to-7 range, a rank-2 output lacks the batch axis, and an output
    // named scores is not found. Each must throw processingFailed with exactly this message.
    for (const Case& c :
         {Case{"8 classes", {8, false, "segments"}, "Processing failed: Segmentation output \"segments\" has shape "
                                                    "[1, 589, 8], expected [batch, frames, 1 to 7 classes]"},
          Case{"rank 2", {7, true, "segments"}, "Processing failed: Segmentation output \"segments\" has shape "
                                                "[589, 7], expected [batch, frames, 1 to 7 classes]"},
          Case{"missing", {7, false, "scores"},
               "Processing failed: Missing segments output from segmentation model"}}) {
        SCOPED_TRACE(c.name);
        const auto model = MLModel::load(
            test::writeCodedSegmentationBundle(folder.path() / (std::string(c.name) + ".mlmodelc"), c.options));
        const std::vector<float> audio(160000, 0.0f);
        std::string message;
        EXPECT_EQ(kindOf([&] { SegmentationProcessor().getSegments(audio, *model, 160000); }, &message),
                  DiarizerError::Kind::processingFailed);
        EXPECT_EQ(message, c.message);
    }
}

TEST(SegmentationProcessorDecoding, BestClassWinsAndTiesGoToTheLowerClass) {
    struct Case {
        Row scores;
        Row speakers;
    };
    // Each row holds one frame of 7 class scores. The highest score wins and a tie goes to the
    // lowest class: for example, 0.5 in classes 1 and 2 picks class 1, speaker 0 alone.
    const std::vector<Case> cases = {
        {{0.9f, 0.1f, 0, 0, 0, 0, 0}, {0, 0, 0}},
        {{0, 0, 0, 0, 0.8f, 0.1f, 0}, {1, 1, 0}},
        {{0, 0, 0, 0, 0, 0, 2.0f}, {0, 1, 1}},
        {{0.1f, 0.5f, 0.5f, 0, 0, 0, 0}, {1, 0, 0}},        // tie of classes 1 and 2
        {{0, 0, 0, 0.7f, 0, 0.7f, 0.7f}, {0, 0, 1}},         // tie of 3, 5 and 6
        {{-1, -1, -1, -1, -1, -1, -1}, {0, 0, 0}},           // all equal: class 0
    };
    std::vector<float> scores;
    // The frames are concatenated into one flat buffer, which both decoders read as a single chunk
    // of six frames.
    for (const Case& c : cases) scores.insert(scores.end(), c.scores.begin(), c.scores.end());

    const SegmentationProcessor processor;
    const auto optimized = processor.powersetConversionOptimized(scores, 7);
    const auto fallback = SegmentationProcessor::powersetConversionFallback(scores, 7);
    ASSERT_EQ(optimized.size(), 1U);
    ASSERT_EQ(optimized[0].size(), cases.size());
    for (std::size_t f = 0; f < cases.size(); ++f) {
        EXPECT_EQ(optimized[0][f], cases[f].speakers) << "frame " << f;
    }
    // The static fallback decoder must agree frame for frame with the optimized one.
    EXPECT_EQ(fallback, optimized);

    // Fewer classes decode the same way; more than the powerset table holds are refused.
    EXPECT_EQ(processor.powersetConversionOptimized(std::vector<float>{0, 0, 1}, 3)[0], (std::vector<Row>{{0, 1, 0}}));
    EXPECT_EQ(kindOf([&] { processor.powersetConversionOptimized(std::vector<float>(8, 0), 8); }),
              DiarizerError::Kind::processingFailed);
    EXPECT_EQ(kindOf([&] { SegmentationProcessor::powersetConversionFallback(std::vector<float>(8, 0), 0); }),
              DiarizerError::Kind::processingFailed);
}

}  // namespace
