/*
 * Runs KokoroAneSynthesizer::synthesize over a store loaded from on-disk fixture bundles, with all
 * seven stage models instrumented so each test can record a stage's inputs, rewrite its outputs,
 * count calls or inject a failure. A run passes token ids through albert, postAlbert, alignment,
 * prosody, noise, vocoder and tail in that order. PostAlbert's durations fix the acoustic frame
 * count, which sets every later shape and the audio length at 600 samples per frame. The tests pin
 * each stage's inputs, how speed and rounding turn durations into whole frames, the frame cap, and
 * which failures stop a run before any model runs or partway through.
 */
#include "Sonoscribe/TTS/KokoroAne/Pipeline/KokoroAneSynthesizer.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <sstream>

#include "Platform/CoreML/Float16.hpp"
#include "Sonoscribe/TTS/KokoroAne/KokoroAneError.hpp"
#include "Support/InstrumentedModel.hpp"
#include "Support/KokoroAneModelStoreAccess.hpp"
#include "Support/KokoroFixtures.hpp"
#include "Support/MultiArrays.hpp"
#include "Support/TestSupport.hpp"

namespace sonoscribe {
namespace {

namespace fs = std::filesystem;
using Access = KokoroAneModelStoreTestAccess;
using Stage = KokoroAneStage;
using test::InstrumentedModel;
using tallowin::test::ScopedEnvironment;
using tallowin::test::TemporaryDirectory;
using tallowin::test::writeFile;

std::string typeName(MLMultiArrayDataType type) {
    switch (type) {
        case MLMultiArrayDataType::float16: return "fp16";
        case MLMultiArrayDataType::float32: return "fp32";
        case MLMultiArrayDataType::float64: return "fp64";
        case MLMultiArrayDataType::int32: return "int32";
    }
    // Covers the four element types the tests build; any other value falls through to "?".
    return "?";
}

// "name type [d0, d1]" of every input, in name order.
std::vector<std::string> describeInputs(const MLFeatureProvider& input) {
    std::vector<std::string> lines;
    for (const std::string& name : input.featureNames()) {
        const MLMultiArray& array = *input.featureValue(name)->multiArrayValue();
        std::ostringstream line;
        line << name << ' ' << typeName(array.dataType()) << " [";
        // Dimensions are joined with ", ", so a rank-2 shape prints as [1, 4].
        for (std::size_t d = 0; d < array.rank(); ++d) line << (d ? ", " : "") << array.shape()[d];
        line << ']';
        lines.push_back(line.str());
    }
    return lines;
}

std::vector<double> inputValues(const MLFeatureProvider& input, const std::string& name) {
    return test::arrayValues(*input.featureValue(name)->multiArrayValue());
}

// A complete English repository of the coded stages on disk, loaded into a store whose models are instrumented.
class KokoroAneChain : public ::testing::Test {
protected:
    // Builds the repository and loads the store, then takes an instrumented handle on each stage's
    // model slot, so the calls the synthesizer makes through the store reach these handles.
    KokoroAneChain() {
        const fs::path repo = base_.path() / "kokoro-82m-coreml" / "ANE";
        test::writeKokoroStageBundles(repo);
        writeFile(repo / "vocab.json", test::kokoroVocabJson({{"a", 3}}));
        writeFile(repo / "af_heart.bin", test::kokoroVoicePackFile());
        store_.loadIfNeeded();
        for (const Stage stage : Stage::allCases()) {
            auto& model = Access::models(store_).at(stage);
            models_.emplace(stage, test::instrument(model));
        }
        // The two 128-element style vectors hold 0.25 × i and −0.5 × i, values that half precision
        // stores exactly.
        for (std::size_t i = 0; i < 128; ++i) {
            styleS_.push_back(0.25F * static_cast<float>(i));
            styleTimbre_.push_back(-0.5F * static_cast<float>(i));
        }
    }

