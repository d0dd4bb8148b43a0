/*
 * Exercises MagpieKvCache, which holds a float16 key array, a value array and a position array for
 * each decoder layer, and MagpiePrefill, which fills such a cache from a speaker embedding. A
 * decoder step feeds the cache in one of two ways. Either the model writes into the cache's output
 * backings and swapBackings makes them current, or absorbOutputs takes in the model's outputs. The
 * tests show that both step paths, and both prefills, leave equal contents. The fast prefill uses
 * one prefill-model call and the slow one uses one step call per context frame. Fault tests pin
 * the stage and message of each refused output.
 */
#include <gtest/gtest.h>

#include <memory>

#include "Platform/CoreML/MLModel.hpp"
#include "Sonoscribe/TTS/Magpie/MagpieError.hpp"
#include "Sonoscribe/TTS/Magpie/Pipeline/Synthesize/MagpieKvCache.hpp"
#include "Sonoscribe/TTS/Magpie/Pipeline/Synthesize/MagpiePrefill.hpp"
#include "Support/CapturedOutput.hpp"
#include "Support/InstrumentedModel.hpp"
#include "Support/MagpieBundles.hpp"
#include "Support/MultiArrays.hpp"
#include "Support/TestSupport.hpp"

using namespace sonoscribe;
using sonoscribe::test::arrayValues;
using sonoscribe::test::InstrumentedModel;
using sonoscribe::test::MagpieBundles;
using sonoscribe::test::magpieErrorOf;
using sonoscribe::test::makeArray;

namespace {

using Bundles = MagpieBundles;
using Arrays = std::vector<std::shared_ptr<MLMultiArray>>;

// Sized by the same constants as the test bundles, so the models' outputs fit it. As the shape
// checks below show, that is 16 slots of one head, with two values each.
MagpieKvCache tinyCache() { return {Bundles::kLayers, Bundles::kCacheLength, Bundles::kHeads, Bundles::kHeadDim}; }

// Reads out each array's values, so caches that hold different arrays can be compared by content
// rather than by pointer.
std::vector<std::vector<double>> valuesOf(const Arrays& arrays) {
    std::vector<std::vector<double>> values;
    for (const auto& array : arrays) values.push_back(arrayValues(*array));
    return values;
}

void expectSameCaches(const MagpieKvCache& a, const MagpieKvCache& b) {
    EXPECT_EQ(valuesOf(a.cachesK()), valuesOf(b.cachesK()));
    EXPECT_EQ(valuesOf(a.cachesV()), valuesOf(b.cachesV()));
    EXPECT_EQ(valuesOf(a.positions()), valuesOf(b.positions()));
}

}  // namespace

TEST(MagpieKvCache, FullSizeCacheNamesAndSwaps) {
    // The full-size layout is 12 layers of [1, 512, 12, 64] float16 arrays, all zero at start,
    // with output backings on by default.
    MagpieKvCache cache(12, 512, 12, 64);
    EXPECT_EQ(cache.position(), 0);
    EXPECT_TRUE(cache.useOutputBackings);
    ASSERT_EQ(cache.cachesK().size(), 12u);
    for (const Arrays* set : {&cache.cachesK(), &cache.cachesV()}) {
        for (const auto& array : *set) {
            EXPECT_EQ(array->shape(), (std::vector<std::int64_t>{1, 512, 12, 64}));
            EXPECT_EQ(array->dataType(), MLMultiArrayDataType::float16);
            const auto bits = array->storage<const std::uint16_t>();
            EXPECT_TRUE(std::all_of(bits.begin(), bits.end(), [](std::uint16_t b) { return b == 0; }));
        }
    }
    MagpieKvCache::Inputs inputs;
    cache.addInputs(inputs);
    // Keys, values and position for each of 12 layers give 12 × 3 = 36 inputs, and the backings
    // map has the same count.
    EXPECT_EQ(inputs.size(), 36u);
    EXPECT_EQ(inputs.at("cache_k11"), cache.cachesK()[11]);
    EXPECT_EQ(inputs.at("cache_v0"), cache.cachesV()[0]);
    EXPECT_EQ(inputs.at("position11"), cache.positions()[11]);
    MagpieKvCache::OutputBackings backings;
    cache.addOutputBackings(backings);
    EXPECT_EQ(backings.size(), 36u);
    // Output names differ from input names and mix bare, suffixed and var_ forms, and the check
    // samples one of each.
    EXPECT_TRUE(backings.contains("new_k") && backings.contains("new_v_21") && backings.contains("var_2039"));

    const Arrays front = cache.cachesK();
    // Swapping makes the backing arrays the model wrote into the cache's current ones, with no
    // copy. A second swap brings back the first set, so the cache alternates between two sets.
    cache.swapBackings();
    EXPECT_EQ(cache.cachesK()[0], backings.at("new_k_1"));
    EXPECT_EQ(cache.positions()[11], backings.at("var_2039"));
    cache.swapBackings();
    EXPECT_EQ(cache.cachesK(), front);

    // Zero layers is accepted. It yields no inputs, and position() still reads 0.
    MagpieKvCache empty(0, 512, 12, 64);
    EXPECT_EQ(empty.position(), 0);
    MagpieKvCache::Inputs none;
    empty.addInputs(none);
    EXPECT_TRUE(none.empty());
    // More than 12 layers is refused at construction.
    EXPECT_STREQ(magpieErrorOf([] { MagpieKvCache(13, 16, 1, 2); }).what(),
                 "Magpie constants invalid: a key-value cache serves at most 12 decoder layers, not 13");
}

