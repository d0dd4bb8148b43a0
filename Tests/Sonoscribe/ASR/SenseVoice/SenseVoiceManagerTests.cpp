/*
 * Tests `SenseVoiceManager` on coded SenseVoice models whose encoder hook records the speech
 * shape, the speech length, and the language and text-normalisation ids of each call. Audio is
 * scripted frame by frame with ids that the coded encoder gives back as CTC positions, so each
 * expected string follows from the script. The tests check that the caller's ids reach the encoder
 * and tags are removed, and how greedy CTC collapses repeats and drops blanks. They also cover
 * bucketing and cutting to 1800 frames, logits read as given, named errors for missing or
 * misshapen outputs, and calls from several threads never overlapping.
 */
#include <algorithm>
#include <atomic>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sndfile.h>

#include "Sonoscribe/ASR/Parakeet/ASRError.hpp"
#include "Sonoscribe/ASR/SenseVoice/SenseVoiceManager.hpp"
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
using Frame = ParaformerBundles::Frame;
using Shape = std::vector<std::int64_t>;

// Reads element 0 of a named input array as an integer, for scalar inputs such as lengths and ids.
std::int64_t scalarInput(const MLFeatureProvider& input, std::string_view name) {
    return static_cast<std::int64_t>(input.featureValue(name)->multiArrayValue()->value(std::size_t{0}));
}

// One frame per id.
std::vector<float> frameIds(std::int64_t frames, const std::vector<double>& ids) {
    // Each id becomes its own scripted frame.
    std::vector<Frame> script;
    for (double id : ids) script.push_back({0, id, 0});
    return ParaformerBundles::samples(frames, script);
}

// The coded SenseVoice models, instrumented: what the encoder was given is recorded.
class SenseVoiceManagerTest : public ::testing::Test {
protected:
    // The folder is written once per suite, but `SetUp` reloads the models for every test, so
    // hooks set by one test never reach another.
    static void SetUpTestSuite() {
        directory_ = std::make_unique<tallowin::test::TemporaryDirectory>();
        ParaformerBundles::writeSenseVoiceFolder(directory_->path());
    }
    static void TearDownTestSuite() { directory_.reset(); }

    void SetUp() override {
        models = SenseVoiceModels::load(directory_->path(), SenseVoiceEncoderPrecision::int8);
        // The wrapped preprocessor and encoder let tests watch inputs and rewrite outputs.
        preprocessor = test::instrument(models.preprocessor);
        encoder = test::instrument(models.encoder);
        // Shape and length are overwritten on each call and show only the latest one, while the
        // ids are appended to record every call.
        encoder->onInput = [this](const MLFeatureProvider& input) {
            speechShape = input.featureValue("speech")->multiArrayValue()->shape();
            speechLength = scalarInput(input, "speech_lengths");
            languages.push_back(scalarInput(input, "language"));
            textNorms.push_back(scalarInput(input, "textnorm"));
        };
    }

    SenseVoiceModels models;
    std::shared_ptr<InstrumentedModel> preprocessor, encoder;
    Shape speechShape;
    // -1 until the encoder has been called.
    std::int64_t speechLength = -1;
    std::vector<std::int64_t> languages, textNorms;

private:
    static inline std::unique_ptr<tallowin::test::TemporaryDirectory> directory_;
};

TEST_F(SenseVoiceManagerTest, TheCallersIdsReachTheEncoderOnEveryCallAndTagsAreRemoved) {
    const std::vector<float> audio = ParaformerBundles::utterance(300, {{3}, {4}, {5}, {6}});
    SenseVoiceManager tagged(models, 9, 13);  // "<|zh|>" and "<|withitn|>" echoed after the frames
    EXPECT_EQ(tagged.transcribe(audio), "你好世界");
    EXPECT_EQ(tagged.transcribe(audio), "你好世界");
    // Two calls each carried both ids, so the ids are passed on every call and not only on the
    // first.
    EXPECT_EQ(languages, (std::vector<std::int64_t>{9, 9}));
    EXPECT_EQ(textNorms, (std::vector<std::int64_t>{13, 13}));
    // 300 frames go in a 512-frame bucket, while `speech_lengths` carries the 300 real frames.
    EXPECT_EQ(speechShape, (Shape{1, 512, 560}));
    EXPECT_EQ(speechLength, 300);

    // Echoes of plain pieces show that positions T and T + 1 are decoded, and nothing after T + 4.
    SenseVoiceManager plain(models, 17, 18);
    EXPECT_EQ(plain.transcribe(audio), "你好世界xy");
}