    KokoroAneSynthesisResult run(const std::vector<std::int32_t>& ids, float speed = 1) {
        return KokoroAneSynthesizer::synthesize(ids, styleS_, styleTimbre_, speed, store_);
    }
    InstrumentedModel& model(Stage stage) { return *models_.at(stage); }
    // Call counts are listed in allCases order, which is also the order a run reaches the stages.
    std::vector<int> calls() const {
        std::vector<int> counts;
        for (const Stage stage : Stage::allCases()) counts.push_back(models_.at(stage)->calls);
        return counts;
    }
    // PostAlbert's durations replaced by these values, shaped [1, count].
    void rewriteDurations(const std::vector<double>& values) {
        // The output is rewritten after postAlbert predicts, so the synthesizer sees these
        // durations instead of the fixture's.
        model(Stage::postAlbert).rewriteOutput = [values](MLFeatureDictionary& features) {
            features.insert_or_assign("duration", MLFeatureValue(test::makeArray(
                                                      {1, static_cast<std::int64_t>(values.size())}, values)));
        };
    }

    TemporaryDirectory base_;
    TemporaryDirectory home_;
    // Members are built in declaration order, so HOME already points at the temporary directory
    // when store_ is built.
    ScopedEnvironment homeVariable_{"HOME", home_.path().c_str()};
    KokoroAneModelStore store_{base_.path(), KokoroAneComputeUnits::default_(), KokoroAneVariant::english};
    std::map<Stage, std::shared_ptr<InstrumentedModel>> models_;
    std::vector<float> styleS_;
    std::vector<float> styleTimbre_;
};

TEST_F(KokoroAneChain, stagesRunInOrderOnTheirInputs) {
    std::vector<std::string> order;
    std::map<std::string, std::vector<std::string>> inputs;
    std::map<std::string, std::vector<double>> values;
    for (const Stage stage : Stage::allCases()) {
        model(stage).onInput = [&, name = std::string(stage.rawValue())](const MLFeatureProvider& input) {
            order.push_back(name);
            inputs[name] = describeInputs(input);
            for (const std::string& feature : input.featureNames()) {
                values[name + "." + feature] = inputValues(input, feature);
            }
        };
    }
    // Durations 0/1, 3/1, 5/1, 0/1 give 1 + 3 + 5 + 1 frames.
    const KokoroAneSynthesisResult result = run({0, 3, 5, 0});
    EXPECT_EQ(order, (std::vector<std::string>{"albert", "postAlbert", "alignment", "prosody", "noise", "vocoder",
                                               "tail"}));
    // Most stages take half-precision inputs, while noise and tail take float32; every per-frame
    // input has the frame count 10 as its last dimension.
    const std::map<std::string, std::vector<std::string>> expected = {
        {"albert", {"attention_mask int32 [1, 4]", "input_ids int32 [1, 4]"}},
        {"postAlbert", {"attention_mask int32 [1, 4]", "bert_dur fp16 [1, 4]", "input_ids int32 [1, 4]",
                        "speed fp16 [1]", "style_s fp16 [1, 128]"}},
        {"alignment", {"d fp16 [1, 4]", "pred_dur int32 [1, 4]", "t_en fp16 [1, 4]"}},
        {"prosody", {"en fp16 [1, 10]", "style_s fp16 [1, 128]"}},
        {"noise", {"F0_curve fp32 [1, 10]", "style_timbre fp32 [1, 128]"}},
        {"vocoder", {"F0_curve fp16 [1, 10]", "N_pred fp16 [1, 10]", "asr fp16 [1, 10]", "style_timbre fp16 [1, 128]",
                     "x_source_0 fp16 [1, 10]", "x_source_1 fp16 [1, 10]"}},
        {"tail", {"x_pre fp32 [1, 10]"}},
    };
    EXPECT_EQ(inputs, expected);
    EXPECT_EQ(values["albert.input_ids"], (std::vector<double>{0, 3, 5, 0}));
    EXPECT_EQ(values["albert.attention_mask"], (std::vector<double>{1, 1, 1, 1}));
    EXPECT_EQ(values["postAlbert.speed"], (std::vector<double>{1}));
    EXPECT_EQ(values["alignment.pred_dur"], (std::vector<double>{1, 3, 5, 1}));
    // style_s reaches postAlbert through half precision, so it is compared with the value after a
    // float16 round trip.
    EXPECT_EQ(values["postAlbert.style_s"][5], static_cast<double>(halfToFloat(floatToHalf(styleS_[5]))));
    EXPECT_EQ(values["noise.style_timbre"], std::vector<double>(styleTimbre_.begin(), styleTimbre_.end()));
    // The timbre vector also reaches the vocoder in half precision; its last value, −0.5 × 127 =
    // −63.5, survives exactly.
    EXPECT_EQ(values["vocoder.style_timbre"][127], -63.5);
    EXPECT_EQ(values["vocoder.x_source_1"][9], 18.0);

    EXPECT_EQ(result.encoderTokens, 4);
    EXPECT_EQ(result.acousticFrames, 10);
    EXPECT_EQ(result.sampleRate, 24000);
    ASSERT_EQ(result.samples.size(), 6000u);
    // Each 600-sample frame of the fixture's audio holds its frame number, so sample 600 starts
    // frame 2 and the last sample is 10.
    EXPECT_EQ(result.samples[0], 1.0F);
    EXPECT_EQ(result.samples[599], 1.0F);
    EXPECT_EQ(result.samples[600], 2.0F);
    EXPECT_EQ(result.samples.back(), 10.0F);
    EXPECT_DOUBLE_EQ(result.timings.totalMs(), result.timings.albert + result.timings.postAlbert +
                                                   result.timings.alignment + result.timings.prosody +
                                                   result.timings.noise + result.timings.vocoder + result.timings.tail);
    EXPECT_GE(result.timings.tail, 0);
}

TEST_F(KokoroAneChain, speedScalesTheDurations) {
    const struct {
        float speed;
        std::int64_t frames;
    } cases[] = {{1, 10}, {2, 7}, {0.5F, 18}, {3, 5}};  // at 2: 0, 1.5, 2.5, 0 round to 1, 2, 3, 1
    for (const auto& c : cases) {
        const KokoroAneSynthesisResult result = run({0, 3, 5, 0}, c.speed);
        EXPECT_EQ(result.acousticFrames, c.frames) << c.speed;
        EXPECT_EQ(result.samples.size(), static_cast<std::size_t>(c.frames) * 600) << c.speed;
    }
}

TEST_F(KokoroAneChain, durationsBecomeWholeFramesUpToTheCap) {
    std::vector<double> predicted;
    model(Stage::alignment).onInput = [&](const MLFeatureProvider& input) {
        predicted = inputValues(input, "pred_dur");
    };
    // 0.2 rounds to 0 and −3.0 is negative, so both are raised to 1; 0.5 and 2.5 round up to 1 and
    // 3, and 1.49 rounds down to 1. That gives 7 frames and 4200 samples.
    rewriteDurations({0.2, 0.5, 1.49, 2.5, -3.0});
    KokoroAneSynthesisResult result = run({0, 3, 0});
    EXPECT_EQ(predicted, (std::vector<double>{1, 1, 1, 3, 1}));
    EXPECT_EQ(result.acousticFrames, 7);
    EXPECT_EQ(result.samples.size(), 4200u);
    EXPECT_EQ(result.encoderTokens, 3);

    // 1000 and 999.5 both round to 1000, exactly the 2000-frame cap, which is still allowed; this
    // is the second successful run, hence two tail calls.
    rewriteDurations({1000, 999.5});
    result = run({0, 3, 0});
    EXPECT_EQ(result.acousticFrames, 2000);
    EXPECT_EQ(result.samples.size(), 1200000u);
    EXPECT_EQ(model(Stage::tail).calls, 2);

    // Over the cap the call fails before the Alignment model is even fetched.
    Access::models(store_).erase(Stage::alignment);
    rewriteDurations({1000, 1000.5});
    try {
        run({0, 3, 0});
        FAIL() << "ran 2001 frames";
    } catch (const KokoroAneError& error) {
        EXPECT_EQ(error.kind(), KokoroAneError::Kind::acousticFramesExceedCap);
        EXPECT_STREQ(error.what(), "KokoroAne PostAlbert produced T_a=2001 frames > MAX_FRAMES=2000. Chunk the input.");
    }
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // NaN, infinity and ±3e9, which lies outside the int32 range, cannot become frame counts and
    // are refused as input errors naming postAlbert.
    for (const double unusable : {nan, std::numeric_limits<double>::infinity(), 3e9, -3e9}) {
        rewriteDurations({1, unusable});
        try {
            run({0, 3, 0});
            FAIL() << "ran a duration of " << unusable;
        } catch (const KokoroAneError& error) {
            EXPECT_EQ(error.kind(), KokoroAneError::Kind::inputProcessingFailed) << unusable;
            EXPECT_THAT(error.what(), ::testing::HasSubstr("postAlbert")) << unusable;
        }
    }
}

TEST_F(KokoroAneChain, halfPrecisionAudioIsWidened) {
    // The tail's audio is converted to float16, so the synthesizer must widen it to float samples;
    // three ids give 1 + 3 + 1 = 5 frames, or 3000 samples.
    model(Stage::tail).rewriteOutput = [](MLFeatureDictionary& features) {
        const std::vector<double> values = test::arrayValues(*features.at("audio").multiArrayValue());
        features.insert_or_assign(
            "audio", MLFeatureValue(test::makeArray({1, static_cast<std::int64_t>(values.size())}, values,
                                                    MLMultiArrayDataType::float16)));
    };
    const KokoroAneSynthesisResult result = run({0, 3, 0});
    ASSERT_EQ(result.samples.size(), 3000u);
    EXPECT_EQ(result.samples[2999], 5.0F);
}

TEST_F(KokoroAneChain, stageFailuresNameTheStage) {
    const auto failure = [&] {
        try {
            run({0, 3, 0});
        } catch (const KokoroAneError& error) {
            return std::string(error.what());
        }
        return std::string("ran");
    };
    // Removing one of noise's outputs must surface as a shape error that names both the stage and
    // the missing feature.
    model(Stage::noise).rewriteOutput = [](MLFeatureDictionary& features) { features.erase("x_source_1"); };
    EXPECT_EQ(failure(),
              "KokoroAne stage 'noise' returned unexpected shape (expected MLMultiArray for 'x_source_1', got nil).");
    model(Stage::noise).rewriteOutput = nullptr;
    // Setting failAtCall to the current count makes the next vocoder prediction fail; −1 turns the
    // injection off again.
    model(Stage::vocoder).failAtCall = model(Stage::vocoder).calls.load();
    const std::string predictionFailure = failure();
    EXPECT_THAT(predictionFailure, ::testing::StartsWith("KokoroAne stage 'vocoder' failed: "));
    EXPECT_THAT(predictionFailure, ::testing::HasSubstr("injected failure"));
    model(Stage::vocoder).failAtCall = -1;

    // The store lacks only the Tail: six stages run first.
    Access::models(store_).erase(Stage::tail);
    for (const Stage stage : Stage::allCases()) models_.at(stage)->calls = 0;
    EXPECT_EQ(failure(), "KokoroAne model 'KokoroTail.mlmodelc' not loaded. Call initialize() first.");
    EXPECT_EQ(calls(), (std::vector<int>{1, 1, 1, 1, 1, 1, 0}));
}

TEST_F(KokoroAneChain, speedsThatAreNoSpeedInHalfPrecisionAreRefusedBeforeAnyModelRuns) {
    // Each speed is zero, negative, rounds to zero in half precision (1e-8), overflows it (70000
    // is above 65504), or is not finite. Every one must be refused before any stage runs, as the
    // all-zero call counts show.
    for (const float speed : {0.0F, -1.0F, 1e-8F, 70000.0F, std::numeric_limits<float>::infinity(),
                              std::numeric_limits<float>::quiet_NaN()}) {
        try {
            run({0, 3, 0}, speed);
            FAIL() << "ran at speed " << speed;
        } catch (const KokoroAneError& error) {
            EXPECT_EQ(error.kind(), KokoroAneError::Kind::inputProcessingFailed) << speed;
            EXPECT_THAT(error.what(), ::testing::HasSubstr("speed")) << speed;
        }
    }
    EXPECT_EQ(calls(), std::vector<int>(7, 0));
}

}  // namespace
}  // namespace sonoscribe
