/*
 * Tests that ParaformerManager::transcribe turns audio into text through four coded models:
 * preprocessor, encoder, CIF alphas and decoder. The model folder is written once per suite, but
 * each test reloads the models and wraps all four with InstrumentedModel hooks. The encoder hook
 * records the padded speech shape and true frame count, and the decoder hook records `elen` and
 * `tn`; other hooks rewrite a model's outputs. The cases check bucket padding, frame and token
 * cut-offs, picking the best id, naming of bad outputs, and that concurrent calls never overlap.
 */
#include <algorithm>
#include <atomic>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sndfile.h>

#include "Sonoscribe/ASR/Paraformer/ParaformerManager.hpp"
#include "Sonoscribe/ASR/Parakeet/ASRError.hpp"
#include "Support/CapturedOutput.hpp"
#include "Support/InstrumentedModel.hpp"
#include "Support/MultiArrays.hpp"
#include "Support/ParaformerBundles.hpp"
#include "Support/TestAudio.hpp"
#include "Support/TestSupport.hpp"

namespace sonoscribe {
namespace {

namespace fs = std::filesystem;
using test::InstrumentedModel;
using test::ParaformerBundles;
using Shape = std::vector<std::int64_t>;

// Reads element 0 of the named multi-array input as an integer, which is how the length and count
// inputs are carried.
std::int64_t scalarInput(const MLFeatureProvider& input, std::string_view name) {
    return static_cast<std::int64_t>(input.featureValue(name)->multiArrayValue()->value(std::size_t{0}));
}

// The coded Paraformer models, instrumented: what each run was given is recorded.
class ParaformerManagerTest : public ::testing::Test {
protected:
    // Writing the bundles happens once for the whole suite; only loading is repeated per test.
    static void SetUpTestSuite() {
        directory_ = std::make_unique<tallowin::test::TemporaryDirectory>();
        ParaformerBundles::writeParaformerFolder(directory_->path());
    }
    static void TearDownTestSuite() { directory_.reset(); }

    // Models are reloaded for every test, so hooks or output rewrites set in one test cannot leak
    // into the next.
    void SetUp() override {
        models = ParaformerModels::load(directory_->path(), ParaformerPrecision::fp16);
        // The hooks set on these handles fire when a manager built from `models` runs the models,
        // as every test below relies on.
        preprocessor = test::instrument(models.preprocessor);
        encoder = test::instrument(models.encoder);
        alphas = test::instrument(models.cifAlphas);
        decoder = test::instrument(models.decoder);
        // The encoder sees `speech` padded to a bucket, while `speech_lengths` carries the real
        // frame count.
        encoder->onInput = [this](const MLFeatureProvider& input) {
            speechShape = input.featureValue("speech")->multiArrayValue()->shape();
            speechLength = scalarInput(input, "speech_lengths");
        };
        // Whatever the encoder bucket, the decoder is always fed 512 encoder frames and 128 token
        // slots; only `elen` and `tn` say how many are real.
        decoder->onInput = [this](const MLFeatureProvider& input) {
            EXPECT_EQ(input.featureValue("enc")->multiArrayValue()->shape(), (Shape{1, 512, 512}));
            EXPECT_EQ(input.featureValue("ac")->multiArrayValue()->shape(), (Shape{1, 128, 512}));
            elen = scalarInput(input, "elen");
            tn = scalarInput(input, "tn");
        };
    }

