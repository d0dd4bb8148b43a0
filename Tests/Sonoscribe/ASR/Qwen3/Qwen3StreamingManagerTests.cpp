/*
 * Runs `Qwen3StreamingManager` on top of a recogniser that uses a coded model set. The set is
 * loaded once per suite, and each test gets fresh instrumented copies of its encoder and decoder.
 * The decoder hook counts transcriptions by recording each call that feeds more than one hidden
 * state, which is how a prompt arrives. The tests check the cadence of one result per 2 s of new
 * audio, the minimum length needed by `finish`, and trimming to the newest 30 s. They also cover a
 * language change, failed transcriptions keeping their samples, two feeding threads, a reset
 * during a transcription, and a full download from a fake hub.
 */
#include "Sonoscribe/ASR/Qwen3/Qwen3StreamingManager.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "Platform/CoreML/MLFeatureProvider.hpp"
#include "Sonoscribe/ASR/Qwen3/Qwen3AsrManager.hpp"
#include "Support/CapturedOutput.hpp"
#include "Support/FakeModelHub.hpp"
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
using tallowin::test::FakeModelHub;
using tallowin::test::HubEnvironment;
using tallowin::test::TemporaryDirectory;
using test::InstrumentedModel;
using test::Qwen3Bundles;

class Qwen3StreamingManagerTest : public ::testing::Test {
protected:
    // The models are loaded once for the whole suite because loading is costly; the pointers are
    // static, so they are deleted by hand in `TearDownTestSuite`.
    static void SetUpTestSuite() {
        directory_ = new TemporaryDirectory();
        models_ = new Qwen3AsrModels(
            Qwen3AsrModels::load(Qwen3Bundles::writeFolder(directory_->path() / "set"), MLComputeUnits::cpuOnly));
    }
    static void TearDownTestSuite() {
        delete models_;
        delete directory_;
    }

    // Every test starts with its own recogniser, fresh hooks and an empty `prompts_`.
    Qwen3StreamingManagerTest() { giveModels(*asr_); }

    // Gives a recogniser the coded set with an instrumented decoder that records each prompt's length.
    void giveModels(Qwen3AsrManager& asr) {
        // The suite's set is copied, so swapping in instrumented encoder and decoder here never
        // changes what later tests start from.
        Qwen3AsrModels models = *models_;
        encoder_ = std::make_shared<InstrumentedModel>(models.audioEncoder);
        auto decoder = std::make_shared<InstrumentedModel>(models.decoderStateful);
        // A call feeding one position is a generation step and is not recorded, so `prompts_`
        // gains one entry per transcription.
        decoder->onInput = [this](const MLFeatureProvider& input) {
            const std::int64_t fed = input.featureValue("hidden_states")->multiArrayValue()->shape()[1];
            // The hook can run on several threads at once in the threaded tests, so `prompts_` is
            // guarded.
            const std::lock_guard lock(mutex_);
            if (fed > 1) prompts_.push_back(fed);
        };
        models.audioEncoder = encoder_;
        models.decoderStateful = decoder;
        // The test-access helper puts the set straight into the recogniser, without going through
        // `loadModels`.
        Access::models(asr) = std::make_shared<const Qwen3AsrModels>(models);
    }
    std::size_t transcriptions() {
        const std::lock_guard lock(mutex_);
        return prompts_.size();
    }

    static TemporaryDirectory* directory_;
    static Qwen3AsrModels* models_;
    std::shared_ptr<Qwen3AsrManager> asr_ = std::make_shared<Qwen3AsrManager>();
    std::shared_ptr<InstrumentedModel> encoder_;
    std::mutex mutex_;
    std::vector<std::int64_t> prompts_;  // prompt length of each transcription
};

TemporaryDirectory* Qwen3StreamingManagerTest::directory_ = nullptr;
Qwen3AsrModels* Qwen3StreamingManagerTest::models_ = nullptr;

