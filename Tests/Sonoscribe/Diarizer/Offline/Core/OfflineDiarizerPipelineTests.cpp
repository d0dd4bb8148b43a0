/*
 * Runs the offline diarizer end to end against scripted models served by a fake hub, and checks
 * turns, the speaker database, timings, progress callbacks, log lines and model preparation. SetUp
 * stages a scripted repository on the hub, and the fixture's environment points at a temporary
 * data folder, so a manager that prepares its own models fetches from that hub. localModels builds
 * the same set straight from bundles and bypasses the hub. Recordings come from scriptedRecording
 * over twoVoices, and expectTurns compares each result with twoVoiceTurns to within one frame. The
 * cases cover WAV conversion and temporary-file cleanup, silent input, stage failures, NaN
 * embeddings when exporting, and a damaged first load that is purged and fetched again.
 */
#include <chrono>
#include <cmath>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sndfile.h>

#include "Platform/CoreML/MLModelError.hpp"
#include "Sonoscribe/Diarizer/Offline/Core/OfflineDiarizerManager.hpp"
#include "Sonoscribe/DownloadUtils.hpp"
#include "Sonoscribe/Repo.hpp"
#include "Sonoscribe/Shared/AudioSourceFactory.hpp"
#include "Sonoscribe/Shared/Cancellation.hpp"
#include "Support/CapturedOutput.hpp"
#include "Support/FakeModelHub.hpp"
#include "Support/InstrumentedModel.hpp"
#include "Support/OfflineDiarizerBundles.hpp"
#include "Support/TestAudio.hpp"
#include "Support/TestSupport.hpp"

namespace sonoscribe {
namespace {

namespace fs = std::filesystem;
using tallowin::test::CapturedOutput;
using tallowin::test::FakeModelHub;
using tallowin::test::ScopedEnvironment;
using tallowin::test::TemporaryDirectory;

// Frames of 320 samples (0.02 s) tile the 10 s window exactly, so frame times are sample times.
const test::ScriptedModelShape shape{160000, 500, 320, 7};
// Tolerance for segment bounds in expectTurns: one 320-sample frame at 16000 Hz is 0.02 s.
constexpr double frame = 0.02;
// Maps seconds to script sample positions; the WAV test multiplies its 44.1 kHz times by this to
// test them against turn bounds.
constexpr std::int64_t rate = 16000;

// Voice 1 as local speaker 0, voice 2 as local speaker 1, a pause, voice 1 again; turns change 10 ms after a
// frame starts, so every frame reads one turn.
const std::vector<test::ScriptedTurn> twoVoices{
    {0, 144160, 1, 1}, {160160, 304160, 2, 2}, {336160, 480000, 1, 1}};
// One expected segment: the speaker label and its bounds in seconds.
struct Turn {
    std::string speaker;
    double start, end;
};
// Follows from twoVoices at 16 kHz: 144160 / 16000 = 9.01, 160160 gives 10.01, 304160 gives 19.01,
// 336160 gives 21.01 and 480000 gives 30. The returning voice keeps label S1.
const std::vector<Turn> twoVoiceTurns{{"S1", 0, 9.01}, {"S2", 10.01, 19.01}, {"S1", 21.01, 30}};

class OfflineDiarizerPipeline : public ::testing::Test {
protected:
    void SetUp() override {
        // Offline enforcement is switched off here and in TearDown because the retry test turns it
        // on; left on, hub fetches in later tests would be refused.
        DownloadUtils::setEnforceOffline(false);
        test::serveScriptedOfflineRepository(hub, staging.path() / "offline", shape);
    }
    void TearDown() override { DownloadUtils::setEnforceOffline(false); }

    fs::path repositoryFolder() const {
        // The folder where prepared models land; tests check and damage plda-parameters.json
        // inside it.
        return OfflineDiarizerModels::defaultModelsDirectory() / Repo(Repo::diarizer).folderName();
    }
    // A model set loaded straight from the staged bundles, without the hub.
    OfflineDiarizerModels localModels() {
        // Built under staging/local, apart from the hub's staged copy under staging/offline.
        return test::makeScriptedOfflineModels(staging.path() / "local", shape);
    }