TEST(MagpieKvCache, OutputFaults) {
    // Stacked prefill outputs are shaped [2, 1, slots, heads, width], with keys at index 0 and
    // values at index 1 of the first axis. A width of 2 fits the tiny cache; a width of 1 does
    // not.
    const auto stacked = [](MLMultiArrayDataType type, std::int64_t width) {
        return makeArray({2, 1, Bundles::kCacheLength, Bundles::kHeads, width}, {}, type);
    };
    // Each case seeds a fresh cache at position 6, so one failing case leaves nothing behind for
    // the next.
    const auto seed = [&](MLFeatureDictionary features) {
        return [features = std::move(features)] {
            MagpieKvCache cache = tinyCache();
            cache.seedFromPrefillOutputs(MLDictionaryFeatureProvider(features), 6);
        };
    };
    const auto fp16 = MLMultiArrayDataType::float16;
    const struct {
        std::function<void()> body;
        std::string stage;
        std::string message;
    } cases[] = {
        {seed({}), "decoder_prefill", "missing prefill output key var_208"},
        {seed({{"var_208", MLFeatureValue(stacked(MLMultiArrayDataType::float32, 2))}}), "decoder_prefill",
         "prefill output var_208 dtype is 65568, expected fp16"},
        {seed({{"var_208", MLFeatureValue(stacked(fp16, 1))}}), "decoder_prefill",
         "prefill output var_208 has unexpected shape [2, 1, 16, 1, 1]"},
        {seed({{"var_208", MLFeatureValue(stacked(fp16, 2))}, {"var_374", MLFeatureValue::ofDouble(1)}}),
         "decoder_prefill", "missing prefill output key var_374"},
    };
    // Every refused prefill output is an inferenceFailed error staged "decoder_prefill". A value
    // that is not an array, like var_374 in the last case, is reported as missing.
    for (const auto& [body, stage, message] : cases) {
        const MagpieError error = magpieErrorOf(body);
        EXPECT_EQ(error.kind(), MagpieError::Kind::inferenceFailed);
        EXPECT_EQ(error.text(), stage);
        EXPECT_EQ(error.detail(), message);
    }

    // A step's outputs without layer 1's values: layer 0 is already replaced.
    MagpieKvCache cache = tinyCache();
    const auto keys = makeArray({1, 16, 1, 2}, {1}, fp16);
    MLFeatureDictionary step{{"new_k_1", MLFeatureValue(keys)},
                             {"new_v_1", MLFeatureValue(makeArray({1, 16, 1, 2}, {}, fp16))},
                             {"var_169", MLFeatureValue(makeArray({1}, {7}, fp16))},
                             {"new_k_3", MLFeatureValue(makeArray({1, 16, 1, 2}, {}, fp16))}};
    // The step lacks layer 1's values, yet layer 0's keys and position are already taken in.
    // absorbOutputs is therefore not all-or-nothing: the cache keeps layer 0 from this step, at
    // position 7.
    EXPECT_EQ(magpieErrorOf([&] { cache.absorbOutputs(MLDictionaryFeatureProvider(step)); }).detail(),
              "missing V cache output key new_v_3");
    EXPECT_EQ(cache.cachesK()[0], keys);
    EXPECT_EQ(cache.position(), 7);
    // Checking starts with layer 0's keys, so with new_k_1 gone, that is the key reported.
    step.erase("new_k_1");
    EXPECT_EQ(magpieErrorOf([&] { cache.absorbOutputs(MLDictionaryFeatureProvider(step)); }).detail(),
              "missing K cache output key new_k_1");
    step["new_k_1"] = MLFeatureValue(keys);
    // A scalar int64 feature is not an array, so the position output counts as missing.
    step["var_169"] = MLFeatureValue::ofInt64(7);
    EXPECT_EQ(magpieErrorOf([&] { cache.absorbOutputs(MLDictionaryFeatureProvider(step)); }).detail(),
              "missing position output key var_169");

    // The position counter is read only as one float16 value.
    for (const auto& counter : {makeArray({1}, {7}, MLMultiArrayDataType::float32), makeArray({2}, {7, 7}, fp16)}) {
        // A float32 array or a two-element float16 array is stored without complaint. Only reading
        // position() rejects it, as a decoder_step error.
        step["var_169"] = MLFeatureValue(counter);
        // Layer 1's values and position are supplied, so the absorb itself completes.
        step["new_v_3"] = MLFeatureValue(makeArray({1, 16, 1, 2}, {}, fp16));
        step["var_339"] = MLFeatureValue(makeArray({1}, {7}, fp16));
        cache.absorbOutputs(MLDictionaryFeatureProvider(step));
        const MagpieError error = magpieErrorOf([&] { cache.position(); });
        EXPECT_EQ(error.text(), "decoder_step");
        EXPECT_NE(error.detail().find("expected one finite float16 value"), std::string::npos) << error.detail();
    }
}

