/*
 * Tests how OfflineDiarizerModels finds and decodes the PLDA psi file and how it loads the models
 * from a fake model hub. Next it runs a scripted thirty-second recording through segmentation on
 * one thread while the embedding extractor consumes the chunks on another. The resulting
 * embeddings are checked against values recomputed from the script with the same mask rules. A
 * fixture resets the process-wide offline switch around every hub test. The last test checks that
 * a damaged filter bank is downloaded again only when offline mode is off.
 */
#include "Sonoscribe/Diarizer/Offline/Core/OfflineDiarizerModels.hpp"

#include <cmath>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "Sonoscribe/Diarizer/Offline/Core/OfflineDiarizerTypes.hpp"
#include "Sonoscribe/Diarizer/Offline/Extraction/OfflineEmbeddingExtractor.hpp"
#include "Sonoscribe/Diarizer/Offline/Segmentation/OfflineSegmentationProcessor.hpp"
#include "Sonoscribe/DownloadUtils.hpp"
#include "Sonoscribe/Repo.hpp"
#include "Support/CapturedOutput.hpp"
#include "Support/FakeModelHub.hpp"
#include "Support/OfflineDiarizerBundles.hpp"
#include "Support/TestSupport.hpp"

namespace sonoscribe {
namespace {

namespace fs = std::filesystem;
using tallowin::test::CapturedOutput;
using tallowin::test::FakeModelHub;
using tallowin::test::TemporaryDirectory;
using tallowin::test::writeFile;

// Each placement below adds a higher-priority candidate than the one before, so every call returns
// the newest file.
TEST(OfflineDiarizerModels, ReadsPsiFromTheFirstParameterFileItFinds) {
    TemporaryDirectory base;
    const Repo repo = Repo::diarizer;
    const auto place = [&](const fs::path& folder, const std::vector<float>& values) {
        writeFile(folder / "plda-parameters.json", test::pldaParametersJson(test::float32Bytes(values)));
    };
    try {
        // An empty folder has no candidate, and the error names the base folder.
        OfflineDiarizerModels::loadPLDAPsi(base.path());
        FAIL() << "found parameters in an empty folder";
    } catch (const OfflineDiarizationError& error) {
        EXPECT_EQ(error.message(), "PLDA parameters file not found in " + base.path().string());
    }
    // Candidates in order: base, repository folder, hub name, repository folder + "-offline".
    place(base.path() / (repo.folderName() + "-offline"), {4});
    EXPECT_EQ(OfflineDiarizerModels::loadPLDAPsi(base.path()), (std::vector<double>{4}));
    place(base.path() / repo.name(), {3});
    EXPECT_EQ(OfflineDiarizerModels::loadPLDAPsi(base.path()), (std::vector<double>{3}));
    place(base.path() / repo.folderName(), {2});
    EXPECT_EQ(OfflineDiarizerModels::loadPLDAPsi(base.path()), (std::vector<double>{2}));
    place(base.path(), {1.5f, -0.25f});
    EXPECT_EQ(OfflineDiarizerModels::loadPLDAPsi(base.path()), (std::vector<double>{1.5, -0.25}));
}

TEST(OfflineDiarizerModels, ParameterFileContents) {
    // Four float32 values; 1e-3f is compared after widening to double, not as 1e-3.
    const std::string values = test::float32Bytes({1.0f, -2.5f, 1e-3f, 3.25f});
    const std::vector<double> decoded{1.0, -2.5, static_cast<double>(1e-3f), 3.25};
    struct Case {
        const char* name;
        std::string document;
        std::vector<double> psi;  // empty: fails with `message`
        const char* message;
    };
    // Base64 split over lines still decodes. Five bytes hold one whole four-byte value, and the
    // extra byte is dropped. Three bytes hold no whole value, which counts as an empty tensor. Bad
    // structure or padding gives the decode error.
    const Case cases[] = {
        {"plain", test::pldaParametersJson(values), decoded, nullptr},
        {"broken across lines", test::pldaParametersJson(values, 7), decoded, nullptr},
        {"5 bytes give one value", test::pldaParametersJson(values.substr(0, 5)), {1.0}, nullptr},
        {"3 bytes", test::pldaParametersJson(values.substr(0, 3)), {}, "PLDA psi tensor is empty"},
        {"empty string", test::pldaParametersJson(""), {}, "PLDA psi tensor is empty"},
        {"root array", "[1, 2]", {}, "Failed to decode PLDA psi parameters"},
        {"tensors a string", R"({"tensors": "psi"})", {}, "Failed to decode PLDA psi parameters"},
        {"no data_base64", R"({"tensors": {"psi": {"data": "AAAA"}}})", {}, "Failed to decode PLDA psi parameters"},
        {"data_base64 a number", R"({"tensors": {"psi": {"data_base64": 12}}})", {},
         "Failed to decode PLDA psi parameters"},
        {"bad padding", R"({"tensors": {"psi": {"data_base64": "AAAAA==="}}})", {},
         "Failed to decode PLDA psi parameters"},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        TemporaryDirectory base;
        writeFile(base.path() / "plda-parameters.json", row.document);
        // A null message means the case is expected to decode to psi.
        if (row.message == nullptr) {
            EXPECT_EQ(OfflineDiarizerModels::loadPLDAPsi(base.path()), row.psi);
            continue;
        }
        try {
            OfflineDiarizerModels::loadPLDAPsi(base.path());
            ADD_FAILURE() << "decoded";
        } catch (const OfflineDiarizationError& error) {
            // Every decode failure is reported as processingFailed.
            EXPECT_EQ(error.kind(), OfflineDiarizationError::Kind::processingFailed);
            EXPECT_EQ(error.message(), row.message);
        }
    }
    TemporaryDirectory base;
    // Truncated JSON is not wrapped: the parser's own parse_error comes through.
    writeFile(base.path() / "plda-parameters.json", "{\"tensors\": ");
    EXPECT_THROW(OfflineDiarizerModels::loadPLDAPsi(base.path()), nlohmann::json::parse_error);
}

// A hub serving the scripted offline repository; models land under $XDG_DATA_HOME.
class OfflineDiarizerModelsHub : public ::testing::Test {
protected:
    // The offline switch is set through a static call, so it is reset both before and after each
    // test to keep one test's setting out of the next.
    void SetUp() override {
        DownloadUtils::setEnforceOffline(false);
        test::serveScriptedOfflineRepository(hub, staging.path() / "offline");
    }
    void TearDown() override { DownloadUtils::setEnforceOffline(false); }

