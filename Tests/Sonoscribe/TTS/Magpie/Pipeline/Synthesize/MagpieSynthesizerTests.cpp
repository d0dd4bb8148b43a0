/*
 * Drives the Magpie synthesizer over a fake coded model folder whose decoder emits a scripted code
 * sequence, checking both the frame loop and the full text-to-samples path. Each test calls load()
 * to write the folder and build a store, tokenizer and synthesizer that share it. It then wraps
 * single store models with instrumentation to count calls, inject faults or rewrite outputs.
 * Frame-loop tests go through MagpieTestAccess::synthesizeFrames on a tokenized ".", while
 * synthesizer tests call synthesize or warmup and compare samples against
 * MagpieBundles::codecSamples of the same script. Concurrency tests use promises to order
 * background codec decodes against failures on the calling thread.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "Sonoscribe/TTS/Magpie/Assets/MagpieResourceDownloader.hpp"
#include "Sonoscribe/TTS/Magpie/MagpieError.hpp"
#include "Sonoscribe/TTS/Magpie/MagpieModelStore.hpp"
#include "Sonoscribe/TTS/Magpie/Pipeline/Synthesize/MagpieSynthesizer.hpp"
#include "Support/CapturedOutput.hpp"
#include "Support/FakeModelHub.hpp"
#include "Support/InstrumentedModel.hpp"
#include "Support/MagpieAccess.hpp"
#include "Support/MagpieBundles.hpp"
#include "Support/MultiArrays.hpp"
#include "Support/TestSupport.hpp"

using namespace sonoscribe;
using sonoscribe::test::InstrumentedModel;
using sonoscribe::test::MagpieBundles;
using sonoscribe::test::MagpieCodedOptions;
using sonoscribe::test::magpieErrorOf;
using tallowin::test::logOf;

namespace {

namespace fs = std::filesystem;
using Codes = std::vector<std::int32_t>;
using ChunkFrames = MagpieTestAccess::ChunkFrames;
using Kind = MagpieError::Kind;

// Frames the decoder can still generate once the context occupies the cache; both the no-end-code
// case and the full-cache case stop at this count.
constexpr std::int64_t kCapacity = MagpieBundles::kCodedCacheLength - MagpieBundles::kContext;  // 26 frames

bool contains(const std::string& text, const std::string& piece) { return text.find(piece) != std::string::npos; }

// Expected first-codebook codes for a frame count, shaped by the end code's step when the script
// has one.
Codes scripted(std::int64_t frames, std::optional<std::int64_t> eosStep = std::nullopt) {
    return MagpieBundles::scriptedCodes(frames, eosStep);
}
std::vector<float> samplesOf(const Codes& codes) { return MagpieBundles::codecSamples(codes); }
std::string sentence(std::size_t length, char end = '.') { return MagpieBundles::sentence(length, end); }

// A fixed seed and no peak normalization, so synthesized samples can be compared for exact
// equality with codecSamples.
MagpieSynthesisOptions exact() {
    MagpieSynthesisOptions options;
    options.seed = 7;
    options.peakNormalize = false;
    return options;
}

// A coded Magpie model folder loaded into a store, with the tokenizer and synthesizer over it.
class MagpieSynthesisTest : public ::testing::Test {
protected:
    // Must run before any instrument helper, since those wrap the models this store loads. Calling
    // it again replaces store, tokenizer and synthesizer with ones over a freshly written folder.
    // With prefill=false the synthesizer prefills with one decoder step per context position, as
    // SlowPrefillGivesTheSameCodes checks.
    void load(const MagpieCodedOptions& coded = {.eosStep = 5}, bool prefill = true) {
        MagpieBundles::writeModelFolder(root() / "magpie-tts", {.prefill = prefill, .coded = coded});
        store_ = std::make_shared<MagpieModelStore>(root(), MLComputeUnits::all,
                                                    std::set<MagpieLanguage>{MagpieLanguage::english});
        store_->loadIfNeeded();
        tokenizer_ = std::make_shared<MagpieTokenizer>(MagpieResourceDownloader::tokenizerDirectory(store_->repoDir()),
                                                       store_->constants()->textEosId);
        synthesizer_ = std::make_shared<MagpieSynthesizer>(store_, tokenizer_);
    }
    fs::path root() const { return directory_.path() / "root"; }

    // Bypasses chunking and the codec: tokenizes a single "." and returns the raw codebook rows,
    // frame count, end flag and timings.
    ChunkFrames frames(const MagpieSynthesisOptions& options, MagpieSpeaker speaker = MagpieSpeaker::speaker0) {
        return MagpieTestAccess::synthesizeFrames(
            *synthesizer_, tokenizer_->tokenize(".", MagpieLanguage::english, options), speaker, options);
    }
    // The frames and what they logged.
    std::pair<ChunkFrames, std::string> loggedFrames(const MagpieSynthesisOptions& options) {
        ChunkFrames result;
        const std::string log = tallowin::test::logOf([&] { result = frames(options); });
        return {std::move(result), log};
    }

    // Each instrument helper wraps one of the store's models, so later runs go through the
    // returned InstrumentedModel and its counters and hooks.
    std::shared_ptr<InstrumentedModel> instrumentDecoder() {
        return test::instrument(MagpieTestAccess::decoderStep(*store_));
    }
    std::shared_ptr<InstrumentedModel> instrumentTextEncoder() {
        return test::instrument(MagpieTestAccess::textEncoder(*store_));
    }
    std::shared_ptr<InstrumentedModel> instrumentCodec() {
        return test::instrument(MagpieTestAccess::nanocodec(*store_));
    }

    tallowin::test::TemporaryDirectory directory_;
    tallowin::test::FakeModelHub hub_;
    tallowin::test::HubEnvironment environment_{hub_, directory_.path() / "data"};
    std::shared_ptr<MagpieModelStore> store_;
    std::shared_ptr<MagpieTokenizer> tokenizer_;
    std::shared_ptr<MagpieSynthesizer> synthesizer_;
};

using MagpieFrameLoopTest = MagpieSynthesisTest;
using MagpieSynthesizerTest = MagpieSynthesisTest;

}  // namespace

// With the end code scripted at step 5, five frames are kept and the second codebook row is a
// constant kSecondCode; every timing must be positive and the loop total must cover decoder plus
// sampler time.
TEST_F(MagpieFrameLoopTest, GeneratesTheScriptedCodesUntilTheEndCode) {
    load({.eosStep = 5});
    const auto decoder = instrumentDecoder();
    const auto [result, log] = loggedFrames(MagpieSynthesisOptions::default_());
    EXPECT_EQ(result.codebookRows, (std::vector<Codes>{scripted(5), Codes(5, MagpieBundles::kSecondCode)}));
    EXPECT_EQ(result.numFrames, 5);
    EXPECT_TRUE(result.finishedOnEos);
    EXPECT_EQ(decoder->calls, 6);  // the end code's step runs but is not kept
    for (const char* line : {"text_encoder done in ", "Prefill done in ", "s (fast batched)", "EOS at step 5",
                             "AR loop: 5 frames in "}) {
        EXPECT_TRUE(contains(log, line)) << line << "\n" << log;
    }
    EXPECT_GT(result.textEncoderSeconds, 0);
    EXPECT_GT(result.prefillSeconds, 0);
    EXPECT_GT(result.decoderStepSeconds, 0);
    EXPECT_GT(result.samplerSeconds, 0);
    EXPECT_GE(result.arLoopSeconds, result.decoderStepSeconds + result.samplerSeconds);
}

TEST_F(MagpieFrameLoopTest, StoppingRules) {
    struct Case {
        const char* name;
        std::optional<std::int64_t> eosStep;
        std::int64_t minFrames;
        std::int64_t maxSteps;
        std::int64_t frames;  // 0: "no audio frames generated"
        bool finishedOnEos;
    };
    // Traces: eosStep 5 with minFrames 4 or 5 stops on the end code at 5 frames; minFrames 6 keeps
    // the step-5 end code as an ordinary code, so the loop runs to kCapacity; minFrames 32 with
    // maxSteps 16 stops at 16; with no end code the loop stops at maxSteps or kCapacity, whichever
    // comes first; maxSteps 0, or an end code at step 0 with minFrames 0, yields no frames and an
    // error.
    const std::vector<Case> cases{
        {"end code after minFrames", 5, 4, 500, 5, true},
        {"end code at minFrames", 5, 5, 500, 5, true},
        {"end code kept before minFrames, then the cache fills", 5, 6, 500, kCapacity, false},
        {"warm-up options: minFrames beyond maxSteps", 5, 32, 16, 16, false},
        {"maxSteps first", std::nullopt, 4, 3, 3, false},
        {"never ending: the cache's capacity", std::nullopt, 4, 500, kCapacity, false},
        {"maxSteps exactly the capacity", std::nullopt, 4, kCapacity, kCapacity, false},
        {"maxSteps 0", 5, 4, 0, 0, false},
        {"end code at the first allowed step", 0, 0, 500, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Reloads for each case so every script starts on a fresh store with its own end-code
        // step.
        load({.eosStep = c.eosStep});
        MagpieSynthesisOptions options;
        options.minFrames = c.minFrames;
        options.maxSteps = c.maxSteps;
        if (c.frames == 0) {
            const MagpieError error = magpieErrorOf([&] { frames(options); });
            EXPECT_EQ(error.kind(), Kind::inferenceFailed);
            EXPECT_EQ(error.text(), "synthesize");
            EXPECT_EQ(error.detail(), "no audio frames generated");
            continue;
        }
        const auto [result, log] = loggedFrames(options);
        EXPECT_EQ(result.numFrames, c.frames);
        EXPECT_EQ(result.finishedOnEos, c.finishedOnEos);
        EXPECT_EQ(result.codebookRows[0], scripted(c.frames, c.eosStep));
        EXPECT_EQ(result.codebookRows[1], Codes(static_cast<std::size_t>(c.frames), MagpieBundles::kSecondCode));
        // The cache-full message appears only when the cache, not maxSteps, ended the loop, so it
        // is absent when maxSteps equals kCapacity.
        EXPECT_EQ(contains(log, "KV cache full after 26 frames"), c.frames == kCapacity && c.maxSteps > kCapacity)
            << log;
    }
}

// Any scale other than 1.0, including 0, runs a second branch, doubling decoder calls from 6 to
// 12, yet the scripted codes are unchanged.
TEST_F(MagpieFrameLoopTest, GuidanceRunsASecondBranchWithTheSameScript) {
    load({.eosStep = 5});
    const auto decoder = instrumentDecoder();
    for (const float scale : {1.0f, 0.0f, 2.5f}) {
        // Reset for each scale because the same instrumented decoder persists across iterations.
        decoder->calls = 0;
        MagpieSynthesisOptions options;
        options.cfgScale = scale;
        const ChunkFrames result = frames(options);
        EXPECT_EQ(result.codebookRows[0], scripted(5)) << scale;
        EXPECT_EQ(decoder->calls, scale == 1.0f ? 6 : 12) << scale;
    }
}

// Guidance gives two caches. Refusing output backings logs one rejection for each cache, then
// switches to fresh allocations and still produces the script.
TEST_F(MagpieFrameLoopTest, RefusedBackingsFallBackPerCacheWithTheSameCodes) {
    load({.eosStep = 5});
    const auto decoder = instrumentDecoder();
    decoder->refuseOutputBackings = true;
    MagpieSynthesisOptions options;
    options.cfgScale = 2.0f;
    const auto [result, log] = loggedFrames(options);
    EXPECT_EQ(result.codebookRows[0], scripted(5));
    EXPECT_EQ(decoder->calls, 12);
    std::size_t rejections = 0;
    for (std::size_t at = log.find("decoder_step outputBackings rejected ("); at != std::string::npos;
         at = log.find("decoder_step outputBackings rejected (", at + 1)) {
        ++rejections;
    }
    EXPECT_EQ(rejections, 2u) << log;  // once for each cache
    EXPECT_TRUE(contains(log, "); switching to fresh-alloc fallback for the rest of the run")) << log;

    // Hidden states handed back as strided float16 are read through their strides.
    decoder->refuseOutputBackings = false;
    decoder->float16Outputs = {"input"};
    EXPECT_EQ(frames(options).codebookRows[0], scripted(5));
}

TEST_F(MagpieFrameLoopTest, SlowPrefillGivesTheSameCodes) {
    load({.eosStep = 5}, false);
    const auto decoder = instrumentDecoder();
    const auto [result, log] = loggedFrames(MagpieSynthesisOptions::default_());
    EXPECT_EQ(result.codebookRows[0], scripted(5));
    // The slow prefill spends one decoder call per context position before the six generation
    // steps.
    EXPECT_EQ(decoder->calls, MagpieBundles::kContext + 6);
    EXPECT_TRUE(contains(log, "s (slow loop)")) << log;
}

TEST_F(MagpieFrameLoopTest, FirstDecoderInputIsTheMeanOfTheBeginRows) {
    load({.eosStep = 5});
    const auto decoder = instrumentDecoder();
    std::vector<std::vector<double>> inputs;
    decoder->onInput = [&](const MLFeatureProvider& input) {
        inputs.push_back(test::arrayValues(*input.featureValue("audio_embed")->multiArrayValue()));
    };
    frames(MagpieSynthesisOptions::default_());
    // Six steps: five kept frames plus the end code's step.
    ASSERT_EQ(inputs.size(), 6u);
    for (std::int64_t d = 0; d < MagpieBundles::kDModel; ++d) {
        // Expected first input is the average of the codebook-0 and codebook-1 embeddings of
        // kBosCode at dimension d.
        const float mean = (MagpieBundles::audioValue(0, MagpieBundles::kBosCode, d) +
                            MagpieBundles::audioValue(1, MagpieBundles::kBosCode, d)) *
                           0.5f;
        EXPECT_FLOAT_EQ(inputs[0][static_cast<std::size_t>(d)], mean) << d;
        // The next input embeds the first frame: codes 1 and kSecondCode.
        const float next = (MagpieBundles::audioValue(0, 1, d) + MagpieBundles::audioValue(1, 3, d)) * 0.5f;
        EXPECT_FLOAT_EQ(inputs[1][static_cast<std::size_t>(d)], next) << d;
    }
}

// Each rewrite corrupts the decoder's hidden output "input". The step must then fail as
// inferenceFailed under decoder_step, with a detail that reports the output's dtype value, its
// element count and the expected count.
TEST_F(MagpieFrameLoopTest, HiddenOutputFaults) {
    load({.eosStep = 5});
    const auto decoder = instrumentDecoder();
    struct Case {
        std::function<void(MLFeatureDictionary&)> rewrite;
        std::string detail;
    };
    const std::vector<Case> cases{
        {[](MLFeatureDictionary& f) { f.erase("input"); }, "missing hidden output key input"},
        {[](MLFeatureDictionary& f) { f.insert_or_assign("input", MLFeatureValue(test::makeArray({1, 1, 4}, {}))); },
         "decoder hidden mismatch (dtype=65568 count=4 expected=4)"},
        {[](MLFeatureDictionary& f) {
             f.insert_or_assign("input",
                                MLFeatureValue(test::makeArray({1, 1, 3}, {}, MLMultiArrayDataType::float16)));
         },
         "decoder hidden mismatch (dtype=65552 count=3 expected=4)"},
    };
    for (const Case& c : cases) {
        decoder->rewriteOutput = c.rewrite;
        const MagpieError error = magpieErrorOf([&] { frames(MagpieSynthesisOptions::default_()); });
        EXPECT_EQ(error.kind(), Kind::inferenceFailed);
        EXPECT_EQ(error.text(), "decoder_step");
        EXPECT_EQ(error.detail(), c.detail);
    }
}

// Invalid step limits and out-of-range speakers are rejected up front; encoder->calls staying 0
// shows that no model ran for them.
TEST_F(MagpieFrameLoopTest, RefusesBadRequestsBeforeAnyModelRuns) {
    load({.eosStep = 5});
    const auto encoder = instrumentTextEncoder();
    MagpieSynthesisOptions negative;
    negative.maxSteps = -1;
    const MagpieError steps = magpieErrorOf([&] { frames(negative); });
    EXPECT_EQ(steps.kind(), Kind::inferenceFailed);
    EXPECT_EQ(steps.text(), "synthesize");

    // Installs a copy of the constants with one fewer speaker embedding, so speaker4 is out of
    // range.
    auto fewer = std::make_shared<MagpieConstantsBundle>(*store_->constants());
    fewer->speakerEmbeddings.pop_back();  // four speakers
    MagpieTestAccess::constants(*store_) = fewer;
    const MagpieError speaker =
        magpieErrorOf([&] { frames(MagpieSynthesisOptions::default_(), MagpieSpeaker::speaker4); });
    EXPECT_EQ(speaker.kind(), Kind::invalidSpeakerIndex);
    EXPECT_EQ(speaker.number(), 4);
    EXPECT_EQ(encoder->calls, 0);
    // The trimmed constants stay installed, and speaker3 is still valid under them.
    EXPECT_EQ(frames(MagpieSynthesisOptions::default_(), MagpieSpeaker::speaker3).numFrames, 5);

    // After unload the same call reports notInitialized instead of running.
    store_->unload();
    EXPECT_EQ(magpieErrorOf([&] { frames(MagpieSynthesisOptions::default_()); }).kind(), Kind::notInitialized);
}

// A single-chunk input is decoded inline on the calling thread with no per-chunk log;
// whitespace-only text still yields the five scripted codes.
TEST_F(MagpieSynthesizerTest, OneChunkIsDecodedInOnePass) {
    load({.eosStep = 5});
    const auto codec = instrumentCodec();
    for (const char* text : {"Hello there.", "   "}) {
        MagpieSynthesisResult result;
        const std::string log = logOf([&] {
            result = synthesizer_->synthesize(text, MagpieSpeaker::speaker1, MagpieLanguage::english, exact());
        });
        EXPECT_EQ(result.samples, samplesOf(scripted(5))) << text;
        EXPECT_EQ(result.sampleRate, 22050);
        EXPECT_EQ(result.codeCount, 5);
        EXPECT_TRUE(result.finishedOnEos);
        EXPECT_GT(result.timings.nanocodecSeconds, 0);
        EXPECT_GT(result.timings.textEncoderSeconds, 0);
        EXPECT_TRUE(contains(log, "nanocodec done in ")) << log;
        EXPECT_FALSE(contains(log, "Synthesizing chunk")) << log;
    }
    EXPECT_EQ(codec->calls, 2);
    EXPECT_EQ(codec->otherThreadCalls, 0);  // inline: nothing follows it

    // Peak normalisation scales the largest code, 5, to 0.9; silence stays silence.
    MagpieSynthesisOptions normalized = exact();
    normalized.peakNormalize = true;
    std::vector<float> expected = samplesOf(scripted(5));
    for (float& sample : expected) sample *= 0.9f / 5.0f;
    EXPECT_EQ(synthesizer_->synthesize("Hi.", MagpieSpeaker::speaker0, MagpieLanguage::english, normalized).samples,
              expected);
    // An all-zero codec output longer than needed is cut to 1024 samples per code (5 codes, 5120
    // samples), and normalization leaves the zeros unscaled.
    codec->rewriteOutput = [](MLFeatureDictionary& features) {
        features.insert_or_assign("audio", MLFeatureValue(test::makeArray({1, 256 * 1024}, {})));
    };
    EXPECT_EQ(synthesizer_->synthesize("Hi.", MagpieSpeaker::speaker0, MagpieLanguage::english, normalized).samples,
              std::vector<float>(5 * 1024, 0.0f));
}

// Three chunks are decoded off the calling thread and concatenated with silence that depends on
// how each chunk ended.
TEST_F(MagpieSynthesizerTest, ChunksAreDecodedAlongsideAndJoinedWithTheirPauses) {
    load({.eosStep = 5});
    const auto codec = instrumentCodec();
    // A question, then a long sentence that splits after its semicolon: pauses of 250 and 80 ms.
    const std::string question = sentence(40, '?');
    const std::string text = question + " " + sentence(60, ';') + " " + sentence(50);
    MagpieSynthesisResult result;
    const std::string log = logOf(
        [&] { result = synthesizer_->synthesize(text, MagpieSpeaker::speaker2, MagpieLanguage::english, exact()); });

    // At 22050 Hz, 250 ms is 5512.5 samples, taken as 5512, and 80 ms is 1764. These pauses sit
    // between three identical chunk renderings.
    const std::vector<float> chunk = samplesOf(scripted(5));
    std::vector<float> expected = chunk;
    expected.insert(expected.end(), 5512, 0.0f);
    expected.insert(expected.end(), chunk.begin(), chunk.end());
    expected.insert(expected.end(), 1764, 0.0f);
    expected.insert(expected.end(), chunk.begin(), chunk.end());
    EXPECT_EQ(result.samples, expected);
    EXPECT_EQ(result.codeCount, 15);
    EXPECT_TRUE(result.finishedOnEos);
    // All three decodes, including the last one, run off the calling thread.
    EXPECT_EQ(codec->calls, 3);
    EXPECT_EQ(codec->otherThreadCalls, 3);
    EXPECT_GT(result.timings.nanocodecSeconds, 0);
    EXPECT_GT(result.timings.prefillSeconds, 0);
    EXPECT_GE(result.timings.arLoopSeconds, result.timings.decoderStepSeconds + result.timings.samplerSeconds);
    // The 152 characters are 40 + 1 + 60 + 1 + 50, counting the joining spaces.
    for (const std::string line : {"Chunker produced 3 chunk(s) from 152-char input (lang=en)",
                                   "Synthesizing chunk 1/3 (40 chars, est 92 codes)",
                                   "Synthesizing chunk 3/3 (50 chars, est 115 codes)"}) {
        EXPECT_TRUE(contains(log, line)) << line << "\n" << log;
    }
}

TEST_F(MagpieSynthesizerTest, TheLastChunkDecidesFinishedOnEos) {
    load({.eosStep = 5});
    const auto encoder = instrumentTextEncoder();
    const auto decoder = instrumentDecoder();
    const std::string text = sentence(40) + " " + sentence(60);
    for (const int endless : {1, 2}) {
        // The chunk numbered `endless` never sees its end code, so it runs until its cache is full.
        decoder->rewriteOutput = [&, endless](MLFeatureDictionary& features) {
            // The scripted hidden output carries the code in its first element. While the chosen
            // chunk generates (encoder->calls counts chunks begun), the end code is replaced by 1,
            // so that chunk never ends.
            const auto& hidden = features.at("input").multiArrayValue();
            if (encoder->calls == endless && hidden->value(std::size_t{0}) == MagpieBundles::kEosCode) {
                hidden->setValue(std::size_t{0}, 1.0);
            }
        };
        encoder->calls = 0;
        const MagpieSynthesisResult result =
            synthesizer_->synthesize(text, MagpieSpeaker::speaker0, MagpieLanguage::english, exact());
        // One chunk ends after 5 codes and the other fills its cache at kCapacity; samples are
        // 1024 per code plus the 5512-sample pause between them.
        EXPECT_EQ(result.codeCount, 5 + kCapacity) << endless;
        // finishedOnEos follows only the last chunk, so it is true only when chunk 1 was the
        // endless one.
        EXPECT_EQ(result.finishedOnEos, endless == 1) << endless;
        EXPECT_EQ(result.samples.size(), static_cast<std::size_t>(5 + kCapacity) * 1024 + 5512) << endless;
    }
}

TEST_F(MagpieSynthesizerTest, CodecFailureReturnsOnlyAfterTheOtherJob) {
    load({.eosStep = 5});
    const auto codec = instrumentCodec();
    std::atomic<int> arrivals{0};
    std::promise<void> failing;
    const std::shared_future<void> failed = failing.get_future().share();
    std::atomic<bool> succeededJobFinished{false};
    // The first decode waits until the second has failed, and then takes a while longer.
    codec->onInput = [&](const MLFeatureProvider&) {
        // The first decode (chunk 1) waits; the second decode signals the failure and then throws.
        if (arrivals++ == 0) {
            failed.wait();
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            return;
        }
        failing.set_value();
        throw MLModelError(MLModelError::Code::generic, "injected codec failure");
    };
    // Set only when the first decode returns its output, which proves synthesize waited for that
    // job before rethrowing.
    codec->rewriteOutput = [&](MLFeatureDictionary&) { succeededJobFinished = true; };
    const std::string text = sentence(40) + " " + sentence(60);
    EXPECT_THROW(synthesizer_->synthesize(text, MagpieSpeaker::speaker0, MagpieLanguage::english, exact()),
                 MLModelError);
    EXPECT_TRUE(succeededJobFinished);
    EXPECT_EQ(arrivals, 2);
}

TEST_F(MagpieSynthesizerTest, GenerationFailureJoinsThePendingJob) {
    load({.eosStep = 5});
    const auto codec = instrumentCodec();
    const auto decoder = instrumentDecoder();
    std::promise<void> failing;
    const std::shared_future<void> failed = failing.get_future().share();
    std::atomic<bool> jobFinished{false};
    // The first chunk's decode blocks until the decoder fails and then lingers 50 ms, so a
    // synthesize that threw without joining would leave jobFinished false.
    codec->onInput = [&](const MLFeatureProvider&) {
        failed.wait();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    };
    codec->rewriteOutput = [&](MLFeatureDictionary&) { jobFinished = true; };
    int steps = 0;
    decoder->onInput = [&](const MLFeatureProvider&) {
        if (++steps == 7) {  // the second chunk's first step
            failing.set_value();
            throw MLModelError(MLModelError::Code::generic, "injected decoder failure");
        }
    };
    decoder->refuseOutputBackings = true;  // so the failure is not taken for a refusal of backings
    const std::string text = sentence(40) + " " + sentence(60);
    EXPECT_THROW(synthesizer_->synthesize(text, MagpieSpeaker::speaker0, MagpieLanguage::english, exact()),
                 MLModelError);
    EXPECT_TRUE(jobFinished);
    // Only the first chunk reached the codec.
    EXPECT_EQ(codec->calls, 1);
}

// Phoneme tokens skip the tokenizer and go straight to the text encoder in the given language.
TEST_F(MagpieSynthesizerTest, PhonemesAreSynthesisedAsGiven) {
    load({.eosStep = 5});
    const auto encoder = instrumentTextEncoder();
    std::vector<double> tokens;
    encoder->onInput = [&](const MLFeatureProvider& input) {
        tokens = test::arrayValues(*input.featureValue("text_tokens")->multiArrayValue());
    };
    const MagpiePhonemeTokens phonemes{{4, 5, 6}, MagpieLanguage::mandarin};
    const MagpieSynthesisResult result = synthesizer_->synthesize(phonemes, MagpieSpeaker::speaker0, exact());
    EXPECT_EQ(result.samples, samplesOf(scripted(5)));
    // The token input is a fixed 256 slots: the three phonemes, one appended token, then zero
    // padding.
    ASSERT_EQ(tokens.size(), 256u);
    EXPECT_EQ(std::vector<double>(tokens.begin(), tokens.begin() + 5), (std::vector<double>{4, 5, 6, 1, 0}));

    // 255 phonemes plus the appended token exactly fill the 256 slots; 256 phonemes overflow, and
    // the error reports 257.
    EXPECT_EQ(synthesizer_->synthesize({Codes(255, 4), MagpieLanguage::english}, MagpieSpeaker::speaker0, exact())
                  .codeCount,
              5);
    const MagpieError tooLong = magpieErrorOf(
        [&] { synthesizer_->synthesize({Codes(256, 4), MagpieLanguage::english}, MagpieSpeaker::speaker0, exact()); });
    EXPECT_EQ(tooLong.kind(), Kind::textTooLong);
    EXPECT_EQ(tooLong.number(), 257);
}

TEST_F(MagpieSynthesizerTest, WarmupRunsEveryModelForSixteenFrames) {
    // The end code at step 2 is ignored: warm-up runs exactly 16 decoder steps and one codec
    // decode, matching the minFrames-beyond-maxSteps stopping case.
    load({.eosStep = 2});
    const auto decoder = instrumentDecoder();
    const auto codec = instrumentCodec();
    const std::string log = logOf([&] { synthesizer_->warmup(); });
    EXPECT_EQ(decoder->calls, 16);
    EXPECT_EQ(codec->calls, 1);
    EXPECT_TRUE(contains(log, "AR loop: 16 frames in ")) << log;
    EXPECT_TRUE(contains(log, "Warmup complete (text_encoder + prefill + decoder_step + nanocodec)")) << log;

    // Unloading leaves the synthesizer object in place, but both warmup and synthesize then refuse
    // with notInitialized.
    store_->unload();
    EXPECT_EQ(magpieErrorOf([&] { synthesizer_->warmup(); }).kind(), Kind::notInitialized);
    EXPECT_EQ(magpieErrorOf([&] {
                  synthesizer_->synthesize("Hi.", MagpieSpeaker::speaker0, MagpieLanguage::english, exact());
              }).kind(),
              Kind::notInitialized);
}
