#include "Sonoscribe/ASR/Parakeet/SlidingWindow/SlidingWindowAsrManager.hpp"

#include <atomic>
#include <chrono>
#include <cmath>
#include <future>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Sonoscribe/ASR/Parakeet/ASRError.hpp"
#include "Sonoscribe/DownloadUtils.hpp"
#include "Support/CapturedOutput.hpp"
#include "Support/CtcCodedModels.hpp"
#include "Support/FakeModelHub.hpp"
#include "Support/FrameCodedModels.hpp"
#include "Support/InstrumentedModel.hpp"
#include "Support/TestSupport.hpp"
#include "CustomVocabulary/TokenizerFixture.hpp"

using namespace sonoscribe;
using sonoscribe::test::FrameCode;
using tallowin::test::CapturedOutput;
using tallowin::test::ScopedEnvironment;
using tallowin::test::TemporaryDirectory;

namespace {

using Config = SlidingWindowAsrConfig;
using Update = SlidingWindowTranscriptionUpdate;
using Ids = std::vector<std::int64_t>;

constexpr std::int64_t kSecond = 16000;

// Frame-aligned windows: 5.12 s chunks (64 frames), 2 s (25 frames) of left and 3.2 s (40 frames) of right
// context. A regular window decodes its chunk and right context (the decoder starts 25 frames in), so each
// right context is decoded twice: more tokens than overlap removal can find.
Config alignedConfig(double minContext = 10.0, double threshold = 0.8) {
    return {5.12, 1.0, 2.0, 3.2, minContext, threshold};
}

Vocabulary words() {
    Vocabulary vocabulary;
    for (std::int64_t id = 1; id <= 1200; ++id) vocabulary[id] = "\xE2\x96\x81w" + std::to_string(id);
    return vocabulary;
}

// One token per frame: frame f of [first, last] carries id f + idBase.
std::vector<FrameCode> tokenPerFrame(std::int64_t first, std::int64_t last, std::int64_t idBase = 1,
                                     float probability = 0.9f) {
    std::vector<FrameCode> codes;
    for (std::int64_t frame = first; frame <= last; ++frame) codes.push_back({frame, frame + idBase, 1, probability});
    return codes;
}

Ids idRange(std::int64_t first, std::int64_t last) {
    Ids ids;
    for (std::int64_t id = first; id <= last; ++id) ids.push_back(id);
    return ids;
}

std::string textOf(const Ids& ids) {
    std::string text;
    for (std::int64_t id : ids) text += (text.empty() ? "w" : " w") + std::to_string(id);
    return text;
}

PCMBuffer pcm(std::span<const float> samples, AudioFormat format = AudioFormat::float32(16000, 1)) {
    PCMBuffer buffer(format, static_cast<std::uint32_t>(std::max<std::size_t>(samples.size(), 1)));
    buffer.setFrameLength(static_cast<std::uint32_t>(samples.size()));
    std::copy(samples.begin(), samples.end(), buffer.floatChannelData(0));
    return buffer;
}

// Streams samples [from, to) in buffers of one second.
void feed(SlidingWindowAsrManager& manager, const std::vector<float>& samples, std::int64_t from, std::int64_t to) {
    for (std::int64_t at = from; at < to; at += kSecond) {
        const std::int64_t end = std::min(to, at + kSecond);
        manager.streamAudio(pcm(std::span(samples).subspan(static_cast<std::size_t>(at),
                                                           static_cast<std::size_t>(end - at))));
    }
}

std::optional<Update> nextUpdate(SlidingWindowAsrManager::UpdateStream& stream) {
    return stream.next(std::chrono::seconds(120));
}

std::vector<Update> drain(SlidingWindowAsrManager::UpdateStream& stream) {
    std::vector<Update> updates;
    while (auto update = nextUpdate(stream)) updates.push_back(std::move(*update));
    return updates;
}

class SlidingWindowRecognition : public ::testing::Test {
protected:
    // The frame-coded set; with `fixedScript` every window decodes to those codes whatever its audio.
    AsrModels models(const std::vector<FrameCode>& fixedScript = {}, AsrModelVersion version = AsrModelVersion::v3) {
        AsrModels set = test::makeFrameCodedModels(folder.path() / version.name(), version, words());
        if (!fixedScript.empty()) {
            test::writeFixedScriptPreprocessor(folder.path() / version.name(), fixedScript);
            set.preprocessor = MLModel::load(folder.path() / version.name() / "Preprocessor.mlmodelc");
        }
        return set;
    }

