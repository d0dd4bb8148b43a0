/*
 * Tests the Qwen3 ASR manager against small generated model bundles whose scripted output is
 * known. The suite loads one model set, and each test gives its manager a copy. instrument() wraps
 * the encoder and the stateful decoder, so their inputs are recorded into DecoderCalls and their
 * outputs can be rewritten. Through these the tests check the prompt layout, where audio rows are
 * merged, the causal prefill mask, each step's rotary row, and the token budget against a
 * 512-position cache. They also check errors for badly sized outputs, loading rules, logging and
 * the byte-level decoding of token text.
 */
#include "Sonoscribe/ASR/Qwen3/Qwen3AsrManager.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "Platform/CoreML/MLFeatureProvider.hpp"
#include "Platform/CoreML/MLModelError.hpp"
#include "Sonoscribe/ASR/Qwen3/Qwen3AsrError.hpp"
#include "Support/CapturedOutput.hpp"
#include "Support/InstrumentedModel.hpp"
#include "Support/Qwen3Access.hpp"
#include "Support/Qwen3Bundles.hpp"
#include "Support/TestSupport.hpp"

namespace sonoscribe {
namespace {

namespace fs = std::filesystem;
using Access = Qwen3AsrManagerTestAccess;
using Language = Qwen3AsrConfig::Language;
using tallowin::test::CapturedOutput;
using tallowin::test::errorText;
using tallowin::test::TemporaryDirectory;
using test::InstrumentedModel;
using test::Qwen3Bundles;

// What the decoder was given, call by call.
struct DecoderCalls {
    // Guards the records, which the decoder's input and output hooks lock before they write.
    std::mutex mutex;
    std::vector<std::vector<std::int64_t>> masks;
    std::vector<float> positions;                  // the state's count after each call
    std::vector<std::vector<float>> firstHidden;   // value 0 of each prefill row
    // Only the first call's mask is kept, so the prefill mask can be inspected whole.
    std::shared_ptr<MLMultiArray> firstMask;
    std::vector<std::vector<float>> cosines;       // each call's last position_cos row

    // Leaves the mutex alone. Tests call this before each case because instrument() does not clear
    // the records.
    void clear() {
        masks.clear();
        positions.clear();
        firstHidden.clear();
        firstMask.reset();
        cosines.clear();
    }
};

class Qwen3AsrManagerTest : public ::testing::Test {
protected:
    // Loads the bundles once for the suite, on CPU only. TearDownTestSuite frees the models before
    // the directory that holds their files.
    static void SetUpTestSuite() {
        directory_ = new TemporaryDirectory();
        Qwen3Bundles::writeFolder(directory_->path() / "set");
        models_ = new Qwen3AsrModels(Qwen3AsrModels::load(directory_->path() / "set", MLComputeUnits::cpuOnly));
    }
    static void TearDownTestSuite() {
        delete models_;
        delete directory_;
    }

    // Each test's manager gets its own shared copy of the loaded set, so instrument() can swap
    // models without touching the suite's set.
    Qwen3AsrManagerTest() { Access::models(manager_) = std::make_shared<const Qwen3AsrModels>(*models_); }

    // Wraps the manager's encoder and decoder so tests see and change what passes through them.
    void instrument() {
        // Starts from a copy of the suite's set each time, so a second call replaces the wrappers
        // instead of stacking them.
        Qwen3AsrModels models = *models_;
        encoder_ = std::make_shared<InstrumentedModel>(models.audioEncoder);
        decoder_ = std::make_shared<InstrumentedModel>(models.decoderStateful);
        // Records every call's mask shape, plus the last 128 values of position_cos, which form
        // the newest position's row. From the first call only, it keeps the whole mask and value 0
        // of each hidden row, read at row × 1024 because rows are 1024 wide.
        decoder_->onInput = [this](const MLFeatureProvider& input) {
            const std::lock_guard lock(calls_.mutex);
            const auto mask = input.featureValue("attention_mask")->multiArrayValue();
            calls_.masks.push_back(mask->shape());
            const auto hidden = input.featureValue("hidden_states")->multiArrayValue();
            if (!calls_.firstMask) {
                calls_.firstMask = mask;
                for (std::int64_t row = 0; row < hidden->shape()[1]; ++row) {
                    const auto at = static_cast<std::size_t>(row) * 1024;
                    calls_.firstHidden.push_back({static_cast<float>(hidden->value(at))});
                }
            }
            const auto cos = input.featureValue("position_cos")->multiArrayValue();
            const std::size_t last = cos->count() - 128;
            std::vector<float> row;
            for (std::size_t j = 0; j < 128; ++j) row.push_back(static_cast<float>(cos->value(last + j)));
            calls_.cosines.push_back(row);
        };
        // The positions output is the decoder state's count after the call.
        decoder_->rewriteOutput = [this](MLFeatureDictionary& output) {
            const std::lock_guard lock(calls_.mutex);
            calls_.positions.push_back(static_cast<float>(output.at("positions").multiArrayValue()->value(0)));
        };
        models.audioEncoder = encoder_;
        models.decoderStateful = decoder_;
        Access::models(manager_) = std::make_shared<const Qwen3AsrModels>(models);
    }

