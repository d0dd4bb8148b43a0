/*
 * Exercises the synthesis pipeline on a coded model folder. First it checks the latent sampler
 * that draws Box–Muller noise and sizes latents from predicted durations, and the multi-array
 * helpers that build, read and reshape tensors. The suite then drives the synthesizer end to end
 * through its four models: the duration predictor, text encoder, vector estimator and vocoder.
 * Instrumented wrappers record those models' inputs and rewrite their outputs, so each refusal
 * path can be reached exactly. Seeded uniform sources make the noise repeatable, so results can be
 * compared bit for bit with expectedChunk.
 */
#include "Sonoscribe/TTS/Supertonic3/Pipeline/Synthesize/Supertonic3Synthesizer.hpp"

#include <cmath>
#include <mutex>

#include <gtest/gtest.h>

#include "Sonoscribe/TTS/Supertonic3/Assets/Supertonic3ModelStore.hpp"
#include "Sonoscribe/TTS/Supertonic3/Pipeline/Synthesize/Supertonic3LatentSampler.hpp"
#include "Sonoscribe/TTS/Supertonic3/Pipeline/Synthesize/Supertonic3MultiArray.hpp"
#include "Sonoscribe/TTS/Supertonic3/Supertonic3Error.hpp"
#include "Support/BundleWriter.hpp"
#include "Support/InstrumentedModel.hpp"
#include "Support/Supertonic3Access.hpp"
#include "Support/Supertonic3Bundles.hpp"
#include "Support/TestSupport.hpp"