    TemporaryDirectory folder;
};

// Also with the 110M set, whose decoder leaves the emission floor to the recogniser.
class SlidingWindowFortySeconds : public SlidingWindowRecognition,
                                  public ::testing::WithParamInterface<AsrModelVersion::Value> {};

TEST_P(SlidingWindowFortySeconds, EveryTokenOnceConfirmedFromTenSeconds) {
    SlidingWindowAsrManager manager(alignedConfig());
    manager.loadModels(models({}, GetParam()));
    auto stream = manager.transcriptionUpdates();
    manager.startStreaming(AudioSource::system);
    EXPECT_EQ(manager.source(), AudioSource::system);

    // Frames 0 to 495 of 500 each carry their own token.
    const std::vector<float> samples = test::frameCodedSamples(40 * kSecond, tokenPerFrame(0, 495));
    feed(manager, samples, 0, 40 * kSecond);
    const std::string text = manager.finish();
    manager.cancel();
    const std::vector<Update> updates = drain(*stream);

    // Regular windows start at frames 0, 64, ..., 384; the flush decodes 448 to 500 as the last chunk. The first
    // window arrives after 9 s of audio, the others from 14 s on.
    struct Expected {
        std::int64_t firstFrame;
        std::int64_t lastFrame;
        bool confirmed;
    };
    std::vector<Expected> expected = {{0, 102, false}};
    for (std::int64_t k = 1; k <= 6; ++k) expected.push_back({64 * k + 39, 64 * k + 102, true});
    expected.push_back({487, 495, true});

    ASSERT_EQ(updates.size(), expected.size());
    Ids all;
    for (std::size_t i = 0; i < updates.size(); ++i) {
        SCOPED_TRACE("window " + std::to_string(i));
        const Ids ids = idRange(expected[i].firstFrame + 1, expected[i].lastFrame + 1);
        EXPECT_EQ(updates[i].tokenIds, ids);
        EXPECT_EQ(updates[i].text, textOf(ids));
        EXPECT_EQ(updates[i].isConfirmed, expected[i].confirmed);
        EXPECT_NEAR(updates[i].confidence, 0.9f, 1e-5);
        ASSERT_EQ(updates[i].tokenTimings.size(), ids.size());
        // Stream time, one frame of emission delay.
        EXPECT_DOUBLE_EQ(updates[i].tokenTimings.front().startTime,
                         static_cast<double>(std::max<std::int64_t>(0, expected[i].firstFrame - 1)) * 0.08);
        EXPECT_EQ(updates[i].tokens().front(), " w" + std::to_string(ids.front()));
        all.insert(all.end(), ids.begin(), ids.end());
    }
    EXPECT_EQ(all, idRange(1, 496));
    EXPECT_EQ(text, textOf(idRange(1, 496)));
    EXPECT_EQ(manager.volatileTranscript(), updates.back().text);
    EXPECT_EQ(manager.confirmedTranscript() + " " + manager.volatileTranscript(), text);
}

INSTANTIATE_TEST_SUITE_P(Versions, SlidingWindowFortySeconds,
                         ::testing::Values(AsrModelVersion::v3, AsrModelVersion::tdtCtc110m),
                         [](const auto& info) { return std::string(AsrModelVersion(info.param).name()); });

TEST_F(SlidingWindowRecognition, ConfirmationPromotesThePreviousVolatileText) {
    // No minimum context: each window's confidence alone decides. Window k's only token sits at frame
    // 64k + 50, outside every other window's decoded frames, with the window's probability.
    const float probabilities[] = {0.9f, 0.5f, 0.8f, 0.95f};
    std::vector<FrameCode> codes;
    for (std::int64_t k = 0; k < 4; ++k) codes.push_back({64 * k + 50, 101 + k, 1, probabilities[k]});
    const std::vector<float> samples = test::frameCodedSamples(24 * kSecond, codes);

    SlidingWindowAsrManager manager(alignedConfig(0.0, 0.8));
    manager.loadModels(models());
    auto stream = manager.transcriptionUpdates();
    manager.startStreaming();

    const struct {
        bool confirmed;
        const char* confirmedText;
        const char* volatileText;
    } steps[] = {
        {true, "", "w101"},            // nothing volatile to promote yet
        {false, "", "w102"},           // an unconfirmed window replaces the volatile text
        {true, "w102", "w103"},        // confidence equal to the threshold confirms
        {true, "w102 w103", "w104"},
    };
    for (std::int64_t k = 0; k < 4; ++k) {
        SCOPED_TRACE("window " + std::to_string(k));
        // Window k ends at frame 64k + 104; nothing further is decoded before more audio arrives.
        const std::int64_t end = (64 * k + 104) * 1280;
        feed(manager, samples, k == 0 ? 0 : (64 * (k - 1) + 104) * 1280, end);
        const auto update = nextUpdate(*stream);
        ASSERT_TRUE(update);
        EXPECT_EQ(update->text, std::string("w").append(std::to_string(101 + k)));
        EXPECT_EQ(update->isConfirmed, steps[k].confirmed);
        EXPECT_EQ(manager.confirmedTranscript(), steps[k].confirmedText);
        EXPECT_EQ(manager.volatileTranscript(), steps[k].volatileText);
    }
    // The decoded tokens, confirmed or not.
    EXPECT_EQ(manager.finish(), "w101 w102 w103 w104");
}

TEST_F(SlidingWindowRecognition, StreamingPresetWindowsSeenByThePreprocessor) {
    struct Seen {
        std::int64_t start;
        std::int64_t end;
        std::int64_t audioLength;
    };
    for (const std::int64_t seconds : {20, 5}) {
        SCOPED_TRACE(std::to_string(seconds) + " s");
        AsrModels set = models({{30, 5}, {31, 6}});
        auto probe = test::instrument(set.preprocessor);
        std::vector<Seen> seen;
        // The ramp's value is one more than the sample's index in the stream; padding is zero.
        probe->onInput = [&](const MLFeatureProvider& input) {
            const auto audio = input.featureValue("audio_signal")->multiArrayValue();
            std::size_t last = 0;
            for (std::size_t i = 0; i < audio->count(); ++i) {
                if (audio->value(i) != 0) last = i;
            }
            seen.push_back({static_cast<std::int64_t>(audio->value(std::size_t{0})) - 1,
                            static_cast<std::int64_t>(audio->value(last)),
                            static_cast<std::int64_t>(input.featureValue("audio_length")->multiArrayValue()->value(
                                std::size_t{0}))});
        };
        std::vector<float> ramp(static_cast<std::size_t>(seconds * kSecond));
        for (std::size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<float>(i + 1);

        CapturedOutput captured;
        captured.copySystemLog();
        SlidingWindowAsrManager manager(Config::streaming());
        manager.loadModels(set);
        auto stream = manager.transcriptionUpdates();
        manager.startStreaming();
        feed(manager, ramp, 0, seconds * kSecond);
        const std::string text = manager.finish();
        manager.cancel();
        captured.restore();
        const std::vector<Update> updates = drain(*stream);

        if (seconds == 20) {
            // [0, 208,000) after 13 s (frame-aligned, as the stream's first window), then the flush.
            ASSERT_EQ(seen.size(), 2u);
            EXPECT_EQ(seen[0].start, 0);
            EXPECT_EQ(seen[0].end, 208000);
            EXPECT_EQ(seen[0].audioLength, 208640);
            EXPECT_EQ(seen[1].start, 144000);
            EXPECT_EQ(seen[1].end, 320000);
            EXPECT_EQ(seen[1].audioLength, 176000);
            ASSERT_EQ(updates.size(), 2u);
            EXPECT_TRUE(updates[0].isConfirmed);
            EXPECT_EQ(updates[0].tokenIds, (Ids{5, 6}));
            // The same tokens again repeat the stream's end exactly: nothing is added.
            EXPECT_TRUE(updates[1].tokenIds.empty());
            EXPECT_EQ(updates[1].text, "");
            EXPECT_FLOAT_EQ(updates[1].confidence, 0.1f);
            EXPECT_FALSE(updates[1].isConfirmed);
            // The unconfirmed empty window replaced the volatile text before anything promoted it.
            EXPECT_EQ(manager.volatileTranscript(), "");
            EXPECT_EQ(manager.confirmedTranscript(), "");
            EXPECT_EQ(text, "w5 w6");
        } else {
            ASSERT_EQ(seen.size(), 1u);
            EXPECT_EQ(seen[0].start, 0);
            EXPECT_EQ(seen[0].end, 80000);
            EXPECT_EQ(seen[0].audioLength, 80640);
            ASSERT_EQ(updates.size(), 1u);
            EXPECT_FALSE(updates[0].isConfirmed);
            EXPECT_NE(captured.error().find("VOLATILE (0.9): insufficient context (5.0s) - updated volatile 'w5 w6'"),
                      std::string::npos);
            EXPECT_EQ(text, "w5 w6");
        }
    }
}

TEST_F(SlidingWindowRecognition, AFailingWindowIsSkippedAndTheNextDecodesWithAFreshState) {
    AsrModels set = models();
    auto probe = test::instrument(set.preprocessor);
    probe->failAtCall = 1;

    CapturedOutput captured;
    SlidingWindowAsrManager manager(alignedConfig(0.0));
    manager.loadModels(set);
    auto stream = manager.transcriptionUpdates();
    manager.startStreaming();
    const std::vector<float> samples = test::frameCodedSamples(20 * kSecond, tokenPerFrame(0, 245));
    feed(manager, samples, 0, 20 * kSecond);
    // An unconvertible buffer is logged and dropped; the stream goes on.
    const float stray[4] = {1, 2, 3, 4};
    manager.streamAudio(pcm(stray, AudioFormat::float32(std::numeric_limits<double>::infinity(), 1)));
    const std::string text = manager.finish();
    manager.cancel();
    captured.restore();
    const std::vector<Update> updates = drain(*stream);

    // The second window [39, 168) fails; the third [103, 232) decodes from its first frame (not from 25 frames
    // in), the flush from frame 192 with the third window's state.
    ASSERT_EQ(updates.size(), 3u);
    EXPECT_EQ(updates[0].tokenIds, idRange(1, 103));
    EXPECT_EQ(updates[1].tokenIds, idRange(104, 231));
    EXPECT_EQ(updates[2].tokenIds, idRange(232, 246));
    EXPECT_EQ(text, textOf(idRange(1, 246)));

    const std::string log = captured.error();
    EXPECT_NE(log.find("Model processing error: Model processing failed: injected failure"), std::string::npos);
    EXPECT_NE(log.find("Attempting error recovery for: Model processing failed: injected failure"),
              std::string::npos);
    EXPECT_NE(log.find("Audio buffer processing error: Audio buffer processing failed: "), std::string::npos);
}

TEST_F(SlidingWindowRecognition, ResetWaitsForTheWindowInFlightAndRestartsAtSampleZero) {
    AsrModels set = models();
    auto probe = test::instrument(set.preprocessor);
    std::promise<void> entered;
    std::promise<void> release;
    auto released = release.get_future().share();
    probe->onInput = [&, calls = 0](const MLFeatureProvider&) mutable {
        if (calls++ == 1) {
            entered.set_value();
            released.wait();
        }
    };

    SlidingWindowAsrManager manager(alignedConfig());
    manager.loadModels(set);
    auto first = manager.transcriptionUpdates();
    manager.startStreaming();
    const std::vector<float> before = test::frameCodedSamples(14 * kSecond, tokenPerFrame(0, 170));
    feed(manager, before, 0, 14 * kSecond);
    const auto window = nextUpdate(*first);
    ASSERT_TRUE(window);
    EXPECT_EQ(window->tokenIds, idRange(1, 103));

    // Reading the updates again finishes the stream it replaces.
    auto second = manager.transcriptionUpdates();
    EXPECT_FALSE(nextUpdate(*first));

    // The second window is being decoded: reset() waits for it to be stored, then clears it.
    entered.get_future().wait();
    std::atomic<bool> resetDone{false};
    std::thread resetter([&] {
        manager.reset();
        resetDone = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(resetDone);
    release.set_value();
    resetter.join();
    const auto inFlight = nextUpdate(*second);
    ASSERT_TRUE(inFlight);
    EXPECT_EQ(inFlight->tokenIds, idRange(104, 167));
    EXPECT_EQ(manager.volatileTranscript(), "");
    EXPECT_EQ(manager.confirmedTranscript(), "");

    // After the reset the next sample is sample 0 again: the first window is [0, 104) frames once more, token
    // times restart at 0, and the final text holds only what came after the reset.
    const std::vector<float> after = test::frameCodedSamples(9 * kSecond, tokenPerFrame(0, 103, 301));
    feed(manager, after, 0, 9 * kSecond);
    const auto restarted = nextUpdate(*second);
    ASSERT_TRUE(restarted);
    EXPECT_EQ(restarted->tokenIds, idRange(301, 403));
    EXPECT_DOUBLE_EQ(restarted->tokenTimings.front().startTime, 0.0);
    EXPECT_FALSE(restarted->isConfirmed);
    EXPECT_EQ(manager.finish(), textOf(idRange(301, 404)));
}

TEST_F(SlidingWindowRecognition, StartRefusalsAndTheEndOfTheStream) {
    {
        SlidingWindowAsrManager manager(Config::streaming());
        try {
            manager.startStreaming();
            FAIL() << "started without models";
        } catch (const ASRError& error) {
            EXPECT_EQ(error.kind(), ASRError::Kind::notInitialized);
        }
        EXPECT_EQ(manager.finish(), "");
    }

    const AsrModels set = models();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const struct {
        Config config;
        const char* message;
    } refused[] = {
        {Config::defaultConfig(),
         "Invalid configuration: a regular window (left + chunk + right) of 27.0s exceeds the recognizer's input of "
         "240000 samples (15.0s)"},
        {Config::custom(4.0, 0.8),
         "Invalid configuration: a regular window (left + chunk + right) of 16.0s exceeds the recognizer's input of "
         "240000 samples (15.0s)"},
        {Config(1e-5, 1.0, 2.0, 2.0, 10.0, 0.8), "Invalid configuration: a chunk of 1e-05s is shorter than one sample"},
        {Config(0.0, 1.0, 2.0, 2.0, 10.0, 0.8), "Invalid configuration: a chunk of 0.0s is shorter than one sample"},
        {Config(1.0, 1.0, -1.0, 2.0, 10.0, 0.8),
         "Invalid configuration: leftContextSeconds must be finite and not negative, got -1.0"},
        {Config(nan, 1.0, 2.0, 2.0, 10.0, 0.8),
         "Invalid configuration: chunkSeconds must be finite and not negative, got nan"},
        {Config(1.0, 1.0, 2.0, inf, 10.0, 0.8),
         "Invalid configuration: rightContextSeconds must be finite and not negative, got inf"},
    };
    for (const auto& each : refused) {
        SCOPED_TRACE(each.message);
        SlidingWindowAsrManager manager(each.config);
        manager.loadModels(set);
        try {
            manager.startStreaming();
            FAIL() << "started";
        } catch (const SlidingWindowAsrError& error) {
            EXPECT_EQ(error.kind(), SlidingWindowAsrError::Kind::invalidConfiguration);
            EXPECT_STREQ(error.what(), each.message);
        }
        // Nothing started: finishing returns at once.
        EXPECT_EQ(manager.finish(), "");
    }

    // 15 s windows are accepted; an object carries one stream.
    for (const Config& accepted : {Config::streaming(), Config::custom(3.0, 0.8)}) {
        SlidingWindowAsrManager manager(accepted);
        manager.loadModels(set);
        auto stream = manager.transcriptionUpdates();
        manager.startStreaming(AudioSource::system);
        try {
            manager.startStreaming(AudioSource::microphone);
            FAIL() << "started twice";
        } catch (const SlidingWindowAsrError& error) {
            EXPECT_STREQ(error.what(), "A stream already exists for source: system");
        }
        // Cancelling ends the update stream; audio after it is dropped and the text stays empty.
        manager.cancel();
        manager.streamAudio(pcm(std::vector<float>(16000, 0.0f)));
        EXPECT_FALSE(nextUpdate(*stream));
        EXPECT_EQ(manager.finish(), "");
        manager.cleanup();
    }
}

TEST(SlidingWindowAsrManager, GlobalFrameOffsetTruncatesTheWindowStart) {
    EXPECT_EQ(SlidingWindowAsrManager::applyGlobalFrameOffset({0, 5, 9}, 80000), (Ids{62, 67, 71}));
    EXPECT_EQ(SlidingWindowAsrManager::applyGlobalFrameOffset({3, 4}, 1279), (Ids{3, 4}));
    EXPECT_EQ(SlidingWindowAsrManager::applyGlobalFrameOffset({}, 144000), Ids{});
}

// ---------------------------------------------------------------------------------------------------------------
// Vocabulary boosting

// 10 s of audio make one window (a 12.8 s chunk, no right context), decoded by the flush at finish() and
// confirmed at the tokens' 0.9 unless the threshold is higher.
Config oneWindowConfig(double threshold = 0.8) { return {12.8, 1.0, 2.0, 0.0, 0.0, threshold}; }

const std::string kMark = "\xE2\x96\x81";

// Parakeet codes (samples f * 1280, +1, +2) and CTC pieces (samples f * 1600) in one script; the two meet only at
// multiples of 6400, which the scripts leave free.
std::vector<float> boostedScript(const std::vector<FrameCode>& tokens, const std::vector<test::CtcCode>& pieces) {
    std::vector<float> samples = test::frameCodedSamples(10 * kSecond, tokens);
    const std::vector<float> ctc = test::ctcCodedSamples(10 * kSecond, pieces);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        if (ctc[i] == 0.0f) continue;
        EXPECT_EQ(samples[i], 0.0f) << "sample " << i << " carries both scripts";
        samples[i] = ctc[i];
    }
    return samples;
}

// "helo" decoded at frame 12 (0.88 to 0.96 s); "hello" ("▁hello", piece 16) heard at 1.0 s.
const std::vector<FrameCode> kHeloToken = {{12, 1, 1, 0.9f}};
const std::vector<test::CtcCode> kHelloPiece = {{10, 16}};

class SlidingWindowBoosting : public ::testing::Test {
protected:
    AsrModels models(Vocabulary vocabulary = {{1, kMark + "helo"}}) {
        return test::makeFrameCodedModels(folder.path() / "v3", AsrModelVersion::v3, std::move(vocabulary));
    }

    // The coded CTC pair (31 pieces and the blank) in a folder of its own, with the fixture's "tokenizer.json"
    // unless it is left out.
    CtcModels ctcModels(const std::string& name, bool withTokenizer = true) {
        Vocabulary pieces;
        for (std::int64_t id = 0; id < 31; ++id) pieces[id] = "p";
        CtcModels pair = test::makeCtcCodedModels(folder.path() / name, {}, std::move(pieces));
        if (withTokenizer) {
            std::filesystem::copy_file(test::tokenizerFixtureDirectory() / "tokenizer.json",
                                       folder.path() / name / "tokenizer.json");
        }
        return pair;
    }

    static CustomVocabularyContext vocabularyOf(std::vector<CustomVocabularyTerm> terms) {
        CustomVocabularyContext vocabulary;
        vocabulary.terms = std::move(terms);
        return vocabulary;
    }
    static CustomVocabularyTerm ctcTerm(const std::string& text, Ids ids) {
        return CustomVocabularyTerm(text, std::nullopt, std::nullopt, std::nullopt, std::move(ids));
    }

    struct Outcome {
        std::vector<Update> updates;
        std::string text;
    };
    static Outcome run(SlidingWindowAsrManager& manager, const std::vector<float>& samples) {
        auto stream = manager.transcriptionUpdates();
        manager.startStreaming();
        feed(manager, samples, 0, static_cast<std::int64_t>(samples.size()));
        Outcome outcome{{}, manager.finish()};
        manager.cancel();
        outcome.updates = drain(*stream);
        return outcome;
    }

    TemporaryDirectory folder;
    TemporaryDirectory data;  // an empty models folder: no default tokenizer to fall back on
    ScopedEnvironment dataHome{"XDG_DATA_HOME", data.path().c_str()};
};

TEST_F(SlidingWindowBoosting, PlantedTermFromAVocabularyFileAndTheHubsPairReplacesTheMisheardWord) {
    DownloadUtils::setEnforceOffline(false);
    tallowin::test::FakeModelHub hub;
    tallowin::test::HubEnvironment environment(hub, data.path());
    TemporaryDirectory staging;
    std::string pieces = "{";
    for (int id = 0; id < 31; ++id) pieces += (id ? ", \"" : "\"") + std::to_string(id) + "\": \"p\"";
    test::serveCtcCodedRepositories(hub, staging.path(), pieces + "}",
                                    tallowin::test::readFile(test::tokenizerFixtureDirectory() / "tokenizer.json"));
    tallowin::test::writeFile(folder.path() / "terms.txt", "hello\n");
    auto [vocabulary, pair] =
        CustomVocabularyContext::loadWithCtcTokens((folder.path() / "terms.txt").string(), CtcModelVariant::ctc110m);
    ASSERT_EQ(vocabulary.terms.at(0).ctcTokenIds(), Ids{16});

    CapturedOutput captured;
    captured.copySystemLog();
    SlidingWindowAsrManager manager(oneWindowConfig());
    manager.loadModels(models());
    manager.configureVocabularyBoosting(vocabulary, pair);
    const Outcome outcome = run(manager, boostedScript(kHeloToken, kHelloPiece));
    captured.restore();

    ASSERT_EQ(outcome.updates.size(), 1u);
    const Update& update = outcome.updates[0];
    EXPECT_TRUE(update.isConfirmed);
    EXPECT_EQ(update.text, "hello");
    // The decode's tokens and timings stay as they were.
    EXPECT_EQ(update.tokenIds, Ids{1});
    EXPECT_EQ(update.tokens(), std::vector<std::string>{" helo"});
    EXPECT_EQ(outcome.text, "hello");
    const std::string log = captured.error();
    EXPECT_NE(log.find("Vocabulary boosting configured with 1 terms (isLargeVocab: false)"), std::string::npos) << log;
    EXPECT_NE(log.find("Vocabulary rescoring applied 1 replacement(s) in streaming chunk"), std::string::npos);
    EXPECT_NE(log.find("  'helo' \u2192 'hello'"), std::string::npos);
}

TEST_F(SlidingWindowBoosting, OnlyConfirmedWindowsRunTheCtcModels) {
    CtcModels pair = ctcModels("ctc");
    const auto mel = test::instrument(pair.melSpectrogram);
    SlidingWindowAsrManager manager(oneWindowConfig(0.95));
    manager.loadModels(models());
    manager.configureVocabularyBoosting(vocabularyOf({ctcTerm("hello", {16})}), pair);
    const Outcome outcome = run(manager, boostedScript(kHeloToken, kHelloPiece));
    ASSERT_EQ(outcome.updates.size(), 1u);
    EXPECT_FALSE(outcome.updates[0].isConfirmed);
    EXPECT_EQ(outcome.updates[0].text, "helo");
    EXPECT_EQ(outcome.text, "helo");
    EXPECT_EQ(mel->calls, 0);
}

TEST_F(SlidingWindowBoosting, AFailingCtcModelIsLoggedAndTheWindowKeepsItsText) {
    CtcModels pair = ctcModels("ctc");
    const auto encoder = test::instrument(pair.encoder);
    encoder->failAtCall = 0;
    CapturedOutput captured;
    captured.copySystemLog();
    SlidingWindowAsrManager manager(oneWindowConfig());
    manager.loadModels(models());
    manager.configureVocabularyBoosting(vocabularyOf({ctcTerm("hello", {16})}), pair);
    const Outcome outcome = run(manager, boostedScript(kHeloToken, kHelloPiece));
    captured.restore();
    ASSERT_EQ(outcome.updates.size(), 1u);
    EXPECT_TRUE(outcome.updates[0].isConfirmed);
    EXPECT_EQ(outcome.updates[0].text, "helo");
    EXPECT_EQ(outcome.text, "helo");
    EXPECT_EQ(encoder->calls, 1);
    EXPECT_NE(captured.error().find("Vocabulary rescoring failed: injected failure"), std::string::npos)
        << captured.error();
}

TEST_F(SlidingWindowBoosting, AFailedConfigurationLeavesTheEarlierBoostingWhole) {
    const std::vector<float> script = boostedScript(kHeloToken, kHelloPiece);
    {
        SCOPED_TRACE("a first configuration fails: boosting stays off");
        CtcModels pair = ctcModels("first", false);
        const auto mel = test::instrument(pair.melSpectrogram);
        SlidingWindowAsrManager manager(oneWindowConfig());
        manager.loadModels(models());
        EXPECT_THROW(manager.configureVocabularyBoosting(vocabularyOf({ctcTerm("hello", {16})}), pair),
                     CtcTokenizer::Error);
        const Outcome outcome = run(manager, script);
        EXPECT_EQ(outcome.text, "helo");
        EXPECT_EQ(mel->calls, 0);
    }
    {
        SCOPED_TRACE("a later configuration fails: the earlier one goes on");
        // The tokenizer comes from the pair's own folder, not the (empty) default one.
        const CtcModels good = ctcModels("good");
        const CtcModels bad = ctcModels("bad", false);
        SlidingWindowAsrManager manager(oneWindowConfig());
        manager.loadModels(models());
        manager.configureVocabularyBoosting(vocabularyOf({ctcTerm("hello", {16})}), good);
        EXPECT_THROW(manager.configureVocabularyBoosting(vocabularyOf({ctcTerm("jelly", {16})}), bad),
                     CtcTokenizer::Error);
        EXPECT_EQ(run(manager, script).text, "hello");
    }
}

TEST_F(SlidingWindowBoosting, SimilarityFloorFollowsTheVocabularySizeAndTheVocabularysOwnMinimum) {
    // Four words spelled ever closer to a 30-letter term (similarity 0.5, 0.533, 0.567, 0.667), each with the
    // term's boundary-free pieces under it. The term's own CTC ids ("▁a") are heard nowhere, so the spotter
    // finds nothing and no spotter-anchored candidate blurs the thresholds.
    const std::string termText = "hellohellohellohellohellohello";
    const auto misspelt = [&](std::size_t wrong) { return std::string(wrong, 'x') + termText.substr(wrong); };
    const std::vector<std::string> words = {misspelt(15), misspelt(14), misspelt(13), misspelt(10), "fin"};
    Vocabulary parakeet;
    std::vector<FrameCode> tokens;
    std::vector<test::CtcCode> pieces;
    const Ids termPieces = CtcTokenizer::load(test::tokenizerFixtureDirectory())->encodeWithoutBoundary(termText);
    ASSERT_EQ(termPieces.size(), 12u);
    for (std::size_t k = 0; k < words.size(); ++k) {
        const auto id = static_cast<std::int64_t>(k) + 1;
        parakeet[id] = kMark + words[k];
        // Word k spans 0.4 + 2k to 2.4 + 2k s; its pieces go to CTC frames 5 + 20k onwards, skipping every
        // fourth frame (which would meet the Parakeet script).
        tokens.push_back({6 + 25 * static_cast<std::int64_t>(k), id, 1, 0.9f});
        std::int64_t frame = 5 + 20 * static_cast<std::int64_t>(k);
        for (std::size_t p = 0; p < termPieces.size() && k + 1 < words.size(); ++p, ++frame) {
            if (frame % 4 == 0) ++frame;
            pieces.push_back({frame, termPieces[p]});
        }
    }
    const std::vector<float> script = boostedScript(tokens, pieces);

    // 0.52 (the vocabulary's own minimum over the 0.5 tier) lets three words become the term; 0.55 two; 0.6 one.
    const std::string& t = termText;
    struct Case {
        std::size_t terms;
        std::string expected;
        const char* isLarge;
    };
    const std::vector<Case> cases = {
        {10, words[0] + " " + t + " " + t + " " + t + " fin", "false"},
        {11, words[0] + " " + words[1] + " " + t + " " + t + " fin", "true"},
        {101, words[0] + " " + words[1] + " " + words[2] + " " + t + " fin", "true"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.terms) + " terms");
        std::vector<CustomVocabularyTerm> terms = {ctcTerm(termText, {28})};
        while (terms.size() < c.terms) terms.push_back(CustomVocabularyTerm("filler" + std::to_string(terms.size())));
        CapturedOutput captured;
        captured.copySystemLog();
        SlidingWindowAsrManager manager(oneWindowConfig());
        manager.loadModels(models(parakeet));
        manager.configureVocabularyBoosting(vocabularyOf(terms), ctcModels("ctc" + std::to_string(c.terms)));
        const Outcome outcome = run(manager, script);
        captured.restore();
        EXPECT_EQ(outcome.text, c.expected);
        EXPECT_NE(captured.error().find("terms (isLargeVocab: " + std::string(c.isLarge) + ")"), std::string::npos);
    }
}

}  // namespace