TEST_F(SenseVoiceManagerTest, GreedyCtcCollapsesAgainstThePreviousPositionAndDropsBlanks) {
    struct Case {
        const char* name;
        std::vector<double> ids;
        std::string text;
    };
    // In the first case the repeated 5 collapses to one 世, the blank 0 lets the next 5 emit again,
    // and 7, 7 collapses to one "▁hello", whose word mark becomes a leading space.
    const Case cases[] = {
        {"5, 5, 0, 5, 7, 7", {5, 5, 0, 5, 7, 7}, "世世 hello"},
        {"only blanks", {0, 0, 0}, ""},
        {"tags before ▁hello", {9, 11, 12, 7}, "hello"},
        {"words", {7, 0, 8}, "hello world"},
        {"a tag between words stays a gap", {7, 10, 8}, "hello world"},
    };
    SenseVoiceManager manager(models, 0, 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(manager.transcribe(frameIds(8, c.ids)), c.text);
        // Eight frames fall in the smallest bucket, 128.
        EXPECT_EQ(speechShape, (Shape{1, 128, 560}));
    }
}

TEST_F(SenseVoiceManagerTest, NoFramesStillDecodeTheFourQueryPositions) {
    // The preprocessor is made to return zero frames, so the encoder sees a length of 0 in a
    // 128-frame bucket, and only the echoed ids 17 and 18 decode, as "xy".
    preprocessor->rewriteOutput = [](MLFeatureDictionary& outputs) {
        outputs.insert_or_assign("features",
                                 MLFeatureValue(MLMultiArray::make({1, 0, 560}, MLMultiArrayDataType::float32)));
    };
    SenseVoiceManager manager(models, 17, 18);
    EXPECT_EQ(manager.transcribe(ParaformerBundles::samples(2)), "xy");
    EXPECT_EQ(speechShape, (Shape{1, 128, 560}));
    EXPECT_EQ(speechLength, 0);
}

TEST_F(SenseVoiceManagerTest, FramesPast1800AreCutWithAWarning) {
    struct Case {
        std::int64_t frames;
        std::int64_t bucket;
        std::int64_t used;
        std::string warning;  // empty: none
    };
    // 1025 frames fit the 1800 bucket whole; 1801 and 2000 are cut to 1800 with a warning, which
    // drops the last frame and the id 4 it carries.
    const Case cases[] = {
        {1025, 1800, 1025, ""},
        {1801, 1800, 1800, "Audio exceeds max length; truncating 1801 → 1800 frames"},
        {2000, 1800, 1800, "Audio exceeds max length; truncating 2000 → 1800 frames"},
    };
    SenseVoiceManager manager(models, 17, 18);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.frames);
        std::vector<Frame> script(static_cast<std::size_t>(c.frames));
        script[0] = {0, 3, 0};
        script.back() = {0, 4, 0};  // cut when past 1800
        tallowin::test::CapturedOutput captured;
        const std::string text = manager.transcribe(ParaformerBundles::samples(c.frames, script));
        captured.restore();
        // 你 comes from id 3 in the first frame, 好 from id 4 in the last frame, and "xy" from the
        // echoed ids 17 and 18.
        EXPECT_EQ(text, c.warning.empty() ? "你好xy" : "你xy");
        EXPECT_EQ(speechShape, (Shape{1, c.bucket, 560}));
        EXPECT_EQ(speechLength, c.used);
        const std::string logged = captured.error();
        if (c.warning.empty()) {
            EXPECT_EQ(logged.find("[WARN]"), std::string::npos) << logged;
        } else {
            EXPECT_NE(logged.find("[WARN] [Sonoscribe.SenseVoiceManager] " + c.warning), std::string::npos) << logged;
        }
    }
}

TEST_F(SenseVoiceManagerTest, ScoresAreReadAsGivenFewerPositionsAndNaNAtTheBlank) {
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    // The logits are laid out as [1, 3, 20], so position p and id v sit at index p × 20 + v.
    std::vector<double> scores(3 * 20, 0);
    scores[0] = nan;  // position 0: NaN at id 0 keeps the blank although id 3 scores higher
    scores[3] = 1;
    scores[20 + 4] = 1;  // position 1: id 4
    scores[40 + 4] = 1;  // position 2: id 4 again, held
    // The replaced logits ignore the scripted frames, so only these 3 positions decode; the id 4
    // repeated at position 2 collapses into one 好.
    encoder->rewriteOutput = [&](MLFeatureDictionary& outputs) {
        outputs.insert_or_assign("ctc_logits", MLFeatureValue(test::makeArray({1, 3, 20}, scores)));
    };
    SenseVoiceManager manager(models, 0, 0);
    EXPECT_EQ(manager.transcribe(frameIds(8, {5, 6, 7, 8})), "好");
}

