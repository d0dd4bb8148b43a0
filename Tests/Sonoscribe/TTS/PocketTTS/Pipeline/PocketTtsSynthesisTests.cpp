/*
 * Tests the whole-text and streaming synthesizer against scripted models: end-of-speech detection
 * and the frame budget, text chunking that restarts the key-value cache, cloned-voice priming,
 * seeding, cache overflow, cancellation, failing models and set-up checks. Every run goes through
 * withModelStore so the synthesizer finds the fixture's store, and expected frames come from
 * expectedFrames with the same seed and temperature 0.7. scriptEos takes a cache position, so
 * tests offset it by the voice prompt length plus text tokens to reach a given generation step.
 * Model call counts show what ran, not only what came out.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <future>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Platform/CoreML/MLModelError.hpp"
#include "Sonoscribe/ModelNames.hpp"
#include "Sonoscribe/Shared/AudioWAV.hpp"
#include "Sonoscribe/TTS/PocketTTS/PocketTTSError.hpp"
#include "Sonoscribe/TTS/PocketTTS/PocketTtsManager.hpp"
#include "Sonoscribe/TTS/PocketTTS/Pipeline/PocketTtsModelStore.hpp"
#include "Sonoscribe/TTS/PocketTTS/Pipeline/PocketTtsSynthesizer.hpp"
#include "Support/CapturedOutput.hpp"
#include "Support/PocketTtsBundles.hpp"
#include "Support/PocketTtsSynthesis.hpp"
#include "Support/TestSupport.hpp"

namespace sonoscribe {
namespace {

namespace fs = std::filesystem;
using Synth = PocketTtsSynthesizer;
using Frame = Synth::AudioFrame;
using test::ChunkRun;
using test::PocketTtsSynthesisFixture;

// Used both as a logit and as a temperature; every comparison with it is false, so as a logit it
// never passes the end-of-speech threshold.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr std::uint64_t kSeed = 42;
// Cache positions the prepared alba voice fills before the text, so a text's first generation step
// sits at 10 plus its tokens.
constexpr int kAlbaOffset = 10;

std::string failure(const std::function<void()>& call, PocketTTSError::Kind kind) {
    return test::pocketTtsError(call, kind);
}

class PocketTtsSynthesisTest : public PocketTtsSynthesisFixture {
protected:
    // Streams text with a named prepared voice; the returned stream is drained by the caller after
    // withModelStore has returned.
    Synth::FrameStream stream(const std::string& text, std::optional<std::uint64_t> seed = kSeed,
                              int maxTokens = 50, const std::string& voice = "alba") {
        return Synth::withModelStore(store, [&] {
            return Synth::synthesizeStreaming(text, voice, 0.7f, seed, maxTokens, PocketTtsLanguage::english);
        });
    }
    Synth::FrameStream stream(const std::string& text, const PocketTtsVoiceData& voice, int maxTokens = 50) {
        return Synth::withModelStore(store, [&] {
            return Synth::synthesizeStreaming(text, voice, 0.7f, kSeed, maxTokens, PocketTtsLanguage::english);
        });
    }
};

// End of speech by the first step whose logit passes -4 (strictly), then 3 more frames for a short text or 1
// for a long one, plus 2; never more than the budget, (words + 2) x 12.5.
TEST_F(PocketTtsSynthesisTest, TheEndOfSpeechRuleAndTheFrameBudgetDecideTheFrames) {
    struct Case {
        std::string text;
        std::function<float(int step)> logit;
        int frames;
    };
    const std::string shortText = "Quiet town.";                                  // 4 x 12.5 = 50 frames at most
    const std::string longText = "The old market near the river sold bread.";  // framesAfterEos 1
    // For the short text, end of speech at step 0 gives 0 + 3 + 2 = 5 frames. For the long text,
    // -3.99 passes -4 at step 0, giving 0 + 1 + 2 = 3. Detection at step 10 gives 15 and 13
    // frames. -4.0 and NaN never pass, so the 50-frame budget ends the run.
    const Case cases[] = {
        {shortText, [](int step) { return step >= 0 ? 0.0f : -10.0f; }, 5},
        {longText, [](int step) { return step >= 0 ? -3.99f : -10.0f; }, 3},
        {shortText, [](int step) { return step >= 10 ? 1.0f : -10.0f; }, 15},
        {longText, [](int step) { return step == 10 ? 1.0f : -10.0f; }, 13},  // only the first detection counts
        {shortText, [](int) { return -4.0f; }, 50},
        {shortText, [](int) { return kNaN; }, 50},
    };
    for (const Case& c : cases) {
        const int position = kAlbaOffset + textTokens(c.text);
        // Shifts each case's step numbers to cache positions, so step 0 is the first step after
        // the alba prompt and the text.
        scriptEos([&](int step) { return c.logit(step - position); });
        const std::vector<Frame> frames = drain(stream(c.text));
        expectFrames(frames, expectedFrames(kSeed, 0.7f, {{position, c.frames}}));
    }
}

TEST_F(PocketTtsSynthesisTest, ChunksRestartTheCacheAndFrameIndexWhileNoiseAndMimiRunOn) {
    const std::string text = "The people walked slowly along the bridge. Then we stayed late.";
    const auto chunks = chunked(text, 12);
    ASSERT_EQ(chunks.size(), 2u);
    std::vector<ChunkRun> runs;
    // Each chunk restarts at position 10 plus its own tokens; mid-sentence chunks are tokenised
    // with that flag because normalisation treats them differently.
    for (const auto& chunk : chunks) runs.push_back({kAlbaOffset + textTokens(chunk.text, chunk.isMidSentence), 0});
    runs[0].frames = 3;  // seven words: one frame after the end of speech, plus two
    runs[1].frames = 5;  // four words: three, plus two
    // End of speech at the first step of each chunk, so frame counts depend only on
    // framesAfterEos.
    scriptEos([&](int position) { return position == runs[0].position || position == runs[1].position ? 0.0f : -9; });
    // A 12-token limit splits the text in two; expectedFrames carries noise and decoding on from
    // the first run into the second.
    expectFrames(drain(stream(text, kSeed, 12)), expectedFrames(kSeed, 0.7f, runs));
    EXPECT_EQ(model(ModelNames::PocketTTS::condPrefillFile).calls, 2);  // the text of each chunk, nothing more
}

TEST_F(PocketTtsSynthesisTest, ClonedVoicesArePrimedAgainForEveryChunk) {
    PocketTtsVoiceData cloned;
    cloned.promptLength = 4;
    cloned.audioPrompt.assign(4 * 1024, 0.5f);
    const std::string text = "The people walked slowly along the bridge. Then we stayed late.";
    const auto chunks = chunked(text, 12);
    std::vector<ChunkRun> runs;
    // Four prompt frames put each chunk's first step at 5 plus its tokens.
    for (const auto& chunk : chunks) runs.push_back({5 + textTokens(chunk.text, chunk.isMidSentence), 0});
    runs[0].frames = 3;
    runs[1].frames = 5;
    scriptEos([&](int position) { return position == runs[0].position || position == runs[1].position ? 0.0f : -9; });
    expectFrames(drain(stream(text, cloned, 12)), expectedFrames(kSeed, 0.7f, runs));
    EXPECT_EQ(model(ModelNames::PocketTTS::condPrefillFile).calls, 4);  // voice and text, per chunk

    // The voice must hold promptLength frames; it is refused before any model runs.
    cloned.audioPrompt.pop_back();
    EXPECT_EQ(failure([&] { stream(text, cloned); }, PocketTTSError::Kind::processingFailed),
              "Cloned voice holds 4095 prompt values, 4 frames need 4096");
    EXPECT_EQ(model(ModelNames::PocketTTS::condPrefillFile).calls, 4);
}

TEST_F(PocketTtsSynthesisTest, ACloneNeedsTheVoiceStartVector) {
    PocketTtsVoiceData cloned;
    cloned.promptLength = 1;
    cloned.audioPrompt.assign(1024, 0.5f);
    reloadWithVoiceStart(std::nullopt);
    // Creating the stream succeeds; the missing vector is only reported when frames are drained.
    Synth::FrameStream frames = stream("Quiet town.", cloned);
    EXPECT_EQ(failure([&] { drain(frames); }, PocketTTSError::Kind::processingFailed),
              "PocketTTS v1 cloned-voice prefill requires bos_before_voice constant. Re-download the language pack to "
              "get constants_bin/bos_before_voice.bin (added in the Sonoscribe #592 fix).");
    EXPECT_EQ(drain(stream("Quiet town.")).size(), 50u) << "a prepared voice needs no voice start";

    // The loader refuses another length; priming checks it again.
    Synth::GenerationModels models = Synth::requireGenerationModels(*store);
    // A copy, so the store's own constants keep their 1024-float vector while this one is
    // shortened.
    auto constants = std::make_shared<PocketTtsConstantsBundle>(*models.constants);
    constants->bosBeforeVoice = std::vector<float>(1023);
    models.constants = constants;
    EXPECT_EQ(failure([&] { Synth::primeVoice(cloned, models); }, PocketTTSError::Kind::processingFailed),
              "bos_before_voice has 1023 floats, expected 1024");
}

TEST_F(PocketTtsSynthesisTest, EqualSeedsDrawEqualNoiseAndNoSeedDrawsAFreshOne) {
    scriptEos([](int) { return 0.0f; });
    const auto samples = [&](std::optional<std::uint64_t> seed) {
        return drain(stream("Quiet town.", seed))[1].samples;
    };
    EXPECT_EQ(samples(7), samples(7));
    EXPECT_NE(samples(std::nullopt), samples(std::nullopt));
}

TEST_F(PocketTtsSynthesisTest, AFullCacheEndsTheChunkWithAWarning) {
    // The "near" voice fills 495 positions, so the 512-entry cache fills before the 50-frame
    // budget would end the text.
    const int position = 495 + textTokens("Quiet town.");
    // Captures the error output so the warning can be checked after restore.
    tallowin::test::CapturedOutput output;
    const std::vector<Frame> frames = drain(stream("Quiet town.", kSeed, 50, "near"));
    output.restore();
    expectFrames(frames, expectedFrames(kSeed, 0.7f, {{position, 512 - position}}));
    EXPECT_NE(output.error().find("Stream chunk 1 reached the key-value cache capacity (position 512 of 512) at step " +
                                  std::to_string(512 - position) + "; ending the chunk"),
              std::string::npos)
        << output.error();
}

TEST_F(PocketTtsSynthesisTest, DroppingTheStreamStopsGenerationBeforeTheNextStep) {
    auto& step = model(ModelNames::PocketTTS::flowlmStepFile);
    std::promise<void> entered;
    std::promise<void> dropped;
    std::shared_future<void> released = dropped.get_future().share();
    // Blocks inside the third step until the reader has cancelled, so the cancel lands while a
    // step is running.
    step.onInput = [&, released](const MLFeatureProvider&) {
        if (step.calls != 3) return;
        entered.set_value();  // the third step has begun; it goes on once the reader has gone
        released.wait();
    };
    {
        Synth::FrameStream frames = stream("Quiet town.");
        EXPECT_EQ(frames.next()->frameIndex, 0);
        EXPECT_EQ(frames.next()->frameIndex, 1);
        entered.get_future().wait();
        frames.cancel();
        dropped.set_value();
        // Cancelled: next yields nothing, even though the blocked step then finishes.
        EXPECT_FALSE(frames.next());
    }
    EXPECT_EQ(step.calls, 3);  // the step under way finished; no other began
    // The third frame is still decoded, but no fourth step starts.
    EXPECT_EQ(model(ModelNames::PocketTTS::mimiDecoderFile).calls, 3);
}

TEST_F(PocketTtsSynthesisTest, SetUpChecksComeBeforeAnyModelRuns) {
    // Without withModelStore, streaming fails before any generation.
    EXPECT_EQ(failure([] { Synth::synthesizeStreaming("Hi.", "alba", 0.7f, 1, 50, PocketTtsLanguage::english); },
                      PocketTTSError::Kind::processingFailed),
              "PocketTtsSynthesizer requires a model store context.");
    // Negative, NaN and infinite temperatures are each refused.
    for (const float temperature : {-0.5f, kNaN, std::numeric_limits<float>::infinity()}) {
        const std::string error = failure(
            [&] {
                Synth::withModelStore(store, [&] {
                    return Synth::synthesize("Hi.", "alba", temperature, 1, false, 50, PocketTtsLanguage::english);
                });
            },
            PocketTTSError::Kind::processingFailed);
        EXPECT_TRUE(error.starts_with("Invalid temperature")) << error;
    }
    // None of these failures ran a model.
    EXPECT_EQ(totalCalls(), 0);

    // A store over the base path with nothing loaded, so the session cannot find its constants.
    auto empty = std::make_shared<PocketTtsModelStore>(PocketTtsLanguage::english, base.path(),
                                                       PocketTtsPrecision::fp16);
    PocketTtsVoiceData prepared = store->voiceData("alba");
    const auto session = [&] {
        Synth::withModelStore(empty, [&] { Synth::makeSession(prepared, 0.7f, 1, PocketTtsLanguage::english); });
    };
    EXPECT_EQ(failure(session, PocketTTSError::Kind::modelNotFound),
              "PocketTTS constants not loaded");
}

TEST_F(PocketTtsSynthesisTest, AFailingModelEndsTheStreamAfterTheFramesItMade) {
    // Two frames come out, and the decoder call for the third frame throws through next.
    model(ModelNames::PocketTTS::flowDecoderFusedFile).failAtCall = 2;
    Synth::FrameStream frames = stream("Quiet town.");
    EXPECT_TRUE(frames.next());
    EXPECT_TRUE(frames.next());
    EXPECT_THROW(frames.next(), MLModelError);
    EXPECT_THROW(Synth::withModelStore(store, [&] {
                     // Whole-text synthesis passes the same error on to its caller.
                     model(ModelNames::PocketTTS::flowDecoderFusedFile).failAtCall = 4;
                     return Synth::synthesize("Quiet town.", "alba", 0.7f, 1, false, 50, PocketTtsLanguage::english);
                 }),
                 MLModelError);
}

TEST_F(PocketTtsSynthesisTest, WholeTextSynthesisIsTheStreamDrainedAndEncoded) {
    const int position = kAlbaOffset + textTokens("Quiet town.");
    scriptEos([](int) { return 0.0f; });
    const auto run = [&](bool deEss) {
        return Synth::withModelStore(store, [&] {
            return Synth::synthesize("Quiet town.", "alba", 0.7f, kSeed, deEss, 50, PocketTtsLanguage::english);
        });
    };
    // The expected samples are the five predicted frames joined, and the audio is their WAV
    // encoding at 24000 Hz.
    const Synth::SynthesisResult plain = run(false);
    const std::vector<Frame> expected = expectedFrames(kSeed, 0.7f, {{position, 5}});
    std::vector<float> samples;
    for (const Frame& frame : expected) samples.insert(samples.end(), frame.samples.begin(), frame.samples.end());
    EXPECT_EQ(plain.frameCount, 5);
    EXPECT_FALSE(plain.eosStep);
    EXPECT_EQ(plain.samples, samples);
    EXPECT_EQ(plain.audio, AudioWAV::data(samples, 24000));

    // De-essing is applied to the joined samples in place, which run(true) must match.
    PocketTtsManager::deEss(samples);
    EXPECT_EQ(run(true).samples, samples);
}

}  // namespace
}  // namespace sonoscribe
