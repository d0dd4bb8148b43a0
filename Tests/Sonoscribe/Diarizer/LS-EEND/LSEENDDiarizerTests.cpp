/*
 * Tests LSEENDDiarizer end to end against small generated model bundles whose output is scripted
 * step by step, so each assertion can be traced back to the script row that ran. Each model() call
 * writes a fresh bundle. It can also wrap that bundle in an InstrumentedModel that counts calls
 * and fails on demand. The diarizer feeds audio to the model chunk by chunk and publishes the
 * frames to its DiarizerTimeline. The cases cover use without a model, binding the timeline to the
 * model's slots and frame duration, whole-recording versus streamed runs, recovery from a failed
 * step, cleanup, speaker enrolment and loading a variant from a fake hub.
 */
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>
#include <sndfile.h>

#include "Platform/CoreML/MLModel.hpp"
#include "Platform/CoreML/MLModelError.hpp"
#include "Sonoscribe/Diarizer/LS-EEND/LSEENDDiarizer.hpp"
#include "Sonoscribe/Diarizer/LS-EEND/LSEENDError.hpp"
#include "Sonoscribe/Repo.hpp"
#include "Support/FakeModelHub.hpp"
#include "Support/InstrumentedModel.hpp"
#include "Support/LSEENDBundles.hpp"
#include "Support/TestAudio.hpp"
#include "Support/TestSupport.hpp"

namespace sonoscribe {
namespace {

namespace fs = std::filesystem;
using tallowin::test::TemporaryDirectory;

// 16,000 = chunkSize 10 × subsampling 10 × hopLength 160 of the test metadata; a stream's first
// step also needs 96 more samples of window context.
constexpr std::size_t chunkSamples = 16000;  // one model step of audio in the test geometry

std::vector<float> audio(std::size_t count) { return tallowin::test::sineWave(440.0, 16000.0, count, 0.3f); }

// A segment as (slot, first frame, end frame).
using Span = std::tuple<std::int64_t, std::int64_t, std::int64_t>;

// Segments are sorted as (slot, start, end) tuples, so two timelines compare equal regardless of
// the speaker map's iteration order.
std::vector<Span> finalizedSpans(const DiarizerTimeline& timeline) {
    std::vector<Span> spans;
    for (const auto& [slot, speaker] : timeline.speakers()) {
        for (const DiarizerSegment& s : speaker->finalizedSegments()) {
            spans.emplace_back(slot, s.startFrame, s.endFrame);
        }
    }
    std::sort(spans.begin(), spans.end());
    return spans;
}

class LSEENDDiarizerTest : public ::testing::Test {
protected:
    // Row c of a script: `slot` at 0.9 over frames [from, to), everything else at 0.02 × c, so the probabilities of
    // a step tell which step of the stream ran.
    static std::vector<float> row(std::int64_t c, std::int64_t slot = 0, std::int64_t from = 0, std::int64_t to = 0) {
        return test::lseendScriptRow(metadata_, slot, from, to, 0.9f, 0.02f * static_cast<float>(c));
    }
    // The floor of the step that produced a frame of silence.
    static std::int64_t stepOf(float probability) { return std::lround(probability / 0.02f); }

    // Bundles are numbered Model0, Model1, … so two models in one test never overwrite each other.
    // When asked, the model is wrapped in an InstrumentedModel and that wrapper is handed back, so
    // the test can set failAtCall or read calls.
    std::shared_ptr<LSEENDModel> model(const std::vector<std::vector<float>>& script,
                                       std::shared_ptr<test::InstrumentedModel>* instrumented = nullptr) {
        const fs::path path = directory_.path() / ("Model" + std::to_string(bundles_++) + ".mlmodelc");
        std::shared_ptr<MLModel> loaded = MLModel::load(test::lseendTestProgram(metadata_, script).writeBundle(path));
        if (instrumented) loaded = *instrumented = std::make_shared<test::InstrumentedModel>(loaded);
        return std::make_shared<LSEENDModel>(loaded);
    }

