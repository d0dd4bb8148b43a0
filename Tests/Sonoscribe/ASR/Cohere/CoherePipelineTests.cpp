/*
 * Exercises CoherePipeline end to end against model bundles that CohereBundles writes into a
 * temporary directory. Each model is wrapped by test::instrument, whose input hook sees every
 * prediction and whose output hook can record or rewrite it. StepRecorder records what the decoder
 * is fed at each step. WindowScript rewrites the logits so that each long-audio window yields
 * chosen tokens. UndeclaredCacheType hides the cache type the decoder declares. The fixture loads
 * a fresh bundle per call and transcribes English audio, so the tests can check the decode loop,
 * input validation, token budgets, repetition bans, load and output errors, vocabulary parsing,
 * windowing and seams, and that concurrent calls are serialized.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <thread>

#include "Platform/CoreML/MLFeatureProvider.hpp"
#include "Sonoscribe/ASR/Cohere/CohereAsrError.hpp"
#include "Sonoscribe/ASR/Cohere/CoherePipeline.hpp"
#include "Support/CapturedOutput.hpp"
#include "Support/CohereBundles.hpp"
#include "Support/InstrumentedModel.hpp"
#include "Support/TestAudio.hpp"
#include "Support/TestSupport.hpp"

namespace sonoscribe {
namespace {

namespace fs = std::filesystem;
using test::CohereBundles;
using ::testing::HasSubstr;
using Tokens = std::vector<std::int64_t>;
using Variant = CoherePipeline::DecoderVariant;
using Language = CohereAsrConfig::Language;

// WindowScript makes the decoder pick this id once a window's script is used up, which ends that
// window's decoding.
constexpr std::int64_t kEnd = CohereAsrConfig::SpecialTokens::eosToken;

// Flattens by linear index, so comparisons see only the element sequence; callers check the shape
// separately.
std::vector<double> valuesOf(const MLMultiArray& array) {
    std::vector<double> values;
    for (std::size_t i = 0; i < array.count(); ++i) values.push_back(array.value(i));
    return values;
}

// Null when the provider has no feature of that name.
std::shared_ptr<MLMultiArray> inputArray(const MLFeatureProvider& provider, std::string_view name) {
    const auto value = provider.featureValue(name);
    return value ? value->multiArrayValue() : nullptr;
}

// audio(16000) is one second at the 16 kHz rate these tests assume, so 70 * 16000 is seventy
// seconds.
std::vector<float> audio(std::size_t samples) { return tallowin::test::sineWave(330, 16000, samples, 0.3f); }

// Expected text for scripted ids: each id is prefixed with "w" and the ids are joined by single
// spaces, e.g. {20, 21} gives "w20 w21".
std::string wordsOf(const Tokens& tokens) {
    std::string text;
    for (const std::int64_t id : tokens) text += (text.empty() ? "w" : " w") + std::to_string(id);
    return text;
}

// The fixed-width self-attention mask a v2 decoder gets: 108 slots, 0 for positions 0 through
// `step` and -10000 after them. For example, step 2 gives {0, 0, 0, -10000, ...}.
std::vector<double> selfMaskAt(std::int64_t step) {
    std::vector<double> mask(108, -10000.0);
    for (std::int64_t p = 0; p <= step; ++p) mask[static_cast<std::size_t>(p)] = 0;
    return mask;
}

// What the decoder was given at one step.
struct Step {
    // The token fed at this step (read from "input_id").
    std::int64_t inputId = 0;
    std::int64_t position = 0;
    std::vector<std::int64_t> selfMaskShape;
    std::vector<double> selfMask;
    std::vector<double> crossMask;
    // Set from each of the 16 caches in turn, so it holds the type of the last one read
    // (v_cache_7).
    MLMultiArrayDataType cacheType = MLMultiArrayDataType::float64;
    bool cachesHoldThePosition = true;  // each cache has passed through `position` steps, each adding one
    // Compared by address, to show that every step reuses one encoder buffer.
    const void* encoderStates = nullptr;
    // Compared by address with the previous step's returned "k_cache_0_out", to show the output
    // was fed back without a copy.
    const void* keyCache0 = nullptr;
};

// Records every decoder step, and the arrays each step returned as layer 0's key cache.
struct StepRecorder {
    std::vector<Step> steps;
    std::vector<const void*> returnedKeyCache0;

    // The hooks capture `this`, so the recorder must outlive every decoder call that follows.
    // Assigning the hooks replaces any already set on this decoder.
    explicit StepRecorder(test::InstrumentedModel& decoder) {
        decoder.onInput = [this](const MLFeatureProvider& input) {
            Step step;
            step.inputId = static_cast<std::int64_t>(inputArray(input, "input_id")->value(0));
            step.position = static_cast<std::int64_t>(inputArray(input, "position_id")->value(0));
            const auto selfMask = inputArray(input, "attention_mask");
            step.selfMaskShape = selfMask->shape();
            step.selfMask = valuesOf(*selfMask);
            step.crossMask = valuesOf(*inputArray(input, "cross_attention_mask"));
            step.encoderStates = inputArray(input, "encoder_hidden_states")->dataPointer();
            // Checks the key and value caches of all eight layers, but only their first and last
            // elements.
            for (const char* kind : {"k", "v"}) {
                for (int layer = 0; layer < 8; ++layer) {
                    const auto cache = inputArray(input, std::string(kind) + "_cache_" + std::to_string(layer));
                    step.cacheType = cache->dataType();
                    step.cachesHoldThePosition = step.cachesHoldThePosition &&
                                                 cache->value(0) == static_cast<double>(step.position) &&
                                                 cache->value(cache->count() - 1) == static_cast<double>(step.position);
                }
            }
            step.keyCache0 = inputArray(input, "k_cache_0")->dataPointer();
            steps.push_back(std::move(step));
        };
        decoder.rewriteOutput = [this](MLFeatureDictionary& output) {
            returnedKeyCache0.push_back(output.at("k_cache_0_out").multiArrayValue()->dataPointer());
        };
    }
};

// Scripts the tokens of each window: encoder runs count the windows, and the decoder's "logits" are rewritten to
// peak at the window's next token (the end token after the script).
class WindowScript {
public:
    // Each encoder run advances window_ from -1, so the first run selects windows_[0]. Each
    // decoder step records its position, and its output is then replaced by float32 logits of -1
    // with a 0 at the scripted token. Running more windows than were scripted makes windows_.at
    // throw.
    WindowScript(CoherePipeline::LoadedModels& models, std::vector<Tokens> windows) : windows_(std::move(windows)) {
        auto encoder = test::instrument(models.encoder);
        encoder->onInput = [this](const MLFeatureProvider& input) {
            ++window_;
            featureLengths.push_back(static_cast<int>(inputArray(input, "feature_length")->value(0)));
        };
        auto decoder = test::instrument(models.decoder);
        decoder->onInput = [this](const MLFeatureProvider& input) {
            position_ = static_cast<std::int64_t>(inputArray(input, "position_id")->value(0));
        };
        decoder->rewriteOutput = [this](MLFeatureDictionary& output) {
            const Tokens& script = windows_.at(static_cast<std::size_t>(window_));
            // The prompt fills positions 0 to 9, and the logits returned at position 9 choose the
            // first generated token. So position 9 maps to script[0], position 10 to script[1],
            // and any position past the script maps to kEnd.
            const std::int64_t index = position_ - 9;
            const std::int64_t token =
                index >= 0 && index < static_cast<std::int64_t>(script.size()) ? script[index] : kEnd;
            auto logits = MLMultiArray::make({1, 1, CohereBundles::kVocabularySize}, MLMultiArrayDataType::float32);
            for (float& score : logits->storage<float>()) score = -1.0f;
            logits->storage<float>()[static_cast<std::size_t>(token)] = 0.0f;
            output.insert_or_assign("logits", MLFeatureValue(logits));
        };
    }

    // Call this before each transcription so that window counting and the recorded lengths start
    // fresh; position_ is overwritten at every step.
    void restart() {
        window_ = -1;
        featureLengths.clear();
    }

    std::vector<int> featureLengths;  // one per encoder run

private:
    std::vector<Tokens> windows_;
    int window_ = -1;
    std::int64_t position_ = 0;
};

// The decoder's description without a declared type for "k_cache_0".
class UndeclaredCacheType final : public MLModel {
public:
    // The base MLModel is built from the edited description, so the pipeline sees k_cache_0 with
    // no constraint.
    explicit UndeclaredCacheType(std::shared_ptr<MLModel> inner)
        : MLModel(stripped(inner->modelDescription()), inner->configuration()), inner_(std::move(inner)) {}

protected:
    std::shared_ptr<MLFeatureProvider> run(const MLFeatureProvider& input,
                                           const MLPredictionOptions& options) const override {
        // Predictions go unchanged to the wrapped model; only the description differs.
        return inner_->prediction(input, options);
    }

private:
    static MLModelDescription stripped(MLModelDescription description) {
        description.inputDescriptionsByName.at("k_cache_0").multiArrayConstraint.reset();
        return description;
    }
    std::shared_ptr<MLModel> inner_;
};

class CoherePipelineTest : public ::testing::Test {
protected:
    // Writes the bundle to its own folder under the temporary directory and loads the encoder,
    // decoder and vocabulary from it on the CPU only. Tests that load several bundles give each
    // one a distinct name.
    CoherePipeline::LoadedModels load(const CohereBundles::Decoder& decoder, const std::string& name = "models") {
        const fs::path folder = CohereBundles::writeFolder(directory_.path() / name, decoder);
        return CoherePipeline::loadModels(folder, folder, folder, variant(decoder), MLComputeUnits::cpuOnly);
    }
    // A static self-mask means v2, with a fixed 108-wide mask; otherwise v1, whose mask grows by
    // one slot per step, as the first test checks.
    static Variant variant(const CohereBundles::Decoder& decoder) {
        return decoder.staticSelfMask ? Variant::v2 : Variant::v1;
    }
    // maxNewTokens caps the tokens per window. With noRepeatNgram 0 nothing is banned, so scripted
    // tokens pass through unchanged.
    CoherePipeline::TranscriptionResult transcribe(const CoherePipeline::LoadedModels& models,
                                                   std::span<const float> samples, int maxNewTokens = 50,
                                                   int noRepeatNgram = 0) {
        return pipeline_.transcribe(samples, models, Language::english, maxNewTokens, 1.0f, noRepeatNgram);
    }

    tallowin::test::TemporaryDirectory directory_;
    // A single pipeline with the standard Cohere mel configuration serves every call in a test.
    CoherePipeline pipeline_{std::make_shared<const CohereMelSpectrogram>(CohereMelSpectrogram::Config::cohere())};
};

TEST_F(CoherePipelineTest, decodesThroughEveryVariantAndElementTypeFeedingCachesBackUncopied) {
    struct Case {
        bool staticSelfMask;
        const char* cacheType;
        const char* logitsType;
        MLMultiArrayDataType expectedType;
    };
    const Tokens generated{20, 21, 22, 23};
    // Covers both variants with each cache type and a mixed logits type; the expected cache type
    // follows the caches, never the logits.
    for (const Case c : {Case{true, "fp16", "fp16", MLMultiArrayDataType::float16},
                         Case{true, "fp32", "fp32", MLMultiArrayDataType::float32},
                         Case{false, "fp16", "fp32", MLMultiArrayDataType::float16},
                         Case{false, "fp32", "fp16", MLMultiArrayDataType::float32}}) {
        SCOPED_TRACE(std::string(c.staticSelfMask ? "v2 " : "v1 ") + c.cacheType + " caches, " + c.logitsType);
        CohereBundles::Decoder spec{c.staticSelfMask, c.cacheType, c.logitsType, CohereBundles::generating(generated)};
        // Each combination gets its own folder name.
        CoherePipeline::LoadedModels models = load(spec, std::string(c.cacheType) + c.logitsType);
        const auto decoder = test::instrument(models.decoder);
        const StepRecorder recorder(*decoder);

        const auto result = transcribe(models, audio(16000));  // 100 mel frames: 13 encoder frames hold audio
        EXPECT_EQ(result.tokenIds, generated);
        EXPECT_EQ(result.text, "w20 w21 w22 w23");
        // The total time covers at least the encoder and decoder time together.
        EXPECT_GE(result.totalSeconds, result.encoderSeconds + result.decoderSeconds);

        // Ten prompt steps, four tokens, and the step that chose the end token.
        ASSERT_EQ(recorder.steps.size(), 14u);
        // The ten prompt ids fed at steps 0 to 9.
        const Tokens prompt = Language(Language::english).promptSequence();
        // There are 438 encoder frames, of which only the first 13 hold audio, so only those are
        // unmasked.
        std::vector<double> crossMask(438, -10000.0);
        std::fill_n(crossMask.begin(), 13, 0.0);
        for (std::size_t s = 0; s < recorder.steps.size(); ++s) {
            const Step& step = recorder.steps[s];
            SCOPED_TRACE(s);
            // Positions run 0 to 13 with no gaps.
            EXPECT_EQ(step.position, static_cast<std::int64_t>(s));
            EXPECT_EQ(step.inputId, s < 10 ? prompt[s] : generated[s - 10]);
            EXPECT_EQ(step.cacheType, c.expectedType);
            EXPECT_TRUE(step.cachesHoldThePosition);
            EXPECT_EQ(step.crossMask, crossMask);
            // The encoder runs once, and its output is reused at every step.
            EXPECT_EQ(step.encoderStates, recorder.steps[0].encoderStates);
            if (c.staticSelfMask) {
                // v2: the mask keeps its full width and moves its boundary forward, matching
                // selfMaskAt.
                EXPECT_EQ(step.selfMaskShape, (std::vector<std::int64_t>{1, 1, 1, 108}));
                EXPECT_EQ(step.selfMask, selfMaskAt(static_cast<std::int64_t>(s)));
            } else {
                // v1: the mask has s + 1 slots at step s, all of them 0.
                EXPECT_EQ(step.selfMaskShape, (std::vector<std::int64_t>{1, 1, 1, static_cast<std::int64_t>(s) + 1}));
                EXPECT_EQ(step.selfMask, std::vector<double>(s + 1, 0.0));
            }
            // From step 1 on, the key cache fed in is the very array the previous step returned.
            if (s > 0) {
                EXPECT_EQ(step.keyCache0, recorder.returnedKeyCache0[s - 1]);
            }
        }
    }
}

TEST_F(CoherePipelineTest, encoderTakesTheFirst3500FramesAndTheirCount) {
    const auto models = load({});
    const std::vector<float> second = audio(16000);
    const auto mel = pipeline_.melExtractor().compute(second);
    // Pads or truncates the mel to 3500 frames; featureLength keeps the valid count, 100 for one
    // second.
    const auto padded = CohereMelSpectrogram::padOrTruncate(mel.mel, mel.validFrames, 3500);
    const auto encoded = CoherePipeline::runEncoder(padded.mel, padded.featureLength, *models.encoder);
    // 100 valid mel frames become 13 encoder frames, and the full 3500 become 438, as checked
    // below.
    EXPECT_EQ(encoded.encoderValidFrames, 13);
    const MLMultiArray& hidden = *encoded.hidden;
    ASSERT_EQ(hidden.shape(), (std::vector<std::int64_t>{1, 438, 1280}));
    // The bundle's encoder echoes its input: hidden[0][t][m] equals mel[m][t] for the mel bins,
    // and channel 1279 carries the feature length of 100.
    for (const std::int64_t t : {0, 57, 99, 100, 437}) {
        for (const std::int64_t m : {0, 64, 127}) {
            const std::int64_t at[] = {0, t, m};
            EXPECT_EQ(hidden.value(at), padded.mel[static_cast<std::size_t>(m)][static_cast<std::size_t>(t)]);
        }
        const std::int64_t length[] = {0, t, 1279};
        EXPECT_EQ(hidden.value(length), 100.0);
    }

    // A full-width input gives all 438 frames, while an input one frame narrower than 3500 is
    // refused.
    const std::vector<std::vector<float>> full(128, std::vector<float>(3500, 0.0f));
    EXPECT_EQ(CoherePipeline::runEncoder(full, 3500, *models.encoder).encoderValidFrames, 438);
    const std::vector<std::vector<float>> narrow(128, std::vector<float>(3499, 0.0f));
    EXPECT_THROW(CoherePipeline::runEncoder(narrow, 3499, *models.encoder), CohereAsrError);
}

TEST_F(CoherePipelineTest, audioShorterThanOneHopIsRefusedAndOneHopIsOneFrame) {
    auto models = load({.script = CohereBundles::generating({30})});
    // Zero samples and 159 samples both give no mel frame and are refused as invalid input.
    for (const std::size_t samples : {std::size_t{0}, std::size_t{159}}) {
        try {
            transcribe(models, audio(samples));
            ADD_FAILURE() << samples << " samples were accepted";
        } catch (const CohereAsrError& error) {
            EXPECT_EQ(error.kind(), CohereAsrError::Kind::invalidInput);
            EXPECT_STREQ(error.what(), "Invalid input: Audio too short to extract mel features");
        }
    }
    const auto decoder = test::instrument(models.decoder);
    const StepRecorder recorder(*decoder);
    // 160 samples give exactly one mel frame, which leaves one valid encoder frame, so only
    // cross-mask slot 0 is open.
    EXPECT_EQ(transcribe(models, audio(160)).text, "w30");
    ASSERT_FALSE(recorder.steps.empty());
    EXPECT_EQ(recorder.steps[0].crossMask[0], 0.0);
    EXPECT_EQ(recorder.steps[0].crossMask[1], -10000.0);
}

TEST_F(CoherePipelineTest, theBudgetBoundsTokensPerWindow) {
    Tokens endless;
    // A 120-token script cycling through 40 ids, longer than any budget here reaches.
    for (int i = 0; i < 120; ++i) endless.push_back(CohereBundles::kFirstWord + i % 40);
    auto models = load({.script = CohereBundles::generating(endless)});
    const auto decoder = test::instrument(models.decoder);
    const std::vector<float> second = audio(16000);
    struct Case {
        int budget;
        std::size_t tokens;
        int steps;
    };
    // Budget 0 runs no decoder step at all. Budget 1 takes the ten prompt steps, the last of which
    // picks the one token. Budget 3 takes ten steps plus two more. Budget 200 stops at 108 steps,
    // the cache length: positions 0 to 107 yield 99 tokens, since the first comes from step 9.
    for (const Case c : {Case{0, 0, 0}, Case{1, 1, 10}, Case{3, 3, 12}, Case{200, 99, 108}}) {
        // Resets the call count so that each case counts only its own steps.
        decoder->calls = 0;
        const auto result = transcribe(models, second, c.budget);
        EXPECT_EQ(result.tokenIds, Tokens(endless.begin(), endless.begin() + static_cast<std::ptrdiff_t>(c.tokens)))
            << c.budget;
        EXPECT_EQ(decoder->calls, c.steps) << c.budget;
    }
    // A negative budget is refused as invalid input rather than treated as zero.
    try {
        transcribe(models, second, -1);
        ADD_FAILURE() << "a negative budget was accepted";
    } catch (const CohereAsrError& error) {
        EXPECT_EQ(error.kind(), CohereAsrError::Kind::invalidInput);
    }

    // When the script is empty, the first chosen token is the end token, so both the ids and the
    // text come back empty.
    auto silent = load({.script = CohereBundles::generating({})}, "silent");
    const auto result = transcribe(silent, second);
    EXPECT_TRUE(result.tokenIds.empty());
    EXPECT_EQ(result.text, "");
}

TEST_F(CoherePipelineTest, bansSeeOnlyTokensFedBeforeTheStep) {
    // The history holds the tokens fed before the step, not the one fed at it. At step 9 it ends with the prompt's
    // 11, so the 13 fed at step 9 may be chosen; at step 10 the scripted 11 is banned and 10 and 12 tie one below it:
    // the lower id wins. A generated 20 is fed at the next step, so it may be chosen once more before its ban.
    auto models = load({.script = CohereBundles::generating({13, 11, 20, 20, 20})});
    EXPECT_EQ(transcribe(models, audio(16000), 50, 1).tokenIds, (Tokens{13, 10, 20, 20, 19}));
    // With no ban, the scripted sequence comes back as it stands.
    EXPECT_EQ(transcribe(models, audio(16000), 50, 0).tokenIds, (Tokens{13, 11, 20, 20, 20}));
}

TEST_F(CoherePipelineTest, decoderVariantsAndMissingPieces) {
    // No "k_cache_0" input: the decoder keeps its caches itself and cannot be driven from here.
    const fs::path internal = CohereBundles::writeFolder(directory_.path() / "internal", {.cacheExternal = false});
    try {
        CoherePipeline::loadModels(internal, internal, internal, Variant::v2, MLComputeUnits::cpuOnly);
        ADD_FAILURE() << "a decoder without k_cache_0 was loaded";
    } catch (const CohereAsrError& error) {
        EXPECT_EQ(error.kind(), CohereAsrError::Kind::decodingFailed);
        EXPECT_EQ(std::string(error.what()), "Decoding failed: Decoder at " +
                                                 (internal / "cohere_decoder_cache_external_v2.mlmodelc").string() +
                                                 " is not cache-external (missing k_cache_0).");
    }

    // Without "v_cache_3_out", the step fails and the error names layer 3. The inner catch checks
    // the message and rethrows, so EXPECT_THROW still sees the type.
    auto missing = load({.script = CohereBundles::generating({20}), .omittedOutput = "v_cache_3_out"}, "missing");
    EXPECT_THROW(
        {
            try {
                transcribe(missing, audio(16000));
            } catch (const CohereAsrError& error) {
                EXPECT_STREQ(error.what(), "Decoding failed: Missing updated cache for layer 3");
                throw;
            }
        },
        CohereAsrError);

    // Without a declared type the caches are float16, which a float16 decoder runs with and returns.
    auto undeclared = load({.script = CohereBundles::generating({20, 21})}, "undeclared");
    // Wrapping the model hides the declared cache type. The instrument then wraps the outer model,
    // so the recorder sees exactly what the pipeline passes in.
    undeclared.decoder = std::make_shared<UndeclaredCacheType>(undeclared.decoder);
    const auto decoder = test::instrument(undeclared.decoder);
    const StepRecorder recorder(*decoder);
    EXPECT_EQ(transcribe(undeclared, audio(16000)).tokenIds, (Tokens{20, 21}));
    EXPECT_EQ(recorder.steps.at(0).cacheType, MLMultiArrayDataType::float16);
    // The last step's caches still match its position, so the float16 caches went round the loop
    // intact.
    EXPECT_TRUE(recorder.steps.back().cachesHoldThePosition);

    // A float32 decoder returns float32 caches, which are not the caches it was given.
    auto mismatched = load({.cacheType = "fp32", .script = CohereBundles::generating({20})}, "mismatched");
    mismatched.decoder = std::make_shared<UndeclaredCacheType>(mismatched.decoder);
    try {
        transcribe(mismatched, audio(16000));
        ADD_FAILURE() << "float32 caches came back for float16 ones";
    } catch (const CohereAsrError& error) {
        EXPECT_EQ(error.kind(), CohereAsrError::Kind::decodingFailed);
        EXPECT_THAT(error.what(), HasSubstr("for layer 0 is [1, 8, 108, 128] float32"));
    }
}

TEST_F(CoherePipelineTest, modelOutputsAreCheckedBeforeTheyAreRead) {
    const std::vector<float> second = audio(16000);
    struct Case {
        const char* what;
        bool encoder;
        std::function<void(MLFeatureDictionary&)> rewrite;
        const char* message;
    };
    // Builds a float32 feature of the given shape with every element set to `value`.
    const auto array = [](std::vector<std::int64_t> shape, float value) {
        auto result = MLMultiArray::make(std::move(shape), MLMultiArrayDataType::float32);
        for (float& v : result->storage<float>()) v = value;
        return MLFeatureValue(result);
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Each case replaces one model's output and expects a message naming what was wrong.
    const Case cases[] = {
        {"no hidden states", true, [](MLFeatureDictionary& out) { out.erase("hidden_states"); },
         "Encoding failed: Encoder output missing 'hidden_states'"},
        {"rank-1 hidden states", true,
         [&](MLFeatureDictionary& out) { out.insert_or_assign("hidden_states", array({1280}, 0)); },
         "Encoding failed: Encoder output 'hidden_states' has shape [1280]"},
        {"no encoder frames", true,
         [&](MLFeatureDictionary& out) {
             out.insert_or_assign("hidden_states", array({1, 0, 1280}, 0));
         },
         "Encoding failed: Encoder output 'hidden_states' has shape [1, 0, 1280]"},
        {"no logits", false, [](MLFeatureDictionary& out) { out.erase("logits"); },
         "Decoding failed: Decoder output missing 'logits'"},
        {"empty logits", false,
         [&](MLFeatureDictionary& out) {
             out.insert_or_assign("logits", array({1, 1, 0}, 0));
         },
         "Decoding failed: Decoder output 'logits' is empty"},
        {"NaN logits", false,
         [&](MLFeatureDictionary& out) {
             out.insert_or_assign("logits", array({1, 1, 64}, nan));
         },
         "Decoding failed: Decoder logits hold no number at step 0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Reloads the bundle for each case, so no earlier case's rewrite remains on the models.
        auto models = load({.script = CohereBundles::generating({20})}, "outputs");
        const auto model = test::instrument(c.encoder ? models.encoder : models.decoder);
        model->rewriteOutput = c.rewrite;
        try {
            transcribe(models, second);
            ADD_FAILURE() << "accepted";
        } catch (const CohereAsrError& error) {
            EXPECT_THAT(error.what(), HasSubstr(c.message));
        }
    }

    // A NaN never wins, wherever it stands.
    auto models = load({.script = CohereBundles::generating({40})}, "nan");
    const auto decoder = test::instrument(models.decoder);
    // Puts NaN in the first and the sixty-fourth logit; the choice still lands on the scripted 40.
    decoder->rewriteOutput = [nan](MLFeatureDictionary& out) {
        auto logits = out.at("logits").multiArrayValue();
        logits->setValue(0, nan);
        logits->setValue(63, nan);
    };
    EXPECT_EQ(transcribe(models, second).tokenIds, (Tokens{40}));
}

TEST_F(CoherePipelineTest, loadingChecksTheDecoderFirstAndLogsEachStep) {
    const fs::path empty = directory_.path() / "empty";
    fs::create_directories(empty);
    // With everything missing, each variant's error names the decoder file, so the decoder is
    // looked for before the encoder.
    for (const Variant variant : {Variant::v2, Variant::v1}) {
        try {
            CoherePipeline::loadModels(empty, empty, empty, variant, MLComputeUnits::cpuOnly);
            ADD_FAILURE() << "loaded from an empty folder";
        } catch (const CohereAsrError& error) {
            EXPECT_EQ(error.kind(), CohereAsrError::Kind::modelNotFound);
            EXPECT_EQ(std::string(error.what()), "Model not found: Decoder not found at " +
                                                     (empty / variant.compiledFileName()).string() +
                                                     " (variant: " + std::string(variant.name()) + ").");
        }
    }

    const fs::path folder = CohereBundles::writeFolder(directory_.path() / "models", {.staticSelfMask = false});
    const fs::path vocabulary = directory_.path() / "vocabulary";
    // The key "x" is skipped and "+7" is read as 7, which leaves two tokens.
    tallowin::test::writeFile(vocabulary / "vocab.json", R"({"5": "a", "x": "b", "+7": "c"})");
    // Captures the system log only around the load and restores it before any assertion runs.
    tallowin::test::CapturedOutput captured;
    captured.copySystemLog();
    const auto models = CoherePipeline::loadModels(folder, folder, vocabulary, Variant::v1, MLComputeUnits::cpuOnly);
    captured.restore();
    EXPECT_EQ(models.decoderVariant, Variant::v1);
    EXPECT_EQ(models.decoder->configuration().computeUnits, MLComputeUnits::cpuOnly);
    EXPECT_EQ(models.vocabulary, (CoherePipeline::Vocabulary{{5, "a"}, {7, "c"}}));
    const std::string log = captured.error();
    const auto encoderLine = log.find("Loading encoder from " + (folder / "cohere_encoder.mlmodelc").string());
    const auto decoderLine =
        log.find("Loading decoder from " + (folder / "cohere_decoder_cache_external.mlmodelc").string());
    const auto vocabularyLine = log.find("Loaded vocabulary with 2 tokens");
    ASSERT_NE(encoderLine, std::string::npos) << log;
    ASSERT_NE(decoderLine, std::string::npos) << log;
    ASSERT_NE(vocabularyLine, std::string::npos) << log;
    // The log names the encoder, then the decoder, then the vocabulary, even though the decoder is
    // checked first.
    EXPECT_LT(encoderLine, decoderLine);
    EXPECT_LT(decoderLine, vocabularyLine);
}

TEST_F(CoherePipelineTest, vocabularyFiles) {
    const fs::path folder = directory_.path() / "vocabulary";
    // A key that is not a number is skipped.
    tallowin::test::writeFile(folder / "vocab.json", R"({"5":"a","x":"b"})");
    EXPECT_EQ(CoherePipeline::loadVocabulary(folder), (CoherePipeline::Vocabulary{{5, "a"}}));
    // A value that is not a string, an array document, or a null value is reported as an invalid
    // format under modelNotFound.
    for (const char* document : {R"({"5":1})", R"(["a", "b"])", R"({"5":"a","6":null})"}) {
        tallowin::test::writeFile(folder / "vocab.json", document);
        try {
            CoherePipeline::loadVocabulary(folder);
            ADD_FAILURE() << document;
        } catch (const CohereAsrError& error) {
            EXPECT_STREQ(error.what(), "Model not found: Invalid vocab.json format");
        }
    }
    tallowin::test::writeFile(folder / "vocab.json", "{");
    // Malformed JSON and a missing folder each throw their library exception without a
    // CohereAsrError wrapper.
    EXPECT_THROW(CoherePipeline::loadVocabulary(folder), nlohmann::json::parse_error);
    EXPECT_THROW(CoherePipeline::loadVocabulary(directory_.path() / "nowhere"), fs::filesystem_error);
}

TEST_F(CoherePipelineTest, longAudioRunsThirtyFiveSecondWindowsEveryThirtySeconds) {
    auto models = load({});
    WindowScript script(models, {{20}, {21}, {22}});
    struct Case {
        std::size_t samples;
        std::vector<int> featureLengths;
    };
    // 560000 samples (35 s) fit one 3500-frame window. One more sample opens a second window at 30
    // s holding 5 s, or 500 frames. 1040000 samples (65 s) fill two windows, and one more sample
    // adds a third 500-frame window at 60 s.
    for (const Case& c : {Case{560000, {3500}}, Case{560001, {3500, 500}}, Case{1040000, {3500, 3500}},
                          Case{1040001, {3500, 3500, 500}}}) {
        SCOPED_TRACE(c.samples);
        script.restart();
        // French, with a budget of 10; each window's one scripted token shows up in order in the
        // result.
        const auto result = pipeline_.transcribeLong(audio(c.samples), models, Language::french, 10, 1.0f, 0);
        EXPECT_EQ(script.featureLengths, c.featureLengths);
        Tokens expected;
        for (std::size_t w = 0; w < c.featureLengths.size(); ++w) expected.push_back(20 + static_cast<std::int64_t>(w));
        EXPECT_EQ(result.tokenIds, expected);
        EXPECT_EQ(result.text, wordsOf(expected));
    }
}

TEST_F(CoherePipelineTest, seventySecondsJoinOnceAtEachSeamAndFortyGoTheSameWayThroughTranscribe) {
    // Models from three folders, as a caller lays them out.
    const fs::path root = directory_.path() / "cohere";
    // Writes one bundle and then moves its encoder, decoder and vocabulary into three separate
    // folders, which loadModels reads one by one.
    const fs::path models = CohereBundles::writeFolder(root / "all", {});
    fs::create_directories(root / "encoder");
    fs::create_directories(root / "decoder");
    fs::create_directories(root / "vocabulary");
    fs::rename(models / "cohere_encoder.mlmodelc", root / "encoder" / "cohere_encoder.mlmodelc");
    fs::rename(models / "cohere_decoder_cache_external_v2.mlmodelc",
               root / "decoder" / "cohere_decoder_cache_external_v2.mlmodelc");
    fs::rename(models / "vocab.json", root / "vocabulary" / "vocab.json");
    auto loaded = CoherePipeline::loadModels(root / "encoder", root / "decoder", root / "vocabulary", Variant::v2,
                                             MLComputeUnits::cpuAndNeuralEngine);

    // Each window repeats the last tokens of the one before; the second also ends in a stray token (45) that
    // the third does not confirm.
    const Tokens first{20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31};
    const Tokens second{28, 29, 30, 31, 32, 33, 34, 35, 36, 37, 38, 39, 40, 45};
    const Tokens third{37, 38, 39, 40, 41, 42, 43};
    WindowScript script(loaded, {first, second, third});
    // Seventy seconds give windows at 0, 30 and 60 s; the last holds 10 s, or 1000 frames.
    const auto result = pipeline_.transcribeLong(audio(70 * 16000), loaded, Language::english, 40, 1.0f, 0);
    Tokens expected;
    // The overlap 28 to 31 and the overlap 37 to 40 each appear only once, and the unconfirmed 45
    // is dropped.
    for (std::int64_t id = 20; id <= 43; ++id) expected.push_back(id);
    EXPECT_EQ(script.featureLengths, (std::vector<int>{3500, 3500, 1000}));
    EXPECT_EQ(result.tokenIds, expected);
    EXPECT_EQ(result.text, wordsOf(expected));
    EXPECT_GT(result.encoderSeconds, 0);
    EXPECT_GT(result.decoderSeconds, 0);
    EXPECT_GE(result.totalSeconds, result.encoderSeconds + result.decoderSeconds);

    // 40 s: two windows, joined the same way, whichever call is made.
    const std::vector<float> forty = audio(40 * 16000);
    script.restart();
    // At forty seconds, transcribe takes the same two windows as transcribeLong.
    const auto viaLong = pipeline_.transcribeLong(forty, loaded, Language::english, 40, 1.0f, 0);
    EXPECT_EQ(script.featureLengths, (std::vector<int>{3500, 1000}));
    script.restart();
    const auto viaTranscribe = pipeline_.transcribe(forty, loaded, Language::english, 40, 1.0f, 0);
    EXPECT_EQ(script.featureLengths, (std::vector<int>{3500, 1000}));
    Tokens joined(expected.begin(), expected.begin() + 21);  // 20 ... 40: the stray 45 stays at the end
    joined.push_back(45);
    EXPECT_EQ(viaLong.tokenIds, joined);
    EXPECT_EQ(viaTranscribe.tokenIds, joined);
    EXPECT_EQ(viaTranscribe.text, viaLong.text);
}

TEST_F(CoherePipelineTest, callsRunOneAtATime) {
    auto models = load({.script = CohereBundles::generating({20, 21, 22})});
    const auto decoder = test::instrument(models.decoder);
    std::vector<std::int64_t> positions;
    decoder->onInput = [&](const MLFeatureProvider& input) {
        positions.push_back(static_cast<std::int64_t>(inputArray(input, "position_id")->value(0)));
    };
    const std::vector<float> second = audio(16000);
    // Two calls on the same models at once. Each call has ten prompt steps and three tokens, so 13
    // steps per call.
    std::thread other([&] { transcribe(models, second); });
    transcribe(models, second);
    other.join();
    // Each call's steps are contiguous: 0 ... 12 twice, never interleaved.
    ASSERT_EQ(positions.size(), 26u);
    // i % 13 holds only if one call's steps all finish before the other's begin.
    for (std::size_t i = 0; i < positions.size(); ++i) EXPECT_EQ(positions[i], static_cast<std::int64_t>(i % 13));
}

}  // namespace
}  // namespace sonoscribe