TEST_F(SenseVoiceManagerTest, MissingOrMisshapenOutputsAreNamed) {
    using Rewrite = std::function<void(MLFeatureDictionary&)>;
    // Builds a hook that puts an array of the given shape in place of the named output.
    const auto replace = [](const char* name, Shape shape) -> Rewrite {
        return [=](MLFeatureDictionary& outputs) {
            outputs.insert_or_assign(name, MLFeatureValue(MLMultiArray::make(shape, MLMultiArrayDataType::float32)));
        };
    };
    struct Case {
        std::shared_ptr<InstrumentedModel> model;
        Rewrite rewrite;
        std::string message;
    };
    const Case cases[] = {
        {preprocessor, [](MLFeatureDictionary& outputs) { outputs.erase("features"); },
         "SenseVoice preprocessor produced no `features`"},
        {preprocessor, replace("features", {1, 8, 80}),
         "SenseVoice preprocessor output `features` has shape [1, 8, 80], expected [1, frames, 560]"},
        {encoder, [](MLFeatureDictionary& outputs) { outputs.erase("ctc_logits"); },
         "SenseVoice encoder produced no `ctc_logits`"},
        {encoder, replace("ctc_logits", {12, 20}),
         "SenseVoice encoder output `ctc_logits` has shape [12, 20], expected [1, positions, vocabulary ≥ 1]"},
        {encoder, replace("ctc_logits", {1, 12, 0}),
         "SenseVoice encoder output `ctc_logits` has shape [1, 12, 0], expected [1, positions, vocabulary ≥ 1]"},
    };
    // Each case puts a hook on one model and clears it afterwards, because the fixture's models
    // are shared by every case in the loop.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        c.model->rewriteOutput = c.rewrite;
        SenseVoiceManager manager(models, 0, 15);
        try {
            manager.transcribe(frameIds(8, {3}));
            ADD_FAILURE() << "transcribed";
        } catch (const ASRError& error) {
            // Every malformed output is reported as a `processingFailed` error whose message is
            // prefixed with "ASR processing failed: ".
            EXPECT_EQ(error.kind(), ASRError::Kind::processingFailed);
            EXPECT_EQ(error.what(), "ASR processing failed: " + c.message);
        }
        c.model->rewriteOutput = nullptr;
    }
}

TEST_F(SenseVoiceManagerTest, TranscribesAnAudioFileOneCallAtATime) {
    const tallowin::test::TemporaryDirectory folder;
    const fs::path file = folder.path() / "utterance.wav";
    tallowin::test::writeAudioFile(file, SF_FORMAT_WAV | SF_FORMAT_FLOAT, 16000, 1,
                                   ParaformerBundles::utterance(300, {{7}, {8}}));
    std::atomic<int> inFlight{0};
    std::atomic<int> most{0};
    // `inFlight` rises when a call enters the preprocessor and falls when it reaches the encoder.
    // `most` keeps the peak, and the yield widens the window in which two calls could overlap.
    preprocessor->onInput = [&](const MLFeatureProvider&) {
        most = std::max(most.load(), ++inFlight);
        std::this_thread::yield();
    };
    encoder->onInput = [&](const MLFeatureProvider&) { --inFlight; };
    SenseVoiceManager manager(models, 0, 15);
    std::atomic<int> correct{0};
    std::vector<std::thread> callers;
    for (int i = 0; i < 4; ++i) {
        callers.emplace_back([&] {
            // Four threads make 3 calls each, so all 12 results must be correct.
            for (int call = 0; call < 3; ++call) correct += manager.transcribe(file) == "hello world" ? 1 : 0;
        });
    }
    for (auto& caller : callers) caller.join();
    EXPECT_EQ(correct, 12);
    // A peak of 1 shows that no two calls were ever between preprocessing and encoding at the same
    // time.
    EXPECT_EQ(most, 1);
    // A file that does not exist makes `transcribe` throw.
    EXPECT_ANY_THROW(manager.transcribe(folder.path() / "missing.wav"));
}

}  // namespace
}  // namespace sonoscribe
