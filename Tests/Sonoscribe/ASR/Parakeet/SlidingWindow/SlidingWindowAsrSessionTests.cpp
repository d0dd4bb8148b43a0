/*
 * Tests a session that hands out one sliding-window recogniser and one streaming engine per audio
 * source, all served by a fake model hub over a temporary directory. The fixture publishes
 * frame-coded Parakeet bundles under the v3 repository. Tests count hub requests to show that the
 * model set loads once per session, is shared by every stream, and loads again after cleanup.
 * Captured log output is checked for the session's messages. Failed loads, configurations that
 * cannot start and concurrent creation for one source are each shown to leave at most one stored
 * recogniser.
 */
#include "Sonoscribe/ASR/Parakeet/SlidingWindow/SlidingWindowAsrSession.hpp"

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Sonoscribe/DownloadUtils.hpp"
#include "Support/CapturedOutput.hpp"
#include "Support/EouBundles.hpp"
#include "Support/FakeModelHub.hpp"
#include "Support/FrameCodedModels.hpp"
#include "Support/TestSupport.hpp"

using namespace sonoscribe;
using tallowin::test::CapturedOutput;
using tallowin::test::FakeModelHub;
using tallowin::test::TemporaryDirectory;
namespace fs = std::filesystem;

namespace {

using Config = SlidingWindowAsrConfig;

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

class SlidingWindowSession : public ::testing::Test {
protected:
    // Offline enforcement is switched off before each test, so the session may fetch from the fake
    // hub.
    void SetUp() override { DownloadUtils::setEnforceOffline(false); }

    // The frame-coded Parakeet set as the hub's v3 repository.
    void publishParakeet() {
        // Each staged bundle is registered as a folder under the v3 repository's remote path.
        const fs::path staged = test::writeFrameCodedBundles(directory.path() / "staged" / "v3");
        const std::string repo = Repo(Repo::parakeetV3).remotePath();
        for (const char* bundle :
             {"Preprocessor.mlmodelc", "Encoder.mlmodelc", "Decoder.mlmodelc", "JointDecisionv3.mlmodelc"}) {
            hub.addFolder(repo, bundle, staged / bundle);
        }
        // The int4 encoder name is served from the same staged encoder bundle, so either name
        // resolves to one model.
        hub.addFolder(repo, "EncoderInt4.mlmodelc", staged / "Encoder.mlmodelc");
        // Ids 1 and 2 are the two words that helloWorld's audio decodes to.
        hub.addFile(repo, "parakeet_vocab.json", R"({"1": "▁hello", "2": "▁world"})");
    }

    // Matches by substring, so a request for any file under the repository counts.
    std::size_t requestsFor(const std::string& repo) const {
        const auto requests = hub.requests();
        return static_cast<std::size_t>(std::count_if(requests.begin(), requests.end(), [&](const auto& request) {
            return contains(request.path, repo);
        }));
    }

    // 5 s of audio that decodes, in the final flush, to "hello world".
    static std::string helloWorld(SlidingWindowAsrManager& stream) {
        // 80000 samples at 16000 Hz is the 5 s named above; the pairs are what frameCodedSamples
        // encodes into the signal.
        const std::vector<float> samples = test::frameCodedSamples(80000, {{4, 1}, {9, 2}});
        PCMBuffer buffer(AudioFormat::float32(16000, 1), 80000);
        // The buffer is created with a capacity of 80000 frames, and its frame length is then set
        // to that capacity so that streamAudio reads every sample.
        buffer.setFrameLength(80000);
        std::copy(samples.begin(), samples.end(), buffer.floatChannelData(0));
        stream.streamAudio(buffer);
        return stream.finish();
    }