TEST(MagpieKvCache, SeedsThroughStrides) {
    // A prefill output that is a strided view: every other element of a wider array.
    const auto wide = MLMultiArray::make({2, 1, 16, 1, 4}, MLMultiArrayDataType::float16);
    for (std::int64_t s = 0; s < 2; ++s) {
        for (std::int64_t l = 0; l < 16; ++l) {
            for (std::int64_t d = 0; d < 2; ++d) {
                const std::vector<std::int64_t> index{s, 0, l, 0, d};
                // Values encode stack, slot and dimension as s*100 + l*2 + d. For example, slot 3,
                // dimension 1 of the values stack holds 100 + 6 + 1 = 107.
                wide->setValue(index, static_cast<double>(s * 100 + l * 2 + d));
            }
        }
    }
    // Reusing the wide strides over a width of 2 skips two elements per slot. Slot 1, dimension 0
    // therefore sits at element 4 of the wide array, and the view is not contiguous.
    const auto view = MLMultiArray::view(wide, 0, {2, 1, 16, 1, 2}, wide->strides());
    ASSERT_FALSE(view->isContiguous());
    MagpieKvCache cache = tinyCache();
    cache.seedFromPrefillOutputs(MLDictionaryFeatureProvider(MLFeatureDictionary{
                                     {"var_208", MLFeatureValue(view)}, {"var_374", MLFeatureValue(view)}}),
                                 6);
    std::vector<double> keys, values;
    for (int k = 0; k < 32; ++k) {
        keys.push_back(k);
        values.push_back(100 + k);
    }
    // Read through the strides, layer 1's keys come out as 0 to 31 in order and its values as 100
    // to 131, with nothing from the skipped columns.
    EXPECT_EQ(arrayValues(*cache.cachesK()[1]), keys);
    EXPECT_EQ(arrayValues(*cache.cachesV()[1]), values);
    EXPECT_EQ(cache.position(), 6);
    // Besides position(), each layer keeps the position as a one-element array.
    EXPECT_EQ(arrayValues(*cache.positions()[1]), std::vector<double>{6});
}

class MagpiePrefillBundles : public ::testing::Test {
protected:
    // Both model bundles are written once for the whole suite. SetUp loads fresh models for each
    // test, so the instrumented step model's call counter and failure point start clean.
    static void SetUpTestSuite() {
        folder_ = std::make_unique<tallowin::test::TemporaryDirectory>();
        Bundles::writeDecoderStep(folder_->path() / "decoder_step.mlmodelc");
        Bundles::writeDecoderPrefill(folder_->path() / "decoder_prefill.mlmodelc");
    }
    static void TearDownTestSuite() { folder_.reset(); }

