/*
 * Drives PocketTtsManager through its public calls under a temporary HOME, using the synthesis
 * fixture's hub, which counts file requests, and its models, whose end-of-speech output is
 * scripted per position. The audio that comes back is compared with frames predicted by
 * FrameScript. SetUp writes a Mimi encoder bundle and serves an English pack before every test.
 * Each synthesis test must call initialize() first and must set scriptEos before synthesizing,
 * because the scripted end-of-speech positions decide how many frames each chunk yields. The
 * de-essing test needs no manager and pins the exact float bits for short impulses.
 */
#include "Sonoscribe/TTS/PocketTTS/PocketTtsManager.hpp"

#include <gtest/gtest.h>
#include <sndfile.h>

#include <bit>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "Platform/CoreML/MLModelError.hpp"
#include "Sonoscribe/ModelNames.hpp"
#include "Sonoscribe/Shared/AssetDownloader.hpp"
#include "Sonoscribe/Shared/AudioWAV.hpp"
#include "Sonoscribe/TTS/PocketTTS/PocketTTSError.hpp"
#include "Sonoscribe/TTS/PocketTTS/Pipeline/PocketTtsSession.hpp"
#include "Support/PocketTtsBundles.hpp"
#include "Support/PocketTtsSynthesis.hpp"
#include "Support/TestAudio.hpp"

namespace sonoscribe {
namespace {

namespace fs = std::filesystem;
using test::ChunkRun;
using test::FrameScript;
using test::PocketTtsBundles;

// Comparing bit patterns makes EXPECT_EQ exact for floats and also tells negative zero from
// positive zero.
std::vector<std::uint32_t> bits(const std::vector<float>& values) {
    std::vector<std::uint32_t> patterns;
    for (const float value : values) patterns.push_back(std::bit_cast<std::uint32_t>(value));
    return patterns;
}

TEST(PocketTtsManagerDeEss, RumbleThenTheFixedShelfFromThreeSamples) {
    // An impulse through the 80 Hz rumble filter and then the 6 kHz shelf, from a float32 NumPy reference.
    struct Case {
        std::vector<float> input;
        std::vector<std::uint32_t> output;
    };
    // The test name and the two-sample case show the shelf only takes part from three samples on,
    // so one or two samples go through the rumble filter alone and the six-sample impulse goes
    // through both filters.
    const Case cases[] = {
        {{1}, {0x3f800000}},
        {{1, 0}, {0x3f800000, 0xbf7abf93}},  // the rumble filter alone
        {{1, 0, 0, 0, 0, 0}, {0x3f5765ac, 0xbf277135, 0xbf74e4c7, 0xbf7f96de, 0xbf6deaa8, 0xbf650e37}},
    };
    for (const Case& c : cases) {
        std::vector<float> samples = c.input;
        // deEss is static and works in place, so it needs no initialized manager.
        PocketTtsManager::deEss(samples);
        EXPECT_EQ(bits(samples), c.output) << c.input.size() << " samples";
    }
}

class PocketTtsManagerTest : public test::PocketTtsSynthesisFixture {
protected:
    void SetUp() override {
        PocketTtsSynthesisFixture::SetUp();
        // The encoder bundle is written before the pack is served because servePack takes its
        // path.
        PocketTtsBundles::writeMimiEncoder(home.path() / "encoder.mlmodelc");
        PocketTtsBundles::servePack(hub, staging_->path() / "english", home.path() / "encoder.mlmodelc");
    }

    // initialize() is expected to store the English files at this location under HOME, and the WAV
    // test checks that the flow step file lands here.
    fs::path homeLanguageRoot() const {
        return home.path() / ".cache" / "sonoscribe" / "Models" / "pocket-tts" / "v2.1" / "english";
    }
    // Runs the call and returns the message of the modelNotFound PocketTTSError it throws.
    static std::string notInitialized(const std::function<void()>& call) {
        return test::pocketTtsError(call, PocketTTSError::Kind::modelNotFound);
    }
    // Temperature 0 makes the noise zero, so the frames do not depend on the fresh seed of each call.
    static std::vector<float> samplesOf(const std::vector<Frame>& frames) {
        std::vector<float> samples;
        for (const Frame& frame : frames) samples.insert(samples.end(), frame.samples.begin(), frame.samples.end());
        return samples;
    }

