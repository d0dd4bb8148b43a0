/*
 * Runs the whole StyleTTS2 synthesis chain over coded model bundles written to a temporary folder.
 * Each stage's model can be wrapped so a test can record its inputs, rewrite its outputs or force
 * a failure. The fixture writes the default bundles plus BERT buckets for 64, 128 and 256 tokens,
 * loads the store, and synthesises against a three-frame reference mel. Tests compare the waveform
 * with expectedStyleTTS2Samples. They also check each stage's input names, types, shapes and
 * values, the choice and padding of BERT buckets, seeded noise, the alpha/beta blend, outputs that
 * are strided or float16, the 50-sample trim, and the errors that name the failing stage.
 */
#include "Sonoscribe/TTS/StyleTTS2/Pipeline/Synthesize/StyleTTS2Synthesizer.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <map>

#include "Platform/CoreML/Float16.hpp"
#include "Sonoscribe/Shared/MLMultiArrayValues.hpp"
#include "Sonoscribe/TTS/StyleTTS2/Pipeline/Sampler/StyleTTS2NoiseSource.hpp"
#include "Sonoscribe/TTS/StyleTTS2/Pipeline/Synthesize/StyleTTS2MultiArray.hpp"
#include "Sonoscribe/TTS/StyleTTS2/StyleTTS2Error.hpp"
#include "Support/InstrumentedModel.hpp"
#include "Support/StyleTTS2Fixtures.hpp"
#include "Support/StyleTTS2ModelStoreAccess.hpp"

namespace sonoscribe {
namespace {

namespace fs = std::filesystem;
using Access = StyleTTS2ModelStoreTestAccess;
using Arrays = StyleTTS2MultiArray;
using Stage = StyleTTS2ModelStore::Stage;
using ::testing::ElementsAreArray;

// One recorded model input: the name of its element type, its shape, and every element read as
// float32.
struct RecordedInput {
    std::string dataType;
    std::vector<std::int64_t> shape;
    std::vector<float> values;
};
using RecordedInputs = std::map<std::string, RecordedInput>;

// Durations 1, 3, 3, 2, 2 (id mod 3 + 1): 11 frames.
const std::vector<std::int32_t> kIds{0, 50, 83, 16, 4};

// An 80 × frames mel whose values cycle from 0.25 to 6.25, so mel[0] is 0.25.
std::vector<float> referenceMel(std::int64_t frames) {
    std::vector<float> mel(static_cast<std::size_t>(80 * frames));
    for (std::size_t i = 0; i < mel.size(); ++i) mel[i] = 0.25f + static_cast<float>(i % 7);
    return mel;
}

// Ids cycle through 0 to 176, which keeps them inside the 177-symbol vocabulary at any length.
std::vector<std::int32_t> idsOfLength(std::size_t count) {
    std::vector<std::int32_t> ids(count);
    for (std::size_t i = 0; i < count; ++i) ids[i] = static_cast<std::int32_t>(i % 177);
    return ids;
}

// Copies count values starting at from; the caller must keep the range inside values.
std::vector<float> slice(const std::vector<float>& values, std::size_t from, std::size_t count) {
    return {values.begin() + static_cast<std::ptrdiff_t>(from),
            values.begin() + static_cast<std::ptrdiff_t>(from + count)};
}

std::vector<float> floats(std::span<const std::int32_t> values) { return {values.begin(), values.end()}; }

// Wraps values as a float32 multi-array feature of the given shape, for output rewrites.
MLFeatureValue floatArray(std::vector<float> values, std::vector<std::int64_t> shape) {
    return MLFeatureValue::ofMultiArray(Arrays::makeFloat32(values, shape));
}

// A loaded store over the coded bundles (buckets included) in a temporary folder.
class StyleTTS2SynthesizerTest : public ::testing::Test {
protected:
    // All bucket bundles are written before loadIfNeeded so the store loads them together with the
    // default bundles.
    StyleTTS2SynthesizerTest() {
        const fs::path repository = test::writeStyleTTS2DefaultBundles(base_.path() / "styletts2");
        for (const std::int64_t bucket : {64, 128, 256}) test::writeStyleTTS2BucketBundles(repository, bucket);
        store_->loadIfNeeded();
    }