    void SetUp() override {
        step_ = std::make_shared<InstrumentedModel>(MLModel::load(folder_->path() / "decoder_step.mlmodelc"));
        prefill_ = MLModel::load(folder_->path() / "decoder_prefill.mlmodelc");
        encoderOutput_ = MLMultiArray::make({1, Bundles::kTextLength, Bundles::kDModel}, MLMultiArrayDataType::float32);
        encoderMask_ = MLMultiArray::make({1, Bundles::kTextLength}, MLMultiArrayDataType::float32);
    }

    // One frame step; backings the model refuses switch the cache to absorbing outputs for good.
    std::vector<double> step(MagpieKvCache& cache, const std::vector<double>& embed) const {
        MagpieKvCache::Inputs inputs{{"audio_embed", makeArray({1, 1, Bundles::kDModel}, embed)},
                                     {"encoder_output", encoderOutput_},
                                     {"encoder_mask", encoderMask_}};
        cache.addInputs(inputs);
        const MLDictionaryFeatureProvider provider(inputs);
        // With backings, the model writes straight into the cache's spare arrays and into a
        // float16 hidden array. Its new_k_1 output must therefore be that same backing object, and
        // swapBackings then makes the written arrays current.
        if (cache.useOutputBackings) {
            MLPredictionOptions options;
            cache.addOutputBackings(options.outputBackings);
            const auto hidden = MLMultiArray::make({1, 1, Bundles::kDModel}, MLMultiArrayDataType::float16);
            options.outputBackings.emplace(std::string(MagpieKvCache::decoderHiddenKey), hidden);
            try {
                const auto outputs = step_->prediction(provider, options);
                EXPECT_EQ(outputs->featureValue("new_k_1")->multiArrayValue(), options.outputBackings.at("new_k_1"));
                cache.swapBackings();
                return arrayValues(*hidden);
            } catch (const MLModelError&) {
                // A refused prediction turns backings off for this cache, and the same inputs run
                // again without them.
                cache.useOutputBackings = false;
            }
        }
        // Without backings, absorbOutputs takes the step's outputs into the cache, and the hidden
        // state is read from those outputs.
        const auto outputs = step_->prediction(provider);
        cache.absorbOutputs(*outputs);
        return arrayValues(*outputs->featureValue(MagpieKvCache::decoderHiddenKey)->multiArrayValue());
    }

    // static inline gives the suite one folder, created in SetUpTestSuite and released in
    // TearDownTestSuite.
    static inline std::unique_ptr<tallowin::test::TemporaryDirectory> folder_;
    std::shared_ptr<InstrumentedModel> step_;
    std::shared_ptr<MLModel> prefill_;
    std::shared_ptr<MLMultiArray> encoderOutput_;
    std::shared_ptr<MLMultiArray> encoderMask_;
};

TEST_F(MagpiePrefillBundles, BothPrefillsLeaveIdenticalCaches) {
    const std::vector<float> speaker = Bundles::speakerEmbedding(0);
    // The prefill shares the instrumented step model, so the call counter shows which path ran.
    const MagpiePrefill prefill(step_);
    MagpieKvCache fast = tinyCache();
    prefill.prefillFast(*prefill_, speaker, Bundles::kContext, Bundles::kDModel, encoderOutput_, encoderMask_, fast);
    // The fast path runs only the prefill model and leaves the step counter at 0. The slow path
    // below makes one step call per context frame, 6 here.
    EXPECT_EQ(step_->calls, 0);
    MagpieKvCache slow = tinyCache();
    tallowin::test::CapturedOutput output;
    // The slow path reports its completion through the system log, which is copied into the
    // captured error stream so it can be searched.
    output.copySystemLog();
    prefill.prefill(speaker, Bundles::kContext, Bundles::kDModel, encoderOutput_, encoderMask_, slow);
    output.restore();
    EXPECT_EQ(step_->calls, 6);
    EXPECT_NE(output.error().find("Prefill complete: position = 6"), std::string::npos) << output.error();

    EXPECT_EQ(fast.position(), 6);
    EXPECT_EQ(slow.position(), 6);
    expectSameCaches(fast, slow);
    // Layer 1 holds twice the context's first two columns in its keys, zeros after slot 5.
    const std::vector<double> keys = arrayValues(*fast.cachesK()[1]);
    for (std::int64_t slot = 0; slot < Bundles::kCacheLength; ++slot) {
        for (std::int64_t d = 0; d < 2; ++d) {
            // With one head of width 2, slot s and dimension d sit at index s*2 + d. For example,
            // index 5 (slot 2, dimension 1) must hold twice speakerValue(0, 2, 1), while slots 6
            // to 15 stay zero.
            const double expected = slot < Bundles::kContext ? 2.0 * Bundles::speakerValue(0, slot, d) : 0.0;
            EXPECT_EQ(keys[static_cast<std::size_t>(slot * 2 + d)], expected) << slot << "," << d;
        }
    }
}