TEST_F(Qwen3StreamingManagerTest, halfSecondPiecesGiveAResultEveryTwoSeconds) {
    Qwen3StreamingManager streaming(asr_);
    const std::vector<float> piece = Qwen3Bundles::clip(0.5);
    // With 0.5 s pieces, 2 s of untranscribed audio piles up on calls 4, 8 and 12, and only those
    // calls return a result.
    for (int call = 1; call <= 12; ++call) {
        SCOPED_TRACE(call);
        const std::optional<Qwen3StreamingResult> result = streaming.addAudio(piece);
        ASSERT_EQ(result.has_value(), call % 4 == 0);
        if (!result) continue;
        EXPECT_EQ(result->transcript, Qwen3Bundles::scriptedTranscript);
        EXPECT_EQ(result->audioDuration, call * 0.5);
        EXPECT_FALSE(result->isFinal);
        EXPECT_EQ(streaming.currentTranscript(), Qwen3Bundles::scriptedTranscript);
    }
    EXPECT_EQ(transcriptions(), 3U);
    // No audio came in after the result at 6 s, so `finish` returns the last transcript without
    // decoding again; it then clears the transcript and the duration.
    const Qwen3StreamingResult final = streaming.finish();  // nothing new: no transcription
    EXPECT_EQ(transcriptions(), 3U);
    EXPECT_EQ(final.transcript, Qwen3Bundles::scriptedTranscript);
    EXPECT_EQ(final.audioDuration, 6.0);
    EXPECT_TRUE(final.isFinal);
    EXPECT_EQ(streaming.currentTranscript(), "");
    EXPECT_EQ(streaming.currentAudioDuration(), 0.0);
}

TEST_F(Qwen3StreamingManagerTest, thresholdsAndFinish) {
    Qwen3StreamingManager streaming(asr_);
    EXPECT_FALSE(streaming.addAudio(Qwen3Bundles::clip(1.5)));  // only 1.5 s new
    const auto result = streaming.addAudio(Qwen3Bundles::clip(0.5));
    ASSERT_TRUE(result);
    EXPECT_EQ(result->audioDuration, 2.0);

    streaming.reset();
    EXPECT_FALSE(streaming.addAudio(Qwen3Bundles::clip(0.5)));
    // `finish` still reports the buffered 0.5 s even though nothing was transcribed.
    const Qwen3StreamingResult tooShort = streaming.finish();  // below minAudioSeconds: no transcription
    EXPECT_EQ(tooShort.transcript, "");
    EXPECT_EQ(tooShort.audioDuration, 0.5);
    // The single transcription is the one at 2 s from before the reset.
    EXPECT_EQ(transcriptions(), 1U);

    // After the reset, the fourth piece brings 2 s and gives the second transcription; the last
    // two pieces leave 1 s untranscribed for `finish`.
    for (int piece = 0; piece < 6; ++piece) streaming.addAudio(Qwen3Bundles::clip(0.5));  // 3 s: a result at 2 s
    EXPECT_EQ(transcriptions(), 2U);
    const Qwen3StreamingResult final = streaming.finish();  // 1 s new: transcribed once more
    EXPECT_EQ(transcriptions(), 3U);
    EXPECT_EQ(final.transcript, Qwen3Bundles::scriptedTranscript);
    EXPECT_EQ(final.audioDuration, 3.0);
}