    fs::path repositoryFolder() const {
        // The folder that a load without an explicit directory fills.
        return OfflineDiarizerModels::defaultModelsDirectory() / Repo(Repo::diarizer).folderName();
    }
    FakeModelHub hub;
    TemporaryDirectory data;
    TemporaryDirectory staging;

private:
    // Declared after hub and data, so it is built after both exist and torn down before them.
    tallowin::test::HubEnvironment environment_{hub, data.path()};
};

// The expected embeddings of a scripted recording: per window and local speaker, the mask rules applied to the
// scripted classes, the embedding summed over the voices under the mask, and its PLDA row.
struct Expected {
    std::int64_t chunk, speaker, start, end;
    std::vector<double> embedding;
};
// Recomputes what extraction should yield. For each window, frame f reads the sample at window
// start plus f*271. The code's remainder by 8 is the powerset class and its quotient by 8 is the
// voice, so code 12 gives class 4 and voice 1. A speaker's embedding sums the voice column of the
// scripted matrix over the frames where that speaker alone is active.
std::vector<Expected> expectedEmbeddings(const std::vector<float>& samples, const OfflineDiarizerConfig& config) {
    const std::int64_t step = config.samplesPerStep();
    const auto n = static_cast<std::int64_t>(samples.size());
    std::vector<Expected> expected;
    // Window times use 2 s per step, so 480000 samples give windows 0 to 14, the 15 windows the
    // segmentation log reports.
    for (std::int64_t k = 0; k * step < n; ++k) {
        std::vector<int> classes(589);
        std::vector<int> voices(589);
        for (std::int64_t f = 0; f < 589; ++f) {
            const std::int64_t at = k * step + f * 271;
            // Frames past the end of the samples read code 0.
            const float code = at < n ? samples[static_cast<std::size_t>(at)] : 0.0f;
            classes[static_cast<std::size_t>(f)] = static_cast<int>(std::fmod(code, 8.0f));
            voices[static_cast<std::size_t>(f)] = static_cast<int>(code / 8);
        }
        for (int s = 0; s < 3; ++s) {
            std::vector<std::int64_t> frames;
            for (std::size_t f = 0; f < 589; ++f) {
                const auto& speakers =
                    OfflineSegmentationProcessor::powerset()[static_cast<std::size_t>(classes[f])];
                // Only a class whose speaker set is exactly {s} counts, so overlap frames are
                // excluded.
                const bool active = std::find(speakers.begin(), speakers.end(), s) != speakers.end();
                if (active && speakers.size() == 1) frames.push_back(static_cast<std::int64_t>(f));
            }
            if (frames.size() < 118) continue;  // 20 % of the window; minFrames (59) is lower
            std::vector<double> embedding(256, 0.0);
            for (const std::int64_t f : frames) {
                for (std::size_t j = 0; j < 256; ++j) {
                    embedding[j] +=
                        test::embeddingMatrix(static_cast<std::int64_t>(j), voices[static_cast<std::size_t>(f)]);
                }
            }
            // Start and end are the first and last counted frames, which need not be contiguous.
            expected.push_back({k, s, frames.front(), frames.back(), embedding});
        }
    }
    return expected;
}

TEST_F(OfflineDiarizerModelsHub, AThirtySecondTwoVoiceRecordingRunsThroughSegmentationAndStreamedExtraction) {
    std::vector<DownloadProgress> progress;
    MLModelConfiguration cpuOnly;
    cpuOnly.computeUnits = MLComputeUnits::cpuOnly;
    const OfflineDiarizerModels models = OfflineDiarizerModels::load(
        std::nullopt, cpuOnly, [&](const DownloadProgress& report) { progress.push_back(report); });
    EXPECT_TRUE(fs::exists(repositoryFolder() / "plda-parameters.json"));
    // Even with cpuOnly requested, these three models report all; only the filter bank keeps
    // cpuOnly.
    EXPECT_EQ(models.segmentationModel->configuration().computeUnits, MLComputeUnits::all);
    EXPECT_EQ(models.embeddingModel->configuration().computeUnits, MLComputeUnits::all);
    EXPECT_EQ(models.pldaRhoModel->configuration().computeUnits, MLComputeUnits::all);
    EXPECT_EQ(models.fbankModel->configuration().computeUnits, MLComputeUnits::cpuOnly);
    const std::vector<float> psi = test::scriptedPsi();
    EXPECT_EQ(models.pldaPsi, std::vector<double>(psi.begin(), psi.end()));
    EXPECT_GT(models.compilationDuration, 0.0);
    // The filter bank is reported as compiled exactly once during the load.
    EXPECT_EQ(std::count_if(progress.begin(), progress.end(), [](const DownloadProgress& p) {
                  return p.phase.kind == DownloadPhase::Kind::compiling && p.phase.modelName == "FBank.mlmodelc";
              }),
              1);

    // Voice 1 as local speaker 0, an overlap, voice 2 as speaker 1, a pause, voice 1 again.
    const std::vector<float> samples = test::scriptedRecording(
        480000, {{0, 144000, 1, 1}, {144000, 160000, 4, 3}, {160000, 304000, 2, 2}, {352000, 480000, 1, 1}});
    const ArrayAudioSampleSource source(samples);
    const OfflineDiarizerConfig config;
    BlockingStream<SegmentationChunk> stream;
    std::exception_ptr segmentationFailure;
    CapturedOutput captured;
    // Returns stop once the consumer has terminated the stream, so segmentation does not keep
    // producing.
    const auto handOver = [&](const SegmentationChunk& chunk) {
        return stream.yield(chunk) == BlockingStream<SegmentationChunk>::YieldResult::terminated
                   ? SegmentationChunkContinuation::stop
                   : SegmentationChunkContinuation::proceed;
    };
    // Producer thread: it finishes the stream normally, or with the caught exception so that the
    // consumer sees the failure.
    std::thread segmentation([&] {
        try {
            OfflineSegmentationProcessor().process(source, *models.segmentationModel, config, handOver);
            stream.finish();
        } catch (...) {
            segmentationFailure = std::current_exception();
            stream.finish(segmentationFailure);
        }
    });
    const OfflineEmbeddingExtractor extractor(models.fbankModel, models.embeddingModel,
                                              PLDATransform(models.pldaRhoModel, models.pldaPsi), config);
    std::vector<TimedEmbedding> embeddings;
    // If extraction throws, the stream is terminated and the thread joined before rethrowing. The
    // thread uses these locals by reference, and a joinable std::thread that is destroyed calls
    // std::terminate.
    try {
        embeddings = extractor.extractEmbeddings(source, stream);
    } catch (...) {
        stream.terminate();
        segmentation.join();
        throw;
    }
    segmentation.join();
    // The log text is copied before restore, for the counts at the end.
    const std::string error = captured.error();
    captured.restore();
    ASSERT_FALSE(segmentationFailure);

    const std::vector<Expected> expected = expectedEmbeddings(samples, config);
    ASSERT_EQ(embeddings.size(), expected.size());
    ASSERT_GE(expected.size(), 12u);
    // One frame lasts 10/589 s; the times add frames to 2 s per window.
    const double frame = 10.0 / 589;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE("embedding " + std::to_string(i));
        const TimedEmbedding& timed = embeddings[i];
        EXPECT_EQ(timed.chunkIndex, expected[i].chunk);
        EXPECT_EQ(timed.speakerIndex, expected[i].speaker);
        EXPECT_EQ(timed.startFrame, expected[i].start);
        EXPECT_EQ(timed.endFrame, expected[i].end);
        EXPECT_DOUBLE_EQ(timed.startTime, 2.0 * static_cast<double>(expected[i].chunk) + frame * expected[i].start);
        // The end time uses end + 1 because it marks the end of the last frame.
        EXPECT_DOUBLE_EQ(timed.endTime,
                         2.0 * static_cast<double>(expected[i].chunk) + frame * (expected[i].end + 1));
        for (std::size_t j = 0; j < 256; ++j) ASSERT_NEAR(timed.embedding256[j], expected[i].embedding[j], 1e-3);
        for (std::size_t r = 0; r < 128; ++r) {
            // Expected rho is the scripted PLDA matrix times the expected embedding, with a looser
            // tolerance than the embedding.
            double rho = 0;
            for (std::size_t j = 0; j < 256; ++j) {
                rho += test::pldaMatrix(static_cast<std::int64_t>(r), static_cast<std::int64_t>(j)) *
                       expected[i].embedding[j];
            }
            ASSERT_NEAR(timed.rho128[r], rho, 1e-2);
        }
    }
    // Window 5 (10 to 20 s) holds voice 2 as speaker 1 only; window 0 voice 1 as speaker 0 only.
    EXPECT_EQ(embeddings.front().speakerIndex, 0);
    const auto window5 =
        std::find_if(embeddings.begin(), embeddings.end(), [](const auto& e) { return e.chunkIndex == 5; });
    ASSERT_NE(window5, embeddings.end());
    EXPECT_EQ(window5->speakerIndex, 1);
    EXPECT_EQ(window5->startFrame, 0);

