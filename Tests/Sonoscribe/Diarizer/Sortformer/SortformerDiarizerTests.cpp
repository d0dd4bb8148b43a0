/*
 * Tests SortformerDiarizer end to end against one small test model program that is compiled once
 * per suite. The audio comes from scriptedVoices, whose parts each give a speaker slot and a start
 * and end in seconds. Audio runs at 16 kHz, and each chunk finalizes 6 frames of 0.08 s, which is
 * 7680 samples; the first chunk runs only once 16880 samples are buffered. Streaming through
 * process, finalizeSession and processComplete are compared with one another frame for frame. An
 * InstrumentedModel wrapper observes model inputs or fails chosen calls to check retries, and
 * enrolment tests read the diarizer's log from standard error through CapturedOutput.
 */
#include <cmath>
#include <cstdio>
#include <memory>
#include <tuple>

#include <gtest/gtest.h>
#include <sndfile.h>

#include "Platform/CoreML/MLModel.hpp"
#include "Sonoscribe/Diarizer/Sortformer/SortformerDiarizer.hpp"
#include "Sonoscribe/Diarizer/Sortformer/SortformerError.hpp"
#include "Support/CapturedOutput.hpp"
#include "Support/InstrumentedModel.hpp"
#include "Support/SortformerBundles.hpp"
#include "Support/TestAudio.hpp"
#include "Support/TestSupport.hpp"

namespace sonoscribe {
namespace {

using test::scriptedVoices;
using test::VoicePart;
using Kind = SortformerError::Kind;
using Shape = std::tuple<std::int64_t, std::int64_t, std::int64_t>;

// One streaming piece, in samples at the 16 kHz target rate; the chunk timing test rounds its
// expected update points up to a whole number of pieces.
constexpr std::size_t piece = 160;  // 10 ms

// Flattens every finalized segment into (speaker index, start frame, end frame), speaker by
// speaker in the order speakers() yields them, so two timelines compare with one equality and
// expected lists are grouped by slot.
std::vector<Shape> finalizedShapes(const DiarizerTimeline& timeline) {
    std::vector<Shape> shapes;
    for (const auto& [slot, speaker] : timeline.speakers()) {
        for (const DiarizerSegment& s : speaker->finalizedSegments()) {
            shapes.emplace_back(s.speakerIndex, s.startFrame, s.endFrame);
        }
    }
    return shapes;
}

// Segments in slot order, each within a frame of its scripted part (0.08 s frames).
void expectScript(const std::vector<Shape>& shapes, const std::vector<VoicePart>& parts) {
    // Checked with ASSERT first so the loop never indexes past the end of shapes.
    ASSERT_EQ(shapes.size(), parts.size());
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const auto& [slot, start, end] = shapes[i];
        EXPECT_EQ(slot, parts[i].slot) << i;
        // Seconds become frame indices by dividing by 0.08, with one frame of slack: a part ending
        // at 4.0 s expects an end frame within 1 of 50.
        EXPECT_NEAR(double(start), parts[i].start / 0.08, 1.0) << i;
        EXPECT_NEAR(double(end), parts[i].end / 0.08, 1.0) << i;
    }
}

// Runs call and returns the Error it throws so a test can inspect kind() or what(); an exception
// of another type passes through, and a call that returns normally throws runtime_error so the
// test fails instead of comparing a default value.
template <typename Error>
Error caught(const std::function<void()>& call) {
    try {
        call();
    } catch (const Error& error) {
        return error;
    }
    throw std::runtime_error("no error");
}

class SortformerDiarizerTest : public ::testing::Test {
protected:
    // Writes and loads the model bundle once for the whole suite; both are held through static
    // pointers so they outlive every test.
    static void SetUpTestSuite() {
        directory_ = new tallowin::test::TemporaryDirectory();
        const auto program = test::sortformerTestProgram(SortformerConfig::defaultConfig());
        model_ = new std::shared_ptr<MLModel>(MLModel::load(program.writeBundle(directory_->path() / "S.mlmodelc")));
    }
    static void TearDownTestSuite() {
        // The model is released before its directory is removed.
        delete model_;
        delete directory_;
    }

