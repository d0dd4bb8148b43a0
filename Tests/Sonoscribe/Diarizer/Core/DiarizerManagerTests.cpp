/*
 * Runs DiarizerManager on synthetic coded recordings. The pipeline fixture loads the coded
 * segmentation and embedding models once per suite into a temporary folder, and each test builds
 * fresh initialised managers from them; the end-to-end fixture publishes the same models to a fake
 * model hub and downloads them. Tests cover lifecycle errors, window slicing by chunkDuration and
 * chunkOverlap, refusal of windows that cannot advance, run-length and activity thresholds,
 * overlap masking, debug reports, what survives a failing window, single-clip embedding, and
 * speaker ids kept across windows and calls, scored with DER.
 */
#include "Sonoscribe/Diarizer/Core/DiarizerManager.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "Platform/CoreML/MLModelError.hpp"
#include "Sonoscribe/Diarizer/Core/DiarizerError.hpp"
#include "Sonoscribe/Diarizer/DiarizationDER.hpp"
#include "Sonoscribe/DownloadUtils.hpp"
#include "Support/DiarizerBundles.hpp"
#include "Support/FakeModelHub.hpp"
#include "Support/InstrumentedModel.hpp"
#include "Support/TestSupport.hpp"

using namespace sonoscribe;
using sonoscribe::test::CodedSpan;
using sonoscribe::test::codedFrameTime;
using tallowin::test::TemporaryDirectory;

namespace {

// A segment reduced to its id and times; operator<< lets gtest print mismatches readably.
struct Seg {
    std::string speaker;
    float start;
    float end;
    friend bool operator==(const Seg&, const Seg&) = default;
    friend std::ostream& operator<<(std::ostream& out, const Seg& s) {
        return out << s.speaker << " " << s.start << "-" << s.end;
    }
};

// Keeps the result's segment order and drops embeddings and scores.
std::vector<Seg> summary(const DiarizationResult& result) {
    std::vector<Seg> segments;
    for (const TimedSpeakerSegment& segment : result.segments()) {
        segments.push_back({segment.speakerId(), segment.startTimeSeconds(), segment.endTimeSeconds()});
    }
    return segments;
}

// The segment a run of frames [first, end) of a window gives, shifted by `atTime`.
Seg expected(const std::string& speaker, std::int64_t window, std::int64_t first, std::int64_t end, double atTime = 0) {
    // end is exclusive, so the segment ends at the time of frame end itself.
    return {speaker, static_cast<float>(codedFrameTime(window, first) + atTime),
            static_cast<float>(codedFrameTime(window, end) + atTime)};
}

// 256 values, the length of the embeddings these tests compare against.
std::vector<float> oneHot(std::size_t position) {
    std::vector<float> values(256, 0.0f);
    values[position] = 1.0f;
    return values;
}

// Returns the kind of the DiarizerError that call throws; other exceptions pass through. If
// nothing is thrown the failure is recorded and a kind no test here expects is returned.
DiarizerError::Kind kindOf(const std::function<void()>& call) {
    try {
        call();
    } catch (const DiarizerError& error) {
        return error.kind();
    }
    ADD_FAILURE() << "no DiarizerError";
    return DiarizerError::Kind::invalidArrayBounds;
}

class DiarizerManagerPipeline : public ::testing::Test {
protected:
    // Models are loaded once and shared by every test in the suite; teardown releases them before
    // the folder holding their files.
    static void SetUpTestSuite() {
        folder_ = std::make_unique<TemporaryDirectory>();
        models_ = std::make_unique<DiarizerModels>(test::loadCodedDiarizerModels(folder_->path()));
    }
    static void TearDownTestSuite() {
        models_.reset();
        folder_.reset();
    }

    // Each call gives a separate manager, so learnt speakers never carry over between tests.
    static std::unique_ptr<DiarizerManager> manager(DiarizerConfig config = DiarizerConfig::defaultConfig()) {
        auto made = std::make_unique<DiarizerManager>(config);
        made->initialize(*models_);
        return made;
    }