namespace sonoscribe {
namespace {

namespace fs = std::filesystem;
using test::InstrumentedModel;
using test::SeededUniform;
using test::Supertonic3Bundles;
using test::thrownBy;
using Sampler = Supertonic3LatentSampler;
using Kind = Supertonic3Error::Kind;
using Estimator = Supertonic3VectorEstimator;
using Access = Supertonic3TestAccess;

// Shorthand for float32 arrays; it throws a Supertonic3Error when the value count does not match
// the shape.
std::shared_ptr<MLMultiArray> floats(const std::vector<float>& values, const std::vector<std::int64_t>& shape) {
    return Supertonic3MultiArray::makeFloat32(values, shape);
}

TEST(Supertonic3LatentSampler, NoiseLayoutMaskAndLengths) {
    // u1 = e^-1/2 makes the radius 1; u2 alternates 0 and 1/2, so values alternate cos 0 and cos pi.
    int draw = 0;
    // Tracing the calls: 1st gives e^-0.5, 2nd 0.0, 3rd e^-0.5, 4th 0.5, and so on. Each output
    // value therefore consumes one u1 and one u2.
    const auto source = [&] { return draw++ % 2 == 0 ? std::exp(-0.5f) : (draw % 4 == 0 ? 0.5f : 0.0f); };
    // 100 Hz, 2 samples per frame, 2 channels: 0.1 s is 5 frames, 0.05 s is 3 (2.5 rounded up).
    const auto sample = Sampler::sampleNoisyLatent({0.1f, 0.05f}, 100, 2, 1, 2, source);
    EXPECT_EQ(sample.dims.bsz, 2);
    EXPECT_EQ(sample.dims.channels, 2);
    EXPECT_EQ(sample.dims.length, 5);
    // 2 items × 2 channels × 5 frames = 20 values at two draws each. Padding positions are drawn
    // too and only zeroed afterwards.
    EXPECT_EQ(draw, 40);
    // Mask layout is [item][frame]: item 1 fills all 5 frames, item 2 only its first 3.
    EXPECT_EQ(sample.latentMask, (std::vector<float>{1, 1, 1, 1, 1, 1, 1, 1, 0, 0}));
    ASSERT_EQ(sample.noisyLatent.size(), 20U);
    for (std::size_t i = 0; i < 20; ++i) {
        // The noise layout is [item][channel][frame], so i >= 10 is item 2 and i % 5 is the frame
        // index.
        const bool padding = i >= 10 && i % 5 >= 3;  // item 2's frames 3 and 4, both channels
        const float expected = padding ? 0.0f : (i % 2 == 0 ? 1.0f : -1.0f);
        EXPECT_NEAR(sample.noisyLatent[i], expected, 1e-6) << i;
    }
    // u1 is floored at 0.0001.
    const auto floored = Sampler::sampleNoisyLatent({0.01f}, 100, 1, 1, 1, [] { return 0.0f; });
    // u1 = 0 would give log 0; the floor turns it into a radius of about 4.29, and u2 = 0 keeps
    // cos at 1.
    EXPECT_NEAR(floored.noisyLatent.at(0), std::sqrt(-2.0 * std::log(0.0001)), 1e-5);

    // 2.5 s at 44,100 Hz is 110,250 samples. Over frames of 512 × 6 = 3,072 samples that is 35.9,
    // rounded up to 36.
    EXPECT_EQ(Sampler::latentLength({2.5f}, 44100, 512, 6), 36);
    EXPECT_EQ(Sampler::latentLength({0.05f}, 44100, 512, 6), 1);
    // The batch length is the maximum: 0.0 s gives no frames, and 0.05 s (2,205 samples) still
    // rounds up to 1.
    EXPECT_EQ(Sampler::latentLength({0.0f, 0.05f}, 44100, 512, 6), 1);
    EXPECT_EQ(Sampler::latentLength({}, 44100, 512, 6), 0);
    // Non-finite, negative, or so-large-the-sample-count-overflows durations are all reported
    // against the duration predictor.
    for (float duration : {NAN, INFINITY, -1.0f, 1e30f}) {
        SCOPED_TRACE(duration);
        const Supertonic3Error error = thrownBy([&] { Sampler::latentLength({duration}, 44100, 512, 6); });
        EXPECT_EQ(error.kind(), Kind::inferenceFailed);
        EXPECT_EQ(error.text(), "duration_predictor");
    }
    // A frame size of 2^40 × 2^40 overflows 64 bits, and that is refused instead of wrapping.
    EXPECT_EQ(thrownBy([] { Sampler::sampleNoisyLatent({1}, 44100, 1LL << 40, 1LL << 40, 24); }).kind(),
              Kind::inferenceFailed);
    // Per-item lengths 2, 0 and 9 over 3 frames: the last is clamped to a full row.
    EXPECT_EQ(Sampler::mask({2, 0, 9}, 3), (std::vector<float>{1, 1, 0, 0, 0, 0, 1, 1, 1}));
}

TEST(Supertonic3MultiArray, BuildsReadsAndReshapes) {
    const auto array = floats({1, 2, 3, 4, 5, 6}, {2, 3});
    EXPECT_EQ(array->shape(), (std::vector<std::int64_t>{2, 3}));
    // A transposed view is read through its strides.
    const auto transposed = MLMultiArray::view(array, 0, {3, 2}, {1, 3});
    EXPECT_EQ(Supertonic3MultiArray::extractFloats(*transposed), (std::vector<float>{1, 4, 2, 5, 3, 6}));
    const std::vector<std::int32_t> ids{7, -1, 3};
    // Int32 data is converted to floats on extraction, with signs kept.
    EXPECT_EQ(Supertonic3MultiArray::extractFloats(*Supertonic3MultiArray::makeInt32(ids, {1, 3})),
              (std::vector<float>{7, -1, 3}));

    const struct {
        std::vector<std::int64_t> shape;
        std::size_t values;
        const char* description;
    } refused[] = {
        {{2, 3}, 5, "Supertonic3 makeFloat32 tensor shape mismatch: expected 6 (shape [2, 3]), got 5"},
        {{2, -3}, 6, "Supertonic3 makeFloat32 tensor shape mismatch: expected overflow (shape [2, -3]), got 6"},
        {{}, 1, "Supertonic3 makeFloat32 tensor shape mismatch: expected 1 (shape []), got 1"},
    };
    for (const auto& row : refused) {
        const std::vector<float> values(row.values, 1.0f);
        EXPECT_STREQ(thrownBy([&] { Supertonic3MultiArray::makeFloat32(values, row.shape); }).what(), row.description);
    }
    // The error's text names which builder refused.
    EXPECT_EQ(thrownBy([] { Supertonic3MultiArray::makeInt32(std::vector<std::int32_t>(2), {3}); }).text(),
              "makeInt32");
    const std::vector<float> style(100, 0.5f);
    // The synthesizer's wrapper rethrows with the shape as expected and with "len=" plus the inner
    // message as got.
    const Supertonic3Error wrapped = thrownBy([&] { Supertonic3Synthesizer::makeFloat32(style, {1, 50, 256}); });
    EXPECT_EQ(wrapped.text(), "tensor");
    EXPECT_EQ(wrapped.expected(), "[1, 50, 256]");
    EXPECT_EQ(wrapped.got().rfind("len=100 (Supertonic3 makeFloat32 tensor shape mismatch", 0), 0U) << wrapped.got();

    // Reshaping returns a float32 array of the right shape as it is, and copies anything else.
    const auto latent = floats(std::vector<float>(12, 2.0f), {1, 3, 4});
    // A float32 array already of the requested shape comes back as the same pointer, not a copy.
    EXPECT_EQ(Supertonic3Synthesizer::reshape(latent, {1, 3, 4}), latent);
    // A different shape with the same count is copied in row-major order.
    const auto flat = Supertonic3Synthesizer::reshape(floats({1, 2, 3, 4, 5, 6}, {3, 2}), {1, 3, 2});
    EXPECT_EQ(flat->shape(), (std::vector<std::int64_t>{1, 3, 2}));
    EXPECT_EQ(Supertonic3MultiArray::extractFloats(*flat), (std::vector<float>{1, 2, 3, 4, 5, 6}));
    // 12 values cannot fill [1, 3, 5] = 15, and the refusal is reported against the vector
    // estimator.
    const Supertonic3Error count = thrownBy([&] { Supertonic3Synthesizer::reshape(latent, {1, 3, 5}); });
    EXPECT_STREQ(count.what(), "Supertonic3 vector_estimator tensor shape mismatch: expected [1, 3, 5], got count=12");
}

// A store over one coded model folder, shared by the suite's tests.
class Supertonic3Synthesis : public ::testing::Test {
protected:
    // Runs once for the suite, writing the model folder and loading voice style M1. Each test then
    // builds its own store over that folder.
    static void SetUpTestSuite() {
        root_ = new tallowin::test::TemporaryDirectory();
        Supertonic3Bundles::writeModelFolder(root_->path() / "supertonic-3");
        style_ = new Supertonic3VoiceStyle();
        tallowin::test::writeFile(root_->path() / "M1.json", Supertonic3Bundles::voiceStyleJson());
        *style_ = Supertonic3VoiceStyle::load(root_->path() / "M1.json");
    }
    // Frees in reverse of creation; both pointers are only touched between set-up and tear-down.
    static void TearDownTestSuite() {
        delete style_;
        delete root_;
    }