    ParaformerModels models;
    std::shared_ptr<InstrumentedModel> preprocessor, encoder, alphas, decoder;
    Shape speechShape;
    // Starts at -1 so that a value of 0 can only come from an actual encoder run.
    std::int64_t speechLength = -1;
    // Empty means the decoder has not run since the last reset.
    std::optional<std::int64_t> elen, tn;

private:
    static inline std::unique_ptr<tallowin::test::TemporaryDirectory> directory_;
};

// The buckets in the table are 128, 256 or 512, the smallest that holds the frames: 64 and 100
// give 128, 129 and 200 give 256, and 300 gives 512. Ids 0 to 2 decode to no text, so three tokens
// can still yield an empty string.
TEST_F(ParaformerManagerTest, CondensesFramesIntoTokensAndReadsTheBestIdOfEachPosition) {
    using Frame = ParaformerBundles::Frame;
    struct Case {
        const char* name;
        std::vector<float> audio;
        std::string text;
        std::int64_t bucket;
        std::int64_t frames;
        std::optional<std::int64_t> tokens;  // none: the decoder does not run
    };
    // Four quarter-weight frames add up to exactly one token. It reads as "世", which is the text
    // for id 5 in the first case, so on a tie the lower id wins.
    const std::vector<Frame> tie(4, Frame{0.25, 7, 2});  // ids 5 and 9 score alike
    const Case cases[] = {
        {"300 frames", ParaformerBundles::utterance(300, {{3}, {4}, {5}, {6}}), "你好世界", 512, 300, 4},
        {"129 frames", ParaformerBundles::utterance(129, {{7, 2}, {8, 8}}), "hello world", 256, 129, 2},
        {"tie at ids 5 and 9", ParaformerBundles::samples(100, tie), "世", 128, 100, 1},
        {"only ids below 3", ParaformerBundles::utterance(200, {{0}, {1}, {2}}), "", 256, 200, 3},
        {"nothing fires", ParaformerBundles::samples(64), "", 128, 64, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Cleared per case, so the case where nothing fires proves that the decoder did not run in
        // that case.
        elen.reset();
        tn.reset();
        ParaformerManager manager(models);
        EXPECT_EQ(manager.transcribe(c.audio), c.text);
        EXPECT_EQ(speechShape, (Shape{1, c.bucket, 560}));
        EXPECT_EQ(speechLength, c.frames);
        EXPECT_EQ(tn, c.tokens);
        // When the decoder runs, `elen` is the real frame count, not the padded bucket.
        EXPECT_EQ(elen, c.tokens ? std::optional(c.frames) : std::nullopt);
    }
}

// With zero preprocessor frames, the encoder still runs on an all-padding 128 bucket with length
// 0, and alphas run once. No token fires, so the decoder is skipped and the text is empty.
TEST_F(ParaformerManagerTest, NoFramesRunTheEncoderAndAlphasButNotTheDecoder) {
    preprocessor->rewriteOutput = [](MLFeatureDictionary& outputs) {
        outputs.insert_or_assign("features",
                                 MLFeatureValue(MLMultiArray::make({1, 0, 560}, MLMultiArrayDataType::float32)));
    };
    ParaformerManager manager(models);
    EXPECT_EQ(manager.transcribe(ParaformerBundles::samples(4)), "");
    EXPECT_EQ(speechShape, (Shape{1, 128, 560}));
    EXPECT_EQ(speechLength, 0);
    EXPECT_EQ(alphas->calls, 1);
    EXPECT_EQ(decoder->calls, 0);
}

// In `late`, the first four frames carry a quarter weight each and fire one token, id 3 ("你").
// Frame 512 alone would fire id 4, but it lies past the 512-frame cut, so one token remains. In
// `many`, 129 tokens alternate between ids 17 and 18. Only 128 are kept, which gives 64 copies of
// "xy", while `elen` stays 129 because 129 frames fit.
TEST_F(ParaformerManagerTest, FramesPast512AndTokensPast128AreCutWithAWarning) {
    // Frame 512 would fire a token of its own.
    std::vector<ParaformerBundles::Frame> late(513);
    std::fill_n(late.begin(), 4, ParaformerBundles::Frame{0.25, 3, 0});
    late[512] = {1.0, 4, 0};
    // 129 frames of weight 1 fire 129 tokens.
    std::vector<ParaformerBundles::Frame> many;
    for (int i = 0; i < 129; ++i) many.push_back({1.0, i % 2 == 0 ? 17.0 : 18.0, 0});
    std::string pairs;
    for (int i = 0; i < 64; ++i) pairs += "xy";

    struct Case {
        std::vector<float> audio;
        std::string text;
        std::string warning;
        std::int64_t frames;
        std::int64_t tokens;
    };
    const Case cases[] = {
        {ParaformerBundles::samples(513, late), "你", "audio too long (513 frames); truncating to 512", 512, 1},
        {ParaformerBundles::samples(129, many), pairs, "too many tokens (129 tokens); truncating to 128", 129, 128},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.warning);
        ParaformerManager manager(models);
        // Output is captured only around the call, and `restore` must come before reading
        // `error()`.
        tallowin::test::CapturedOutput captured;
        const std::string text = manager.transcribe(c.audio);
        captured.restore();
        EXPECT_EQ(text, c.text);
        // Warnings go to the error stream with this level and component prefix.
        EXPECT_NE(captured.error().find("[WARN] [Sonoscribe.ParaformerManager] " + c.warning), std::string::npos)
            << captured.error();
        EXPECT_EQ(elen, c.frames);
        EXPECT_EQ(tn, c.tokens);
    }
}

// Logits are 3 positions × 20 ids. Position 0 is all NaN except id 3 at -1, so id 3 ("你") wins.
// Position 1 is all minus infinity and resolves to the blank. At position 2, id 4 scores highest
// but has no vocabulary entry and adds nothing, and id 6 at 0.5 is not chosen instead. Only "你"
// remains.
TEST_F(ParaformerManagerTest, NaNNeverWinsAnAllMinusInfinityRowGivesTheBlankAndUnknownIdsAddNothing) {
    constexpr float nan = std::numeric_limits<float>::quiet_NaN();
    constexpr float minusInfinity = -std::numeric_limits<float>::infinity();
    decoder->rewriteOutput = [&](MLFeatureDictionary& outputs) {
        std::vector<double> scores(3 * 20, nan);
        scores[3] = -1;                                                      // position 0: id 3 among NaN
        std::fill(scores.begin() + 20, scores.begin() + 40, minusInfinity);  // position 1: the blank
        std::fill(scores.begin() + 40, scores.end(), 0);
        scores[40 + 4] = 1;  // position 2: id 4, not in the vocabulary
        scores[40 + 6] = 0.5;
        outputs.insert_or_assign("logits", MLFeatureValue(test::makeArray({1, 3, 20}, scores)));
    };
    // Id 4 is removed before the manager is built, so that it has no text.
    models.vocabulary.erase(4);
    ParaformerManager manager(models);
    EXPECT_EQ(manager.transcribe(ParaformerBundles::utterance(64, {{8}, {8}, {8}})), "你");
}

// Writes the coded utterance as 16 kHz mono float WAV and goes through the file overload. A
// missing file must throw, though the error type is left open.
TEST_F(ParaformerManagerTest, TranscribesAnAudioFile) {
    const tallowin::test::TemporaryDirectory folder;
    const fs::path file = folder.path() / "utterance.wav";
    tallowin::test::writeAudioFile(file, SF_FORMAT_WAV | SF_FORMAT_FLOAT, 16000, 1,
                                   ParaformerBundles::utterance(300, {{7}, {8}}));
    ParaformerManager manager(models);
    EXPECT_EQ(manager.transcribe(file), "hello world");
    EXPECT_ANY_THROW(manager.transcribe(folder.path() / "missing.wav"));
}

// Each case corrupts one model output and expects a processingFailed ASRError whose message gives
// the model, the output and the shape. The limits follow from the 300-frame, 4-token utterance.
// `enc_out` needs at least 300 frames of width 512, `alphas` needs at least 300 values, and
// `logits` needs rank 3 with at least 4 positions and a non-empty vocabulary.
TEST_F(ParaformerManagerTest, MissingOrMisshapenOutputsAreNamed) {
    using Rewrite = std::function<void(MLFeatureDictionary&)>;
    const auto replace = [](const char* name, Shape shape) -> Rewrite {
        return [=](MLFeatureDictionary& outputs) {
            outputs.insert_or_assign(name, MLFeatureValue(MLMultiArray::make(shape, MLMultiArrayDataType::float32)));
        };
    };
    const auto drop = [](const char* name) -> Rewrite {
        return [=](MLFeatureDictionary& outputs) { outputs.erase(name); };
    };
    struct Case {
        std::shared_ptr<InstrumentedModel> model;
        Rewrite rewrite;
        std::string message;
    };
    const Case cases[] = {
        {preprocessor, drop("features"), "Paraformer preprocessor produced no `features`"},
        {preprocessor, replace("features", {300, 560}),
         "Paraformer preprocessor output `features` has shape [300, 560], expected [1, frames, 560]"},
        {preprocessor, replace("features", {1, 300, 559}),
         "Paraformer preprocessor output `features` has shape [1, 300, 559], expected [1, frames, 560]"},
        {encoder, drop("enc_out"), "Paraformer encoder produced no `enc_out`"},
        {encoder, replace("enc_out", {1, 299, 512}),
         "Paraformer encoder output `enc_out` has shape [1, 299, 512], expected [1, at least 300, 512]"},
        {encoder, replace("enc_out", {1, 512, 511}),
         "Paraformer encoder output `enc_out` has shape [1, 512, 511], expected [1, at least 300, 512]"},
        {alphas, drop("alphas"), "Paraformer CifAlphas produced no `alphas`"},
        {alphas, replace("alphas", {1, 299}),
         "Paraformer CifAlphas output `alphas` has shape [1, 299], expected at least 300 values"},
        {decoder, drop("logits"), "Paraformer decoder produced no `logits`"},
        {decoder, replace("logits", {4, 20}),
         "Paraformer decoder output `logits` has shape [4, 20], expected [1, at least 4, vocabulary ≥ 1]"},
        {decoder, replace("logits", {1, 4, 0}),
         "Paraformer decoder output `logits` has shape [1, 4, 0], expected [1, at least 4, vocabulary ≥ 1]"},
        {decoder, replace("logits", {1, 3, 20}),
         "Paraformer decoder output `logits` has shape [1, 3, 20], expected [1, at least 4, vocabulary ≥ 1]"},
    };
    const std::vector<float> audio = ParaformerBundles::utterance(300, {{3}, {4}, {5}, {6}});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        c.model->rewriteOutput = c.rewrite;
        ParaformerManager manager(models);
        try {
            manager.transcribe(audio);
            ADD_FAILURE() << "transcribed";
        } catch (const ASRError& error) {
            EXPECT_EQ(error.kind(), ASRError::Kind::processingFailed);
            EXPECT_EQ(error.what(), "ASR processing failed: " + c.message);
        }
        // The models are shared across cases, so each rewrite is undone before the next case.
        c.model->rewriteOutput = nullptr;
    }
}

// `inFlight` rises when a preprocessor run starts and falls when the decoder starts. A peak of 1
// means no two of the 12 calls (4 threads × 3) ever overlapped between those points.
TEST_F(ParaformerManagerTest, CallsRunOneAtATime) {
    std::atomic<int> inFlight{0};
    std::atomic<int> most{0};
    preprocessor->onInput = [&](const MLFeatureProvider&) {
        most = std::max(most.load(), ++inFlight);
        // Yields inside the window so another thread has the chance to enter it if nothing
        // serialises the calls.
        std::this_thread::yield();
    };
    decoder->onInput = [&](const MLFeatureProvider&) { --inFlight; };
    ParaformerManager manager(models);
    const std::vector<float> audio = ParaformerBundles::utterance(128, {{3}, {4}});
    std::vector<std::thread> callers;
    std::atomic<int> correct{0};
    for (int i = 0; i < 4; ++i) {
        callers.emplace_back([&] {
            for (int call = 0; call < 3; ++call) correct += manager.transcribe(audio) == "你好" ? 1 : 0;
        });
    }
    for (auto& caller : callers) caller.join();
    EXPECT_EQ(correct, 12);
    EXPECT_EQ(most, 1);
}

}  // namespace
}  // namespace sonoscribe
