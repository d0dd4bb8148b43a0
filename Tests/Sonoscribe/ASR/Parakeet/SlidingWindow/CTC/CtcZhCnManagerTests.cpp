/*
 * Tests the manager that runs a preprocessor, an encoder and a decoder model in turn, then
 * greedily decodes the decoder's ctc_logits into text. The fixture wraps coded test models so that
 * each call is counted and its inputs and outputs can be watched or rewritten. The audio samples
 * carry codes at frame times, and these models turn the codes into token ids. The tests cover the
 * window's padding and cutting, trimming of the text, logits read through strides and float16, and
 * refusal of missing or unreadable outputs. They also cover conversion of files to 16 kHz,
 * serialised concurrent calls, constructor checks and loading from a fake model hub.
 */
#include "Sonoscribe/ASR/Parakeet/SlidingWindow/CTC/CtcZhCnManager.hpp"

#include <sndfile.h>

#include <atomic>
#include <cmath>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Sonoscribe/ASR/Parakeet/ASRError.hpp"
#include "Sonoscribe/DownloadUtils.hpp"
#include "Support/CapturedOutput.hpp"
#include "Support/CtcCodedModels.hpp"
#include "Support/CtcZhCnBundles.hpp"
#include "Support/FakeModelHub.hpp"
#include "Support/InstrumentedModel.hpp"
#include "Support/TestAudio.hpp"
#include "Support/TestSupport.hpp"

namespace sonoscribe {
namespace {

namespace fs = std::filesystem;
using tallowin::test::CapturedOutput;
using tallowin::test::errorText;
using tallowin::test::TemporaryDirectory;
using test::CtcCode;
using test::ctcCodedSamples;

// Ids 5 to 7 are a line break, a lone word mark and an ideographic space, used to test trimming;
// there is no id 0, which codes silence.
const Vocabulary kVocabulary{{1, "▁你"}, {2, "好"}, {3, "▁世"}, {4, "界"}, {5, "\n"}, {6, "▁"}, {7, "\u3000"}};
// The hub serves this smaller vocabulary, which is enough for kScript.
constexpr const char* kVocabularyJson = R"({"1": "▁你", "2": "好", "3": "▁世", "4": "界"})";
// "你好 世界" spread over a 5 s recording, with a repeat and blanks between.
const std::vector<CtcCode> kScript{{3, 1}, {4, 1}, {10, 2}, {20, 3}, {30, 4}, {45, 4}};
// Frames 3 and 4 both code 1, so they give one 你. The 界 at frames 30 and 45 has silence between,
// so it appears twice.
constexpr const char* kScriptText = "你好 世界界";

// A 44.1 kHz (or other rate) WAV of `seconds` whose codes stand as 40 ms plateaus around their frame times, so
// they survive resampling to 16 kHz.
fs::path writeCodedWav(const fs::path& path, int rate, double seconds, const std::vector<CtcCode>& codes) {
    // Length is rounded: 2.5 s at 44100 Hz gives 110250 samples.
    std::vector<float> samples(static_cast<std::size_t>(std::lround(seconds * rate)), 0.0f);
    for (const CtcCode& code : codes) {
        // Frames are 100 ms apart: frame 3 at 44100 Hz centres on sample 13230, and its plateau
        // runs from 12348 to 14112.
        const double centre = static_cast<double>(code.frame) * 0.1 * rate;
        for (auto i = static_cast<std::int64_t>(centre - 0.02 * rate); i <= std::lround(centre + 0.02 * rate); ++i) {
            // Plateaus that reach past either end are clipped.
            if (i >= 0 && i < static_cast<std::int64_t>(samples.size())) {
                samples[static_cast<std::size_t>(i)] = static_cast<float>(code.piece);
            }
        }
    }
    // Written as mono float WAV, so the code values are stored as they are.
    tallowin::test::writeAudioFile(path, SF_FORMAT_WAV | SF_FORMAT_FLOAT, rate, 1, samples);
    return path;
}

// The coded set opened from a private folder, every model instrumented.
class CtcZhCnRecogniser : public ::testing::Test {
protected:
    // Each model is wrapped before the manager takes the set. This lets the fixture count calls
    // and record the preprocessor's signal shape and audio_length on every transcription.
    void SetUp() override {
        CtcZhCnManager::Models models = test::makeCtcZhCnModels(folder.path(), kVocabulary);
        preprocessor = test::instrument(models.preprocessor);
        encoder = test::instrument(models.encoder);
        decoder = test::instrument(models.decoder);
        preprocessor->onInput = [this](const MLFeatureProvider& input) {
            const auto signal = input.featureValue("audio_signal")->multiArrayValue();
            signalShape = signal->shape();
            audioLength = input.featureValue("audio_length")->multiArrayValue()->value(std::size_t{0});
        };
        // A 240000-sample window at 16000 Hz is 15 s, or 150 frames of 100 ms.
        manager = std::make_unique<CtcZhCnManager>(std::move(models), 240000, 16000);
    }

