/*
 * Tests the EOU RNNT greedy decoder against decoder and joint bundles written once per suite. Each
 * bundle is wrapped in InstrumentedModel, so tests can count calls, record inputs, inject failures
 * and rewrite outputs. Encoder outputs carry up to two codes per frame in channels 0 and 1, either
 * laid out plainly or stored time-major and read through strides. Checks cover emission of at most
 * two symbols per frame, the stop at end of utterance, the skipFrames and validOutLen limits, and
 * hypothesis state that carries across calls until resetState. They also check that every failure
 * leaves the state untouched and that only the last step of a longer prediction output reaches the
 * joint.
 */
#include "Sonoscribe/ASR/Parakeet/Streaming/EOU/RnntDecoder.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Platform/CoreML/MLModelError.hpp"
#include "Sonoscribe/ASR/Parakeet/ASRError.hpp"
#include "Support/EouBundles.hpp"
#include "Support/InstrumentedModel.hpp"
#include "Support/MultiArrays.hpp"
#include "Support/TestSupport.hpp"

using namespace sonoscribe;
using sonoscribe::test::EouBundles;
using sonoscribe::test::EouFrame;
using sonoscribe::test::InstrumentedModel;
using sonoscribe::test::arrayValues;
using sonoscribe::test::makeArray;
namespace fs = std::filesystem;

namespace {

// The code the joint bundle reports as end of utterance.
constexpr double kEou = EouBundles::kEou;

// An encoder output [1, 4, T]: frame t's first code in channel 0, its second in channel 1.
std::shared_ptr<MLMultiArray> encoderOutput(const std::vector<EouFrame>& frames) {
    const auto count = static_cast<std::int64_t>(frames.size());
    auto array = MLMultiArray::make({1, EouBundles::kEncoderWidth, count}, MLMultiArrayDataType::float32);
    for (std::int64_t t = 0; t < count; ++t) {
        array->setValue(std::vector<std::int64_t>{0, 0, t}, frames[static_cast<std::size_t>(t)].first);
        array->setValue(std::vector<std::int64_t>{0, 1, t}, frames[static_cast<std::size_t>(t)].second);
    }
    return array;
}

// The same values laid out time-major ([1, T, 4] in memory) and seen as [1, 4, T] through strides.
std::shared_ptr<MLMultiArray> transposedEncoderOutput(const std::vector<EouFrame>& frames) {
    const auto count = static_cast<std::int64_t>(frames.size());
    const std::int64_t width = EouBundles::kEncoderWidth;
    auto storage = MLMultiArray::make({1, count, width}, MLMultiArrayDataType::float32);
    for (std::int64_t t = 0; t < count; ++t) {
        storage->setValue(std::vector<std::int64_t>{0, t, 0}, frames[static_cast<std::size_t>(t)].first);
        storage->setValue(std::vector<std::int64_t>{0, t, 1}, frames[static_cast<std::size_t>(t)].second);
    }
    // With strides {count*width, 1, width}, element [0, c, t] of the view reads storage offset
    // t*width + c, which is where [0, t, c] was written.
    return MLMultiArray::view(storage, 0, {1, width, count}, {count * width, 1, width});
}

class EouRnntDecoder : public ::testing::Test {
protected:
    // The bundles are written once for the suite; the folder is held by a static pointer and
    // deleted in TearDownTestSuite.
    static void SetUpTestSuite() {
        folder_ = new tallowin::test::TemporaryDirectory();
        EouBundles::writeDecoder(folder_->path() / "decoder.mlmodelc");
        EouBundles::writeJoint(folder_->path() / "joint_decision.mlmodelc");
    }
    static void TearDownTestSuite() {
        delete folder_;
        folder_ = nullptr;
    }

    EouRnntDecoder()
        : predictor_(std::make_shared<InstrumentedModel>(MLModel::load(folder_->path() / "decoder.mlmodelc"))),
          joint_(std::make_shared<InstrumentedModel>(MLModel::load(folder_->path() / "joint_decision.mlmodelc"))),
          decoder_(predictor_, joint_) {
        // Each prediction run records the token fed and h_in[0], the state it started from.
        predictor_->onInput = [this](const MLFeatureProvider& input) {
            fedTokens_.push_back(input.featureValue("targets")->multiArrayValue()->value(0));
            fedStates_.push_back(input.featureValue("h_in")->multiArrayValue()->value(0));
        };
    }