    // A fresh store per call keeps one test's instrumented models and changed config away from the
    // others.
    static std::shared_ptr<Supertonic3ModelStore> loadedStore(Estimator estimator) {
        auto store = std::make_shared<Supertonic3ModelStore>(root_->path(), MLComputeUnits::cpuOnly, estimator);
        store->loadIfNeeded();
        return store;
    }
    // The default seed 3 matches the SeededUniform(3) passed to expectedChunk, which is what makes
    // the outputs comparable bit for bit.
    static Supertonic3Synthesizer synthesizer(const std::shared_ptr<Supertonic3ModelStore>& store,
                                              Supertonic3Synthesizer::UniformSource source = SeededUniform(3)) {
        // An identity indexer makes each id equal its scalar value, so tests can check ids such as
        // '<' directly.
        std::vector<std::int64_t> identity(Supertonic3Bundles::kIndexerSize);
        for (std::size_t v = 0; v < identity.size(); ++v) identity[v] = static_cast<std::int64_t>(v);
        return {AppLogger("Supertonic3Synthesizer"), store, Supertonic3UnicodeProcessor(identity), std::move(source)};
    }
    // Wraps a store model in an instrument.
    static std::shared_ptr<InstrumentedModel> instrument(std::shared_ptr<MLModel>& field) {
        return test::instrument(field);
    }