    static std::unique_ptr<TemporaryDirectory> folder_;
    static std::unique_ptr<DiarizerModels> models_;
};

std::unique_ptr<TemporaryDirectory> DiarizerManagerPipeline::folder_;
std::unique_ptr<DiarizerModels> DiarizerManagerPipeline::models_;

// An uninitialised manager is unavailable, already holds thresholds 0.7 * 1.2 and 0.7 * 0.8, and
// refuses both entry points with notInitialized. Once initialised, a 44100 Hz rate is refused as
// invalidAudioData. cleanup drops the segmentation model and availability but keeps the embedding
// extractor and known speakers, and initialising with empty models throws invalid_argument.
TEST_F(DiarizerManagerPipeline, LifecycleAndInputsAreCheckedBeforeAnyWork) {
    DiarizerManager fresh;
    EXPECT_FALSE(fresh.isAvailable());
    EXPECT_EQ(fresh.speakerManager().speakerThreshold, 0.7f * 1.2f);
    EXPECT_EQ(fresh.speakerManager().embeddingThreshold, 0.7f * 0.8f);
    const std::vector<float> audio(32000, 0.0f);
    EXPECT_EQ(kindOf([&] { fresh.performCompleteDiarization(audio); }), DiarizerError::Kind::notInitialized);
    EXPECT_EQ(kindOf([&] { fresh.extractSpeakerEmbedding(audio); }), DiarizerError::Kind::notInitialized);

    fresh.initialize(*models_);
    EXPECT_TRUE(fresh.isAvailable());
    EXPECT_EQ(fresh.segmentationModel(), models_->segmentationModel);
    EXPECT_EQ(kindOf([&] { fresh.performCompleteDiarization(audio, 44100); }), DiarizerError::Kind::invalidAudioData);

    fresh.initializeKnownSpeakers({Speaker("alice", "Alice", oneHot(9), 5, std::nullopt, std::nullopt, false)});
    fresh.cleanup();
    EXPECT_FALSE(fresh.isAvailable());
    EXPECT_FALSE(fresh.segmentationModel());
    EXPECT_TRUE(fresh.embeddingExtractor());
    EXPECT_TRUE(fresh.speakerManager().hasSpeaker("alice"));
    EXPECT_EQ(kindOf([&] { fresh.performCompleteDiarization(audio); }), DiarizerError::Kind::notInitialized);
    EXPECT_THROW(fresh.initialize(DiarizerModels{}), std::invalid_argument);
}

// The ramp makes each window's first sample reveal its start: 10 s windows step 160000 samples,
// 10.4 s with 2.5 s overlap steps 112000, and 10.5 s steps 176000. Each segmentation input holds
// at most 160000 real samples; the last holds what remains (400000 - 352000 = 48000) followed by
// zeros, and empty audio runs no window.
TEST_F(DiarizerManagerPipeline, WindowsFollowTheRoundedDurationAndOverlap) {
    struct Case {
        float duration;
        float overlap;
        std::int64_t samples;
        std::vector<float> starts;        // first sample of each window's audio (a ramp: sample i holds i + 1)
        std::vector<std::int64_t> heard;  // samples of real audio in each window's segmentation input
    };
    for (const Case& c : {Case{10, 0, 400000, {1, 160001, 320001}, {160000, 160000, 80000}},
                          Case{10.4f, 2.5f, 400000, {1, 112001, 224001, 336001}, {160000, 160000, 160000, 64000}},
                          Case{10.5f, 0, 400000, {1, 176001, 352001}, {160000, 160000, 48000}},
                          Case{10, 0, 0, {}, {}}}) {
        SCOPED_TRACE(std::to_string(c.duration) + " s windows overlapping " + std::to_string(c.overlap) + " s");
        std::vector<float> ramp(static_cast<std::size_t>(c.samples));
        for (std::size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<float>(i + 1);
        DiarizerModels models = *models_;
        auto segmentation = test::instrument(models.segmentationModel);
        std::vector<float> starts;
        std::vector<std::int64_t> heard;
        // Ramp values are never zero, so the non-zero count is the number of real samples in that
        // window's input.
        segmentation->onInput = [&](const MLFeatureProvider& input) {
            const auto audio = input.featureValue("audio")->multiArrayValue();
            starts.push_back(static_cast<float>(audio->value(std::size_t{0})));
            std::int64_t nonZero = 0;
            for (std::size_t i = 0; i < audio->count(); ++i) nonZero += audio->value(i) != 0.0 ? 1 : 0;
            heard.push_back(nonZero);
        };
        DiarizerConfig config;
        config.chunkDuration = c.duration;
        config.chunkOverlap = c.overlap;
        DiarizerManager diarizer(config);
        diarizer.initialize(models);
        const DiarizationResult result = diarizer.performCompleteDiarization(ramp);
        EXPECT_EQ(starts, c.starts);
        EXPECT_EQ(heard, c.heard);
        EXPECT_TRUE(result.segments().empty());  // every frame scores as two speakers at once
    }
}

// Every case must throw rather than loop: the first seven, including NaN, infinite and 1e30
// durations, report the overlap message, and 0.4 s with overlap -1 reports the one-second minimum.
TEST_F(DiarizerManagerPipeline, AWindowStepThatDoesNotAdvanceIsRefused) {
    // Each call runs in a child that an alarm ends, so an endless window loop fails instead of hanging.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // The child prints each outcome in brackets; the regex must match the whole sequence, so a
    // case that did not throw, or threw another message, breaks the match.
    EXPECT_EXIT(
        {
            ::alarm(60);
            struct Case {
                float duration;
                float overlap;
            };
            for (const Case& c : {Case{10, 10}, Case{10, 12}, Case{10.4f, 9.6f}, Case{nan, 0}, Case{inf, 0},
                                  Case{10, nan}, Case{1e30f, 0}, Case{0.4f, -1}}) {
                DiarizerConfig config;
                config.chunkDuration = c.duration;
                config.chunkOverlap = c.overlap;
                try {
                    manager(config)->performCompleteDiarization(std::vector<float>(32000, 0.0f));
                    std::fprintf(stderr, "[no error]");
                } catch (const DiarizerError& error) {
                    std::fprintf(stderr, "[%s]", error.what());
                }
            }
            std::exit(0);
        },
        testing::ExitedWithCode(0),
        "(\\[Processing failed: chunkOverlap must be less than chunkDuration\\]){7}"
        "\\[Processing failed: chunkDuration must be at least 1 second\\]");
}

// The shorter second run is dropped, while the longer one becomes its own segment; both runs carry
// id 1, so the gap between them is not bridged.
TEST_F(DiarizerManagerPipeline, RunsShorterThanASecondAreDroppedAndGapsNeverJoin) {
    struct Case {
        std::int64_t secondRun;
        std::vector<Seg> segments;
    };
    // One voice: a 100-frame run, a 5-frame gap, then a run of 59 frames (0.996 s) or 60 frames (1.0125 s).
    for (const Case& c : {Case{59, {expected("1", 0, 0, 100)}},
                          Case{60, {expected("1", 0, 0, 100), expected("1", 0, 105, 165)}}}) {
        SCOPED_TRACE(c.secondRun);
        const auto audio = test::codedRecording(160000, {{0, 0, 100, 1, 1}, {0, 105, 105 + c.secondRun, 1, 1}});
        EXPECT_EQ(summary(manager()->performCompleteDiarization(audio)), c.segments);
    }
}

TEST_F(DiarizerManagerPipeline, OverlappedFramesLeaveTheEmbeddingMasks) {
    // Speaker 0 alone in frames 0-99 (voice 1), then with speaker 1 in frames 100-299 (voice 5 there); speaker 1
    // is never alone.
    const auto audio = test::codedRecording(160000, {{0, 0, 100, 1, 1}, {0, 100, 300, 4, 5}});
    auto diarizer = manager();
    const DiarizationResult result = diarizer->performCompleteDiarization(audio);
    ASSERT_EQ(summary(result), std::vector{expected("1", 0, 0, 300)});
    EXPECT_EQ(result.segments()[0].embedding(), oneHot(1));             // voice 5 never reached the mask
    EXPECT_FLOAT_EQ(result.segments()[0].qualityScore(), 300.0f / 300.0f * 0.1f);
    EXPECT_EQ(diarizer->speakerManager().speakerCount(), 1U);          // speaker 1's mask weighed 0
}

// Ten frames give neither a speaker nor a segment while eleven give one of each, so for this
// setting the boundary sits exactly at ten frames.
TEST_F(DiarizerManagerPipeline, ActivityMustExceedTheGate) {
    DiarizerConfig config;
    config.minSpeechDuration = 0.1f;  // 6 frames
    for (const std::int64_t frames : {10, 11}) {
        SCOPED_TRACE(frames);
        auto diarizer = manager(config);
        const auto result = diarizer->performCompleteDiarization(test::codedRecording(160000, {{0, 0, frames, 1, 1}}));
        EXPECT_EQ(diarizer->speakerManager().speakerCount(), frames == 10 ? 0U : 1U);
        EXPECT_EQ(result.segments().size(), frames == 10 ? 0U : 1U);
    }
}

// Without debugMode the result carries no database, timings or chunk embeddings. With it the
// database lists the known speaker then the learnt one, timings hold the models' compilation time,
// zero audio loading, positive segmentation and embedding times, and a total no smaller than
// inference. Empty audio still reports timings with zero inference and both speakers.
TEST_F(DiarizerManagerPipeline, DebugModeReportsTheWholeDatabaseAndTheTimings) {
    const auto audio = test::codedRecording(160000, {{0, 0, 200, 1, 3}});
    const Speaker alice("alice", "Alice", oneHot(9), 5, std::nullopt, std::nullopt, false);

    auto quiet = manager();
    const DiarizationResult plain = quiet->performCompleteDiarization(audio);
    EXPECT_EQ(plain.segments().size(), 1U);
    EXPECT_FALSE(plain.speakerDatabase());
    EXPECT_FALSE(plain.timings());
    EXPECT_FALSE(plain.chunkEmbeddings());

    DiarizerConfig config;
    config.debugMode = true;
    auto debug = manager(config);
    debug->initializeKnownSpeakers({alice});
    const DiarizationResult result = debug->performCompleteDiarization(audio);
    ASSERT_TRUE(result.speakerDatabase());
    EXPECT_EQ(*result.speakerDatabase(), (DiarizationResult::SpeakerDatabase{{"alice", oneHot(9)}, {"1", oneHot(3)}}));
    EXPECT_FALSE(result.chunkEmbeddings());
    ASSERT_TRUE(result.timings());
    const PipelineTimings& timings = *result.timings();
    EXPECT_EQ(timings.modelCompilationSeconds(), models_->compilationDuration);
    EXPECT_EQ(timings.audioLoadingSeconds(), 0.0);
    EXPECT_GT(timings.segmentationSeconds(), 0.0);
    EXPECT_GT(timings.embeddingExtractionSeconds(), 0.0);
    EXPECT_GE(timings.totalProcessingSeconds(), timings.totalInferenceSeconds());

    const DiarizationResult empty = debug->performCompleteDiarization({});
    EXPECT_TRUE(empty.segments().empty());
    ASSERT_TRUE(empty.timings());
    EXPECT_EQ(empty.timings()->totalInferenceSeconds(), 0.0);
    EXPECT_EQ(empty.speakerDatabase()->size(), 2U);
}

// Segmentation is set to fail at call 1; the model's MLModelError reaches the caller unwrapped,
// and the speaker learnt from the first window stays while window 1's voice never becomes one.
TEST_F(DiarizerManagerPipeline, AFailingWindowKeepsWhatEarlierWindowsLearnt) {
    DiarizerModels models = *models_;
    test::instrument(models.segmentationModel)->failAtCall = 1;
    DiarizerManager diarizer;
    diarizer.initialize(models);
    const auto audio = test::codedRecording(400000, {{0, 0, 200, 1, 1}, {1, 0, 200, 1, 2}});
    EXPECT_THROW(diarizer.performCompleteDiarization(audio), MLModelError);
    EXPECT_EQ(diarizer.speakerManager().speakerIds(), std::vector<std::string>{"1"});
}

TEST_F(DiarizerManagerPipeline, AWholeClipGivesOneEmbedding) {
    auto diarizer = manager();
    EXPECT_EQ(diarizer->extractSpeakerEmbedding(std::vector<float>(48000, 4.0f)), oneHot(4));

    // Without a described "segments" output the frame count is unknown.
    TemporaryDirectory folder;
    DiarizerModels models = *models_;
    models.segmentationModel = MLModel::load(
        test::writeCodedSegmentationBundle(folder.path() / "Scores.mlmodelc", {7, false, "scores"}));
    DiarizerManager unknown;
    unknown.initialize(models);
    // Reaching the next line means extractSpeakerEmbedding returned without throwing.
    try {
        unknown.extractSpeakerEmbedding(std::vector<float>(48000, 4.0f));
        ADD_FAILURE() << "embedded without a frame count";
    } catch (const DiarizerError& error) {
        EXPECT_STREQ(error.what(),
                     "Processing failed: Cannot determine segmentation frame count from model output shape");
    }
}

// Three voices over 25 s: window 0 holds voices 1 and 2, window 1 voices 2 and 3, the half window 2 voice 1.
const std::vector<CodedSpan> threeVoices = {
    {0, 30, 230, 1, 1}, {0, 300, 500, 2, 2}, {1, 50, 250, 1, 2}, {1, 320, 560, 3, 3}, {2, 10, 200, 2, 1}};
// Maps a span's voice number to its reference label; index 0 is unused because voices start at 1.
const std::vector<std::string> threeVoiceLabels = {"", "A", "B", "C"};

// Each test gets its own hub and folders. SetUp allows network access, points the environment at
// the hub, then publishes the coded repository so DiarizerModels::download finds it; environment_
// is declared last, so it is destroyed before the hub and folders.
class DiarizerManagerEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        DownloadUtils::setEnforceOffline(false);
        environment_ = std::make_unique<tallowin::test::HubEnvironment>(hub, data.path());
        test::publishCodedDiarizerRepository(hub, staging.path());
    }