    static inline tallowin::test::TemporaryDirectory* folder_ = nullptr;
    std::shared_ptr<InstrumentedModel> predictor_;
    std::shared_ptr<InstrumentedModel> joint_;
    RnntDecoder decoder_;
    std::vector<double> fedTokens_;
    std::vector<double> fedStates_;
};

struct DecodeCase {
    const char* name;
    std::vector<EouFrame> frames;
    std::int64_t skipFrames;
    std::optional<std::int64_t> validOutLen;
    std::vector<std::int64_t> tokens;
    std::vector<std::int64_t> tokenFrames;
    bool eou;
    // Joint calls must match prediction calls, since each joint step follows one prediction on the
    // current token.
    int predictions;  // of each model
};

}  // namespace

// Trace of the first case: frame 0 emits 5 and then 6, reaching the two-symbol limit. Frame 1 is
// blank. That makes three predictions and three joint calls.
TEST_F(EouRnntDecoder, DecodesFramesGreedilyUpToTwoSymbolsAndStopsAtTheEndOfUtterance) {
    const std::vector<DecodeCase> cases = {
        {"two tokens at one frame, never a third", {{5, 6}, {0, 0}}, 0, std::nullopt, {5, 6}, {0, 0}, false, 3},
        {"a blank ends its frame at once", {{0, 0}, {7, 0}, {7, 0}}, 0, std::nullopt, {7}, {1}, false, 4},
        {"end of utterance after tokens", {{5, kEou}, {8, 0}}, 0, std::nullopt, {5}, {0}, true, 2},
        {"end of utterance first", {{kEou, 5}, {8, 0}}, 0, std::nullopt, {}, {}, true, 1},
        {"validOutLen beyond T decodes T frames", {{5, 0}, {6, 0}}, 0, 10, {5, 6}, {0, 1}, false, 4},
        {"validOutLen cuts the frames", {{5, 0}, {6, 0}}, 0, 1, {5}, {0}, false, 2},
        {"skipFrames at the end", {{5, 0}, {6, 0}}, 2, std::nullopt, {}, {}, false, 0},
        {"skipFrames beyond validOutLen", {{5, 0}, {6, 0}}, 1, 1, {}, {}, false, 0},
        {"skipFrames starts later", {{5, 0}, {6, 0}}, 1, std::nullopt, {6}, {1}, false, 2},
        {"a negative skipFrames counts as 0", {{5, 0}, {6, 0}}, -3, std::nullopt, {5, 6}, {0, 1}, false, 4},
    };
    for (const DecodeCase& c : cases) {
        SCOPED_TRACE(c.name);
        for (bool transposed : {false, true}) {
            // Each case starts from a fresh hypothesis, and the counters are zeroed so that
            // predictions counts only this decode.
            decoder_.resetState();
            predictor_->calls = 0;
            joint_->calls = 0;
            const auto output = transposed ? transposedEncoderOutput(c.frames) : encoderOutput(c.frames);
            // The second argument is 4000 for the transposed layout and 0 otherwise, yet the
            // expected tokenFrames are the same for both.
            const DecodeResult result = decoder_.decodeWithEOU(*output, transposed ? 4000 : 0, c.skipFrames,
                                                               c.validOutLen);
            EXPECT_EQ(result.tokenIds, c.tokens);
            EXPECT_EQ(result.tokenFrames, c.tokenFrames);
            EXPECT_EQ(result.eouDetected, c.eou);
            EXPECT_EQ(predictor_->calls, c.predictions);
            EXPECT_EQ(joint_->calls, c.predictions);
            // The state is the one after the last emitted token (h counts the kept runs, c adds 2 per run).
            EXPECT_EQ(decoder_.lastToken(), c.tokens.empty() ? RnntDecoder::blankId : c.tokens.back());
            EXPECT_EQ(decoder_.hState()->value(0), static_cast<double>(c.tokens.size()));
            EXPECT_EQ(decoder_.cState()->value(639), 2.0 * static_cast<double>(c.tokens.size()));
        }
    }
}