    // Builds and initializes a diarizer with the given config, using the suite's shared model
    // unless another, such as an instrumented wrapper, is passed.
    std::unique_ptr<SortformerDiarizer> make(SortformerConfig config = SortformerConfig::defaultConfig(),
                                             std::shared_ptr<MLModel> model = nullptr) {
        auto diarizer = std::make_unique<SortformerDiarizer>(config, DiarizerTimelineConfig::sortformerDefault());
        diarizer->initialize(SortformerModels(config, model ? model : *model_, 0.0));
        return diarizer;
    }

    // A fresh wrapper around the shared model, so call counts and hooks never carry over between
    // tests.
    static std::shared_ptr<test::InstrumentedModel> instrumented() {
        return std::make_shared<test::InstrumentedModel>(*model_);
    }

    static inline tallowin::test::TemporaryDirectory* directory_ = nullptr;
    static inline std::shared_ptr<MLModel>* model_ = nullptr;
};

TEST_F(SortformerDiarizerTest, beforeInitialisationOnlyBufferingWorks) {
    SortformerDiarizer diarizer(SortformerConfig::defaultConfig(), DiarizerTimelineConfig::sortformerDefault());
    EXPECT_FALSE(diarizer.isAvailable());
    const std::vector<float> audio(20000, 0.0f);
    // Before initialize, addAudio only buffers; each call that would run the model throws
    // notInitialized.
    EXPECT_NO_THROW(diarizer.addAudio(audio));
    EXPECT_EQ(caught<SortformerError>([&] { diarizer.process(); }).kind(), Kind::notInitialized);
    EXPECT_EQ(caught<SortformerError>([&] { diarizer.finalizeSession(); }).kind(), Kind::notInitialized);
    EXPECT_EQ(caught<SortformerError>([&] { diarizer.processComplete(audio, std::nullopt, std::nullopt, true, {}); })
                  .kind(),
              Kind::notInitialized);
    EXPECT_EQ(caught<SortformerError>([&] { diarizer.enrollSpeaker(audio, std::nullopt, "A", false); }).kind(),
              Kind::notInitialized);
    // Empty enrolment audio returns nullptr instead of throwing, even when uninitialized.
    EXPECT_EQ(diarizer.enrollSpeaker({}, std::nullopt, "A", false), nullptr);

    auto ready = make();
    // After cleanup, a once-ready diarizer reports unavailable and throws like one that was never
    // initialized.
    ready->cleanup();
    EXPECT_FALSE(ready->isAvailable());
    EXPECT_EQ(caught<SortformerError>([&] { ready->process(audio, std::nullopt); }).kind(), Kind::notInitialized);
}

TEST_F(SortformerDiarizerTest, initialisingFromAPackageCompilesItAndStartsAFreshStream) {
    const tallowin::test::TemporaryDirectory folder;
    const auto package = test::sortformerTestProgram(SortformerConfig::defaultConfig())
                             .writePackage(folder.path() / "Sortformer.mlpackage");
    SortformerDiarizer diarizer(SortformerConfig::defaultConfig(), DiarizerTimelineConfig::sortformerDefault());
    // A path that cannot be loaded throws and leaves the diarizer unavailable.
    EXPECT_ANY_THROW(diarizer.initialize(folder.path() / "missing.mlpackage"));
    EXPECT_FALSE(diarizer.isAvailable());
    diarizer.addAudio(std::vector<float>(20000, 0.0f));  // dropped by the initialisation
    diarizer.initialize(package);
    EXPECT_TRUE(diarizer.isAvailable());
    // Nothing is left buffered after initialize, so the 20000 samples added before it are gone and
    // no chunk runs.
    EXPECT_FALSE(diarizer.process());
    // 1.1 s is 17600 samples, more than the 16880 the first chunk needs.
    EXPECT_TRUE(diarizer.process(scriptedVoices(1.1, {{0, 0.0, 1.0}}), std::nullopt));
}

TEST_F(SortformerDiarizerTest, constructionChecksTheConfigurationAndFixesTheTimelineGeometry) {
    // Each change on its own must make make() throw configurationError: a threshold above 1 or
    // NaN, an oversized speaker cache, a negative left context, or a zero chunk length.
    for (const auto& change : std::vector<std::function<void(SortformerConfig&)>>{
             [](SortformerConfig& c) { c.predScoreThreshold = 1.5f; },
             [](SortformerConfig& c) { c.predScoreThreshold = NAN; },
             [](SortformerConfig& c) { c.spkcacheLen = 30000; },
             [](SortformerConfig& c) { c.chunkLeftContext = -1; },
             [](SortformerConfig& c) { c.chunkLen = 0; }}) {
        SortformerConfig config = SortformerConfig::defaultConfig();
        change(config);
        EXPECT_EQ(caught<SortformerError>([&] { make(config); }).kind(), Kind::configurationError);
    }
    DiarizerTimelineConfig two = DiarizerTimelineConfig::defaultConfig(2, 0.5f);
    two.onsetThreshold = 0.7f;
    const SortformerDiarizer diarizer(SortformerConfig::defaultConfig(), two);
    // The given timeline config asks for 2 speakers, but the diarizer forces 4 speakers and 0.08 s
    // frames while keeping the onset threshold it was given.
    EXPECT_EQ(diarizer.timeline()->config().numSpeakers, 4);
    EXPECT_EQ(diarizer.timeline()->config().frameDurationSeconds, 0.08f);
    EXPECT_EQ(diarizer.timeline()->config().onsetThreshold, 0.7f);
    // The rate is the reciprocal of the float 0.08 widened to double, not exactly 12.5.
    EXPECT_EQ(diarizer.modelFrameHz(), 12.50000027939678);
    EXPECT_EQ(diarizer.targetSampleRate(), 16000);
    EXPECT_EQ(diarizer.numSpeakers(), 4);
}

TEST_F(SortformerDiarizerTest, theFirstChunkNeeds16880Samples) {
    const auto model = instrumented();
    std::vector<std::int64_t> chunkLengths;
    // Records the chunk_lengths input of every model call, which shows whether a chunk ran and
    // with how many mel frames.
    model->onInput = [&](const MLFeatureProvider& input) {
        const double length = input.featureValue("chunk_lengths")->multiArrayValue()->value(0);
        chunkLengths.push_back(static_cast<std::int64_t>(length));
    };
    const auto audio = scriptedVoices(1.055, {{0, 0.0, 0.4}});  // 16880 samples
    auto diarizer = make(SortformerConfig::defaultConfig(), model);
    // One sample short of 16880: the audio is buffered but the model is never called.
    EXPECT_FALSE(diarizer->process(std::span(audio).first(16879), std::nullopt));
    EXPECT_TRUE(chunkLengths.empty());
    const auto update = diarizer->process(std::span(audio).last(1), std::nullopt);
    ASSERT_TRUE(update);
    // The single missing sample triggers one call over 104 mel frames; 6 output frames are
    // finalized and 7 more come back as tentative look-ahead, and only the finalized ones count as
    // processed.
    EXPECT_EQ(chunkLengths, std::vector<std::int64_t>{104});
    EXPECT_EQ(update->chunkResult.startFrame, 0);
    EXPECT_EQ(update->chunkResult.finalizedFrameCount, 6);
    EXPECT_EQ(update->chunkResult.tentativeFrameCount, 7);
    EXPECT_EQ(diarizer->numFramesProcessed(), 6);
    ASSERT_FALSE(update->finalizedSegments.empty());
    EXPECT_EQ(update->finalizedSegments[0].speakerIndex, 0);
    EXPECT_EQ(update->finalizedSegments[0].startFrame, 0);
}

TEST_F(SortformerDiarizerTest, tenMillisecondPiecesGiveOneUpdatePerRunInWholeChunks) {
    // 4.0 s is 64000 samples.
    const auto audio = scriptedVoices(4.0, {{1, 0.2, 3.0}});
    auto diarizer = make();
    std::vector<std::size_t> updateAt;
    std::int64_t frames = 0;
    // Feeds the recording 160 samples at a time and notes the sample count after each piece that
    // produced an update; each update must start exactly where the previous finalized frames
    // ended.
    for (std::size_t start = 0; start < audio.size(); start += piece) {
        if (const auto update = diarizer->process(std::span(audio).subspan(start, piece), std::nullopt)) {
            updateAt.push_back(start + piece);
            EXPECT_EQ(update->chunkResult.startFrame, frames);
            EXPECT_EQ(update->chunkResult.finalizedFrameCount, 6);
            frames += update->chunkResult.finalizedFrameCount;
        }
    }
    // Chunk k runs with the first piece that completes mel frame 48k + 103 (centred on its sample × 160, 200
    // samples either side), and the first not before 16880 samples.
    ASSERT_EQ(updateAt.size(), 7u);
    for (std::size_t k = 0; k < updateAt.size(); ++k) {
        // For k = 0 this is max(16880, 103 × 160 + 200 = 16680) = 16880, rounded up to 16960 by
        // whole pieces. For k = 1 it is 151 × 160 + 200 = 24360, rounded up to 24480. A chunk 7
        // would need 70440 samples, beyond the 64000 given, hence 7 updates.
        const std::size_t needed = std::max<std::size_t>(16880, (48 * k + 103) * 160 + 200);
        EXPECT_EQ(updateAt[k], (needed + piece - 1) / piece * piece) << k;
    }

    auto batch = make();
    // 16880 + 2 × 7680 = 32240 samples cover three chunks; one process() call runs them all and
    // returns a single update holding their 18 finalized frames.
    batch->addAudio(std::span(audio).first(16880 + 2 * 7680));
    const auto update = batch->process();
    ASSERT_TRUE(update);
    EXPECT_EQ(update->chunkResult.finalizedFrameCount, 18);
}

TEST_F(SortformerDiarizerTest, otherSampleRatesAreConvertedFirst) {
    const auto audio16 = scriptedVoices(2.0, {{2, 0.2, 1.8}});
    std::vector<float> audio48;
    // Repeats each sample three times, making the same signal at 48 kHz.
    for (float sample : audio16) audio48.insert(audio48.end(), 3, sample);
    auto diarizer = make();
    // Passing 48000 makes the diarizer convert to 16 kHz first, so the frame count follows the 2 s
    // duration and not the 96000 samples given.
    diarizer->process(audio48, 48000.0);
    diarizer->finalizeSession();
    EXPECT_EQ(diarizer->numFramesProcessed(), 25);  // ceil(32000 / 1280)
    auto same = make();
    same->process(audio16, 16000.0);
    same->finalizeSession();
    // Passing 16000 explicitly must give the same finalized predictions as passing no rate at all.
    EXPECT_EQ(same->timeline()->finalizedPredictions(), [&] {
        auto reference = make();
        reference->process(audio16, std::nullopt);
        reference->finalizeSession();
        return reference->timeline()->finalizedPredictions();
    }());
}

TEST_F(SortformerDiarizerTest, finalizingKeepsExactlyTheFramesOfRealAudioOnce) {
    const auto audio = scriptedVoices(3.0, {{0, 0.5, 2.9}});
    auto diarizer = make();
    diarizer->process(audio, std::nullopt);
    // Before finalizing, the last chunk's look-ahead frames are only tentative.
    EXPECT_GT(diarizer->timeline()->numTentativeFrames(), 0);
    // Runs what is still buffered and finalizes the remaining frames, keeping only as many as the
    // 48000 real samples cover.
    const auto update = diarizer->finalizeSession();
    ASSERT_TRUE(update);
    EXPECT_EQ(diarizer->numFramesProcessed(), 38);  // ceil(48000 / 1280)
    EXPECT_EQ(diarizer->timeline()->numFinalizedFrames(), 38);
    EXPECT_EQ(diarizer->timeline()->numTentativeFrames(), 0);
    const auto speaker = diarizer->timeline()->speakers().at(0);
    EXPECT_EQ(speaker->tentativeSegmentCount(), 0);
    EXPECT_EQ(speaker->finalizedSegments().back().endFrame, 36);  // the tone ends at 2.9 s, in frame 36
    // A second finalize has nothing left and returns no update.
    EXPECT_FALSE(diarizer->finalizeSession());

    // reset clears the processed count and the speakers, so a new stream starts again from frame
    // 0.
    diarizer->reset();
    EXPECT_EQ(diarizer->numFramesProcessed(), 0);
    EXPECT_TRUE(diarizer->timeline()->speakers().empty());
    diarizer->process(std::span(audio).first(8000), std::nullopt);  // half a second: no chunk yet
    EXPECT_EQ(diarizer->timeline()->numFrames(), 0);
    // Even without a full chunk, finalizing runs the 8000 buffered samples: ceil(8000 / 1280) = 7
    // frames.
    EXPECT_TRUE(diarizer->finalizeSession());
    EXPECT_EQ(diarizer->numFramesProcessed(), 7);

    auto silent = make();
    // A diarizer that was never fed audio has nothing to finalize.
    EXPECT_FALSE(silent->finalizeSession());
    EXPECT_EQ(silent->timeline()->numFrames(), 0);
}

TEST_F(SortformerDiarizerTest, wholeTenSecondsRunTwentyOneChunksAndKeep125Frames) {
    const auto audio = scriptedVoices(10.0, {{0, 1.0, 4.0}, {1, 5.0, 9.0}});
    auto diarizer = make();
    std::vector<std::tuple<std::int64_t, std::int64_t, std::int64_t>> progress;
    // With true, processComplete finalizes after the last chunk, and it reports progress after
    // every chunk.
    const auto timeline = diarizer->processComplete(
        audio, std::nullopt, std::nullopt, true,
        [&](std::int64_t done, std::int64_t total, std::int64_t chunks) {
            progress.emplace_back(done, total, chunks);
        });
    // 160000 samples give ceil(160000 / 1280) = 125 frames and ceil(125 / 6) = 21 chunks. Progress
    // reports samples done, total samples and chunks so far; done grows by 7680 per chunk and is
    // capped at the total on the last one, after 153600.
    ASSERT_EQ(progress.size(), 21u);
    EXPECT_EQ(progress[0], std::make_tuple(7680, 160000, 1));
    EXPECT_EQ(progress[1], std::make_tuple(15360, 160000, 2));
    EXPECT_EQ(progress.back(), std::make_tuple(160000, 160000, 21));
    EXPECT_EQ(diarizer->numFramesProcessed(), 125);
    EXPECT_EQ(timeline->numFinalizedFrames(), 125);
    // The returned timeline is the same object the diarizer holds.
    EXPECT_EQ(timeline, diarizer->timeline());
    expectScript(finalizedShapes(*timeline), {{0, 1.0, 4.0}, {1, 5.0, 9.0}});
}

TEST_F(SortformerDiarizerTest, aStreamAndTheWholeRecordingGiveTheSameSegments) {
    const auto audio = scriptedVoices(20.0, {{0, 0.5, 4.0}, {1, 5.0, 9.0}, {0, 10.0, 13.5}, {1, 14.0, 19.9}});
    auto streaming = make();
    // Streams the 20 s in 10 ms pieces; after finalizing, 320000 / 1280 = 250 frames remain, the
    // same count as processComplete.
    for (std::size_t start = 0; start < audio.size(); start += piece) {
        streaming->process(std::span(audio).subspan(start, piece), std::nullopt);
    }
    streaming->finalizeSession();
    auto whole = make();
    whole->processComplete(audio, std::nullopt, std::nullopt, true, {});

    EXPECT_EQ(streaming->numFramesProcessed(), 250);
    EXPECT_EQ(whole->numFramesProcessed(), 250);
    EXPECT_EQ(streaming->timeline()->finalizedPredictions(), whole->timeline()->finalizedPredictions());
    const auto shapes = finalizedShapes(*streaming->timeline());
    EXPECT_EQ(shapes, finalizedShapes(*whole->timeline()));
    // Expected parts are listed by slot, the order in which finalizedShapes yields them.
    expectScript(shapes, {{0, 0.5, 4.0}, {0, 10.0, 13.5}, {1, 5.0, 9.0}, {1, 14.0, 19.9}});
}

TEST_F(SortformerDiarizerTest, aFailedChunkIsRetriedWithoutLosingOrRepeatingTime) {
    const auto audio = scriptedVoices(5.0, {{0, 0.3, 2.0}, {3, 2.5, 4.8}});
    auto reference = make();
    // A reference run with no failures over the same 80000 samples.
    reference->process(audio, std::nullopt);

    const auto model = instrumented();
    auto diarizer = make(SortformerConfig::defaultConfig(), model);
    // failAtCall counts model calls from 0, so the first three chunks succeed and their 18 frames
    // stay finalized.
    model->failAtCall = 3;  // the fourth chunk
    EXPECT_ANY_THROW(diarizer->process(audio, std::nullopt));
    EXPECT_EQ(diarizer->numFramesProcessed(), 18);
    EXPECT_EQ(diarizer->timeline()->numFinalizedFrames(), 18);
    model->failAtCall = -1;
    // With failing turned off, process() with no audio reruns the failed chunk from the buffer,
    // starting at frame 18, and continues through the rest.
    const auto update = diarizer->process();
    ASSERT_TRUE(update);
    EXPECT_EQ(update->chunkResult.startFrame, 18);
    EXPECT_EQ(diarizer->numFramesProcessed(), reference->numFramesProcessed());
    EXPECT_EQ(diarizer->timeline()->finalizedPredictions(), reference->timeline()->finalizedPredictions());
    // The streaming state after the retry equals that of the run that never failed.
    EXPECT_EQ(diarizer->state(), reference->state());

    // The same inside finalizeSession: the retry finishes the session as if nothing had failed.
    reference->finalizeSession();
    // Setting failAtCall to the current call count makes the very next call fail.
    model->failAtCall = model->calls.load();
    EXPECT_ANY_THROW(diarizer->finalizeSession());
    model->failAtCall = -1;
    EXPECT_TRUE(diarizer->finalizeSession());
    // ceil(80000 / 1280) = 63 frames, the same count as the reference.
    EXPECT_EQ(diarizer->numFramesProcessed(), 63);
    EXPECT_EQ(diarizer->timeline()->finalizedPredictions(), reference->timeline()->finalizedPredictions());
    EXPECT_EQ(finalizedShapes(*diarizer->timeline()), finalizedShapes(*reference->timeline()));
}

TEST_F(SortformerDiarizerTest, anAudioFileIsReadAtItsOwnRateAndConverted) {
    const tallowin::test::TemporaryDirectory folder;
    const auto voices = scriptedVoices(3.0, {{1, 0.5, 2.5}});
    std::vector<float> stereo;
    // Duplicates each sample into two channels to write a 16 kHz stereo float WAV.
    for (float sample : voices) stereo.insert(stereo.end(), {sample, sample});
    const auto path = folder.path() / "voices.wav";
    tallowin::test::writeAudioFile(path, SF_FORMAT_WAV | SF_FORMAT_FLOAT, 16000, 2, stereo);
    auto diarizer = make();
    // The path overload reads the file and converts it; 3 s gives 38 frames.
    const auto timeline = diarizer->processComplete(path, std::nullopt, true, {});
    EXPECT_EQ(timeline->numFinalizedFrames(), 38);
    expectScript(finalizedShapes(*timeline), {{1, 0.5, 2.5}});
    // A missing file throws and leaves the timeline from the previous run in place and unchanged.
    EXPECT_ANY_THROW(diarizer->processComplete(folder.path() / "missing.wav", std::nullopt, true, {}));
    EXPECT_EQ(diarizer->timeline(), timeline);
    EXPECT_EQ(timeline->numFinalizedFrames(), 38);
}

TEST_F(SortformerDiarizerTest, debugModeReportsOnStandardErrorOnly) {
    SortformerConfig config = SortformerConfig::defaultConfig();
    config.debugMode = true;
    auto diarizer = make(config);
    std::fflush(stdout);  // what the test runner wrote before is not the diarizer's
    tallowin::test::CapturedOutput captured;
    diarizer->processComplete(scriptedVoices(2.0, {}), std::nullopt, std::nullopt, true, {});
    captured.restore();
    // Debug output goes only to standard error; nothing reaches standard output.
    EXPECT_EQ(captured.output(), "");
    // 2 s is 25 frames in ceil(25 / 6) = 5 chunks, and 25 frames × 4 speakers gives 100
    // probabilities.
    EXPECT_NE(captured.error().find("[DEBUG] Phase 2 complete: diarizerChunks=5, totalProbs=100, totalFrames=25\n"),
              std::string::npos)
        << captured.error();
}

TEST_F(SortformerDiarizerTest, anEnrolledVoiceComesBackUnderItsName) {
    auto diarizer = make();
    // Enrolling a voice in slot 1 names that slot. The enrolment audio adds no segments and no
    // processed frames, but it fills the streaming state's FIFO.
    const auto host = diarizer->enrollSpeaker(scriptedVoices(3.0, {{1, 0.0, 3.0}}), std::nullopt, "Host", false);
    ASSERT_TRUE(host);
    EXPECT_EQ(host->name(), "Host");
    EXPECT_EQ(host->index(), 1);
    EXPECT_FALSE(diarizer->timeline()->hasSegments());
    EXPECT_EQ(diarizer->numFramesProcessed(), 0);
    EXPECT_GT(diarizer->state().fifoLength, 0);
    EXPECT_EQ(diarizer->timeline()->speakers().size(), 1u);

    const auto guest = diarizer->enrollSpeaker(scriptedVoices(2.0, {{2, 0.0, 2.0}}), std::nullopt, "Guest", false);
    ASSERT_TRUE(guest);
    // A second voice in slot 2 is enrolled beside the first, not in place of it.
    EXPECT_EQ(guest->index(), 2);
    EXPECT_EQ(diarizer->timeline()->speakers().size(), 2u);

    const auto timeline = diarizer->processComplete(scriptedVoices(6.0, {{0, 0.5, 2.0}, {1, 3.0, 5.5}}), std::nullopt,
                                                    std::nullopt, true, {});
    const auto speakers = timeline->speakers();
    ASSERT_TRUE(speakers.contains(1));
    // After a whole recording, the slot 1 speaker is the same object that enrollSpeaker returned,
    // and it keeps its name.
    EXPECT_EQ(speakers.at(1), host);
    EXPECT_EQ(host->description(), "Host");
    EXPECT_GT(host->finalizedSegmentCount(), 0);
    EXPECT_EQ(speakers.at(2)->name(), "Guest");

    // After that stream a whole recording starts afresh.
    diarizer->process(scriptedVoices(1.5, {}), std::nullopt);
    diarizer->processComplete(scriptedVoices(2.0, {}), std::nullopt, std::nullopt, true, {});
    EXPECT_TRUE(diarizer->timeline()->speakers().empty());
}

TEST_F(SortformerDiarizerTest, enrolmentsThatFailLeaveTheStreamingStateAsTheyFoundIt) {
    auto diarizer = make();
    diarizer->enrollSpeaker(scriptedVoices(3.0, {{1, 0.0, 3.0}}), std::nullopt, "Host", false);
    // A copy of the state after one enrolment, compared with the state after each failed attempt.
    const SortformerStreamingState enrolled = diarizer->state();
    tallowin::test::CapturedOutput captured;

    // The same voice under another name matches slot 1, which is already named Host, so without
    // the overwrite flag enrolment fails and neither the name nor the state changes.
    EXPECT_FALSE(diarizer->enrollSpeaker(scriptedVoices(3.0, {{1, 0.0, 3.0}}), std::nullopt, "Other", false));
    EXPECT_EQ(diarizer->timeline()->speakers().at(1)->name(), "Host");
    EXPECT_EQ(diarizer->state(), enrolled);
    // Silent audio has no speech to enroll, so it also fails without touching the state.
    EXPECT_FALSE(diarizer->enrollSpeaker(scriptedVoices(3.0, {}), std::nullopt, std::nullopt, false));
    EXPECT_EQ(diarizer->state(), enrolled);
    EXPECT_EQ(diarizer->timeline()->speakers().size(), 1u);

    // With the overwrite flag true, the same voice replaces the name and the enrolment is applied
    // to the state.
    const auto renamed = diarizer->enrollSpeaker(scriptedVoices(3.0, {{1, 0.0, 3.0}}), std::nullopt, "Other", true);
    ASSERT_TRUE(renamed);
    EXPECT_EQ(renamed->name(), "Other");
    EXPECT_NE(diarizer->state(), enrolled);
    captured.restore();
    const std::string log = captured.error();
    // Each failure and the overwrite are explained on standard error with these messages.
    EXPECT_NE(log.find("Failed to enroll speaker named 'Other': diarizer matched existing speaker 'Host' at index 1 "
                       "and overwritingAssignedSpeakerName=false"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("Failed to enroll speaker (no name) because no speech detected"), std::string::npos);
    EXPECT_NE(log.find("Newly-enrolled speaker named 'Other' will overwrite the old one named Host at index 1"),
              std::string::npos);
}

TEST_F(SortformerDiarizerTest, shortEnrolmentAudioStaysBufferedAndSegmentsAreCleared) {
    auto diarizer = make();
    diarizer->process(scriptedVoices(3.0, {{0, 0.0, 2.5}}), std::nullopt);
    ASSERT_TRUE(diarizer->timeline()->hasSegments());
    tallowin::test::CapturedOutput captured;
    const auto half = scriptedVoices(0.5, {{3, 0.0, 0.5}});
    // Enrolling while the timeline has segments resets it first. 0.5 s is shorter than the 1.04 s
    // required, which is 13 frames of 0.08 s, so enrolment fails but its audio stays buffered.
    EXPECT_FALSE(diarizer->enrollSpeaker(half, std::nullopt, "Late", false));
    captured.restore();
    EXPECT_NE(captured.error().find("Trying to enroll a speaker while timeline has segments; timeline will be reset"),
              std::string::npos);
    EXPECT_NE(captured.error().find("Failed to enroll speaker named 'Late': not enough audio was provided. Please "
                                    "provide at least 1.04 seconds of speech."),
              std::string::npos);
    EXPECT_FALSE(diarizer->timeline()->hasSegments());
    // The reset also cleared the frames of the earlier 3 s stream.
    EXPECT_EQ(diarizer->numFramesProcessed(), 0);
    // The half second is the start of the next stream: 8880 more samples complete the first chunk.
    const auto update = diarizer->process(std::vector<float>(8880, 0.0f), std::nullopt);
    ASSERT_TRUE(update);
    EXPECT_EQ(update->chunkResult.startFrame, 0);
    ASSERT_EQ(update->tentativeSegments.size(), 1u);  // the voice runs into the look-ahead frames
    EXPECT_EQ(update->tentativeSegments[0].speakerIndex, 3);
    EXPECT_EQ(update->tentativeSegments[0].startFrame, 0);
}

}  // namespace
}  // namespace sonoscribe