    // Wraps the model the store holds for a stage and returns the wrapper, so a test can hook it
    // before calling run.
    std::shared_ptr<test::InstrumentedModel> instrumented(Stage stage) {
        return test::instrument(Access::model(*store_, stage));
    }
    // Every input of the model's predictions, the last one's kept.
    static std::shared_ptr<RecordedInputs> record(test::InstrumentedModel& model) {
        auto inputs = std::make_shared<RecordedInputs>();
        // The map is shared with the callback, so it outlives this call and fills during later
        // runs. Each prediction overwrites entries by feature name, which keeps only the latest
        // prediction's inputs.
        model.onInput = [inputs](const MLFeatureProvider& provider) {
            for (const std::string& name : provider.featureNames()) {
                const std::shared_ptr<MLMultiArray> array = provider.featureValue(name)->multiArrayValue();
                (*inputs)[name] = {describe(array->dataType()), array->shape(),
                                   readFloat32Values(*array, array->count())};
            }
        };
        return inputs;
    }
    std::vector<float> run(std::span<const std::int32_t> ids, float alpha = 0.3f, float beta = 0.7f,
                           std::uint64_t seed = 0) {
        // Always passes 3 reference frames, matching the size of mel_.
        return synthesizer_.synthesize(ids, mel_, 3, alpha, beta, seed);
    }