    FakeModelHub hub;
    TemporaryDirectory data;
    TemporaryDirectory staging;

private:
    // Declared after hub and data, so both are already built when this member is constructed, and
    // it is destroyed before them.
    tallowin::test::HubEnvironment environment_{hub, data.path()};
};

// The size check is an ASSERT so a count mismatch stops before indexing. Each segment must match
// the speaker exactly, match its bounds to within a frame, have a quality above 0.9 and carry a
// 256-value embedding.
void expectTurns(const DiarizationResult& result, const std::vector<Turn>& turns) {
    const auto& segments = result.segments();
    ASSERT_EQ(segments.size(), turns.size());
    for (std::size_t i = 0; i < turns.size(); ++i) {
        SCOPED_TRACE("segment " + std::to_string(i));
        EXPECT_EQ(segments[i].speakerId(), turns[i].speaker);
        EXPECT_NEAR(segments[i].startTimeSeconds(), turns[i].start, frame);
        EXPECT_NEAR(segments[i].endTimeSeconds(), turns[i].end, frame);
        EXPECT_GT(segments[i].qualityScore(), 0.9f);
        EXPECT_EQ(segments[i].embedding().size(), 256u);
    }
}

// Every timing must be finite and non-negative, and segmentation and embedding extraction must
// take measurable time. audioLoading is compared exactly: 0.0 for samples passed in memory.
void expectTimings(const DiarizationResult& result, double audioLoading) {
    ASSERT_TRUE(result.timings());
    const PipelineTimings& timings = *result.timings();
    for (const double value : {timings.modelCompilationSeconds(), timings.audioLoadingSeconds(),
                               timings.segmentationSeconds(), timings.embeddingExtractionSeconds(),
                               timings.speakerClusteringSeconds(), timings.postProcessingSeconds(),
                               timings.totalInferenceSeconds(), timings.totalProcessingSeconds()}) {
        EXPECT_TRUE(std::isfinite(value) && value >= 0.0) << value;
    }
    EXPECT_GT(timings.segmentationSeconds(), 0.0);
    EXPECT_GT(timings.embeddingExtractionSeconds(), 0.0);
    EXPECT_EQ(timings.audioLoadingSeconds(), audioLoading);
}

TEST_F(OfflineDiarizerPipeline, PreparesFromTheHubAndDiarizesTwoVoices) {
    OfflineDiarizerManager manager;
    CapturedOutput captured;
    // Log output is copied into the capture so the log lines checked below can be found in
    // captured.error().
    captured.copySystemLog();
    manager.prepareModels();
    ASSERT_TRUE(manager.models());
    // Preparation downloaded the repository into the models directory, including the PLDA
    // parameter file.
    EXPECT_TRUE(fs::exists(repositoryFolder() / "plda-parameters.json"));

    std::vector<std::pair<std::int64_t, std::int64_t>> progress;
    std::set<std::thread::id> progressThreads;
    // 480000 samples is 30 s at 16 kHz.
    const std::vector<float> samples = test::scriptedRecording(480000, twoVoices);
    const DiarizationResult result = manager.process(samples, [&](std::int64_t done, std::int64_t expected) {
        progress.emplace_back(done, expected);
        // Thread ids are collected to show that callbacks run off the calling thread.
        progressThreads.insert(std::this_thread::get_id());
    });
    // The capture is restored before its text is read.
    captured.restore();
    const std::string log = captured.error();

    expectTurns(result, twoVoiceTurns);
    ASSERT_TRUE(result.speakerDatabase());
    ASSERT_EQ(result.speakerDatabase()->size(), 2u);
    // Each speaker's database entry equals the embedding of that speaker's first segment.
    EXPECT_EQ(result.speakerDatabase()->at("S1"), result.segments()[0].embedding());
    EXPECT_EQ(result.speakerDatabase()->at("S2"), result.segments()[1].embedding());
    // Chunk embeddings stay absent unless exposeChunkEmbeddings is set.
    EXPECT_FALSE(result.chunkEmbeddings());
    // 0.0 because the samples were passed in memory and not loaded from a file.
    expectTimings(result, 0.0);
    EXPECT_EQ(result.timings()->modelCompilationSeconds(), manager.models()->compilationDuration);

    // One progress call per window (30 s in 2 s hops), in order, away from the caller's thread.
    ASSERT_EQ(progress.size(), 15u);
    for (std::size_t i = 0; i < progress.size(); ++i) {
        // Call i carries (i + 1, 15): the done count rises by one each time and the expected total
        // never changes.
        EXPECT_EQ(progress[i], std::make_pair(static_cast<std::int64_t>(i + 1), std::int64_t{15}));
    }
    EXPECT_FALSE(progressThreads.contains(std::this_thread::get_id()));

    for (const char* line : {"Offline diarizer models initialized", "Segmentation model prewarmed in ",
                             "Embedding stack prewarmed in ", "Offline diarizer models loaded from ",
                             "Segmentation completed in ", "s (async)", "Embedding extraction produced ",
                             "embeddings (NaN filtered)", "Clustering completed in ", " centroids (assignment histogram: [0: "}) {
        EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
    }
    // A clean run logs no errors or warnings.
    EXPECT_EQ(log.find("[ERROR]"), std::string::npos) << log;
    EXPECT_EQ(log.find("[WARN]"), std::string::npos) << log;

    // A second preparation only logs that it skips; a forced one purges and fetches again.
    hub.clearRequests();
    CapturedOutput again;
    again.copySystemLog();
    manager.prepareModels();
    // Zero file requests show that the already-prepared manager loaded nothing.
    EXPECT_EQ(hub.fileRequestCount(), 0u);
    manager.prepareModels(std::nullopt, std::nullopt, true);
    again.restore();
    EXPECT_NE(again.error().find("Offline diarizer models already prepared; skipping load"), std::string::npos);
    // More than four file requests show that the forced preparation fetched the repository again.
    EXPECT_GT(hub.fileRequestCount(), 4u);
}

TEST_F(OfflineDiarizerPipeline, ExportsEmbeddingsAndExposesChunkEmbeddings) {
    TemporaryDirectory folder;
    const fs::path path = folder.path() / "embeddings.json";
    OfflineDiarizerConfig config;
    // Setting an export path makes the run write one JSON record per chunk embedding.
    config.exportSettings.embeddingsPath = path.string();
    config.exposeChunkEmbeddings = true;
    OfflineDiarizerManager manager(config);
    // initialize hands over locally built models, so no hub preparation happens.
    manager.initialize(localModels());
    const DiarizationResult result = manager.process(test::scriptedRecording(480000, twoVoices));
    expectTurns(result, twoVoiceTurns);

    ASSERT_TRUE(result.chunkEmbeddings());
    const auto& chunks = *result.chunkEmbeddings();
    // Parsed as an ordered array so that record i can be paired with chunk embedding i.
    const auto records = nlohmann::ordered_json::parse(tallowin::test::readFile(path));
    ASSERT_EQ(records.size(), chunks.size());
    ASSERT_GE(chunks.size(), 12u);
    for (std::size_t i = 0; i < chunks.size(); ++i) {
        const ExportPayload record = ExportPayload::fromJSON(records[i]);
        // cluster is zero-based and labels are one-based: cluster 1 must carry speaker S2.
        EXPECT_EQ(chunks[i].speakerId(), "S" + std::to_string(record.cluster + 1));
        EXPECT_EQ(record.chunkIndex, chunks[i].chunkIndex());
        EXPECT_EQ(record.embedding256, chunks[i].embedding256());
        // Voice 1 speaks as local speaker 0, voice 2 as local speaker 1.
        EXPECT_EQ(record.cluster, record.speakerIndex) << "record " << i;
    }
}

TEST_F(OfflineDiarizerPipeline, DiarizesAStereoWavFileAt44kHzAndRemovesItsTemporaryFile) {
    TemporaryDirectory temporary;
    // TMPDIR points at an empty folder, so any conversion file lands there and an empty folder
    // afterwards proves it was removed.
    const ScopedEnvironment tmpdir("TMPDIR", temporary.path().c_str());
    // The same script at 44.1 kHz; the channels average to it.
    std::vector<float> interleaved;
    constexpr double seconds = 30.0;
    // 30 s × 44100 = 1,323,000 stereo frames.
    for (std::int64_t i = 0; i < static_cast<std::int64_t>(seconds * 44100); ++i) {
        const double t = static_cast<double>(i) / 44100;
        float code = 0;
        for (const test::ScriptedTurn& turn : twoVoices) {
            // Each 44.1 kHz time is mapped to a 16 kHz script position. For example, i = 397000
            // gives t ≈ 9.0023 s and position ≈ 144036.3, which is still below 144160 and so still
            // in the first turn.
            if (t * rate >= static_cast<double>(turn.start) && t * rate < static_cast<double>(turn.end)) {
                code = test::scriptedSample(turn.powersetClass, turn.voice);
            }
        }
        // Left at 1.5 and right at 0.5 average to exactly 1.0 × code, so a mono mix reproduces the
        // script.
        interleaved.push_back(1.5f * code);
        interleaved.push_back(0.5f * code);
    }
    const fs::path wav = staging.path() / "two-voices.wav";
    tallowin::test::writeAudioFile(wav, SF_FORMAT_WAV | SF_FORMAT_FLOAT, 44100, 2, interleaved);

    OfflineDiarizerManager manager;  // prepares its models from the hub on the first run
    const DiarizationResult result = manager.process(wav);
    expectTurns(result, twoVoiceTurns);
    ASSERT_TRUE(result.timings());
    // Loading from a file takes measurable time, unlike the in-memory 0.0 of the first test.
    EXPECT_GT(result.timings()->audioLoadingSeconds(), 0.0);
    EXPECT_TRUE(fs::is_empty(temporary.path()));

    // A run that fails after the conversion removes the file too; an unreadable file runs no model.
    OfflineDiarizerConfig exporting;
    // The parent folder does not exist, so the export throws filesystem_error after the WAV has
    // already been converted.
    exporting.exportSettings.embeddingsPath = (staging.path() / "missing" / "e.json").string();
    OfflineDiarizerManager failing(exporting);
    failing.initialize(localModels());
    EXPECT_THROW(failing.process(wav), fs::filesystem_error);
    EXPECT_TRUE(fs::is_empty(temporary.path()));
    // A file that is not audio at all.
    tallowin::test::writeFile(staging.path() / "noise.wav", "not audio");
    auto models = localModels();
    // Instrumenting segmentation lets the test count its predictions.
    const auto segmentation = test::instrument(models.segmentationModel);
    manager.initialize(models);
    EXPECT_THROW(manager.process(staging.path() / "noise.wav"), AudioSourceError);
    // Zero segmentation calls: the failed read ends the run before any segmentation prediction.
    EXPECT_EQ(segmentation->calls, 0);
    EXPECT_TRUE(fs::is_empty(temporary.path()));
}

TEST_F(OfflineDiarizerPipeline, SilenceShortAndSingleEmbeddingRecordings) {
    OfflineDiarizerManager manager;
    manager.initialize(localModels());
    struct Case {
        const char* name;
        std::vector<float> samples;
        std::int64_t expectedChunks;
    };
    // 480000 samples reports 15 chunks. 20000 samples (1.25 s) is shorter than one hop and reports
    // 1. Empty input makes no progress call at all.
    const Case cases[] = {
        {"30 s of silence", std::vector<float>(480000, 0.0f), 15},
        {"shorter than one hop", std::vector<float>(20000, 0.0f), 1},
        {"empty", {}, 1},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        std::vector<std::int64_t> expected;
        try {
            // Only the total from each progress call is kept.
            manager.process(row.samples, [&](std::int64_t, std::int64_t total) { expected.push_back(total); });
            // Reaching this line means silent input produced a result instead of noSpeechDetected.
            ADD_FAILURE() << "diarized";
        } catch (const OfflineDiarizationError& error) {
            EXPECT_EQ(error.kind(), OfflineDiarizationError::Kind::noSpeechDetected);
        }
        // All progress calls report one and the same total; empty input reports none.
        EXPECT_EQ(std::set<std::int64_t>(expected.begin(), expected.end()).size(), row.samples.empty() ? 0u : 1u);
        if (!expected.empty()) {
            EXPECT_EQ(expected.front(), row.expectedChunks);
        }
    }
    // 2.5 s of one voice: a single embedding skips agglomerative clustering and still goes through VBx.
    OfflineDiarizerConfig exposing;
    exposing.exposeChunkEmbeddings = true;
    OfflineDiarizerManager single(exposing);
    single.initialize(localModels());
    // 40000 samples is 2.5 s of a single turn, which yields exactly one chunk embedding.
    const DiarizationResult result = single.process(test::scriptedRecording(40000, {{0, 40000, 1, 3}}));
    expectTurns(result, {{"S1", 0, 2.5}});
    ASSERT_TRUE(result.chunkEmbeddings());
    EXPECT_EQ(result.chunkEmbeddings()->size(), 1u);
}

TEST_F(OfflineDiarizerPipeline, AStageFailureEndsTheRunWithThatFailure) {
    OfflineDiarizerConfig config;
    config.embedding.batchSize = 1;  // one window at a time, so extraction runs while segmentation does
    // 960000 samples is 60 s of one voice, enough windows that both stages are still running when
    // the failure hits.
    const std::vector<float> samples = test::scriptedRecording(960000, {{0, 960000, 1, 1}});
    struct Case {
        const char* name;
        bool segmentationFails;
        int failAtCall;
    };
    // Both stages' first prediction is a warm-up; the embedding model's call k + 1 is window k.
    for (const Case& row : {Case{"embedding model on window 3", false, 4}, Case{"segmentation model", true, 1}}) {
        SCOPED_TRACE(row.name);
        OfflineDiarizerModels models = localModels();
        // The chosen stage's model is wrapped so that it throws on a given call.
        const auto failing = test::instrument(row.segmentationFails ? models.segmentationModel : models.embeddingModel);
        // 4 fails the embedding model on window 3. 1 fails the segmentation model on its first
        // prediction.
        failing->failAtCall = row.failAtCall;
        OfflineDiarizerManager manager(config);
        manager.initialize(models);
        const auto started = std::chrono::steady_clock::now();
        try {
            manager.process(samples);
            ADD_FAILURE() << "diarized";
        } catch (const CancellationError&) {
            ADD_FAILURE() << "the cancellation came back instead of the failure";
        } catch (const MLModelError& error) {
            // The injected error must reach the caller unchanged.
            EXPECT_STREQ(error.what(), "injected failure");
        }
        // The run must end promptly instead of waiting on the stage that did not fail.
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(60));
        // A failed run leaves the manager holding the same models it was given.
        EXPECT_EQ(manager.models()->segmentationModel, models.segmentationModel);
    }
}

TEST_F(OfflineDiarizerPipeline, ANaNEmbeddingFailsOnlyAnExportingRun) {
    TemporaryDirectory folder;
    const fs::path path = folder.path() / "embeddings.json";
    // Existing content, used to show that a failed export leaves the file untouched.
    tallowin::test::writeFile(path, "an older export");
    for (const bool exporting : {false, true}) {
        SCOPED_TRACE(exporting ? "exporting" : "not exporting");
        OfflineDiarizerModels models = localModels();
        const auto embedding = test::instrument(models.embeddingModel);
        // Declared inside the loop, so the counter restarts for each run.
        int call = 0;
        embedding->rewriteOutput = [&](MLFeatureDictionary& features) {
            // The fourth output the embedding model returns gets NaN in its first element.
            if (call++ == 3) features.at("embedding").multiArrayValue()->setValue(0, std::nan(""));
        };
        OfflineDiarizerConfig config;
        if (exporting) config.exportSettings.embeddingsPath = path.string();
        OfflineDiarizerManager manager(config);
        manager.initialize(models);
        const std::vector<float> samples = test::scriptedRecording(480000, twoVoices);
        if (exporting) {
            // When exporting, the NaN embedding fails the run with invalid_argument before the old
            // file is overwritten.
            EXPECT_THROW(manager.process(samples), std::invalid_argument);
            EXPECT_EQ(tallowin::test::readFile(path), "an older export");
        } else {
            // Without export the NaN embedding is filtered and the turns come out as usual.
            expectTurns(manager.process(samples), twoVoiceTurns);
        }
    }
}

TEST_F(OfflineDiarizerPipeline, AFailedFirstLoadIsPurgedAndRetriedOnce) {
    // A set whose parameter file is damaged fails to load; the retry fetches the whole repository again.
    OfflineDiarizerModels::load();
    // Truncated JSON makes the parameter file fail to parse.
    tallowin::test::writeFile(repositoryFolder() / "plda-parameters.json", "{\"tensors\": ");
    hub.clearRequests();
    OfflineDiarizerManager manager;
    CapturedOutput captured;
    captured.copySystemLog();
    manager.prepareModels();
    captured.restore();
    ASSERT_TRUE(manager.models());
    // After the retry, the parameters are loaded in full: 128 psi values.
    EXPECT_EQ(manager.models()->pldaPsi.size(), 128u);
    EXPECT_GT(hub.fileRequestCount(), 4u);
    for (const char* line : {"[ERROR] [Sonoscribe.OfflineDiarizer] Initial offline diarizer model load failed: ",
                             "Attempting fallback download and compilation", "Fallback download + compile completed in "}) {
        EXPECT_NE(captured.error().find(line), std::string::npos) << line << "\n" << captured.error();
    }

    // Offline, the retry cannot fetch: its error is the one thrown, and nothing is stored.
    tallowin::test::writeFile(repositoryFolder() / "plda-parameters.json", "{\"tensors\": ");
    // Offline enforcement makes the fallback download fail; process prepares models on its own
    // first run.
    DownloadUtils::setEnforceOffline(true);
    OfflineDiarizerManager offline;
    CapturedOutput again;
    try {
        offline.process(test::scriptedRecording(48000, twoVoices));
        ADD_FAILURE() << "diarized";
    } catch (const nlohmann::json::exception&) {
        ADD_FAILURE() << "the first error came back";
    } catch (const std::exception&) {
    }
    again.restore();
    EXPECT_FALSE(offline.models());
    // The purged folder stays gone, because the fallback could not fetch it again.
    EXPECT_FALSE(fs::exists(repositoryFolder()));
    EXPECT_NE(again.error().find("[ERROR] [Sonoscribe.OfflineDiarizer] Fallback offline diarizer model load failed: "),
              std::string::npos)
        << again.error();
}

}  // namespace
}  // namespace sonoscribe