    // Prompt rows of `length` positions, the last one coding `next`.
    static std::vector<std::vector<float>> promptRows(std::size_t length, std::int32_t next) {
        std::vector<std::vector<float>> rows(length, std::vector<float>(1024, 0.0F));
        // All rows but the last are zeros. Length 0 makes no rows, which serves the empty-prompt
        // case.
        if (length > 0) rows.back() = Qwen3Bundles::codedRow(next);
        return rows;
    }

    static TemporaryDirectory* directory_;
    static Qwen3AsrModels* models_;
    Qwen3AsrManager manager_;
    std::shared_ptr<InstrumentedModel> encoder_;
    std::shared_ptr<InstrumentedModel> decoder_;
    DecoderCalls calls_;
};

TemporaryDirectory* Qwen3AsrManagerTest::directory_ = nullptr;
Qwen3AsrModels* Qwen3AsrManagerTest::models_ = nullptr;

TEST_F(Qwen3AsrManagerTest, transcribesTheScriptWithAndWithoutALanguage) {
    const std::vector<float> samples = Qwen3Bundles::clip(3.0);
    // A code, a Language and no language all yield the scripted transcript.
    EXPECT_EQ(manager_.transcribe(samples, std::string("en")), Qwen3Bundles::scriptedTranscript);
    EXPECT_EQ(manager_.transcribe(samples, Language::english), Qwen3Bundles::scriptedTranscript);
    EXPECT_EQ(manager_.transcribe(samples), Qwen3Bundles::scriptedTranscript);
}

TEST_F(Qwen3AsrManagerTest, promptLayoutAndAudioRowsReachTheDecoder) {
    using LanguageArgument = std::variant<std::monostate, std::string, Language>;
    struct Case {
        std::size_t samples;
        LanguageArgument language;
        std::vector<float> audioCodes;  // value 0 of each merged audio row
        std::size_t promptLength;
    };
    // One second of audio becomes 13 rows whose value 0 is 100 × frames + row, so window(100, 13)
    // codes 10000 to 10012.
    const auto window = [](float frames, std::size_t rows) {
        std::vector<float> codes;
        for (std::size_t r = 0; r < rows; ++r) codes.push_back(100 * frames + static_cast<float>(r));
        return codes;
    };
    // 1.5 s gives a full window of 13 rows followed by a half window of 7.
    std::vector<float> oneAndAHalf = window(100, 13);
    for (float code : window(50, 7)) oneAndAHalf.push_back(code);
    // Prompt length is 15 fixed ids plus the language's task ids plus the audio rows. That gives
    // 15 + 8 + 13 = 36 for English and 15 + 9 + 13 = 37 for Cantonese. With no language, or the
    // unknown "xx" that falls back to detection, it is 15 + 13 = 28. 160 samples give one row and
    // 16 positions.
    const Case cases[] = {
        {16000, std::string("en"), window(100, 13), 36},
        {16000, std::string("xx"), window(100, 13), 28},
        {16000, Language(Language::cantonese), window(100, 13), 37},
        {16000, std::monostate(), window(100, 13), 28},
        {24000, std::string("ENGLISH"), oneAndAHalf, 43},
        {160, std::monostate(), window(1, 1), 16},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.samples);
        instrument();
        calls_.clear();
        const std::vector<float> samples = Qwen3Bundles::clip(static_cast<double>(c.samples) / 16000.0);
        const std::string text =
            std::holds_alternative<Language>(c.language)
                ? manager_.transcribe(samples, std::optional<Language>(std::get<Language>(c.language)))
                : manager_.transcribe(samples, std::holds_alternative<std::string>(c.language)
                                                   ? std::optional<std::string>(std::get<std::string>(c.language))
                                                   : std::nullopt);
        EXPECT_EQ(text, Qwen3Bundles::scriptedTranscript);
        ASSERT_FALSE(calls_.masks.empty());
        EXPECT_EQ(calls_.masks[0], (std::vector<std::int64_t>{1, 1, static_cast<std::int64_t>(c.promptLength),
                                                              static_cast<std::int64_t>(c.promptLength)}));
        // The audio rows sit between the audio start and end ids, just before the closing seven positions.
        const std::size_t first = c.promptLength - 6 - c.audioCodes.size();
        std::vector<float> merged;
        // With 36 positions and 13 rows the audio starts at 36 − 6 − 13 = 17, just after the 17-id
        // head.
        for (std::size_t p = first; p < first + c.audioCodes.size(); ++p) merged.push_back(calls_.firstHidden[p][0]);
        EXPECT_EQ(merged, c.audioCodes);
    }
}

TEST_F(Qwen3AsrManagerTest, promptIdsFollowTheChatTemplate) {
    // For English with 13 audio rows the prompt is a 17-id head ending at the audio start, then 13
    // copies of one placeholder id, then a 6-id tail.
    const std::vector<std::int32_t> english = Access::buildPromptTokens(13, Language::english);
    ASSERT_EQ(english.size(), 36U);
    const std::vector<std::int32_t> head{151644, 8948, 198, 3246, 56541, 279, 7461, 311, 6364, 1467, 13,
                                         151645, 198, 151644, 872, 198, 151669};
    const std::vector<std::int32_t> tail{151670, 151645, 198, 151644, 77091, 198};
    EXPECT_EQ(std::vector<std::int32_t>(english.begin(), english.begin() + 17), head);
    EXPECT_EQ(std::vector<std::int32_t>(english.begin() + 17, english.begin() + 30),
              std::vector<std::int32_t>(13, 151676));
    EXPECT_EQ(std::vector<std::int32_t>(english.end() - 6, english.end()), tail);

    // With no language and no audio, the 8 task ids at head positions 3 to 10 are absent, which
    // leaves 15 ids.
    const std::vector<std::int32_t> none = Access::buildPromptTokens(0, std::nullopt);
    EXPECT_EQ(none, (std::vector<std::int32_t>{151644, 8948, 198, 151645, 198, 151644, 872, 198, 151669, 151670,
                                               151645, 198, 151644, 77091, 198}));
    // 15 fixed ids + 9 Cantonese task ids + 2 audio rows = 26.
    EXPECT_EQ(Access::buildPromptTokens(2, Language::cantonese).size(), 26U);

    const auto& tasks = Qwen3AsrManager::taskTokens();
    EXPECT_EQ(tasks.size(), 30U);
    for (const Language language : Language::allCases()) {
        // Cantonese and Macedonian have nine task ids, and every other language has eight.
        const bool twoIds = language == Language::cantonese || language == Language::macedonian;
        EXPECT_EQ(tasks.at(language).size(), twoIds ? 9U : 8U) << language.rawValue();
    }
    EXPECT_EQ(tasks.at(Language::macedonian),
              (std::vector<std::int32_t>{3246, 56541, 279, 7461, 311, 17067, 103881, 1467, 13}));
}

TEST_F(Qwen3AsrManagerTest, generationBudgetAndState) {
    instrument();
    struct Case {
        std::size_t length;
        std::int64_t maxNewTokens;
        std::int32_t first;
        std::vector<std::int32_t> tokens;
        std::string failure;
        int decoderCalls;
    };
    // The bundle's decoder emits these six tokens and takes seven calls in all when nothing limits
    // it.
    const std::vector<std::int32_t> script{1000, 1001, 151704, 1002, 1003, 1004};
    // A budget stops generation after that many tokens, and the 512-position cache also caps them:
    // 508 positions allow 4 tokens and 511 allow 1. A first id of 151645 or 151643 ends generation
    // at once with nothing kept. A full cache, a zero budget or an empty prompt fail before the
    // decoder runs.
    const Case cases[] = {
        {5, 512, 1000, script, "", 7},
        {5, 2, 1000, {1000, 1001}, "", 2},
        {5, 1, 1000, {1000}, "", 1},
        {508, 100, 1000, {1000, 1001, 151704, 1002}, "", 4},
        {511, 100, 1000, {1000}, "", 1},
        {5, 512, 151645, {}, "", 1},
        {5, 512, 151643, {}, "", 1},
        {512, 100, 1000, {}, "Generation failed: Prompt length 512 exceeds cache capacity 512", 0},
        {5, 0, 1000, {}, "Generation failed: Prompt length 5 exceeds cache capacity 512", 0},
        {0, 10, 1000, {}, "Generation failed: Empty prompt", 0},
    };
    const auto models = Access::models(manager_);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.length) + " positions, " + std::to_string(c.maxNewTokens) + " new");
        calls_.clear();
        decoder_->calls = 0;
        const auto rows = promptRows(c.length, c.first);
        std::vector<std::int32_t> tokens;
        // errorText returns "no error" when the call does not throw, which the expectation below
        // relies on.
        const std::string failure = errorText([&] {
            tokens = Access::generate(manager_, rows, static_cast<std::int64_t>(c.length), c.maxNewTokens, *models);
        });
        EXPECT_EQ(failure, c.failure.empty() ? "no error" : c.failure);
        EXPECT_EQ(tokens, c.tokens);
        EXPECT_EQ(decoder_->calls, c.decoderCalls);
        // A fresh state per generation: after each call it holds exactly the positions its mask spans.
        ASSERT_EQ(calls_.positions.size(), calls_.masks.size());
        for (std::size_t call = 0; call < calls_.masks.size(); ++call) {
            // Call k sees length + k positions. The prefill's mask is square over the prompt, and
            // each later step's mask is one row over all the positions held.
            const std::int64_t held = static_cast<std::int64_t>(c.length + call);
            EXPECT_EQ(calls_.masks[call], call == 0 ? (std::vector<std::int64_t>{1, 1, held, held})
                                                    : (std::vector<std::int64_t>{1, 1, 1, held}));
            EXPECT_EQ(calls_.positions[call], static_cast<float>(held));
        }
    }
}