    TemporaryDirectory folder;
    std::shared_ptr<test::InstrumentedModel> preprocessor;
    std::shared_ptr<test::InstrumentedModel> encoder;
    std::shared_ptr<test::InstrumentedModel> decoder;
    std::unique_ptr<CtcZhCnManager> manager;
    std::vector<std::int64_t> signalShape;
    // Stays -1 until the preprocessor has run.
    double audioLength = -1;
};

// The signal is always padded or cut to 240000 samples. audio_length is the given length clamped
// between 0 and the kept sample count, or the kept count when no length is given. The 20 s input
// is cut, which loses the code at frame 160 and prints a warning.
TEST_F(CtcZhCnRecogniser, AudioIsPaddedOrCutToTheWindowWithItsValidLength) {
    struct Case {
        const char* name;
        std::int64_t samples;
        std::optional<std::int64_t> audioLength;
        double expectedLength;
        std::string text;
        bool warns;
    };
    // Frame 149 is the window's last; frame 160 lies beyond it.
    const std::vector<CtcCode> codes{{2, 1}, {149, 2}, {160, 4}};
    const std::vector<Case> cases{
        {"1 s", 16000, std::nullopt, 16000, "你", false},
        {"15 s", 240000, std::nullopt, 240000, "你好", false},
        {"20 s", 320000, std::nullopt, 240000, "你好", true},
        {"length past the samples", 16000, 100000, 16000, "你", false},
        {"shorter length", 16000, 8000, 8000, "你", false},
        {"negative length", 16000, -5, 0, "你", false},
        {"empty", 0, std::nullopt, 0, "", false},
    };
    for (const Case& c : cases) {
        // Counts are reset so that each case shows exactly one call per model.
        preprocessor->calls = encoder->calls = decoder->calls = 0;
        CapturedOutput captured;
        const std::string text = manager->transcribe(ctcCodedSamples(c.samples, codes), c.audioLength);
        const std::string log = captured.error();
        // Capture ends here, before the checks; the log was already copied.
        captured.restore();
        EXPECT_EQ(text, c.text) << c.name;
        EXPECT_EQ(signalShape, (std::vector<std::int64_t>{1, 240000})) << c.name;
        EXPECT_EQ(audioLength, c.expectedLength) << c.name;
        EXPECT_EQ(preprocessor->calls + encoder->calls + decoder->calls, 3) << c.name;
        EXPECT_EQ(log.find("Audio of 320000 samples is longer than the 240000-sample limit") != std::string::npos,
                  c.warns)
            << c.name << ": " << log;
    }
}

TEST_F(CtcZhCnRecogniser, GreedyDecodingCollapsesRepeatsDropsBlanksAndTrimsWhiteSpace) {
    struct Case {
        std::vector<std::int64_t> frames;  // one code per frame from frame 0; 0 is silence
        std::string text;
    };
    const std::vector<Case> cases{
        {{1, 1, 1, 2}, "你好"},                 // a repeat over consecutive frames is one token
        {{2, 0, 2}, "好好"},                    // a blank between makes it two
        {{1, 2, 3, 4}, "你好 世界"},            // "▁" becomes a space, leading ones are trimmed
        {{5, 6, 1, 2, 7, 5, 6}, "你好"},        // line breaks, spaces and ideographic spaces trimmed at both ends
        {{2, 5, 2}, "好\n好"},                  // inside the text a line break stays
        {{2, 99, 2}, "好好"},                   // a token without a piece is skipped but still separates
        {{}, ""},
    };
    for (const Case& c : cases) {
        std::vector<CtcCode> codes;
        // Frame f carries code frames[f]; an empty list gives silent audio.
        for (std::size_t f = 0; f < c.frames.size(); ++f) codes.push_back({static_cast<std::int64_t>(f), c.frames[f]});
        EXPECT_EQ(manager->transcribe(ctcCodedSamples(16000, codes)), c.text);
    }
}

// The same logits, read in another storage order and then as float16, must still decode to
// kScriptText.
TEST_F(CtcZhCnRecogniser, LogitsAreReadThroughTheirStridesAndType) {
    const std::vector<float> audio = ctcCodedSamples(80000, kScript);
    // Transposed storage: the vocabulary axis outermost.
    decoder->rewriteOutput = [](MLFeatureDictionary& features) {
        const auto& logits = *features.at("ctc_logits").multiArrayValue();
        const std::int64_t frames = logits.shape()[1];
        const std::int64_t values = logits.shape()[2];
        // Strides {frames * values, 1, frames} place frame t, value v at t + v * frames, so the
        // vocabulary axis is outermost in memory.
        auto transposed =
            MLMultiArray::make(logits.shape(), MLMultiArrayDataType::float32, {frames * values, 1, frames}, true);
        // Copying by flat index keeps every logical element, so only the storage order differs.
        for (std::size_t i = 0; i < logits.count(); ++i) transposed->setValue(i, logits.value(i));
        features.insert_or_assign("ctc_logits", MLFeatureValue(transposed));
    };
    EXPECT_EQ(manager->transcribe(audio), kScriptText);
    // Cleared so that the float16 run tests the type alone.
    decoder->rewriteOutput = nullptr;
    decoder->float16Outputs = {"ctc_logits"};
    EXPECT_EQ(manager->transcribe(audio), kScriptText);
}

// Each case removes or replaces one model output and expects the exact error text; a wrong shape
// or type in ctc_logits is reported with that shape and type.
TEST_F(CtcZhCnRecogniser, MissingOrUnreadableOutputsAreRefused) {
    struct Case {
        test::InstrumentedModel* model;
        std::string output;
        std::shared_ptr<MLMultiArray> replacement;  // null: the output is removed
        std::string error;
    };
    const auto array = [](std::vector<std::int64_t> shape, MLMultiArrayDataType type) {
        return MLMultiArray::make(std::move(shape), type);
    };
    const std::string prefix = "ASR processing failed: ";
    const std::string unreadable = prefix + "CTC greedy decoding needs a [batch, frames, vocabulary] float32 or "
                                            "float16 array with a batch of at least 1, got ";
    const std::vector<Case> cases{
        {preprocessor.get(), "mel", nullptr, prefix + "Failed to extract mel or mel_length from preprocessor output"},
        {preprocessor.get(), "mel_length", nullptr,
         prefix + "Failed to extract mel or mel_length from preprocessor output"},
        {encoder.get(), "encoder_output", nullptr, prefix + "Failed to extract encoder_output from encoder"},
        {decoder.get(), "ctc_logits", nullptr, prefix + "Failed to extract ctc_logits from decoder"},
        {decoder.get(), "ctc_logits", array({150, 7001}, MLMultiArrayDataType::float32),
         unreadable + "[150, 7001] float32"},
        {decoder.get(), "ctc_logits", array({0, 150, 7001}, MLMultiArrayDataType::float32),
         unreadable + "[0, 150, 7001] float32"},
        {decoder.get(), "ctc_logits", array({1, 150, 7001}, MLMultiArrayDataType::int32),
         unreadable + "[1, 150, 7001] int32"},
    };
    for (const Case& c : cases) {
        // The hook holds c by reference. That holds only because the hook is cleared at the end of
        // the same iteration.
        c.model->rewriteOutput = [&c](MLFeatureDictionary& features) {
            if (c.replacement) {
                features.insert_or_assign(c.output, MLFeatureValue(c.replacement));
            } else {
                features.erase(c.output);
            }
        };
        EXPECT_EQ(errorText([&] { manager->transcribe(ctcCodedSamples(16000, kScript)); }), c.error) << c.output;
        c.model->rewriteOutput = nullptr;
    }
    // An output that is no multi-array counts as missing.
    preprocessor->rewriteOutput = [](MLFeatureDictionary& features) {
        features.insert_or_assign("mel_length", MLFeatureValue::ofInt64(150));
    };
    EXPECT_EQ(errorText([&] { manager->transcribe(ctcCodedSamples(16000, kScript)); }),
              prefix + "Failed to extract mel or mel_length from preprocessor output");
}

// 2.5 s at 44.1 kHz becomes 2.5 × 16000 = 40000 samples at 16 kHz, checked within 16 samples.
// Codes at frames 3, 10 and 20 give "你好 世", and a missing file throws.
TEST_F(CtcZhCnRecogniser, AudioFilesAreConvertedToTheSampleRate) {
    const fs::path wav = writeCodedWav(folder.path() / "speech.wav", 44100, 2.5, {{3, 1}, {10, 2}, {20, 3}});
    EXPECT_EQ(manager->transcribe(wav), "你好 世");
    EXPECT_NEAR(audioLength, 40000, 16);
    EXPECT_ANY_THROW(manager->transcribe(folder.path() / "missing.wav"));
}

TEST_F(CtcZhCnRecogniser, ConcurrentCallsRunOneAtATime) {
    // running counts calls between preprocessor input and decoder output; a call that starts while
    // another is inside counts as an overlap.
    std::atomic<int> running{0};
    std::atomic<int> overlaps{0};
    preprocessor->onInput = [&](const MLFeatureProvider&) {
        if (running++ != 0) ++overlaps;
    };
    decoder->rewriteOutput = [&](MLFeatureDictionary&) { --running; };
    const std::vector<float> audio = ctcCodedSamples(80000, kScript);
    std::vector<std::string> texts(4);
    {
        // The jthreads join when this block ends, so all four calls have finished before the
        // checks.
        std::vector<std::jthread> callers;
        for (std::size_t i = 0; i < texts.size(); ++i) {
            callers.emplace_back([&, i] { texts[i] = manager->transcribe(audio); });
        }
    }
    EXPECT_EQ(overlaps, 0);
    for (const std::string& text : texts) EXPECT_EQ(text, kScriptText);
}

// Construction rejects an empty model set, a window of 0 or of 2^31 samples, and a sample rate of
// 0.
TEST(CtcZhCnRecogniserSetUp, RefusesAnUnusableWindowOrModelSet) {
    TemporaryDirectory folder;
    const CtcZhCnManager::Models models = test::makeCtcZhCnModels(folder.path(), kVocabulary);
    EXPECT_THROW(CtcZhCnManager(CtcZhCnManager::Models{}, 240000, 16000), std::invalid_argument);
    EXPECT_THROW(CtcZhCnManager(models, 0, 16000), std::invalid_argument);
    EXPECT_THROW(CtcZhCnManager(models, std::int64_t{1} << 31, 16000), std::invalid_argument);
    EXPECT_THROW(CtcZhCnManager(models, 240000, 0), std::invalid_argument);
}

// For each encoder build, load fetches the set from a fake hub into a temporary data folder and
// reports progress. The manager must then hold the requested encoder, the default window and the
// default rate.
TEST(CtcZhCnRecogniserHub, LoadsTheServedSetWithEitherEncoderAndTranscribes) {
    // Downloads must be allowed, since the models come from the hub.
    DownloadUtils::setEnforceOffline(false);
    for (const bool useInt8 : {true, false}) {
        tallowin::test::FakeModelHub hub;
        TemporaryDirectory data;
        // Binds the fake hub and the data folder for this iteration.
        const tallowin::test::HubEnvironment environment(hub, data.path());
        // The build not asked for is served broken: loading it would fail.
        test::serveCtcZhCnRepository(hub, data.path() / "staging", kVocabularyJson,
                                     useInt8 ? "Encoder-v1-fp32.mlmodelc" : "Encoder-v2-int8.mlmodelc");
        std::vector<DownloadProgress> progress;
        const auto manager =
            CtcZhCnManager::load(useInt8, std::nullopt, [&](const DownloadProgress& p) { progress.push_back(p); });
        EXPECT_FALSE(progress.empty());
        EXPECT_EQ(manager->models().encoder->modelDescription().metadata.creatorDefined.at("build"),
                  useInt8 ? "int8" : "fp32");
        EXPECT_EQ(manager->models().configuration.computeUnits, MLComputeUnits::cpuAndNeuralEngine);
        EXPECT_EQ(manager->maxAudioSamples(), 240000);
        EXPECT_EQ(manager->sampleRate(), 16000);

        EXPECT_EQ(manager->transcribe(ctcCodedSamples(80000, kScript)), kScriptText);
        EXPECT_EQ(manager->transcribe(writeCodedWav(data.path() / "speech.wav", 16000, 5.0, kScript)), kScriptText);
    }
}

}  // namespace
}  // namespace sonoscribe