    tallowin::test::FakeModelHub hub;
    TemporaryDirectory data;
    TemporaryDirectory staging;

private:
    std::unique_ptr<tallowin::test::HubEnvironment> environment_;
};

// The same manager runs twice, the second time at atTime 100 s: segments shift by 100 s, voices
// keep ids 1, 2 and 3 across windows and across calls, the database stays at three speakers, and
// DER against the reference is zero with 1, 2 and 3 mapped to A, B and C.
TEST_F(DiarizerManagerEndToEnd, ThreeVoicesKeepTheirIdsAcrossWindowsAndCalls) {
    DiarizerManager diarizer;
    diarizer.initialize(DiarizerModels::download());
    const auto audio = test::codedRecording(400000, threeVoices);

    for (const double atTime : {0.0, 100.0}) {
        SCOPED_TRACE(atTime);
        const DiarizationResult result = diarizer.performCompleteDiarization(audio, 16000, atTime);
        EXPECT_EQ(summary(result), (std::vector{expected("1", 0, 30, 230, atTime), expected("2", 0, 300, 500, atTime),
                                                expected("2", 1, 50, 250, atTime), expected("3", 1, 320, 560, atTime),
                                                expected("1", 2, 10, 200, atTime)}));
        EXPECT_EQ(diarizer.speakerManager().speakerCount(), 3U);

        std::vector<DERSpeakerSegment> reference;
        for (const CodedSpan& span : threeVoices) {
            reference.emplace_back(threeVoiceLabels[static_cast<std::size_t>(span.voice)],
                                   codedFrameTime(span.window, span.firstFrame) + atTime,
                                   codedFrameTime(span.window, span.endFrame) + atTime);
        }
        std::vector<DERSpeakerSegment> hypothesis;
        for (const TimedSpeakerSegment& segment : result.segments()) {
            hypothesis.emplace_back(segment.speakerId(), segment.startTimeSeconds(), segment.endTimeSeconds());
        }
        const DERResult score = DiarizationDER::compute(reference, hypothesis, 0.016875, 0.0);
        EXPECT_EQ(score.der(), 0.0);
        EXPECT_EQ(score.mapping(), (std::map<std::string, std::string>{{"1", "A"}, {"2", "B"}, {"3", "C"}}));
    }
}

}  // namespace