TEST_F(Qwen3AsrManagerTest, prefillIsCausalAndEveryStepGetsItsRotaryRow) {
    instrument();
    const auto models = Access::models(manager_);
    // A 4-position prompt decodes the six scripted tokens over seven calls.
    const std::vector<std::int32_t> tokens = Access::generate(manager_, promptRows(4, 1000), 4, 512, *models);
    ASSERT_EQ(tokens.size(), 6U);
    const MLMultiArray& mask = *calls_.firstMask;
    for (std::int64_t i = 0; i < 4; ++i) {
        for (std::int64_t j = 0; j < 4; ++j) {
            const std::array<std::int64_t, 4> at{0, 0, i, j};
            // Row i of the prefill mask lets position i see positions 0 to i and gives −1e9 to
            // every later one.
            EXPECT_EQ(mask.value(at), j <= i ? 0.0 : -1.0e9) << i << "," << j;
        }
    }
    const Qwen3RoPE rope;
    ASSERT_EQ(calls_.cosines.size(), 7U);
    for (std::size_t call = 0; call < calls_.cosines.size(); ++call) {
        // Call k's last cosine row is for position 3 + k: the prefill's final prompt position,
        // then one more for each step.
        EXPECT_EQ(calls_.cosines[call], rope.compute(static_cast<std::int64_t>(3 + call)).first) << call;
    }
}