TEST_F(Qwen3StreamingManagerTest, theBufferIsCutToTheNewestThirtySeconds) {
    Qwen3StreamingManager streaming(asr_);
    CapturedOutput captured;
    captured.copySystemLog();
    std::vector<double> durations;
    const std::vector<float> piece = Qwen3Bundles::clip(2.0);
    // Each 2 s piece gives a result. Pieces 16 and 17 would take the buffer to 32 s, so each cuts
    // 32000 samples (2 s at 16 kHz) and the duration stays at 30 s.
    for (int call = 0; call < 17; ++call) durations.push_back(streaming.addAudio(piece)->audioDuration);
    captured.restore();
    std::vector<double> expected;
    for (int piece = 1; piece <= 17; ++piece) expected.push_back(std::min(2.0 * piece, 30.0));
    EXPECT_EQ(durations, expected);
    const std::string log = captured.error();
    const std::string trim = "Sonoscribe [Qwen3StreamingManager] Trimmed 32000 samples to stay under 30.000000s limit";
    std::size_t trims = 0;
    for (std::size_t at = log.find(trim); at != std::string::npos; at = log.find(trim, at + 1)) ++trims;
    EXPECT_EQ(trims, 2U);
    EXPECT_NE(log.find("] Streaming update: 30.0s audio -> \"Hello world....\""), std::string::npos) << log;
    // The log uses the `Sonoscribe [Qwen3StreamingManager]` form; the dotted, bracketed tag must
    // not appear.
    EXPECT_EQ(log.find("[Sonoscribe.Qwen3StreamingManager]"), std::string::npos);
    // Prompts grow by 13 positions per second on top of 15 fixed ones, so 30 s of audio gives 15 +
    // 390 = 405.
    EXPECT_EQ(prompts_.back(), 15 + 13 * 30);
}

TEST_F(Qwen3StreamingManagerTest, aNewLanguageAppliesToLaterTranscriptionsAndKeepsTheBuffer) {
    Qwen3StreamingManager streaming(asr_);
    streaming.addAudio(Qwen3Bundles::clip(2.0));
    Qwen3StreamingConfig config;
    config.language = Language::english;
    // Configuring keeps the buffered 2 s, as the next line checks.
    streaming.configure(config);
    EXPECT_EQ(streaming.currentAudioDuration(), 2.0);
    EXPECT_EQ(streaming.addAudio(Qwen3Bundles::clip(2.0))->audioDuration, 4.0);
    // The 2 s prompt without a language is 15 + 26; the 4 s prompt with English is 23 + 52, so
    // naming a language adds 8 fixed positions.
    EXPECT_EQ(prompts_, (std::vector<std::int64_t>{15 + 26, 23 + 52}));
}

TEST_F(Qwen3StreamingManagerTest, aFailedTranscriptionKeepsTheSamplesForTheNextCall) {
    // A recogniser with no models makes every transcription fail, so the manager's handling of
    // failures can be watched.
    const auto bare = std::make_shared<Qwen3AsrManager>();
    Qwen3StreamingManager streaming(bare);
    EXPECT_EQ(errorText([&] { streaming.addAudio(Qwen3Bundles::clip(2.0)); }),
              "Generation failed: Models not loaded");
    EXPECT_EQ(errorText([&] { streaming.finish(); }), "Generation failed: Models not loaded");
    // Neither the failed `addAudio` nor the failed `finish` dropped the buffered 2 s.
    EXPECT_EQ(streaming.currentAudioDuration(), 2.0);  // finish() kept its state too
    giveModels(*bare);
    // The failed 2 s still counts as new audio, so 0.1 s more brings it to 2.1 s and a result
    // comes out at once.
    const auto result = streaming.addAudio(Qwen3Bundles::clip(0.1));
    ASSERT_TRUE(result);
    EXPECT_DOUBLE_EQ(result->audioDuration, 2.1);
}

TEST_F(Qwen3StreamingManagerTest, twoFeedingThreadsNeverLoseSamples) {
    Qwen3StreamingManager streaming(asr_);
    std::mutex mutex;
    std::vector<double> durations;
    // Two threads feed 8 pieces of 0.25 s each, 4 s in all, so results are expected at 2 s and 4 s
    // whichever thread brings the audio that crosses the mark.
    const std::vector<float> piece = Qwen3Bundles::clip(0.25);
    const auto feed = [&] {
        for (int n = 0; n < 8; ++n) {
            if (const auto result = streaming.addAudio(piece)) {
                const std::lock_guard lock(mutex);
                durations.push_back(result->audioDuration);
            }
        }
    };
    std::thread first(feed);
    std::thread second(feed);
    first.join();
    second.join();
    std::sort(durations.begin(), durations.end());
    EXPECT_EQ(durations, (std::vector<double>{2.0, 4.0}));  // every 2 s of new audio, whoever brought it
    // Nothing new came after 4 s, so `finish` adds no transcription and the count stays at 2.
    const Qwen3StreamingResult final = streaming.finish();
    EXPECT_EQ(final.audioDuration, 4.0);
    EXPECT_EQ(transcriptions(), 2U);
}