    // Slot c % 2 speaks through step c.
    static std::vector<std::vector<float>> alternating() {
        std::vector<std::vector<float>> script;
        // Frames [0, 10) give the speaking slot every frame of its step; 8 rows script up to 8
        // model steps.
        for (std::int64_t c = 0; c < 8; ++c) script.push_back(row(c, c % 2, 0, 10));
        return script;
    }

    static inline const LSEENDMetadata metadata_ = test::lseendTestMetadata();
    TemporaryDirectory directory_;
    int bundles_ = 0;
};

TEST_F(LSEENDDiarizerTest, withoutAModelOnlyTheTimelineAnswers) {
    LSEENDDiarizer diarizer;
    EXPECT_FALSE(diarizer.isAvailable());
    EXPECT_EQ(diarizer.timeline()->config(), DiarizerTimelineConfig::defaultConfig(1, 0.1f));
    EXPECT_FALSE(diarizer.targetSampleRate());
    EXPECT_FALSE(diarizer.modelFrameHz());
    EXPECT_FALSE(diarizer.numSpeakers());
    // Empty audio is accepted even without a model; every operation below, given real audio or
    // asked to run, is not.
    EXPECT_NO_THROW(diarizer.addAudio({}, 8000.0));
    const std::vector<float> samples = audio(100);
    const fs::path file = directory_.path() / "missing.wav";
    const std::vector<std::function<void()>> operations{
        [&] { diarizer.addAudio(samples, std::nullopt); },
        [&] { diarizer.process(); },
        [&] { diarizer.process(samples, 16000.0); },
        [&] { diarizer.processComplete(samples, std::nullopt, std::nullopt, true, {}); },
        [&] { diarizer.processComplete(file, std::nullopt, true, {}); },
        [&] { diarizer.finalizeSession(); },
        [&] { diarizer.enrollSpeaker(samples, std::nullopt, "Ann", false); },
    };
    // Each operation must throw LSEENDError of kind notInitialized; one that returns is reported
    // by its index.
    for (std::size_t i = 0; i < operations.size(); ++i) {
        try {
            operations[i]();
            ADD_FAILURE() << "operation " << i;
        } catch (const LSEENDError& error) {
            EXPECT_EQ(error.kind(), LSEENDError::Kind::notInitialized) << i;
        }
    }
    // reset and cleanup do not throw without a model.
    EXPECT_NO_THROW(diarizer.reset());
    EXPECT_NO_THROW(diarizer.cleanup());
}

TEST_F(LSEENDDiarizerTest, aModelBindsTheTimelineToItsSlotsAndFrames) {
    DiarizerTimelineConfig custom = DiarizerTimelineConfig::defaultConfig(4, 0.08f);
    custom.onsetThreshold = 0.7f;
    custom.minFramesOn = 3;
    LSEENDDiarizer diarizer(custom);
    // Kept to show that initialize replaces the timeline object rather than reconfiguring the old
    // one.
    const auto placeholder = diarizer.timeline();
    diarizer.initialize(model(alternating()));
    EXPECT_NE(diarizer.timeline(), placeholder);
    // The bound config keeps the custom thresholds but takes the slot count (2) and frame duration
    // (0.1 s) from the model's metadata.
    DiarizerTimelineConfig bound = custom;
    bound.numSpeakers = 2;
    bound.frameDurationSeconds = 0.1f;
    EXPECT_EQ(diarizer.timeline()->config(), bound);
    EXPECT_TRUE(diarizer.isAvailable());
    EXPECT_EQ(diarizer.targetSampleRate(), 16000);
    // The rate is derived from the float frame duration, so it is compared with 1 / double(0.1f)
    // rather than exactly 10.
    EXPECT_DOUBLE_EQ(*diarizer.modelFrameHz(), 1.0 / double(0.1f));
    EXPECT_EQ(diarizer.numSpeakers(), 2);
    // Nothing is queued yet, so there is no step to run.
    EXPECT_FALSE(diarizer.process());

    // A diarizer built with a model starts from the default config, bound to that model's 2 slots
    // and 0.1 s frames.
    const LSEENDDiarizer fresh(model(alternating()));
    EXPECT_EQ(fresh.timeline()->config(), DiarizerTimelineConfig::defaultConfig(2, 0.1f));
}

TEST_F(LSEENDDiarizerTest, theFirstChunkLosesItsWarmUpFramesAndLaterOnesAddAWholeChunk) {
    LSEENDDiarizer diarizer(model(alternating()));
    EXPECT_FALSE(diarizer.process(audio(chunkSamples), std::nullopt));  // 96 samples short of a chunk
    // The 96 samples complete the window context. The step's 10 frames lose 2 warm-up frames,
    // leaving 8, all of them finalized.
    const auto first = diarizer.process(audio(96), std::nullopt);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->chunkResult.finalizedFrameCount, 8);
    EXPECT_EQ(first->chunkResult.tentativeFrameCount, 0);
    EXPECT_EQ(diarizer.numFramesProcessed(), 8);
    // 8 kHz audio is resampled: one more second of it is one more chunk.
    const auto second = diarizer.process(tallowin::test::sineWave(440.0, 8000.0, 8000, 0.3f), 8000.0);
    ASSERT_TRUE(second);
    // Later steps carry no warm-up and add all 10 frames: 8 + 10 = 18.
    EXPECT_EQ(second->chunkResult.finalizedFrameCount, 10);
    EXPECT_EQ(diarizer.numFramesProcessed(), 18);
    // Predictions are frame by frame with 2 slots each, so slot s of frame f is at index 2f + s;
    // frame 8 is the first frame of step 1.
    const std::vector<float> predictions = diarizer.timeline()->finalizedPredictions();
    EXPECT_NEAR(predictions[0], 0.9f, 0.01f);     // step 0, slot 0
    EXPECT_NEAR(predictions[8 * 2 + 1], 0.9f, 0.01f);  // step 1, slot 1
    // Slot 0 is silent in step 1, so it shows that step's 0.02 × 1.
    EXPECT_NEAR(predictions[8 * 2], 0.02f, 0.01f);
}

TEST_F(LSEENDDiarizerTest, aWholeRecordingAndTheSameAudioStreamedGiveTheSameFrames) {
    LSEENDDiarizer diarizer(model(alternating()));
    const std::vector<float> recording = audio(72000);  // 4.5 s
    std::vector<std::tuple<std::int64_t, std::int64_t, std::int64_t>> progress;
    // Finalizing pads the 72,000 samples with silence to 80,000, five whole steps. 5 × 10 frames
    // minus 2 warm-up frames gives 48.
    const auto timeline = diarizer.processComplete(recording, 16000.0, std::nullopt, true,
                                                   [&](std::int64_t done, std::int64_t total, std::int64_t chunks) {
                                                       progress.emplace_back(done, total, chunks);
                                                   });
    EXPECT_EQ(timeline, diarizer.timeline());
    // Five steps (the last one carried by trailing silence) cover the recording with 48 frames.
    ASSERT_EQ(progress.size(), 5u);
    EXPECT_EQ(progress.back(), std::make_tuple(std::int64_t{80000}, std::int64_t{80000}, std::int64_t{5}));
    EXPECT_EQ(diarizer.numFramesProcessed(), 48);
    // Slots alternate every 10 frames, shifted by the 8 frames left after warm-up.
    EXPECT_EQ(finalizedSpans(*timeline),
              (std::vector<Span>{{0, 0, 8}, {0, 18, 28}, {0, 38, 48}, {1, 8, 18}, {1, 28, 38}}));
    EXPECT_EQ(timeline->numTentativeFrames(), 0);
    const std::vector<float> whole = timeline->finalizedPredictions();

    diarizer.reset();
    EXPECT_EQ(diarizer.numFramesProcessed(), 0);
    EXPECT_TRUE(diarizer.timeline()->speakers().empty());
    // Streaming 7,000-sample pieces runs only 4 steps: 16,096 + 3 × 16,000 ≤ 72,000 < 16,096 + 4 ×
    // 16,000. That gives 8 + 3 × 10 = 38 frames.
    for (std::size_t at = 0; at < recording.size(); at += 7000) {
        const std::size_t count = std::min<std::size_t>(7000, recording.size() - at);
        diarizer.process(std::span(recording).subspan(at, count), std::nullopt);
    }
    EXPECT_EQ(diarizer.numFramesProcessed(), 38);
    // Finalizing runs the last step on trailing silence; a second call has nothing left and
    // returns false.
    EXPECT_TRUE(diarizer.finalizeSession());
    EXPECT_FALSE(diarizer.finalizeSession());
    EXPECT_EQ(diarizer.timeline()->finalizedPredictions(), whole);
    EXPECT_EQ(finalizedSpans(*diarizer.timeline()), finalizedSpans(*timeline));

    // The same recording as a file; without finalizing the tail stays unprocessed.
    const fs::path file = directory_.path() / "recording.wav";
    tallowin::test::writeAudioFile(file, SF_FORMAT_WAV | SF_FORMAT_FLOAT, 16000, 1, recording);
    // The file decodes to the same samples, so its finalized run matches the in-memory one.
    EXPECT_EQ(diarizer.processComplete(file, std::nullopt, true, {})->finalizedPredictions(), whole);
    // processComplete starts over instead of appending to the previous 48 frames: without
    // finalizing, the count is back at 38.
    diarizer.processComplete(recording, std::nullopt, std::nullopt, false, {});
    EXPECT_EQ(diarizer.numFramesProcessed(), 38);
    EXPECT_TRUE(diarizer.finalizeSession());
    EXPECT_EQ(diarizer.timeline()->finalizedPredictions(), whole);
}

TEST_F(LSEENDDiarizerTest, aFailedStepLosesNoTimeAndTheChunksBeforeItReachTheTimeline) {
    std::shared_ptr<test::InstrumentedModel> instrumented;
    LSEENDDiarizer diarizer(model(alternating(), &instrumented));
    LSEENDDiarizer reference(model(alternating()));
    const std::vector<float> samples = audio(3 * chunkSamples + 96);
    // The reference runs the same three steps with no failure.
    reference.process(samples, std::nullopt);

    // With three steps queued, the model fails on its third call, after two steps have run: 8 + 10
    // = 18 frames are kept.
    instrumented->failAtCall = 2;
    EXPECT_THROW(diarizer.process(samples, std::nullopt), MLModelError);
    EXPECT_EQ(diarizer.numFramesProcessed(), 18);
    // process() with no new audio retries the failed step from the chunk still queued and produces
    // its 10 frames.
    const auto retry = diarizer.process();
    ASSERT_TRUE(retry);
    EXPECT_EQ(retry->chunkResult.finalizedFrameCount, 10);
    // Matching the reference shows the failed step neither dropped nor repeated any audio.
    EXPECT_EQ(diarizer.timeline()->finalizedPredictions(), reference.timeline()->finalizedPredictions());

    // Finalizing twice runs the model once.
    EXPECT_TRUE(diarizer.finalizeSession());
    const int calls = instrumented->calls;
    EXPECT_FALSE(diarizer.finalizeSession());
    EXPECT_EQ(instrumented->calls, calls);
}

TEST_F(LSEENDDiarizerTest, cleanupDropsTheModelButKeepsTheTimeline) {
    LSEENDDiarizer diarizer(model(alternating()));
    // One step, 8 frames after warm-up.
    diarizer.process(audio(chunkSamples + 96), std::nullopt);
    diarizer.cleanup();
    EXPECT_FALSE(diarizer.isAvailable());
    EXPECT_FALSE(diarizer.numSpeakers());
    EXPECT_EQ(diarizer.numFramesProcessed(), 8);
    EXPECT_THROW(diarizer.process(), LSEENDError);
    diarizer.initialize(model(alternating()));
    // initialize binds a new timeline, so the frame count kept through cleanup drops to 0.
    EXPECT_EQ(diarizer.numFramesProcessed(), 0);
}

// MARK: - Enrolment

// Every case first enrols "Ann" on a fresh stream: step 0 runs the (empty) queue's silence, steps 1 and 2 her
// audio, where slot 0 speaks. The case's enrolment then runs step 3 (silence) and steps 4 and 5; afterwards one
// more second of audio runs step 6 (the enrolled slot speaking) when the enrolment succeeded and step 3 again when
// it was undone.
struct EnrolmentCase {
    const char* name;
    std::vector<float> step4;
    std::vector<float> step5;
    // The name passed to the case's enrolment; none enrols without a name.
    std::optional<std::string> named;
    // Whether a slot that already has a name may be renamed, as in the overwrite case.
    bool overwrite;
    int failAtCall;                          // -1: none
    std::optional<std::int64_t> enrolled;    // the slot returned, none for no speaker
};

TEST_F(LSEENDDiarizerTest, enrolmentNamesTheBestSlotOrLeavesEverythingAsItWas) {
    const std::vector<EnrolmentCase> cases{
        {"no segment", row(4), row(5), "Bo", false, -1, std::nullopt},
        {"named slot kept", row(4, 0, 0, 8), row(5), "Bo", false, -1, std::nullopt},
        {"named slot overwritten", row(4, 0, 0, 8), row(5), "Bo", true, -1, 0},
        {"unnamed slot before a named one", row(4, 0, 0, 8), row(5, 1, 0, 3), "Bo", false, -1, 1},
        {"without a name", row(4, 0, 0, 8), row(5, 1, 0, 3), std::nullopt, false, -1, 1},
        {"failure", row(4, 0, 0, 8), row(5, 1, 0, 3), "Bo", false, 5, std::nullopt},
    };
    for (const EnrolmentCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Step 6 makes this slot speak: the slot expected from the enrolment, or slot 0 when none
        // is expected.
        const std::int64_t slot = c.enrolled.value_or(0);
        std::shared_ptr<test::InstrumentedModel> instrumented;
        LSEENDDiarizer diarizer(
            model({row(0), row(1, 0, 0, 8), row(2), row(3), c.step4, c.step5, row(6, slot, 0, 8), row(7)},
                  &instrumented));
        const auto ann = diarizer.enrollSpeaker(audio(chunkSamples), std::nullopt, "Ann", false);
        ASSERT_TRUE(ann);
        EXPECT_EQ(ann->index(), 0);
        EXPECT_EQ(ann->name(), "Ann");
        EXPECT_FALSE(diarizer.timeline()->hasSegments());
        EXPECT_EQ(diarizer.numFramesProcessed(), 0);

        // Ann's enrolment made calls 0 to 2, so failAtCall 5 fails this enrolment's last step,
        // step 5.
        instrumented->failAtCall = c.failAtCall;
        std::shared_ptr<DiarizerSpeaker> enrolled;
        if (c.failAtCall >= 0) {
            EXPECT_THROW(diarizer.enrollSpeaker(audio(chunkSamples), 16000.0, c.named, c.overwrite), MLModelError);
        } else {
            enrolled = diarizer.enrollSpeaker(audio(chunkSamples), 16000.0, c.named, c.overwrite);
        }
        const DiarizerTimeline::SpeakerMap speakers = diarizer.timeline()->speakers();
        EXPECT_FALSE(diarizer.timeline()->hasSegments());
        EXPECT_EQ(diarizer.numFramesProcessed(), 0);
        ASSERT_TRUE(speakers.contains(0));
        // Slot 0 loses Ann's name only in the overwrite case.
        EXPECT_EQ(speakers.at(0)->name(), c.enrolled == 0 ? c.named : "Ann");
        if (c.enrolled) {
            ASSERT_TRUE(enrolled);
            EXPECT_EQ(enrolled->index(), *c.enrolled);
            EXPECT_EQ(enrolled->name(), c.named);
        } else {
            EXPECT_FALSE(enrolled);
            // With no slot chosen, no speaker is added beside Ann.
            EXPECT_EQ(speakers.size(), 1u);
        }

        // The stream goes on where the enrolment left it; an enrolled voice comes back under its name.
        diarizer.process(audio(chunkSamples), std::nullopt);
        const std::vector<float> predictions = diarizer.timeline()->finalizedPredictions();
        // The stream resumes without warm-up, so one second adds all 10 frames: 10 frames × 2
        // slots.
        ASSERT_EQ(predictions.size(), 20u);
        // Index 19 is slot 1 at frame 9, silent in steps 3 and 6 alike, so its level shows which
        // step ran.
        EXPECT_EQ(stepOf(predictions[19]), c.enrolled ? 6 : 3);
        if (c.enrolled) {
            diarizer.finalizeSession();
            const auto speaker = diarizer.timeline()->speakers().at(slot);
            EXPECT_EQ(speaker, enrolled);
            EXPECT_EQ(speaker->finalizedSegmentCount(), 1);
        }
    }
}

TEST_F(LSEENDDiarizerTest, aWholeRecordingKeepsEnrolledSpeakersOnlyWhileTheTimelineHasNoSegments) {
    LSEENDDiarizer diarizer(model({row(0), row(1, 1, 0, 8), row(2), row(3), row(4)}));
    ASSERT_TRUE(diarizer.enrollSpeaker(audio(chunkSamples), std::nullopt, "Ann", false));
    diarizer.processComplete(audio(chunkSamples), std::nullopt, std::nullopt, true, {});
    // Zeroed state: step 0 and then 1 again, where slot 1 (Ann) speaks.
    EXPECT_EQ(stepOf(diarizer.timeline()->finalizedPredictions()[0]), 0);
    EXPECT_EQ(diarizer.timeline()->speakers().at(1)->name(), "Ann");
    EXPECT_TRUE(diarizer.timeline()->hasSegments());
    // The timeline now has segments, so this second run drops Ann's name from slot 1.
    diarizer.processComplete(audio(chunkSamples), std::nullopt, std::nullopt, true, {});
    EXPECT_EQ(diarizer.timeline()->speakers().at(1)->name(), std::nullopt);
}

// MARK: - Hub

TEST_F(LSEENDDiarizerTest, aVariantDownloadedFromTheHubLoadsIntoTheDefaultModelsFolder) {
    tallowin::test::FakeModelHub hub;
    // The data folder lies inside the temporary directory, so the download's location below can be
    // checked.
    const tallowin::test::HubEnvironment environment(hub, directory_.path() / "data");
    const std::string hubPath = "optimized/ami/300ms/ls_eend_ami_300ms.mlmodelc";
    hub.addFolder(Repo(Repo::lseendAmi).remotePath(), hubPath,
                  test::lseendTestProgram(metadata_, alternating()).writeBundle(directory_.path() / "staged.mlmodelc"));
    // Constructing from a variant and step size downloads hubPath from the AMI repo into
    // data/Sonoscribe/Models/ls-eend/ami, as the next check shows.
    LSEENDDiarizer diarizer(ModelNames::LSEEND::Variant::ami, ModelNames::LSEEND::StepSize::step300ms);
    EXPECT_TRUE(diarizer.isAvailable());
    EXPECT_TRUE(fs::exists(directory_.path() / "data/Sonoscribe/Models/ls-eend/ami" / hubPath / "model.mil"));
    diarizer.processComplete(audio(chunkSamples), std::nullopt, std::nullopt, true, {});
    // The hub's bundle is the alternating script: two steps give slot 0 frames 0–8 and slot 1
    // frames 8–18.
    EXPECT_EQ(finalizedSpans(*diarizer.timeline()), (std::vector<Span>{{0, 0, 8}, {1, 8, 18}}));
}

}  // namespace
}  // namespace sonoscribe