TEST_F(EouRnntDecoder, CarriesTheHypothesisAcrossChunksUntilReset) {
    // After a reset the first run is fed blank and a zero state.
    decoder_.decodeWithEOU(*encoderOutput({{5, 0}}), 0, 0);
    // After reset the first run gets token 1026 with h 0. Once 5 is kept, the next run gets 5 with
    // h 1.
    EXPECT_EQ(fedTokens_, (std::vector<double>{1026, 5}));
    EXPECT_EQ(fedStates_, (std::vector<double>{0, 1}));

    // The next chunk continues from token 5 (so a repeated 5 is blank), also past an end of utterance.
    const DecodeResult stopped = decoder_.decodeWithEOU(*encoderOutput({{5, kEou}, {9, 0}}), 0, 0);
    EXPECT_TRUE(stopped.tokenIds.empty());
    EXPECT_TRUE(stopped.eouDetected);
    const DecodeResult next = decoder_.decodeWithEOU(*encoderOutput({{5, 0}, {9, 0}}), 0, 0);
    EXPECT_EQ(next.tokenIds, std::vector<std::int64_t>{9});
    // h is 2 because two tokens have been kept since the reset: 5, then 9.
    EXPECT_EQ(decoder_.hState()->value(0), 2);

    decoder_.resetState();
    fedTokens_.clear();
    fedStates_.clear();
    EXPECT_EQ(decoder_.decodeWithEOU(*encoderOutput({{9, 0}}), 0, 0).tokenIds, std::vector<std::int64_t>{9});
    EXPECT_EQ(fedTokens_.front(), 1026);
    EXPECT_EQ(fedStates_.front(), 0);
    // One kept run since the reset leaves every element of c at 2.0.
    EXPECT_TRUE(arrayValues(*decoder_.cState()) == std::vector<double>(640, 2.0));
}