TEST_F(Qwen3StreamingManagerTest, aResetDuringATranscriptionIsNotUndoneByIt) {
    Qwen3StreamingManager streaming(asr_);
    std::mutex mutex;
    std::condition_variable changed;
    bool entered = false;
    bool released = false;
    // The first encoder call blocks until the test releases it, or for at most 10 s; later calls
    // pass straight through.
    encoder_->onInput = [&](const MLFeatureProvider&) {
        std::unique_lock lock(mutex);
        if (entered) return;
        entered = true;
        changed.notify_all();
        changed.wait_for(lock, std::chrono::seconds(10), [&] { return released; });
    };
    std::optional<Qwen3StreamingResult> result;
    std::thread transcribing([&] { result = streaming.addAudio(Qwen3Bundles::clip(2.0)); });
    {
        std::unique_lock lock(mutex);
        // Waits until the transcription is held inside the encoder before the reset starts.
        changed.wait(lock, [&] { return entered; });
    }
    std::atomic<bool> resetDone{false};
    std::thread resetting([&] {
        streaming.reset();
        resetDone = true;
        changed.notify_all();
    });
    {
        // A reset that does not wait for the transcription finishes here; one that waits cannot, so the
        // transcription is released after a while either way.
        std::unique_lock lock(mutex);
        changed.wait_for(lock, std::chrono::milliseconds(200), [&] { return resetDone.load(); });
        released = true;
        changed.notify_all();
    }
    transcribing.join();
    resetting.join();
    ASSERT_TRUE(result);
    EXPECT_EQ(result->transcript, Qwen3Bundles::scriptedTranscript);
    // The transcription that was under way still returns its text, but it must not write that text
    // or its audio back over the state the reset cleared.
    EXPECT_EQ(streaming.currentTranscript(), "");
    EXPECT_EQ(streaming.currentAudioDuration(), 0.0);
}

// The coded f32 set is published to a fake hub, and the environment points downloads at a fresh
// data folder, so `download` fetches the set the way it would in real use.
TEST(Qwen3EndToEndTest, theCodedSetFromTheHubTranscribesAThreeSecondClipWholeAndStreamed) {
    const TemporaryDirectory source;
    const TemporaryDirectory data;
    FakeModelHub hub;
    Qwen3Bundles::publish(hub, "f32", Qwen3Bundles::writeFolder(source.path() / "f32"));
    const HubEnvironment environment(hub, data.path());

    const auto asr = std::make_shared<Qwen3AsrManager>();
    asr->loadModels(Qwen3AsrModels::download(Qwen3AsrVariant::f32, std::nullopt, false), MLComputeUnits::cpuOnly);
    const std::vector<float> samples = Qwen3Bundles::clip(3.0);
    EXPECT_EQ(asr->transcribe(samples, std::string("English")), Qwen3Bundles::scriptedTranscript);

    Qwen3StreamingManager streaming(asr);
    std::vector<double> results;
    // Pieces of 8000 samples are 0.5 s at 16 kHz; the 3 s clip gives 6 pieces, with one result at
    // 2 s and the last 1 s left for `finish`.
    for (std::size_t start = 0; start < samples.size(); start += 8000) {
        const std::span<const float> piece(samples.data() + start, 8000);
        if (const auto result = streaming.addAudio(piece)) {
            EXPECT_EQ(result->transcript, Qwen3Bundles::scriptedTranscript);
            results.push_back(result->audioDuration);
        }
    }
    EXPECT_EQ(results, std::vector<double>{2.0});
    const Qwen3StreamingResult final = streaming.finish();
    EXPECT_EQ(final.transcript, Qwen3Bundles::scriptedTranscript);
    EXPECT_EQ(final.audioDuration, 3.0);
    EXPECT_TRUE(final.isFinal);
}

}  // namespace
}  // namespace sonoscribe