TEST_F(MagpiePrefillBundles, OutputBackingsAndRefusedBackingsAgree) {
    const std::vector<float> speaker = Bundles::speakerEmbedding(2);
    const MagpiePrefill prefill(step_);
    MagpieKvCache backed = tinyCache();
    MagpieKvCache refused = tinyCache();
    // Both caches start from the same fast prefill, so any later difference can come only from the
    // step path.
    prefill.prefillFast(*prefill_, speaker, Bundles::kContext, Bundles::kDModel, encoderOutput_, encoderMask_, backed);
    prefill.prefillFast(*prefill_, speaker, Bundles::kContext, Bundles::kDModel, encoderOutput_, encoderMask_,
                        refused);
    const std::vector<std::vector<double>> frames{{0.5, 1, 1.5, 2}, {-1, 0.25, 3, 4}, {8, 7, 6, 5}};
    for (std::size_t f = 0; f < frames.size(); ++f) {
        const std::vector<double> hidden = step(backed, frames[f]);
        std::vector<double> expected;
        // Each frame's hidden values come back raised by 6 + f. For example, frame 1's first value
        // −1 returns as 6.
        for (const double value : frames[f]) expected.push_back(value + 6.0 + static_cast<double>(f));
        EXPECT_EQ(hidden, expected);
    }
    EXPECT_TRUE(backed.useOutputBackings);
    step_->failAtCall = step_->calls.load();  // the first call with backings fails: they count as refused
    for (const auto& frame : frames) step(refused, frame);
    EXPECT_FALSE(refused.useOutputBackings);
    // Three frames after six prefilled slots leave position 9.
    EXPECT_EQ(backed.position(), 9);
    expectSameCaches(backed, refused);
    EXPECT_EQ(arrayValues(*backed.cachesV()[0])[2 * 8], 6.0);  // slot 8 holds the last frame's values
}

TEST_F(MagpiePrefillBundles, RefusesAWrongEmbeddingBeforeAnyModelRuns) {
    const MagpiePrefill prefill(step_);
    MagpieKvCache cache = tinyCache();
    // 23 values fall one short of the 6 × 4 = 24 needed for a context of 6 frames at model width
    // 4.
    const std::vector<float> shortEmbedding(23);
    EXPECT_EQ(magpieErrorOf([&] {
                  prefill.prefill(shortEmbedding, Bundles::kContext, Bundles::kDModel, encoderOutput_, encoderMask_,
                                  cache);
              }).what(),
              std::string("Magpie constants invalid: speaker embedding holds 23 values, expected 6 × 4"));
    // The fast path applies the same check and refuses with the same kind.
    EXPECT_EQ(magpieErrorOf([&] {
                  prefill.prefillFast(*prefill_, shortEmbedding, Bundles::kContext, Bundles::kDModel, encoderOutput_,
                                      encoderMask_, cache);
              }).kind(),
              MagpieError::Kind::invalidConstants);
    prefill.prefill({}, 0, Bundles::kDModel, encoderOutput_, encoderMask_, cache);  // no context: nothing runs
    EXPECT_EQ(step_->calls, 0);
    EXPECT_EQ(cache.position(), 0);
}

TEST(MagpiePrefill, UnconditionalInputs) {
    // The unconditional encoder output is float32 zeros of the given shape, and its mask sets only
    // the first of 256 positions to 1.
    const auto [output, mask] = MagpiePrefill::makeUnconditional({1, 256, 768}, 256);
    EXPECT_EQ(output->shape(), (std::vector<std::int64_t>{1, 256, 768}));
    EXPECT_EQ(output->dataType(), MLMultiArrayDataType::float32);
    const auto values = output->storage<const float>();
    EXPECT_TRUE(std::all_of(values.begin(), values.end(), [](float v) { return v == 0; }));
    std::vector<double> expectedMask(256, 0.0);
    expectedMask[0] = 1.0;
    EXPECT_EQ(mask->shape(), (std::vector<std::int64_t>{1, 256}));
    EXPECT_EQ(arrayValues(*mask), expectedMask);
    // A negative dimension makes the call throw; which exception is left open.
    EXPECT_ANY_THROW(MagpiePrefill::makeUnconditional({1, -1, 4}, 256));
}