    tallowin::test::TemporaryDirectory base_;
    std::shared_ptr<StyleTTS2ModelStore> store_ =
        std::make_shared<StyleTTS2ModelStore>(base_.path(), MLComputeUnits::all);
    StyleTTS2Synthesizer synthesizer_{store_};
    const std::vector<float> mel_ = referenceMel(3);
};

TEST_F(StyleTTS2SynthesizerTest, chainSendsEachStageItsInputsAndReturnsTheTrimmedWaveform) {
    std::map<Stage, std::shared_ptr<RecordedInputs>> inputs;
    // Every stage is wrapped and recorded before the single run.
    for (std::size_t stage = 0; stage < StyleTTS2ModelStore::stageCount; ++stage) {
        inputs[Stage(stage)] = record(*instrumented(Stage(stage)));
    }
    EXPECT_EQ(run(kIds), test::expectedStyleTTS2Samples(kIds, mel_[0], 0.3f, 0.7f));

    struct Expected {
        Stage stage;
        const char* name;
        const char* dataType;
        std::vector<std::int64_t> shape;
    };
    // The shapes follow the ids. The text encoder, duration predictor and masks see 5 tokens,
    // while BERT sees them padded to 57. The sampler gets 256 noise values plus 4 × 256 auxiliary
    // values, the later stages see the 11 frames from the durations, and x_pre has 22 = 2 × 11
    // frames.
    const std::vector<Expected> table{
        {Stage::textEncoder, "tokens", "int32", {1, 5}},
        {Stage::textEncoder, "input_lengths", "int32", {1}},
        {Stage::textEncoder, "text_mask", "float32", {1, 5}},
        {Stage::bert, "tokens", "int32", {1, 57}},
        {Stage::bert, "attention_mask", "int32", {1, 57}},
        {Stage::refEncoder, "mel", "float32", {1, 1, 80, 3}},
        {Stage::fusedDiffusionSampler, "noise_init", "float32", {1, 1, 256}},
        {Stage::fusedDiffusionSampler, "noises_aux", "float32", {4, 1, 1, 256}},
        {Stage::fusedDiffusionSampler, "embedding", "float32", {1, 57, 1}},
        {Stage::fusedDiffusionSampler, "features", "float32", {1, 256}},
        {Stage::durationPredictor, "d_en", "float32", {1, 1, 5}},
        {Stage::durationPredictor, "s", "float32", {1, 128}},
        {Stage::durationPredictor, "text_mask", "float32", {1, 5}},
        {Stage::fusedF0nHarSource, "en", "float32", {1, 2, 11}},
        {Stage::fusedF0nHarSource, "s", "float32", {1, 128}},
        {Stage::decoderPre, "asr", "float32", {1, 2, 11}},
        {Stage::decoderPre, "f0_pred", "float32", {1, 11}},
        {Stage::decoderPre, "n_pred", "float32", {1, 11}},
        {Stage::decoderPre, "ref", "float32", {1, 128}},
        {Stage::decoderUpsample, "x_pre", "float32", {1, 512, 22}},
        {Stage::decoderUpsample, "ref", "float32", {1, 128}},
        {Stage::decoderUpsample, "har_source", "float32", {1, 1, 11}},
    };
    // Counting the table's rows per stage and comparing the count with the recorded size catches
    // any input the table does not list.
    std::map<Stage, std::size_t> inputCounts;
    for (const Expected& row : table) {
        SCOPED_TRACE(row.name);
        ++inputCounts[row.stage];
        const RecordedInputs& recorded = *inputs[row.stage];
        ASSERT_TRUE(recorded.contains(row.name));
        EXPECT_EQ(recorded.at(row.name).dataType, row.dataType);
        EXPECT_EQ(recorded.at(row.name).shape, row.shape);
    }
    for (const auto& [stage, count] : inputCounts) EXPECT_EQ(inputs[stage]->size(), count);

    const RecordedInputs& text = *inputs[Stage::textEncoder];
    EXPECT_EQ(text.at("tokens").values, floats(kIds));
    EXPECT_THAT(text.at("input_lengths").values, ElementsAreArray({5.0f}));
    EXPECT_EQ(text.at("text_mask").values, std::vector<float>(5, 0.0f));
    // BERT's tokens are the ids zero-padded to 57, with an attention mask of 1 over the five real
    // tokens only.
    std::vector<float> padded = floats(kIds);
    padded.resize(57, 0.0f);
    std::vector<float> mask(57, 0.0f);
    std::fill_n(mask.begin(), 5, 1.0f);
    EXPECT_EQ(inputs[Stage::bert]->at("tokens").values, padded);
    EXPECT_EQ(inputs[Stage::bert]->at("attention_mask").values, mask);
    // The reference mel reaches ref_encoder unchanged, and the coded BERT's d_en reaches the
    // duration predictor as the ids.
    EXPECT_EQ(inputs[Stage::refEncoder]->at("mel").values, mel_);
    EXPECT_EQ(inputs[Stage::durationPredictor]->at("d_en").values, floats(kIds));
    EXPECT_EQ(inputs[Stage::durationPredictor]->at("text_mask").values, std::vector<float>(5, 0.0f));
}

TEST_F(StyleTTS2SynthesizerTest, longInputsRunTheSmallestFittingBucketPaddedWithZeros) {
    struct Case {
        std::size_t tokens;
        std::int64_t padded;
    };
    // Up to 57 tokens the default BERT model runs; beyond that the smallest bucket that fits is
    // used, so 58 goes to 64, 65 to 128, and an exact size stays put.
    for (const Case c : {Case{57, 57}, Case{58, 64}, Case{64, 64}, Case{65, 128}, Case{256, 256}}) {
        SCOPED_TRACE(c.tokens);
        const std::vector<std::int32_t> ids = idsOfLength(c.tokens);
        const bool bucketed = c.padded != 57;
        // Asking for the model first loads the bucket, so it exists in the bucket map to be
        // instrumented before run.
        store_->bertModel(static_cast<std::int64_t>(c.tokens));  // loads the bucket
        std::shared_ptr<MLModel>& bert =
            bucketed ? Access::bertBuckets(*store_)[c.padded] : Access::model(*store_, Stage::bert);
        const auto inputs = record(*test::instrument(bert));

        // The fixture ties an offset to each BERT model, so the expected waveform also shows which
        // model ran.
        const float offset = bucketed ? test::styleTTS2BucketOffset(c.padded) : test::kStyleTTS2SamplerOffset;
        EXPECT_EQ(run(ids), test::expectedStyleTTS2Samples(ids, mel_[0], 0.3f, 0.7f, offset));
        std::vector<float> tokens = floats(ids);
        tokens.resize(static_cast<std::size_t>(c.padded), 0.0f);
        std::vector<float> mask(static_cast<std::size_t>(c.padded), 0.0f);
        std::fill_n(mask.begin(), c.tokens, 1.0f);
        EXPECT_EQ(inputs->at("tokens").values, tokens);
        EXPECT_EQ(inputs->at("attention_mask").values, mask);
    }

    const auto textEncoder = instrumented(Stage::textEncoder);
    // 257 tokens is more than the largest bucket. The refusal carries the token count and comes
    // before the text encoder runs, as the zero call count shows.
    const std::vector<std::int32_t> tooMany = idsOfLength(257);
    try {
        run(tooMany);
        FAIL() << "257 ids were synthesised";
    } catch (const StyleTTS2Error& error) {
        EXPECT_EQ(error.kind(), StyleTTS2Error::Kind::noBucketAvailable);
        EXPECT_EQ(error.tokenCount(), 257);
    }
    EXPECT_EQ(textEncoder->calls, 0);
}

TEST_F(StyleTTS2SynthesizerTest, equalSeedsFeedTheSamplerEqualNoise) {
    const auto inputs = record(*instrumented(Stage::fusedDiffusionSampler));
    // Joins the sampler's noise_init and noises_aux from the latest run: 256 + 4 × 256 = 1280
    // values.
    const auto noiseOf = [&](std::uint64_t seed) {
        run(kIds, 0.3f, 0.7f, seed);
        std::vector<float> noise = inputs->at("noise_init").values;
        const std::vector<float>& aux = inputs->at("noises_aux").values;
        noise.insert(noise.end(), aux.begin(), aux.end());
        return noise;
    };
    const std::vector<float> seven = noiseOf(7);
    // The sampler's noise is the seed's first 1280 Gaussian values, with noise_init first and the
    // auxiliary values after it.
    EXPECT_EQ(seven, StyleTTS2NoiseSource(7).nextGaussianArray(1280));
    EXPECT_EQ(noiseOf(7), seven);
    // Seed 0 is replaced exactly as the noise source replaces it.
    EXPECT_EQ(noiseOf(0), noiseOf(StyleTTS2NoiseSource::zeroSeedReplacement));
    EXPECT_NE(noiseOf(8), seven);
}

TEST_F(StyleTTS2SynthesizerTest, alphaAndBetaChooseBetweenSampledAndReferenceStyle) {
    const auto durationInputs = record(*instrumented(Stage::durationPredictor));
    const auto decoderInputs = record(*instrumented(Stage::decoderUpsample));
    std::vector<float> reference(256);
    std::vector<float> sampled(256);
    for (std::size_t i = 0; i < 256; ++i) {
        // The coded reference encoder yields i + mel[0] for style value i, and the sampled style
        // adds the sampler offset to that.
        reference[i] = static_cast<float>(i) + mel_[0];
        sampled[i] = reference[i] + test::kStyleTTS2SamplerOffset;
    }
    for (const float weight : {0.0f, 1.0f}) {
        SCOPED_TRACE(weight);
        // Setting alpha and beta to the same weight makes the blend pick one style wholly: 0 gives
        // reference and 1 gives sampled.
        run(kIds, weight, weight);
        const std::vector<float>& style = weight == 1.0f ? sampled : reference;
        // The decoder's ref takes the first half of the blended style, and the duration
        // predictor's s takes the second half.
        EXPECT_EQ(decoderInputs->at("ref").values, slice(style, 0, 128));
        EXPECT_EQ(durationInputs->at("s").values, slice(style, 128, 128));
    }
}

TEST_F(StyleTTS2SynthesizerTest, outputsAreReadThroughTheirStridesAndElementTypes) {
    // t_en as float16, and as a view over its transpose.
    instrumented(Stage::textEncoder)->rewriteOutput = [](MLFeatureDictionary& outputs) {
        const std::vector<float> values = Arrays::extractFloats(*outputs.at("t_en").multiArrayValue());
        auto half = MLMultiArray::make({1, 2, 5}, MLMultiArrayDataType::float16);
        for (std::size_t i = 0; i < values.size(); ++i) half->setValue(i, values[i]);
        outputs.insert_or_assign("t_en", MLFeatureValue::ofMultiArray(half));
    };
    // Stores d channel-major in a 2 × 5 array and exposes it through strides {10, 1, 5}. Element
    // [0, t, c] then sits at t + 5c, which is where values[t × 2 + c] was put.
    instrumented(Stage::durationPredictor)->rewriteOutput = [](MLFeatureDictionary& outputs) {
        const std::vector<float> values = Arrays::extractFloats(*outputs.at("d").multiArrayValue());
        std::vector<float> transposed(values.size());
        for (std::size_t token = 0; token < 5; ++token) {
            for (std::size_t channel = 0; channel < 2; ++channel) {
                transposed[channel * 5 + token] = values[token * 2 + channel];
            }
        }
        const auto storage = Arrays::makeFloat32(transposed, {2, 5});
        outputs.insert_or_assign("d", MLFeatureValue::ofMultiArray(MLMultiArray::view(storage, 0, {1, 5, 2},
                                                                                        {10, 1, 5})));
    };
    // The waveform is unchanged, so outputs are read by element type and strides rather than by
    // raw layout.
    EXPECT_EQ(run(kIds), test::expectedStyleTTS2Samples(kIds, mel_[0], 0.3f, 0.7f));
}

TEST_F(StyleTTS2SynthesizerTest, theLastFiftySamplesAreDropped) {
    const auto decoder = instrumented(Stage::decoderUpsample);
    // The decoder returns 1 to length. With 51 samples only sample 1 is left after the last 50 are
    // dropped; 50 and 49 leave an empty result rather than an error.
    for (const std::size_t length : {50u, 51u, 49u}) {
        SCOPED_TRACE(length);
        decoder->rewriteOutput = [length](MLFeatureDictionary& outputs) {
            std::vector<float> waveform(length);
            for (std::size_t i = 0; i < length; ++i) waveform[i] = static_cast<float>(i + 1);
            outputs.insert_or_assign("waveform", floatArray(waveform, {1, static_cast<std::int64_t>(length)}));
        };
        EXPECT_EQ(run(kIds), length == 51 ? std::vector<float>{1.0f} : std::vector<float>{});
    }
}

TEST_F(StyleTTS2SynthesizerTest, inputsTheChainCannotTakeAreRefusedBeforeAnyModel) {
    const auto textEncoder = instrumented(Stage::textEncoder);
    struct Case {
        std::vector<std::int32_t> ids;
        std::vector<float> mel;
        std::int64_t frames;
        const char* error;
    };
    // The cases are empty ids, a mel of 160 values where 80 × 3 = 240 are needed, zero frames, and
    // negative frames.
    const std::vector<Case> cases{
        {{}, mel_, 3, "StyleTTS2 tokens tensor shape mismatch: expected [1, N] with N \u2265 1, got [1, 0]"},
        {kIds, referenceMel(2), 3,
         "StyleTTS2 ref_encoder.mel tensor shape mismatch: expected 80 \u00D7 F values with F \u2265 1, "
         "got 160 values with F = 3"},
        {kIds, {}, 0,
         "StyleTTS2 ref_encoder.mel tensor shape mismatch: expected 80 \u00D7 F values with F \u2265 1, "
         "got 0 values with F = 0"},
        {kIds, referenceMel(1), -1,
         "StyleTTS2 ref_encoder.mel tensor shape mismatch: expected 80 \u00D7 F values with F \u2265 1, "
         "got 80 values with F = -1"},
    };
    for (const Case& c : cases) {
        try {
            synthesizer_.synthesize(c.ids, c.mel, c.frames, 0.3f, 0.7f, 0);
            ADD_FAILURE() << "accepted: " << c.error;
        } catch (const StyleTTS2Error& error) {
            EXPECT_EQ(error.kind(), StyleTTS2Error::Kind::invalidTensorShape);
            EXPECT_STREQ(error.what(), c.error);
        }
    }
    // Every case is refused before the text encoder is called.
    EXPECT_EQ(textEncoder->calls, 0);
}

TEST_F(StyleTTS2SynthesizerTest, stageFailuresNameTheirStage) {
    using Rewrite = std::function<void(MLFeatureDictionary&)>;
    struct Case {
        Stage stage;
        Rewrite rewrite;
        const char* error;
    };
    // replace swaps one named output for a float32 array, and add inserts an extra one-element
    // output so that the output count no longer matches.
    const auto replace = [](const char* name, std::vector<float> values, std::vector<std::int64_t> shape) {
        return [=](MLFeatureDictionary& outputs) { outputs.insert_or_assign(name, floatArray(values, shape)); };
    };
    const auto add = [](const char* name) {
        return [=](MLFeatureDictionary& outputs) { outputs.insert_or_assign(name, floatArray({1}, {1})); };
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Each case breaks one stage's outputs: a wrong shape, no value, too many or too few outputs,
    // a value that is not an array, or a NaN logit. The message names that stage.
    const std::vector<Case> cases{
        {Stage::textEncoder, replace("t_en", std::vector<float>(7), {1, 7}),
         "StyleTTS2 text_encoder tensor shape mismatch: expected [1, C, 5], got [1, 7]"},
        {Stage::textEncoder, [](MLFeatureDictionary& outputs) { outputs.clear(); },
         "StyleTTS2 text_encoder inference failed: no output value"},
        {Stage::bert, add("zz_extra"), "StyleTTS2 bert inference failed: expected 2 outputs, got 3"},
        {Stage::bert, [](MLFeatureDictionary& outputs) { outputs.erase("d_en"); },
         "StyleTTS2 bert inference failed: expected 2 outputs, got 1"},
        {Stage::bert,
         [](MLFeatureDictionary& outputs) { outputs.insert_or_assign("d_en", MLFeatureValue::ofDouble(1)); },
         "StyleTTS2 bert inference failed: missing output value(s)"},
        {Stage::bert, replace("d_en", std::vector<float>(57), {1, 57}),
         "StyleTTS2 bert.d_en tensor shape mismatch: expected [1, C, 57], got [1, 57]"},
        {Stage::bert, replace("bert_dur", std::vector<float>(58), {1, 58}),
         "StyleTTS2 bert tensor shape mismatch: expected [1, 57, C], got [1, 58]"},
        {Stage::refEncoder, replace("ref_s", std::vector<float>(255), {1, 255}),
         "StyleTTS2 ref_encoder tensor shape mismatch: expected [1, 256], got [1, 255]"},
        {Stage::fusedDiffusionSampler, replace("s_pred", std::vector<float>(255), {1, 255}),
         "StyleTTS2 fused_diffusion_sampler tensor shape mismatch: expected [1, 256], got [1, 255]"},
        {Stage::durationPredictor, replace("logits", {nan, 1, 1, 1, 1}, {1, 5, 1}),
         "StyleTTS2 duration_predictor inference failed: non-finite duration logit at token 0"},
        {Stage::durationPredictor, replace("logits", std::vector<float>(12), {1, 4, 3}),
         "StyleTTS2 duration_logits tensor shape mismatch: expected [1, 5, C], got [1, 4, 3]"},
        {Stage::durationPredictor, replace("logits", std::vector<float>(12), {1, 12}),
         "StyleTTS2 duration_logits tensor shape mismatch: expected [1, T, C], got [1, 12]"},
        {Stage::durationPredictor, replace("d", std::vector<float>(7), {1, 7}),
         "StyleTTS2 duration_predictor tensor shape mismatch: expected [1, 5, C], got [1, 7]"},
        {Stage::fusedF0nHarSource, add("z_extra"),
         "StyleTTS2 fused_f0n_har_source inference failed: expected 3 outputs, got 4"},
        {Stage::decoderPre, replace("x_pre", std::vector<float>(1536), {1, 512, 3}),
         "StyleTTS2 decoder_pre tensor shape mismatch: expected [1, 512, 22], got [1, 512, 3]"},
    };
    for (const Case& c : cases) {
        const auto model = instrumented(c.stage);
        model->rewriteOutput = c.rewrite;
        try {
            run(kIds);
            ADD_FAILURE() << "succeeded: " << c.error;
        } catch (const StyleTTS2Error& error) {
            EXPECT_STREQ(error.what(), c.error);
        }
        // Unloading and reloading between cases lets the next case start from freshly loaded
        // models instead of this case's rewritten one.
        store_->unload();
        store_->loadIfNeeded();
    }

    // A fail-at-call of 0 makes the first prediction fail. The inner catch checks the error's
    // fields and rethrows, so EXPECT_THROW also sees the type.
    instrumented(Stage::decoderUpsample)->failAtCall = 0;
    EXPECT_THROW(
        {
            try {
                run(kIds);
            } catch (const StyleTTS2Error& error) {
                EXPECT_EQ(error.kind(), StyleTTS2Error::Kind::inferenceFailed);
                EXPECT_EQ(error.text(), "decoder_upsample");
                EXPECT_EQ(error.underlying(), "injected failure");
                throw;
            }
        },
        StyleTTS2Error);

    // With one stage's model cleared, synthesis reports notInitialized instead of running.
    Access::model(*store_, Stage::fusedF0nHarSource) = nullptr;
    try {
        run(kIds);
        FAIL() << "ran without its F0 model";
    } catch (const StyleTTS2Error& error) {
        EXPECT_EQ(error.kind(), StyleTTS2Error::Kind::notInitialized);
    }
}

}  // namespace
}  // namespace sonoscribe