TEST_F(Qwen3AsrManagerTest, modelOutputsOutsideTheContractAreNamedErrors) {
    // A [1, 13, 1024] array holding `source`'s values with the last two axes' strides swapped.
    const auto transposed = [](const MLMultiArray& source) {
        // Strides {13·1024, 1, 13} put the consecutive values of a row 13 apart. The strided case
        // passes only if the manager reads the features by stride.
        auto array = MLMultiArray::make({1, 13, 1024}, MLMultiArrayDataType::float32, {13 * 1024, 1, 13}, true);
        for (std::size_t i = 0; i < 13 * 1024; ++i) array->setValue(i, source.value(i));
        return array;
    };
    struct Case {
        std::string name;
        std::function<void(MLFeatureDictionary&)> encoderOutput;
        std::function<void(MLFeatureDictionary&)> decoderOutput;
        std::string expected;  // the transcript or the failure
    };
    // Missing features and a non-array value give the same message. 12 rows hold 12 × 1024 = 12288
    // values, against the 13 × 1024 = 13312 needed, and logits need 151936 values. Strided arrays
    // of either kind must still decode to the script.
    const Case cases[] = {
        {"no features", [](MLFeatureDictionary& o) { o.erase("audio_features"); }, {},
         "Audio encoder failed: No audio_features output"},
        {"features not an array",
         [](MLFeatureDictionary& o) { o.insert_or_assign("audio_features", MLFeatureValue::ofDouble(1)); }, {},
         "Audio encoder failed: No audio_features output"},
        {"too few rows",
         [](MLFeatureDictionary& o) {
             o.insert_or_assign("audio_features",
                                MLFeatureValue(MLMultiArray::make({1, 12, 1024}, MLMultiArrayDataType::float32)));
         },
         {}, "Audio encoder failed: audio_features holds 12288 values; 13312 needed"},
        {"strided features",
         [&](MLFeatureDictionary& o) {
             const auto& features = *o.at("audio_features").multiArrayValue();
             o.insert_or_assign("audio_features", MLFeatureValue(transposed(features)));
         },
         {}, Qwen3Bundles::scriptedTranscript},
        {"no logits", {}, [](MLFeatureDictionary& o) { o.erase("logits"); },
         "Decoder failed: Missing logits from stateful decoder"},
        {"short logits", {},
         [](MLFeatureDictionary& o) {
             const auto logits = MLMultiArray::make({1, 1, 100}, MLMultiArrayDataType::float32);
             o.insert_or_assign("logits", MLFeatureValue(logits));
         },
         "Decoder failed: logits holds 100 values; 151936 needed"},
        {"strided logits", {},
         [](MLFeatureDictionary& o) {
             const auto& logits = o.at("logits").multiArrayValue();
             auto spaced = MLMultiArray::make({1, 1, 151936}, MLMultiArrayDataType::float32, {303872, 303872, 2}, true);
             for (std::size_t i = 0; i < 151936; ++i) spaced->setValue(i, logits->value(i));
             o.insert_or_assign("logits", MLFeatureValue(spaced));
         },
         Qwen3Bundles::scriptedTranscript},
    };
    const std::vector<float> samples = Qwen3Bundles::clip(1.0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        instrument();
        encoder_->rewriteOutput = c.encoderOutput;
        decoder_->rewriteOutput = c.decoderOutput;
        std::string result;
        const std::string failure = errorText([&] { result = manager_.transcribe(samples); });
        EXPECT_EQ(failure == "no error" ? result : failure, c.expected);
    }
    instrument();
    // An error on the encoder's first call reaches the caller as MLModelError.
    encoder_->failAtCall = 0;
    EXPECT_THROW(manager_.transcribe(samples), MLModelError);
}