TEST_F(EouRnntDecoder, AFailedCallLeavesTheStateAsItWas) {
    const auto frames = encoderOutput({{5, 6}, {7, 0}, {8, kEou}});
    const std::vector<std::int64_t> expected{5, 6, 7, 8};
    // Decoding token 3 first gives a non-initial state, which every failure below must leave as it
    // is.
    decoder_.decodeWithEOU(*encoderOutput({{3, 0}}), 0, 0);
    const auto h = decoder_.hState();
    const auto c = decoder_.cState();

    struct Failure {
        const char* name;
        std::function<void()> arm;
        std::string message;
    };
    // drop removes one output feature and replace swaps in a given array, so each case corrupts a
    // single output.
    const auto drop = [](const char* feature) {
        return [feature](MLFeatureDictionary& outputs) { outputs.erase(feature); };
    };
    const auto replace = [](const char* feature, std::shared_ptr<MLMultiArray> array) {
        return [feature, array](MLFeatureDictionary& outputs) { outputs[feature] = MLFeatureValue(array); };
    };
    const std::vector<Failure> failures = {
        {"prediction network error", [&] { predictor_->failAtCall = 3; }, "injected failure"},
        {"joint network error", [&] { joint_->failAtCall = 4; }, "injected failure"},
        {"no decoder", [&] { predictor_->rewriteOutput = drop("decoder"); },
         "RNNT decoder missing expected output: decoder"},
        {"no token_id", [&] { joint_->rewriteOutput = drop("token_id"); },
         "RNNT decoder missing expected output: token_id"},
        {"no h_out", [&] { predictor_->rewriteOutput = drop("h_out"); },
         "RNNT decoder missing expected output: h_out"},
        {"no c_out", [&] { predictor_->rewriteOutput = drop("c_out"); },
         "RNNT decoder missing expected output: c_out"},
        {"decoder of rank 2", [&] { predictor_->rewriteOutput = replace("decoder", makeArray({1, 4}, {})); },
         "Model output decoder is float32 [1, 4]"},
        {"float token_id", [&] { joint_->rewriteOutput = replace("token_id", makeArray({1}, {5})); },
         "Model output token_id is float32 [1]"},
        {"empty token_id",
         [&] { joint_->rewriteOutput = replace("token_id", makeArray({0}, {}, MLMultiArrayDataType::int32)); },
         "Model output token_id is int32 [0]"},
        {"h_out of another shape",
         [&] { predictor_->rewriteOutput = replace("h_out", makeArray({1, 640}, {})); },
         "Model output h_out is float32 [1, 640], expected float32 [1, 1, 640]"},
        {"c_out of another type",
         [&] {
             predictor_->rewriteOutput =
                 replace("c_out", makeArray({1, 1, 640}, {}, MLMultiArrayDataType::float16));
         },
         "Model output c_out is float16 [1, 1, 640]"},
    };
    for (const Failure& failure : failures) {
        SCOPED_TRACE(failure.name);
        predictor_->calls = 0;
        joint_->calls = 0;
        failure.arm();
        try {
            decoder_.decodeWithEOU(*frames, 0, 0);
            ADD_FAILURE() << "no error";
        } catch (const std::exception& error) {
            EXPECT_NE(std::string(error.what()).find(failure.message), std::string::npos) << error.what();
        }
        // Pointer equality shows the state arrays were not replaced, so nothing from the failed
        // pass was committed.
        EXPECT_EQ(decoder_.lastToken(), 3);
        EXPECT_EQ(decoder_.hState(), h);
        EXPECT_EQ(decoder_.cState(), c);
        // Each case is disarmed before the next one runs, so only one fault is active at a time.
        predictor_->failAtCall = -1;
        joint_->failAtCall = -1;
        predictor_->rewriteOutput = nullptr;
        joint_->rewriteOutput = nullptr;
    }
    // A retry decodes as if nothing had failed.
    const DecodeResult retried = decoder_.decodeWithEOU(*frames, 0, 0);
    EXPECT_EQ(retried.tokenIds, expected);
    EXPECT_TRUE(retried.eouDetected);
    try {
        // An encoder output must have rank 3; the error names it as encoded_output.
        decoder_.decodeWithEOU(*makeArray({4, 2}, {}), 0, 0);
        ADD_FAILURE() << "an encoder output of rank 2 was read";
    } catch (const ASRError& error) {
        EXPECT_NE(std::string(error.what()).find("Model output encoded_output is float32 [4, 2]"), std::string::npos);
    }
}

TEST_F(EouRnntDecoder, ReadsOnlyTheLastStepOfALongerPredictionOutput) {
    // The bundle's output is [1, 4, 2] with -7 in its first step: only the last one may reach the joint
    // (whose input is [1, 4, 1]). A single-step output is passed on as it is.
    std::vector<std::vector<double>> jointInputs;
    joint_->onInput = [&](const MLFeatureProvider& input) {
        jointInputs.push_back(arrayValues(*input.featureValue("decoder_step")->multiArrayValue()));
    };
    EXPECT_EQ(decoder_.decodeWithEOU(*encoderOutput({{5, 0}}), 0, 0).tokenIds, std::vector<std::int64_t>{5});
    // The last step of the bundle's output echoes the fed token, so the joint sees 1026 on the
    // first run and 5 on the second.
    EXPECT_EQ(jointInputs.front(), (std::vector<double>{1026, 0, 0, 0}));
    EXPECT_EQ(jointInputs.back(), (std::vector<double>{5, 0, 0, 0}));

    predictor_->rewriteOutput = [](MLFeatureDictionary& outputs) {
        const auto full = outputs.at("decoder").multiArrayValue();
        // Offset 1 with strides {8, 2, 1} picks element [0, c, 1] of a [1, 4, 2] output, that is,
        // its last step as a single-step view.
        outputs["decoder"] = MLFeatureValue(MLMultiArray::view(full, 1, {1, 4, 1}, {8, 2, 1}));
    };
    EXPECT_EQ(decoder_.decodeWithEOU(*encoderOutput({{6, 0}}), 0, 0).tokenIds, std::vector<std::int64_t>{6});
    EXPECT_EQ(jointInputs.back(), (std::vector<double>{6, 0, 0, 0}));
}