    tallowin::test::TemporaryDirectory home;
    // Because home is declared first, it exists before HOME is pointed at it, so the model cache
    // under .cache lands in the temporary directory and each test starts with an empty store.
    tallowin::test::ScopedEnvironment homeVariable{"HOME", home.path().c_str()};
    // The manager loads nothing at construction; it uses voice "alba", English, fp16 and the
    // fixture's instrumenting loader, with the third argument left empty.
    PocketTtsManager manager{"alba", PocketTtsLanguage::english, std::nullopt, PocketTtsPrecision::fp16,
                             instrumentingLoader()};
};

TEST_F(PocketTtsManagerTest, SynthesisNeedsInitialisationUntilCleanupAndAgainAfter) {
    PocketTtsVoiceData voice;
    // Every synthesis entry point, with and without a voice, must throw the same not-initialized
    // error before initialize().
    const std::function<void()> calls[] = {
        [&] { manager.synthesize("Hi."); },
        [&] { manager.synthesize("Hi.", voice); },
        [&] { manager.synthesizeDetailed("Hi."); },
        [&] { manager.synthesizeStreaming("Hi."); },
        [&] { manager.synthesizeStreaming("Hi.", voice); },
        [&] { manager.makeSession(); },
        [&] { manager.makeSession(voice); },
        [&] { manager.synthesizeToFile("Hi.", home.path() / "out.wav"); },
    };
    for (const auto& call : calls) EXPECT_EQ(notInitialized(call), "PocketTTS model not initialized");
    EXPECT_FALSE(manager.isAvailable());
    // No file has been requested yet, so constructing the manager and failing these calls
    // downloads nothing.
    EXPECT_EQ(hub.fileRequestCount(), 0u);

    manager.initialize();
    EXPECT_TRUE(manager.isAvailable());
    // With end-of-speech scripted as 0 at every position, the short text below yields five frames.
    scriptEos([](int) { return 0.0f; });
    EXPECT_EQ(manager.synthesizeDetailed("Quiet town.", std::nullopt, 0).frameCount, 5);
    manager.cleanup();
    EXPECT_FALSE(manager.isAvailable());
    EXPECT_EQ(notInitialized([&] { manager.synthesize("Hi."); }), "PocketTTS model not initialized");
    const std::size_t requests = hub.fileRequestCount();
    manager.initialize();  // the store kept everything
    // The request count is unchanged, so initialising again after cleanup reads the stored files
    // instead of downloading them.
    EXPECT_EQ(hub.fileRequestCount(), requests);
    EXPECT_EQ(manager.synthesizeDetailed("Quiet town.", "alba", 0).frameCount, 5);

    // The default voice is looked up when used.
    manager.setDefaultVoice("marius");
    // The voice name is resolved only when it is used, and "marius" cannot be fetched from this
    // hub, so the call throws AssetDownloader::Error while naming "alba" explicitly still works.
    EXPECT_THROW(manager.synthesize("Quiet town.", std::nullopt, 0), AssetDownloader::Error);
    EXPECT_EQ(manager.synthesizeDetailed("Quiet town.", "alba", 0).frameCount, 5);
}

TEST_F(PocketTtsManagerTest, WritesTheWavOfTheScriptedFramesAndKeepsAnOldFileOnFailure) {
    const fs::path output = home.path() / "speech.wav";
    // This content must survive every failed synthesizeToFile call below.
    tallowin::test::writeFile(output, "an earlier recording");
    EXPECT_EQ(notInitialized([&] { manager.synthesizeToFile("Hi.", output); }), "PocketTTS model not initialized");
    EXPECT_EQ(tallowin::test::readFile(output), "an earlier recording");

    manager.initialize();
    EXPECT_TRUE(fs::exists(homeLanguageRoot() / ModelNames::PocketTTS::flowlmStepFile));
    const std::string text = "The people walked slowly along the bridge. Then we stayed late.";
    // The limit of 12 matches the last argument passed to synthesizeToFile below, so these chunks
    // are the ones the manager produces.
    const auto chunks = chunked(text, 12);
    ASSERT_EQ(chunks.size(), 2u);
    std::vector<ChunkRun> runs;
    // Each run's end position is 10 plus the chunk's text tokens, and isMidSentence affects that
    // count; the frame counts set next are the frames scripted for each chunk.
    for (const auto& chunk : chunks) runs.push_back({10 + textTokens(chunk.text, chunk.isMidSentence), 0});
    runs[0].frames = 3;
    runs[1].frames = 5;
    // End-of-speech is 0 only at the two chunk positions and -9 at every other position.
    scriptEos([&](int position) { return position == runs[0].position || position == runs[1].position ? 0.0f : -9; });

    // Makes the Mimi decoder fail on its fourth call; the earlier recording must still be intact
    // afterwards, so the output file is not replaced when synthesis fails.
    model(ModelNames::PocketTTS::mimiDecoderFile).failAtCall = 4;
    EXPECT_THROW(manager.synthesizeToFile(text, output, std::nullopt, 0, false, 12), MLModelError);
    EXPECT_EQ(tallowin::test::readFile(output), "an earlier recording");

    // -1 switches the scripted failure off.
    model(ModelNames::PocketTTS::mimiDecoderFile).failAtCall = -1;
    manager.synthesizeToFile(text, output, std::nullopt, 0, false, 12);
    // Temperature 0 is used, so FrameScript(0, 0) predicts both runs in order, and the WAV data is
    // built at 24000 Hz for the comparison.
    const std::vector<std::uint8_t> expected = AudioWAV::data(samplesOf(FrameScript(0, 0).next(runs)), 24000);
    EXPECT_EQ(tallowin::test::readFile(output), std::string(expected.begin(), expected.end()));
}

TEST_F(PocketTtsManagerTest, StreamsASessionOfThreeTextsAsThreeUtterances) {
    manager.initialize();
    scriptEos([](int) { return 0.0f; });
    // The temperature 0.7 and the 3 reappear in FrameScript(3, 0.7f) below, so the expected frames
    // use the same settings as the session.
    auto session = manager.makeSession(std::nullopt, 0.7f, 3);
    for (const char* text : {"Quiet town.", "Warm bread.", "Soft rain."}) session->enqueue(text);
    session->finish();
    FrameScript script(3, 0.7f);
    std::vector<Frame> expected;
    int utterance = 0;
    for (const char* text : {"Quiet town.", "Warm bread.", "Soft rain."}) {
        // The utterance index goes up once per text, so each enqueued text is expected as its own
        // utterance.
        for (Frame& frame : script.next({{10 + textTokens(text), 5}}, utterance++)) expected.push_back(frame);
    }
    expectFrames(drain(session->frames()), expected);

    // A one-shot stream at temperature 0 matches a fresh FrameScript(0, 0) for a single run.
    auto stream = manager.synthesizeStreaming("Quiet town.", std::nullopt, 0);
    expectFrames(drain(stream), FrameScript(0, 0).next({{10 + textTokens("Quiet town."), 5}}));
}

TEST_F(PocketTtsManagerTest, SpeaksInAVoiceClonedFromATwoSecondRecording) {
    EXPECT_FALSE(manager.isVoiceCloningAvailable());
    const fs::path recording = home.path() / "voice.wav";
    // 48000 samples at 24000 Hz make a two-second 220 Hz sine.
    tallowin::test::writeAudioFile(recording, SF_FORMAT_WAV | SF_FORMAT_FLOAT, 24000, 1,
                                   tallowin::test::sineWave(220, 24000, 48000));
    const fs::path saved = home.path() / "voice.bin";
    const PocketTtsVoiceData voice = manager.cloneVoiceToFile(recording, saved);  // needs no initialize()
    // The two-second recording gives a prompt of 25 frames.
    EXPECT_EQ(voice.promptLength, 25);
    // loadClonedVoice is static and must read back the same audio prompt from the saved file.
    EXPECT_EQ(PocketTtsManager::loadClonedVoice(saved).audioPrompt, voice.audioPrompt);

    manager.initialize();
    // Cloning only reports as available after initialize(), even though cloneVoiceToFile above
    // worked without it.
    EXPECT_TRUE(manager.isVoiceCloningAvailable());
    scriptEos([](int) { return 0.0f; });
    const int position = 26 + textTokens("Quiet town.");  // bos_before_voice and 25 frames, then the text
    const std::vector<std::uint8_t> wav = manager.synthesize("Quiet town.", voice, 0);
    EXPECT_EQ(wav, AudioWAV::data(samplesOf(FrameScript(0, 0).next({{position, 5}})), 24000));
    EXPECT_EQ(model(ModelNames::PocketTTS::condPrefillFile).calls, 2);  // the voice, then the text
}

}  // namespace
}  // namespace sonoscribe