TEST_F(Qwen3AsrManagerTest, spectrogramsOfTooFewRowsFailAndEmptyRowsSkipTheEncoder) {
    instrument();
    // 127 rows are refused because 128 are needed.
    const Qwen3AsrManager::MelSpectrogram short_(127, std::vector<float>(100, 0.0F));
    EXPECT_EQ(errorText([&] { manager_.transcribe(short_); }),
              "Generation failed: Mel spectrogram has 127 rows; 128 needed");
    // 128 rows with no frames produce no audio rows, so the encoder is skipped and the prompt
    // holds only the 15 fixed positions.
    const Qwen3AsrManager::MelSpectrogram empty(128);
    EXPECT_EQ(manager_.transcribe(empty), Qwen3Bundles::scriptedTranscript);
    EXPECT_EQ(encoder_->calls, 0);
    EXPECT_EQ(calls_.masks[0], (std::vector<std::int64_t>{1, 1, 15, 15}));
}

TEST(Qwen3AsrManagerLifecycleTest, modelsMustBeLoadedAndAFailedLoadKeepsTheSet) {
    Qwen3AsrManager manager;
    // Without loaded models, both audio and a spectrogram are refused. 159 samples are instead
    // refused as too short to make a spectrogram, ahead of the model check.
    EXPECT_EQ(errorText([&] { manager.transcribe(Qwen3Bundles::clip(1.0)); }),
              "Generation failed: Models not loaded");
    EXPECT_EQ(errorText([&] { manager.transcribe(Qwen3AsrManager::MelSpectrogram(128)); }),
              "Generation failed: Models not loaded");
    EXPECT_EQ(errorText([&] { manager.transcribe(std::vector<float>(159, 0.1F)); }),
              "Generation failed: Audio too short to extract mel spectrogram");

    const TemporaryDirectory directory;
    // After a good load, a load from an empty folder fails on the missing encoder and leaves the
    // earlier set in use.
    manager.loadModels(Qwen3Bundles::writeFolder(directory.path() / "set"), MLComputeUnits::cpuOnly);
    EXPECT_EQ(errorText([&] { manager.loadModels(directory.path() / "empty", MLComputeUnits::cpuOnly); }),
              "Qwen3-ASR model not found: qwen3_asr_audio_encoder_v2");
    EXPECT_EQ(manager.transcribe(Qwen3Bundles::clip(1.0)), Qwen3Bundles::scriptedTranscript);
}