    const auto count = [&](const std::string& text) {
        std::size_t found = 0;
        // Counts overlapping matches too, since each search restarts one character after the last
        // hit.
        for (std::size_t at = error.find(text); at != std::string::npos; at = error.find(text, at + 1)) ++found;
        return found;
    };
    // Exactly one profiling line for segmentation and one for embedding.
    EXPECT_EQ(count("[Profiling] "), 2u) << error;
    EXPECT_EQ(count("[Profiling] Segmentation timings: windows=15 "), 1u) << error;
    EXPECT_EQ(count("[Profiling] Embedding timings: "), 1u) << error;
}

TEST_F(OfflineDiarizerModelsHub, AFilterBankFailingItsFirstLoadIsFetchedAgainUnlessOffline) {
    OfflineDiarizerModels::load(data.path());
    const fs::path folder = data.path() / Repo(Repo::diarizer).folderName();
    // Deleting this file is enough to make the filter bank fail its first load.
    fs::remove(folder / "FBank.mlmodelc" / "coremldata.bin");

    // Offline: nothing is deleted and the first error comes back.
    DownloadUtils::setEnforceOffline(true);
    // Clearing the requests first means any request seen afterwards comes from the offline load.
    hub.clearRequests();
    try {
        OfflineDiarizerModels::load(data.path());
        FAIL() << "loaded a damaged filter bank offline";
    } catch (const std::exception& error) {
        EXPECT_NE(std::string(error.what()).find("FBank.mlmodelc"), std::string::npos) << error.what();
    }
    EXPECT_TRUE(hub.requests().empty());
    // The other models' files are kept while offline.
    EXPECT_TRUE(fs::exists(folder / "Segmentation.mlmodelc" / "coremldata.bin"));

    // Online: the whole repository folder is deleted and fetched again for the filter bank.
    DownloadUtils::setEnforceOffline(false);
    // Online, the same failure leads to a fresh download of the repository folder.
    const OfflineDiarizerModels models = OfflineDiarizerModels::load(data.path());
    EXPECT_TRUE(fs::exists(folder / "FBank.mlmodelc" / "coremldata.bin"));
    // More than four file requests show that more than the filter bank was downloaded.
    EXPECT_GT(hub.fileRequestCount(), 4u);
    EXPECT_EQ(models.fbankModel->configuration().computeUnits, MLComputeUnits::cpuOnly);
    EXPECT_EQ(models.pldaPsi.size(), 128u);
}

}  // namespace
}  // namespace sonoscribe