    // Declaration order matters: the directory and the hub are built before the environment, which
    // is given both of them.
    TemporaryDirectory directory;
    FakeModelHub hub;
    tallowin::test::HubEnvironment environment{hub, directory.path() / "data"};
};

// The first stream triggers the downloads; the second, for another source, makes no requests, so
// both share one loaded set.
TEST_F(SlidingWindowSession, StreamsShareOneModelSetLoadedOnce) {
    publishParakeet();
    const std::string parakeet = Repo(Repo::parakeetV3).remotePath();
    CapturedOutput captured;
    captured.copySystemLog();
    SlidingWindowAsrSession session;

    const auto microphone = session.createStream(AudioSource::microphone, Config::streaming());
    EXPECT_GT(requestsFor(parakeet), 0u);
    // Clearing here means the next count shows only what the second creation asked for.
    hub.clearRequests();
    const auto system = session.createStream(AudioSource::system, Config::custom(3.0, 0.9));
    EXPECT_EQ(hub.requests().size(), 0u);
    EXPECT_NE(system, microphone);
    EXPECT_EQ(system->source(), AudioSource::system);

    // Asking again for a source gives its recogniser as it is.
    EXPECT_EQ(session.createStream(AudioSource::microphone, Config::custom(2.0, 0.5)), microphone);
    // The stored recogniser keeps its first configuration, not custom(2.0, 0.5).
    EXPECT_EQ(microphone->config(), Config::streaming());
    EXPECT_EQ(session.activeStreams().size(), 2u);

    // A removed recogniser is forgotten, not stopped.
    session.removeStream(AudioSource::microphone);
    // A second removal is a no-op; the log check at the end confirms it writes nothing.
    session.removeStream(AudioSource::microphone);
    EXPECT_EQ(session.getStream(AudioSource::microphone), nullptr);
    // The caller's shared pointer keeps the removed recogniser alive and working.
    EXPECT_EQ(helloWorld(*microphone), "hello world");

    // The update stream is taken before cleanup, which cancels it, so next returns false instead
    // of a result.
    auto updates = system->transcriptionUpdates();
    session.cleanup();
    EXPECT_FALSE(updates->next(std::chrono::seconds(60)));  // cancelled
    EXPECT_TRUE(session.activeStreams().empty());
    EXPECT_EQ(session.getEngine(AudioSource::microphone), nullptr);
    EXPECT_EQ(session.getEngine(AudioSource::system), nullptr);

    // The session stays usable and loads the set again.
    EXPECT_EQ(helloWorld(*session.createStream(AudioSource::system, Config::streaming())), "hello world");
    session.cleanup();
    // Output must be restored before the captured error text is read.
    captured.restore();

    const std::string log = captured.error();
    for (const char* line : {"Created new SlidingWindowAsrSession", "Loading ASR models for session...",
                             "ASR models loaded successfully", "Creating new stream for source: system",
                             "Stream already exists for source: microphone. Returning existing stream.",
                             "Removed stream for source: microphone", "Cleaning up SlidingWindowAsrSession...",
                             "Cancelled stream for source: system", "SlidingWindowAsrSession cleanup complete"}) {
        EXPECT_TRUE(contains(log, line)) << line;
    }
    // A second removal logs nothing.
    const auto removed = log.find("Removed stream for source: microphone");
    // The search restarts one character past the first match, so any second occurrence would be
    // found.
    EXPECT_FALSE(contains(log.substr(removed + 1), "Removed stream for source: microphone"));
}

TEST_F(SlidingWindowSession, AFailedLoadStoresNothingAndALaterCallTriesAgain) {
    SlidingWindowAsrSession session;
    // Nothing is published yet, so loading fails.
    EXPECT_ANY_THROW(session.createStream(AudioSource::microphone, Config::streaming()));
    EXPECT_TRUE(session.activeStreams().empty());

    publishParakeet();
    // A configuration that cannot start stores nothing either; the set stays loaded.
    EXPECT_THROW(session.createStream(AudioSource::microphone, Config::defaultConfig()), SlidingWindowAsrError);
    EXPECT_EQ(session.getStream(AudioSource::microphone), nullptr);
    // Clearing the requests shows that the retry reuses the set loaded by the failed attempt.
    hub.clearRequests();
    EXPECT_NE(session.createStream(AudioSource::microphone, Config::streaming()), nullptr);
    EXPECT_EQ(hub.requests().size(), 0u);
    session.cleanup();
}

// A standalone recogniser fails to load before publishing; afterwards its progress callback
// reports fractions ending at 1.0. startStreaming is called after loading and before any audio is
// streamed.
TEST_F(SlidingWindowSession, ARecogniserAloneDownloadsAndLoadsItsSetWithProgress) {
    SlidingWindowAsrManager lone(Config::streaming());
    EXPECT_ANY_THROW(lone.loadModels());
    publishParakeet();
    std::vector<double> fractions;
    lone.loadModels(std::nullopt, [&](const DownloadProgress& progress) {
        fractions.push_back(progress.fractionCompleted);
    });
    ASSERT_FALSE(fractions.empty());
    EXPECT_DOUBLE_EQ(fractions.back(), 1.0);
    lone.startStreaming();
    EXPECT_EQ(helloWorld(lone), "hello world");
    lone.cleanup();
}

TEST_F(SlidingWindowSession, ConcurrentCreationsForOneSourceGiveOneRecogniser) {
    publishParakeet();
    SlidingWindowAsrSession session;
    // The vector is sized up front, so each thread's reference to its slot stays valid while the
    // threads run.
    std::vector<std::shared_ptr<SlidingWindowAsrManager>> created(4);
    std::vector<std::thread> callers;
    for (auto& slot : created) {
        callers.emplace_back([&] { slot = session.createStream(AudioSource::system, Config::streaming()); });
    }
    for (auto& caller : callers) caller.join();
    // Every racing caller must receive the same pointer.
    for (const auto& each : created) EXPECT_EQ(each, created.front());
    EXPECT_EQ(session.activeStreams().size(), 1u);
    session.cleanup();
}

// EOU bundles for the 320 ms chunk size are published, and the engine loads them without touching
// the v3 repository.
TEST_F(SlidingWindowSession, EnginesLoadTheirOwnModels) {
    const fs::path staged = directory.path() / "staged" / "eou";
    test::EouBundles::writeFolder(staged, StreamingChunkSize::ms320, {{{5, 0}}});
    test::EouBundles::publish(hub, StreamingChunkSize::ms320, staged);

    CapturedOutput captured;
    captured.copySystemLog();
    SlidingWindowAsrSession session;
    const auto engine = session.createEngine(StreamingModelVariant::parakeetEou320ms, AudioSource::microphone);
    ASSERT_NE(engine, nullptr);
    EXPECT_EQ(engine->displayName(), "Parakeet EOU 120M (630ms)");
    EXPECT_EQ(requestsFor(Repo(Repo::parakeetV3).remotePath()), 0u);
    // Another variant for the same source gives the existing engine.
    EXPECT_EQ(session.createEngine(StreamingModelVariant::nemotron560ms, AudioSource::microphone), engine);

    // An engine whose models cannot be had is not stored.
    EXPECT_ANY_THROW(session.createEngine(StreamingModelVariant::nemotron560ms, AudioSource::system));
    EXPECT_EQ(session.getEngine(AudioSource::system), nullptr);
    EXPECT_EQ(session.getEngine(AudioSource::microphone), engine);

    // Cleanup logs a reset for each engine and then drops it, so the same session can create an
    // engine afterwards.
    session.cleanup();
    EXPECT_EQ(session.getEngine(AudioSource::microphone), nullptr);
    ASSERT_NE(session.createEngine(StreamingModelVariant::parakeetEou320ms, AudioSource::system), nullptr);
    session.removeEngine(AudioSource::system);
    EXPECT_EQ(session.getEngine(AudioSource::system), nullptr);
    captured.restore();

    const std::string log = captured.error();
    for (const char* line : {"Creating Parakeet EOU 120M (320ms) engine for source: microphone",
                             "Engine already exists for source: microphone. Returning existing engine.",
                             "Reset engine for source: microphone", "Removed engine for source: system"}) {
        EXPECT_TRUE(contains(log, line)) << line;
    }
}

}  // namespace