    // Inline statics need no out-of-class definition; they are set in SetUpTestSuite and freed in
    // TearDownTestSuite.
    static inline tallowin::test::TemporaryDirectory* root_ = nullptr;
    static inline Supertonic3VoiceStyle* style_ = nullptr;
};

// "<en>Hello world.</en>" has 21 scalars: 1.1025 s raw, 1.05 s at speed 1.05, 46,304 samples, 16 frames.
constexpr std::int64_t kHelloPositions = 21;

TEST_F(Supertonic3Synthesis, SpeaksExactlyThroughEveryEstimator) {
    const struct {
        Estimator estimator;
        std::int64_t padded;
    } cases[] = {
        {Estimator::fp16Dynamic(), 16},
        {Estimator::dynamic(Supertonic3Quantization::int8), 16},
        {Estimator::aneBucketed(Supertonic3Quantization::int8), 128},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.padded);
        const auto store = loadedStore(row.estimator);
        // Without this call the 128 bucket would not exist yet, and the lookup below would have
        // nothing to instrument.
        store->vectorEstimator(16);  // a bucket loads on first use
        const auto estimator =
            instrument(row.padded == 128 ? Access::bucketModels(*store).at(128) : Access::vectorEstimator(*store));
        // Guards the recorded steps and frames against concurrent calls from the model's side.
        std::mutex mutex;
        std::vector<std::vector<float>> steps;
        std::vector<std::int64_t> frames;
        estimator->onInput = [&](const MLFeatureProvider& input) {
            const std::lock_guard lock(mutex);
            steps.push_back({static_cast<float>(input.featureValue("current_step")->multiArrayValue()->value(0)),
                             static_cast<float>(input.featureValue("total_step")->multiArrayValue()->value(0))});
            frames.push_back(input.featureValue("noisy_latent")->multiArrayValue()->shape().back());
            // The latent mask is padded to the same width as the noisy latent.
            EXPECT_EQ(input.featureValue("latent_mask")->multiArrayValue()->shape().back(), row.padded);
        };
        const auto vocoder = instrument(Access::vocoder(*store));
        vocoder->onInput = [&](const MLFeatureProvider& input) {
            // Whatever width the estimator ran at, the vocoder gets the latent cut back to its 16
            // real frames.
            EXPECT_EQ(input.featureValue("latent")->multiArrayValue()->shape(),
                      (std::vector<std::int64_t>{1, 144, 16}));
        };

        const Supertonic3Speech speech = synthesizer(store).infer("Hello world", "en", *style_, 3, 1.05f);
        const Supertonic3Speech expected =
            Supertonic3Bundles::expectedChunk(kHelloPositions, 1.05f, 3, SeededUniform(3));
        // 46,304 samples is the predicted 1.05 s after trimming; see kHelloPositions.
        EXPECT_EQ(speech.samples.size(), 46304U);
        EXPECT_EQ(speech.samples, expected.samples);
        EXPECT_EQ(speech.duration, expected.duration);
        // Each of the 3 steps passes its own index and the total.
        EXPECT_EQ(steps, (std::vector<std::vector<float>>{{0, 3}, {1, 3}, {2, 3}}));
        EXPECT_EQ(frames, std::vector<std::int64_t>(3, row.padded));
        EXPECT_EQ(vocoder->calls, 1);
    }
}

// With zero steps the estimator never runs, yet the output still matches expectedChunk for 0
// steps. The sampled noise therefore reaches the vocoder directly.
TEST_F(Supertonic3Synthesis, NoPassHandsTheMaskedNoiseToTheVocoder) {
    const auto store = loadedStore(Estimator::fp16Dynamic());
    const auto estimator = instrument(Access::vectorEstimator(*store));
    const Supertonic3Speech speech = synthesizer(store).infer("Hello world", "en", *style_, 0, 1.05f);
    EXPECT_EQ(speech.samples, Supertonic3Bundles::expectedChunk(kHelloPositions, 1.05f, 0, SeededUniform(3)).samples);
    EXPECT_EQ(estimator->calls, 0);
}

// The predicted duration is divided by a speed floored at 0.05, then floored itself at 0.05 s. For
// example, 0.1 / 0.05 = 2.0 s, giving 88,200 samples and 88,200 / 3,072 = 28.7, rounded up to 29
// frames.
TEST_F(Supertonic3Synthesis, PredictedDurations) {
    const struct {
        const char* name;
        std::shared_ptr<MLMultiArray> duration;
        float speed;
        float seconds;        // the scaled duration
        std::size_t samples;  // after trimming
        std::int64_t frames;  // of the latent the vocoder receives
    } cases[] = {
        {"2.625 s at 1.05", floats({2.625f}, {1}), 1.05f, 2.5f, 110250, 36},
        {"floored at 0.05 s", floats({0.01f}, {1}), 1.0f, 0.05f, 2205, 1},
        {"negative floored", floats({-4.0f}, {1}), 1.0f, 0.05f, 2205, 1},
        {"speed 0 divides by 0.05", floats({0.1f}, {1}), 0.0f, 2.0f, 88200, 29},
        {"negative speed too", floats({0.1f}, {1}), -3.0f, 2.0f, 88200, 29},
        {"any element type", Supertonic3MultiArray::makeInt32(std::vector<std::int32_t>{2}, {1}), 2.0f, 1.0f, 44100,
         15},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        const auto store = loadedStore(Estimator::fp16Dynamic());
        // Replaces the model's duration output with the row's tensor, so each case controls the
        // predicted duration exactly.
        instrument(Access::durationPredictor(*store))->rewriteOutput = [&](MLFeatureDictionary& outputs) {
            outputs.insert_or_assign("duration", MLFeatureValue(row.duration));
        };
        std::int64_t frames = 0;
        instrument(Access::vocoder(*store))->onInput = [&](const MLFeatureProvider& input) {
            frames = input.featureValue("latent")->multiArrayValue()->shape().back();
        };
        const Supertonic3Speech speech = synthesizer(store).infer("Hello world", "en", *style_, 1, row.speed);
        // Exact float equality: the duration is reported as computed, without further rounding.
        EXPECT_EQ(speech.duration, row.seconds);
        EXPECT_EQ(speech.samples.size(), row.samples);
        EXPECT_EQ(frames, row.frames);
    }
}

TEST_F(Supertonic3Synthesis, RefusedDurationsAndArguments) {
    const struct {
        const char* name;
        Estimator estimator;
        float duration;
        std::int64_t steps;
        float speed;
        const char* description;  // prefix
    } cases[] = {
        {"not a number", Estimator::fp16Dynamic(), NAN, 1, 1.0f,
         "Supertonic3 duration_predictor inference failed: predicted duration nan s"},
        {"infinite after scaling", Estimator::fp16Dynamic(), 3e38f, 1, 0.0f,
         "Supertonic3 duration_predictor inference failed: predicted duration"},
        {"samples beyond 64 bits", Estimator::fp16Dynamic(), 1e30f, 1, 1.0f,
         "Supertonic3 duration_predictor inference failed: duration"},
        {"beyond the frames the estimator declares", Estimator::dynamic(Supertonic3Quantization::int8), 100.0f, 1, 1.0f,
         "Supertonic3 duration_predictor inference failed: latent length 1436 is beyond the 1024 frames"},
        {"beyond the largest bucket", Estimator::aneBucketed(Supertonic3Quantization::int8), 100.0f, 1, 1.0f,
         "Supertonic3 vector_estimator inference failed: latent length 1436 exceeds largest ANE bucket 512; use a "
         "dynamic VectorEstimator"},
        {"negative steps", Estimator::fp16Dynamic(), 1.0f, -1, 1.0f,
         "Supertonic3 synthesize inference failed: totalSteps must not be negative, got -1"},
        {"infinite speed", Estimator::fp16Dynamic(), 1.0f, 1, INFINITY,
         "Supertonic3 synthesize inference failed: speed must be finite, got inf"},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        const auto store = loadedStore(row.estimator);
        const auto predictor = instrument(Access::durationPredictor(*store));
        predictor->rewriteOutput = [&](MLFeatureDictionary& outputs) {
            outputs.insert_or_assign("duration", MLFeatureValue(floats({row.duration}, {1})));
        };
        const auto vocoder = instrument(Access::vocoder(*store));
        const Supertonic3Error error =
            thrownBy([&] { synthesizer(store).infer("Hello world", "en", *style_, row.steps, row.speed); });
        EXPECT_EQ(std::string(error.what()).rfind(row.description, 0), 0U) << error.what();
        // The vocoder never runs in any refused case.
        EXPECT_EQ(vocoder->calls, 0);
        // Bad steps or speed are refused before the duration predictor is even called.
        if (row.steps < 0 || !std::isfinite(row.speed)) {
            EXPECT_EQ(predictor->calls, 0);
        }
    }
}

TEST_F(Supertonic3Synthesis, LatentBeyondTheMemoryBudgetIsRefusedBeforeAnyNoiseIsDrawn) {
    // "Hello world" takes 16 frames; with the duration latent, the estimator's input, widened copy and output
    // (four arrays) of 6 × 2^22 channels that is 6 GiB.
    const auto store = loadedStore(Estimator::fp16Dynamic());
    // Widening the latent to 2^22 channels makes the memory check trip without touching any model.
    Access::config(*store).ttl.latentDim = std::int64_t{1} << 22;
    int draws = 0;
    const auto counting = [&draws] {
        ++draws;
        return 0.5f;
    };
    const auto vectorEstimator = instrument(Access::vectorEstimator(*store));
    const Supertonic3Error error =
        thrownBy([&] { synthesizer(store, counting).infer("Hello world", "en", *style_, 1, 1.05f); });
    // 6 × 2^22 channels × 16 frames × 4 bytes = 1,610,612,736 bytes per array. Four arrays make
    // 6,442,450,944, three times the 2^31 budget.
    EXPECT_EQ(std::string(error.what())
                  .rfind("Supertonic3 duration_predictor inference failed: the latent would take 6442450944 bytes, "
                         "beyond the budget of 2147483648; those sized by ttl.chunk_compress_factor × ttl.latent_dim "
                         "× frames alone take 6442450944",
                         0),
              0U)
        << error.what();
    // No noise was drawn, so the budget is checked before sampling.
    EXPECT_EQ(draws, 0);
    EXPECT_EQ(vectorEstimator->calls, 0);
}

TEST_F(Supertonic3Synthesis, ModelOutputsAndInputs) {
    const Supertonic3Speech plain = Supertonic3Bundles::expectedChunk(kHelloPositions, 1.05f, 2, SeededUniform(3));
    {
        SCOPED_TRACE("an estimator output of another shape with the right count is reshaped");
        const auto store = loadedStore(Estimator::fp16Dynamic());
        // Flattening the estimator's output to [144, frames] keeps the count, so it is reshaped
        // back and the output is unchanged.
        instrument(Access::vectorEstimator(*store))->rewriteOutput = [](MLFeatureDictionary& outputs) {
            const auto latent = outputs.at("denoised_latent").multiArrayValue();
            outputs.insert_or_assign(
                "denoised_latent",
                MLFeatureValue(floats(Supertonic3MultiArray::extractFloats(*latent), {144, latent->shape().back()})));
        };
        EXPECT_EQ(synthesizer(store).infer("Hello world", "en", *style_, 2, 1.05f).samples, plain.samples);
    }
    {
        SCOPED_TRACE("a shorter waveform is returned whole");
        const auto store = loadedStore(Estimator::fp16Dynamic());
        instrument(Access::vocoder(*store))->rewriteOutput = [](MLFeatureDictionary& outputs) {
            const auto wav = Supertonic3MultiArray::extractFloats(*outputs.at("wav").multiArrayValue());
            // The vocoder output is cut to 1,000 samples. Trimming never pads it, and the reported
            // duration still comes from the prediction.
            outputs.insert_or_assign("wav", MLFeatureValue(floats({wav.begin(), wav.begin() + 1000}, {1, 1000})));
        };
        const Supertonic3Speech speech = synthesizer(store).infer("Hello world", "en", *style_, 2, 1.05f);
        EXPECT_EQ(speech.samples, std::vector<float>(plain.samples.begin(), plain.samples.begin() + 1000));
        EXPECT_EQ(speech.duration, plain.duration);
    }
    const struct {
        const char* name;
        const char* output;  // removed, or replaced by a wrong count
        bool remove;
        const char* description;
    } failures[] = {
        {"no duration", "duration", true, "Supertonic3 duration_predictor inference failed: missing 'duration' output"},
        {"no embedding", "text_emb", true, "Supertonic3 text_encoder inference failed: missing 'text_emb' output"},
        {"no latent", "denoised_latent", true,
         "Supertonic3 vector_estimator inference failed: missing 'denoised_latent' output"},
        {"no waveform", "wav", true, "Supertonic3 vocoder inference failed: missing 'wav' output"},
        {"latent of another count", "denoised_latent", false,
         "Supertonic3 vector_estimator tensor shape mismatch: expected [1, 144, 16], got count=143"},
    };
    for (const auto& row : failures) {
        SCOPED_TRACE(row.name);
        const auto store = loadedStore(Estimator::fp16Dynamic());
        // Every model gets the same rewrite, but only the one that actually produces row.output
        // acts on it.
        for (auto* field : {&Access::durationPredictor(*store), &Access::textEncoder(*store),
                            &Access::vectorEstimator(*store), &Access::vocoder(*store)}) {
            instrument(*field)->rewriteOutput = [&](MLFeatureDictionary& outputs) {
                if (!outputs.contains(row.output)) return;
                outputs.erase(row.output);
                // 143 floats cannot fill [1, 144, 16], so this row reaches the count check instead
                // of the missing-output check.
                if (!row.remove) outputs.emplace(row.output, MLFeatureValue(floats(std::vector<float>(143), {143})));
            };
        }
        EXPECT_STREQ(thrownBy([&] { synthesizer(store).infer("Hello world", "en", *style_, 2, 1.05f); }).what(),
                     row.description);
    }
    {
        SCOPED_TRACE("a style whose values do not fill its shape");
        const auto store = loadedStore(Estimator::fp16Dynamic());
        // A copy, so truncating its values leaves the shared suite style intact.
        Supertonic3VoiceStyle style = *style_;
        style.ttlValues.resize(100);
        // 100 values against [1, 50, 256] = 12,800 are refused as a tensor shape error.
        const Supertonic3Error error = thrownBy([&] { synthesizer(store).infer("Hi", "en", style, 2, 1.05f); });
        EXPECT_EQ(error.kind(), Kind::invalidTensorShape);
        EXPECT_EQ(error.expected(), "[1, 50, 256]");
        EXPECT_EQ(error.got().rfind("len=100 (", 0), 0U);
    }
    {
        SCOPED_TRACE("the models' inputs");
        const auto store = loadedStore(Estimator::fp16Dynamic());
        instrument(Access::durationPredictor(*store))->onInput = [&](const MLFeatureProvider& input) {
            const auto ids = input.featureValue("text_ids")->multiArrayValue();
            EXPECT_EQ(ids->dataType(), MLMultiArrayDataType::int32);
            EXPECT_EQ(ids->shape(), (std::vector<std::int64_t>{1, 128}));
            // Row layout: "<en>" in columns 0–3, 你 at 4 as -1 since it is beyond the table, then
            // ".", "</en>", and zeros from column 11 on.
            EXPECT_EQ(ids->value(0), '<');
            EXPECT_EQ(ids->value(4), -1);  // beyond the table
            EXPECT_EQ(ids->value(20), 0);
            const auto style = input.featureValue("style_dp")->multiArrayValue();
            EXPECT_EQ(style->shape(), (std::vector<std::int64_t>{1, 8, 16}));
            EXPECT_EQ(Supertonic3MultiArray::extractFloats(*style), style_->dpValues);
        };
        synthesizer(store).infer("\u4F60", "en", *style_, 1, 1.05f);
    }
}

// The replacement encoder gathers its ids from a constant table of 0.5s that is as long as the
// character table.
TEST_F(Supertonic3Synthesis, CharactersBeyondTheTableNeverReachOutsideAnEmbedding) {
    // A text encoder that looks its ids up in a table as long as the character table.
    tallowin::test::TemporaryDirectory root;
    const fs::path folder = Supertonic3Bundles::writeModelFolder(root.path() / "supertonic-3");
    test::BundleWriter model;
    model.input("text_ids", {"int32", {1, 128}});
    model.input("text_mask", {"fp32", {1, 1, 128}});
    model.input("style_ttl", {"fp32", {1, 50, 256}});
    const std::string table =
        model.constant("table", {"fp32", {Supertonic3Bundles::kIndexerSize}},
                       std::vector<double>(static_cast<std::size_t>(Supertonic3Bundles::kIndexerSize), 0.5));
    model.op("gather", {{"x", table}, {"indices", "text_ids"}, {"axis", model.scalar("int32", 0)}},
             {{"embedded", {"fp32", {1, 128}}}});
    model.op("reshape", {{"x", "embedded"}, {"shape", model.ints({1, 1, 128})}}, {{"text_emb", {"fp32", {1, 1, 128}}}});
    model.output("text_emb");
    // Overwrites the coded folder's text encoder before the store loads it.
    model.write(folder / "TextEncoder.mlmodelc");
    auto store =
        std::make_shared<Supertonic3ModelStore>(root.path(), MLComputeUnits::cpuOnly, Estimator::fp16Dynamic());
    store->loadIfNeeded();

    // The id -1 of a character beyond the table reaches the lookup as it is, and the lookup stays inside it.
    std::vector<float> embedded;
    instrument(Access::vectorEstimator(*store))->onInput = [&](const MLFeatureProvider& input) {
        embedded = Supertonic3MultiArray::extractFloats(*input.featureValue("text_emb")->multiArrayValue());
    };
    instrument(Access::durationPredictor(*store))->onInput = [&](const MLFeatureProvider& input) {
        EXPECT_EQ(input.featureValue("text_ids")->multiArrayValue()->value(4), -1);
    };
    EXPECT_FALSE(synthesizer(store).infer("\u4F60", "en", *style_, 1, 1.05f).samples.empty());
    // Every one of the 128 embedded values is 0.5: the -1 of 你 and the padding zeros all read an
    // entry of the table.
    EXPECT_EQ(embedded, std::vector<float>(128, 0.5f));
}

TEST_F(Supertonic3Synthesis, UnseededRunsDifferInDetailOnly) {
    const auto store = loadedStore(Estimator::fp16Dynamic());
    // An empty source makes the synthesizer draw its noise without a fixed seed.
    const Supertonic3Synthesizer unseeded = synthesizer(store, {});
    const Supertonic3Speech first = unseeded.infer("Hello world", "en", *style_, 1, 1.05f);
    const Supertonic3Speech second = unseeded.infer("Hello world", "en", *style_, 1, 1.05f);
    // The length and duration depend only on the prediction, so only the noisy samples may differ
    // between runs.
    EXPECT_EQ(first.samples.size(), second.samples.size());
    EXPECT_NE(first.samples, second.samples);
    EXPECT_EQ(first.duration, second.duration);
}

TEST_F(Supertonic3Synthesis, UnloadedModelsAreNotInitialized) {
    const auto store = loadedStore(Estimator::fp16Dynamic());
    // unload leaves the store present but without models, and infer then reports notInitialized.
    store->unload();
    EXPECT_EQ(thrownBy([&] { synthesizer(store).infer("Hello world", "en", *style_, 1, 1.05f); }).kind(),
              Kind::notInitialized);
    // An unsupported language is still reported as such on an unloaded store, so the language is
    // checked before the models are.
    EXPECT_EQ(thrownBy([&] { synthesizer(store).infer("Hello world", "xx", *style_, 1, 1.05f); }).kind(),
              Kind::unsupportedLanguage);
}

}  // namespace
}  // namespace sonoscribe
