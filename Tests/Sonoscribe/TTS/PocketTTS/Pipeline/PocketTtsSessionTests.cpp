/*
 * Tests a streaming speech session that turns queued texts into one continuous run of audio frames
 * over the fixture's scripted models. Each test builds a session, feeds it with enqueue, and ends
 * it with finish, cancel or the reader's terminate. It then compares the drained frames with what
 * FrameScript predicts and counts calls per model. End-of-speech logits set through scriptEos
 * decide each utterance's frame count, so they must be scripted before any text runs.
 */
#include "Sonoscribe/TTS/PocketTTS/Pipeline/PocketTtsSession.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Platform/CoreML/MLModelError.hpp"
#include "Sonoscribe/ModelNames.hpp"
#include "Sonoscribe/TTS/PocketTTS/PocketTTSError.hpp"
#include "Support/PocketTtsSynthesis.hpp"

namespace sonoscribe {
namespace {

using Synth = PocketTtsSynthesizer;
using test::FrameScript;

constexpr std::uint64_t kSeed = 9;

class PocketTtsSessionTest : public test::PocketTtsSynthesisFixture {
protected:
    // Builds the session inside withModelStore at temperature 0.7 and seed kSeed; FrameScript must
    // get the same seed and temperature for the expected frames to match.
    std::shared_ptr<PocketTtsSession> session(const PocketTtsVoiceData& voice) {
        return Synth::withModelStore(store, [&] {
            return Synth::makeSession(voice, 0.7f, kSeed, PocketTtsLanguage::english);
        });
    }
    std::shared_ptr<PocketTtsSession> albaSession() { return session(store->voiceData("alba")); }
    static PocketTtsVoiceData clonedVoice(std::int64_t frames, std::size_t values) {
        PocketTtsVoiceData voice;
        voice.promptLength = frames;
        voice.audioPrompt.assign(values, 0.5f);
        return voice;
    }
    // Returns the payload of a processingFailed PocketTTSError from session creation, or "no
    // error" when none is thrown; other exception types reach the test.
    std::string makeSessionFailure(const PocketTtsVoiceData& voice) {
        try {
            session(voice);
        } catch (const PocketTTSError& error) {
            EXPECT_EQ(error.kind(), PocketTTSError::Kind::processingFailed);
            return error.payload();
        }
        return "no error";
    }
};

TEST_F(PocketTtsSessionTest, TextsBecomeConsecutiveUtterancesOfOneContinuousStream) {
    scriptEos([](int) { return 0.0f; });  // every chunk ends at step 0: five frames for a short text
    auto speaker = albaSession();
    for (const char* text : {"Quiet town.", " \n\t ", "Warm bread.", "Soft rain."}) speaker->enqueue(text);
    speaker->finish();
    FrameScript script(kSeed, 0.7f);
    std::vector<Frame> expected;
    int utterance = 0;
    for (const char* text : {"Quiet town.", "Warm bread.", "Soft rain."}) {
        // Each text starts at position 10 plus its tokens and gets five frames. The running
        // utterance number keeps the script's noise going across texts, and the blank text gets no
        // utterance.
        for (Frame& frame : script.next({{10 + textTokens(text), 5}}, utterance++)) expected.push_back(frame);
    }
    expectFrames(drain(speaker->frames()), expected);
    EXPECT_EQ(model(ModelNames::PocketTTS::condPrefillFile).calls, 3);  // text only: the voice is a snapshot
}

TEST_F(PocketTtsSessionTest, AClonedVoiceIsConditionedOnceForTheWholeSession) {
    scriptEos([](int) { return 0.0f; });
    auto speaker = session(clonedVoice(3, 3 * 1024));
    EXPECT_EQ(model(ModelNames::PocketTTS::condPrefillFile).calls, 1);
    speaker->enqueue("Quiet town.");
    speaker->enqueue("Warm bread.");
    speaker->finish();
    FrameScript script(kSeed, 0.7f);
    // Three cloned frames put the first step at position 4 plus the text tokens.
    std::vector<Frame> expected = script.next({{4 + textTokens("Quiet town."), 5}}, 0);
    for (Frame& frame : script.next({{4 + textTokens("Warm bread."), 5}}, 1)) expected.push_back(frame);
    expectFrames(drain(speaker->frames()), expected);
    // One prefill for the voice at creation, then one per text.
    EXPECT_EQ(model(ModelNames::PocketTTS::condPrefillFile).calls, 3);

    EXPECT_EQ(makeSessionFailure(clonedVoice(3, 3 * 1024 - 1)),
              "Cloned voice holds 3071 prompt values, 3 frames need 3072");
    reloadWithVoiceStart(std::nullopt);
    EXPECT_TRUE(makeSessionFailure(clonedVoice(1, 1024)).starts_with("PocketTTS v1 cloned-voice prefill requires"));
    EXPECT_NO_THROW(albaSession());
}

TEST_F(PocketTtsSessionTest, FinishingOrCancellingEndsTheFramesAndLaterTextIsDropped) {
    auto finished = albaSession();
    finished->finish();
    finished->enqueue("Quiet town.");
    EXPECT_FALSE(finished->frames().next());

    auto cancelled = albaSession();  // waiting for text
    cancelled->cancel();
    cancelled->enqueue("Quiet town.");
    EXPECT_FALSE(cancelled->frames().next());
    EXPECT_EQ(model(ModelNames::PocketTTS::flowlmStepFile).calls, 0);

    // A reader that leaves ends the session too.
    auto left = albaSession();
    left->frames().terminate();
    left->enqueue("Quiet town.");
    left->cancel();
    EXPECT_EQ(model(ModelNames::PocketTTS::flowlmStepFile).calls, 0);
}

TEST_F(PocketTtsSessionTest, AFailureEndsTheFramesWithItsErrorAndStopsTakingText) {
    scriptEos([](int) { return 0.0f; });
    // With five frames per text, seven frames arrive before the decoder call that throws. The
    // count of 8 below shows that no call followed it, even after more text.
    model(ModelNames::PocketTTS::mimiDecoderFile).failAtCall = 7;
    auto speaker = albaSession();
    speaker->enqueue("Quiet town.");
    speaker->enqueue("Warm bread.");
    int frames = 0;
    const auto readAll = [&] {
        while (speaker->frames().next()) ++frames;
    };
    EXPECT_THROW(readAll(), MLModelError);
    EXPECT_EQ(frames, 7);
    speaker->enqueue("Soft rain.");
    speaker->cancel();
    EXPECT_EQ(model(ModelNames::PocketTTS::mimiDecoderFile).calls, 8);
}

}  // namespace
}  // namespace sonoscribe