TEST_F(Qwen3AsrManagerTest, linesGoToTheSystemLogOnly) {
    CapturedOutput captured;
    captured.copySystemLog();
    // The unknown language is logged before the manager falls back to detection.
    manager_.transcribe(Qwen3Bundles::clip(1.0), std::string("xx"));
    // First id 151645 ends generation after the prefill, so this run logs no decode line.
    Access::generate(manager_, promptRows(3, 151645), 3, 10, *Access::models(manager_));
    captured.restore();
    const std::string log = captured.error();
    EXPECT_NE(log.find("Sonoscribe [Qwen3AsrManager] Unknown language 'xx', using automatic detection"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("[Sonoscribe.Qwen3AsrManager]"), std::string::npos) << log;  // no standard-error mirror
    EXPECT_NE(log.find("] Prefill: "), std::string::npos);
    EXPECT_NE(log.find("] Timing: audio="), std::string::npos);
    // The generation that ended at once logged its prefill and no decode line.
    const std::size_t lastPrefill = log.rfind("] Prefill: ");
    EXPECT_EQ(log.find("] Decode: ", lastPrefill), std::string::npos);
}

TEST(Qwen3DecodeTokensTest, textAfterTheMarkerThroughTheByteMap) {
    // "你好" is E4 BD A0 E5 A5 BD in bytes; A0 is outside the direct range and is written as U+0142.
    const Qwen3Vocabulary vocabulary{
        {1, "language"}, {2, "\u0120English"}, {151704, "<asr_text>"}, {3, "\u0120Hello"}, {4, "\u010Aworld"},
        {5, "\u00E4\u00BD\u0142\u00E5\u00A5\u00BD"}, {6, "\u00E4"}, {7, "\u00E4\u00BD"}, {8, "<|im_end|>"},
        {9, "a\u00FFb"}, {10, "\u0120\u0120"}};
    struct Case {
        std::vector<std::int32_t> tokens;
        std::string text;
    };
    // After the first <asr_text> marker, only the rest is text; without a marker, all of it is. A
    // later marker is kept literally, unknown ids are dropped, and special pieces such as
    // <|im_end|> are kept as text.
    const Case cases[] = {
        {{1, 2, 151704, 3, 4}, "Hello\nworld"},
        {{3, 4}, "Hello\nworld"},
        {{1, 151704}, ""},
        {{151704, 99, 98, 3}, "Hello"},
        {{151704, 3, 151704, 1}, "Hello<asr_text>language"},
        {{151704, 8}, "<|im_end|>"},
        {{151704, 5}, "\u4F60\u597D"},
        {{151704, 5, 6}, "\u4F60\u597D"},
        {{151704, 5, 7}, "\u4F60\u597D"},
        {{151704, 6, 5}, "\uFFFD\u4F60\u597D"},
        {{151704, 9}, "a\uFFFDb"},
        {{151704, 10, 3, 10}, "Hello"},
        {{}, ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Access::decodeTokens(c.tokens, vocabulary), c.text) << c.tokens.size();
    }
}

TEST(Qwen3DecodeTokensTest, theByteMapInvertsTheByteLevelAlphabet) {
    const auto& map = Qwen3AsrManager::bpeUnicodeToByte();
    // The map has one entry per byte value. The pairs check chosen entries, and the counts show
    // that 32, 173 and 324 are not keys.
    EXPECT_EQ(map.size(), 256U);
    const std::pair<char32_t, int> pairs[] = {{256, 0},   {266, 10},  {288, 32},  {289, 127}, {322, 160},
                                              {323, 173}, {33, 33},   {126, 126}, {161, 161}, {172, 172},
                                              {174, 174}, {255, 255}};
    for (const auto& [scalar, byte] : pairs) EXPECT_EQ(map.at(scalar), byte) << static_cast<int>(scalar);
    EXPECT_EQ(map.count(32), 0U);
    EXPECT_EQ(map.count(173), 0U);
    EXPECT_EQ(map.count(324), 0U);
}

}  // namespace
}  // namespace sonoscribe
