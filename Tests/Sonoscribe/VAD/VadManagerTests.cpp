/*
 * Exercises VadManager against a coded model whose outputs follow from its inputs. The tests
 * expect the probability to equal the last audio sample, the hidden state to go up by one and the
 * cell state to go down by one. The VadManagerChunks fixture wraps that model in an
 * InstrumentedModel that records every prediction's audio, hidden and cell inputs, so tests can
 * check padding, cutting, state carry-over, thresholds, output lookup, error texts, format
 * conversion and two-thread scoring. VadManagerLoading serves the model repository from a fake hub
 * under a fresh data folder to cover the first download, cache reuse, recovery from a corrupt
 * cache and offline mode.
 */
#include "Sonoscribe/VAD/VadManager.hpp"

#include <gtest/gtest.h>
#include <sndfile.h>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <numeric>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "Platform/CoreML/MLModelError.hpp"
#include "Sonoscribe/DownloadUtils.hpp"
#include "Sonoscribe/ModelNames.hpp"
#include "Sonoscribe/Shared/MLMultiArrayValues.hpp"
#include "Support/CapturedOutput.hpp"
#include "Support/FakeModelHub.hpp"
#include "Support/InstrumentedModel.hpp"
#include "Support/TestAudio.hpp"
#include "Support/TestSupport.hpp"
#include "Support/VadBundles.hpp"

namespace sonoscribe {
namespace {

namespace fs = std::filesystem;
using tallowin::test::CapturedOutput;
using tallowin::test::FakeModelHub;
using tallowin::test::TemporaryDirectory;
using test::CodedVadOptions;
using test::InstrumentedModel;

// Makes count values starting at from and stepping by step; for example, ramp(3, 1, 0.5) gives 1,
// 1.5, 2.
std::vector<float> ramp(std::size_t count, float from, float step = 1.0f) {
    std::vector<float> values(count);
    for (std::size_t i = 0; i < count; ++i) values[i] = from + step * static_cast<float>(i);
    return values;
}

// Adds delta to every value; the coded model's cell output is checked with a delta of −1.
std::vector<float> plusOne(std::vector<float> values, float delta = 1.0f) {
    for (float& value : values) value += delta;
    return values;
}

// What one prediction was given.
struct SeenInput {
    // 64 context samples followed by the 4,096 chunk samples.
    std::vector<float> audio;  // 4,160
    std::vector<float> hidden;
    std::vector<float> cell;
};

// A manager over the coded model, instrumented to record every input.
class VadManagerChunks : public ::testing::Test {
protected:
    void SetUp() override { manager = makeManager(); }

    // Each call replaces the model field with a new instrumented model, so a test that rigs the
    // model must do so after its last makeManager call.
    std::unique_ptr<VadManager> makeManager(const CodedVadOptions& options = {}, VadConfig config = {}) {
        model = std::make_shared<InstrumentedModel>(test::loadCodedVadModel(folder.path() / "bundle", options));
        // Reads the three inputs with fixed lengths and appends them to seen; seen keeps growing
        // until a test clears it.
        model->onInput = [this](const MLFeatureProvider& input) {
            const auto read = [&](const char* name, std::size_t count) {
                return readFloat32Values(*input.featureValue(name)->multiArrayValue(), count);
            };
            seen.push_back({read("audio_input", 4160), read("hidden_state", 128), read("cell_state", 128)});
        };
        return std::make_unique<VadManager>(config, model);
    }

    TemporaryDirectory folder;
    std::shared_ptr<InstrumentedModel> model;
    std::vector<SeenInput> seen;
    std::unique_ptr<VadManager> manager;
};

TEST_F(VadManagerChunks, AChunkIsPaddedWithItsLastSampleOrCutTo4096) {
    struct Case {
        const char* name;
        std::vector<float> chunk;
        std::vector<float> modelSees;  // the 4,096 samples after the context
    };
    // The last sample is set to 0.5 so that padding with the last sample can be told apart from
    // padding with zeros.
    std::vector<float> hundred = ramp(100, 0.001f, 0.001f);
    hundred.back() = 0.5f;
    std::vector<float> hundredPadded = hundred;
    hundredPadded.resize(4096, 0.5f);
    const std::vector<float> long5000 = ramp(5000, -1.0f, 0.0003f);
    // The rows cover an empty chunk, padded with zeros, a short chunk, padded with 0.5, an exact
    // chunk, passed unchanged, and a long chunk, cut to its first 4,096 samples.
    const Case cases[] = {
        {"empty", {}, std::vector<float>(4096, 0.0f)},
        {"100 samples ending in 0.5", hundred, hundredPadded},
        {"exactly 4096", ramp(4096, 0.0f, 0.0002f), ramp(4096, 0.0f, 0.0002f)},
        {"5000 samples", long5000, std::vector<float>(long5000.begin(), long5000.begin() + 4096)},
    };
    // The arguments are hidden state, cell state and context, in the order the checks below read
    // them back.
    const VadState state(ramp(128, 0.0f), ramp(128, 1000.0f), ramp(64, -64.0f));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        seen.clear();
        const VadResult result = manager->processChunk(c.chunk, state);
        ASSERT_EQ(seen.size(), 1U);
        // The first 64 audio inputs are the state's context, placed ahead of the chunk.
        EXPECT_EQ(std::vector<float>(seen[0].audio.begin(), seen[0].audio.begin() + 64), state.context);
        EXPECT_EQ(std::vector<float>(seen[0].audio.begin() + 64, seen[0].audio.end()), c.modelSees);
        EXPECT_EQ(seen[0].hidden, state.hiddenState);
        EXPECT_EQ(seen[0].cell, state.cellState);

        // Because the coded model returns the last sample it sees, the probability shows where the
        // padding or cutting ended.
        EXPECT_EQ(result.probability, c.modelSees.back());
        EXPECT_EQ(result.outputState.hiddenState, plusOne(state.hiddenState));
        EXPECT_EQ(result.outputState.cellState, plusOne(state.cellState, -1.0f));
        // The new context is the last 64 samples the model saw; for the empty chunk those are 64
        // zeros.
        EXPECT_EQ(result.outputState.context, std::vector<float>(c.modelSees.end() - 64, c.modelSees.end()));
        EXPECT_GE(result.processingTime, 0.0);
    }
}

TEST_F(VadManagerChunks, StatesOfOtherLengthsAreCutOrZeroFilledAndNoStateMeansZeros) {
    // The hidden state has 3 values, the cell state 200 and the context 2, none of them the
    // expected length.
    const VadState odd({1, 2, 3}, ramp(200, 5.0f), {7, 8});
    manager->processChunk(std::vector<float>(4096, 0.25f), odd);
    // With no state at all, hidden, cell and context all start as zeros.
    manager->processChunk(std::vector<float>(10, 0.25f), std::nullopt);
    ASSERT_EQ(seen.size(), 2U);

    std::vector<float> hidden(128, 0.0f);
    // Short states keep their values and are zero-filled up to 128.
    hidden[0] = 1, hidden[1] = 2, hidden[2] = 3;
    EXPECT_EQ(seen[0].hidden, hidden);
    // A 200-value cell state is cut to its first 128 values.
    EXPECT_EQ(seen[0].cell, ramp(128, 5.0f));
    std::vector<float> context(64, 0.0f);
    context[0] = 7, context[1] = 8;
    EXPECT_EQ(std::vector<float>(seen[0].audio.begin(), seen[0].audio.begin() + 64), context);

    EXPECT_EQ(seen[1].hidden, std::vector<float>(128, 0.0f));
    EXPECT_EQ(seen[1].cell, std::vector<float>(128, 0.0f));
    EXPECT_EQ(std::vector<float>(seen[1].audio.begin(), seen[1].audio.begin() + 64), std::vector<float>(64, 0.0f));
}

TEST_F(VadManagerChunks, AWholeRecordingCarriesTheStateFromChunkToChunk) {
    const std::vector<float> samples = ramp(10000, 0.0f, 0.0001f);
    const std::vector<VadResult> results = manager->processAudioSamples(samples);
    // 10,000 samples split as 4,096 + 4,096 + 1,808.
    ASSERT_EQ(results.size(), 3U);  // 4,096 + 4,096 + 1,808
    ASSERT_EQ(seen.size(), 3U);
    for (std::size_t k = 0; k < 3; ++k) {
        SCOPED_TRACE(k);
        // Hidden starts at zero and each chunk adds one, so it holds k + 1 after chunk k and shows
        // the state was carried.
        EXPECT_EQ(results[k].outputState.hiddenState, std::vector<float>(128, static_cast<float>(k + 1)));
        const std::size_t begin = k * 4096;
        // Chunk k's context is the 64 samples just before it starts; for k = 1 those are samples
        // 4,032 to 4,095.
        const std::vector<float> previousContext =
            k == 0 ? std::vector<float>(64, 0.0f)
                   : std::vector<float>(samples.begin() + static_cast<std::ptrdiff_t>(begin - 64),
                                        samples.begin() + static_cast<std::ptrdiff_t>(begin));
        EXPECT_EQ(std::vector<float>(seen[k].audio.begin(), seen[k].audio.begin() + 64), previousContext);
    }
    EXPECT_EQ(results[2].probability, samples.back());  // the short last chunk is padded with its last sample
    // The 1,808-sample chunk is padded with its last sample, so the last 64 samples are all that
    // value.
    EXPECT_EQ(results[2].outputState.context, std::vector<float>(64, samples.back()));

    // The entry point for samples scores them the same way.
    const std::vector<VadResult> again = manager->process(std::span<const float>(samples));
    ASSERT_EQ(again.size(), 3U);
    EXPECT_EQ(again[2].outputState, results[2].outputState);

    // No samples: no results, even without a model.
    VadManager withoutModel(VadConfig::defaultConfig(), std::shared_ptr<MLModel>());
    EXPECT_FALSE(withoutModel.isAvailable());
    EXPECT_TRUE(withoutModel.processAudioSamples({}).empty());
    EXPECT_TRUE(manager->isAvailable());
}

TEST_F(VadManagerChunks, VoiceIsActiveAtOrAboveTheThreshold) {
    VadConfig config;
    // Set through makeManager so that both config() and currentConfig() report the value.
    config.defaultThreshold = 0.6f;
    manager = makeManager({}, config);
    EXPECT_EQ(manager->config().defaultThreshold, 0.6f);
    EXPECT_EQ(manager->currentConfig(), config);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    for (const auto& [probability, active] :
         std::vector<std::pair<float, bool>>{{0.6f, true}, {0.59999996f, false}, {1.0f, true}, {nan, false}}) {
        SCOPED_TRACE(probability);
        const VadResult result = manager->processChunk(std::vector<float>(4096, probability), std::nullopt);
        EXPECT_EQ(result.isVoiceActive, active);
    }
}

TEST_F(VadManagerChunks, OutputsAreFoundExactlyThenByAnyCaseInsensitivePartOfTheirName) {
    // Loose pass: every output name only contains the substring, in another letter case.
    manager = makeManager({"VAD_OUTPUT_x", "p_NEW_HIDDEN_STATE", "New_Cell_State_7"});
    VadResult result = manager->processChunk(std::vector<float>(4096, 0.75f), std::nullopt);
    EXPECT_EQ(result.probability, 0.75f);
    EXPECT_EQ(result.outputState.hiddenState, std::vector<float>(128, 1.0f));
    EXPECT_EQ(result.outputState.cellState, std::vector<float>(128, -1.0f));

    // Exact pass first: a decoy that also contains the name (and sorts before it) is not taken.
    manager = makeManager();
    // "a_vad_output" contains "vad_output" and sorts before it, so a substring match alone would
    // take the decoy's 0.125.
    model->rewriteOutput = [](MLFeatureDictionary& outputs) {
        auto decoy = MLMultiArray::make({1, 1}, MLMultiArrayDataType::float32);
        decoy->setValue(std::size_t{0}, 0.125);
        outputs.emplace("a_vad_output", MLFeatureValue(decoy));
    };
    result = manager->processChunk(std::vector<float>(4096, 0.75f), std::nullopt);
    EXPECT_EQ(result.probability, 0.75f);

    // Float16 outputs spaced through their strides are widened.
    manager = makeManager();
    // The outputs are served as float16 and must come back as the same float32 values.
    model->float16Outputs = {"vad_output", "new_hidden_state", "new_cell_state"};
    result = manager->processChunk(std::vector<float>(4096, 0.625f), VadState::initial());
    EXPECT_EQ(result.probability, 0.625f);
    EXPECT_EQ(result.outputState.hiddenState, std::vector<float>(128, 1.0f));
    EXPECT_EQ(result.outputState.cellState, std::vector<float>(128, -1.0f));
}

TEST_F(VadManagerChunks, AMissingOutputIsLoggedThenReportedWithTheCause) {
    // Removing the hidden output makes the first error, logged where the output is looked for,
    // appear before the wrapping one.
    manager = makeManager({.hiddenName = std::nullopt});
    CapturedOutput captured;
    EXPECT_THROW(manager->processChunk(std::vector<float>(4096, 0.5f), std::nullopt), VadError);
    // The capture is restored before it is read, so the log holds everything written during the
    // call.
    captured.restore();
    const std::string logged = captured.error();
    const auto first = logged.find("[ERROR] [Sonoscribe.VadManager] No new hidden state output found\n");
    const auto second = logged.find(
        "[ERROR] [Sonoscribe.VadManager] Model processing failed: Model processing failed: No new hidden state "
        "output\n");
    ASSERT_NE(first, std::string::npos) << logged;
    ASSERT_NE(second, std::string::npos) << logged;
    EXPECT_LT(first, second);
}

TEST_F(VadManagerChunks, AFailedChunkDropsTheRecordingsResults) {
    // failAtCall is zero-based (0 fails the first prediction), so 1 fails the second of three
    // chunks.
    model->failAtCall = 1;
    const CapturedOutput quiet;
    EXPECT_THROW(manager->processAudioSamples(std::vector<float>(3 * 4096, 0.5f)), VadError);
    // Two calls mean the third chunk was never scored, and because the call throws, no partial
    // results are returned.
    EXPECT_EQ(model->calls.load(), 2);  // the first error ends the recording
}

TEST_F(VadManagerChunks, EveryErrorText) {
    VadManager withoutModel(VadConfig::defaultConfig(), std::shared_ptr<MLModel>());
    const std::vector<float> chunk(4096, 0.5f);
    // Builds a manager whose coded model uses the given options and scores one chunk with it when
    // the action runs.
    const auto score = [&](const CodedVadOptions& options) {
        return [this, options, &chunk] { makeManager(options)->processChunk(chunk, std::nullopt); };
    };
    // The rig is applied after makeManager, which has just replaced the model field, so it changes
    // the model the local manager uses.
    const auto rigged = [&](std::function<void(InstrumentedModel&)> rig) {
        return [this, rig, &chunk] {
            const auto local = makeManager();
            rig(*model);
            local->processChunk(chunk, std::nullopt);
        };
    };
    struct Case {
        const char* name;
        std::function<void()> action;
        std::string text;
    };
    const Case cases[] = {
        {"processing failed", [] { throw VadError::modelProcessingFailed("No VAD output"); },
         "Model processing failed: No VAD output"},
        {"not initialized", [] { throw VadError::notInitialized(); }, "VAD system not initialized"},
        {"loading failed", [] { throw VadError::modelLoadingFailed(); }, "Failed to load VAD model"},
        {"chunk without a model", [&] { withoutModel.processChunk(chunk, std::nullopt); },
         "VAD system not initialized"},
        {"stream without a model",
         [&] { withoutModel.processStreamingChunk(chunk, withoutModel.makeStreamState(), {}, true, 1); },
         "VAD system not initialized"},
        {"segments without a model", [&] { withoutModel.segmentSpeech(chunk, {}); }, "VAD system not initialized"},
        {"no probability output", score({.probabilityName = "score"}),
         "Model processing failed: Model processing failed: No VAD output"},
        {"no hidden output", score({.hiddenName = std::nullopt}),
         "Model processing failed: Model processing failed: No new hidden state output"},
        {"no cell output", score({.cellName = "memory"}),
         "Model processing failed: Model processing failed: No new cell state output"},
        {"a 64-value state output", score({.hiddenOutputSize = 64}),
         "Model processing failed: new_hidden_state holds 64 values, expected 128"},
        {"an int32 probability", rigged([](InstrumentedModel& model) {
             model.rewriteOutput = [](MLFeatureDictionary& outputs) {
                 outputs.insert_or_assign("vad_output",
                                          MLFeatureValue(MLMultiArray::make({1, 1}, MLMultiArrayDataType::int32)));
             };
         }),
         "Model processing failed: vad_output holds int32 values, expected float32 or float16"},
        {"an empty probability", rigged([](InstrumentedModel& model) {
             model.rewriteOutput = [](MLFeatureDictionary& outputs) {
                 outputs.insert_or_assign("vad_output",
                                          MLFeatureValue(MLMultiArray::make({1, 0}, MLMultiArrayDataType::float32)));
             };
         }),
         "Model processing failed: vad_output holds 0 values, expected 1"},
        {"a failed prediction", rigged([](InstrumentedModel& model) { model.failAtCall = 0; }),
         "Model processing failed: injected failure"},
        {"a refused configuration", [] { VadSegmentationConfig(0.15, 0.75, 14.0, -0.1, 0.3f, {}, 0.15f, 0.098, true); },
         "VadSegmentationConfig: speechPadding must be >= 0"},
    };
    // Captured only to keep the error logs out of the test output.
    CapturedOutput quiet;  // the failures log errors
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            c.action();
            ADD_FAILURE() << "no error";
        } catch (const std::exception& error) {
            // The whole what() text is compared, including the doubled prefix of wrapped model
            // errors.
            EXPECT_EQ(std::string(error.what()), c.text);
        }
    }
}

TEST_F(VadManagerChunks, FilesAndBuffersAreConvertedTo16kHzMono) {
    // 1 s of 44.1 kHz stereo: 16,000 samples at 16 kHz, four chunks.
    const std::vector<float> tone = tallowin::test::sineWave(440, 44100, 44100, 0.3f);
    std::vector<float> stereo;
    // The samples are interleaved as left and right, with the right channel the negation of the
    // left.
    for (const float sample : tone) stereo.insert(stereo.end(), {sample, -sample});
    const fs::path file = folder.path() / "stereo.wav";
    tallowin::test::writeAudioFile(file, SF_FORMAT_WAV | SF_FORMAT_FLOAT, 44100, 2, stereo);
    EXPECT_EQ(manager->process(file).size(), 4U);

    std::vector<float> mono = ramp(5000, 0.0f, 0.0001f);
    // The buffer is already 16 kHz mono, so the samples reach the model unchanged and the second
    // result's probability equals the last sample.
    const PCMBuffer buffer = PCMBuffer::wrapping(AudioFormat::float32(16000, 1), 5000, {mono.data()});
    const std::vector<VadResult> results = manager->process(buffer);
    ASSERT_EQ(results.size(), 2U);
    EXPECT_EQ(results[1].probability, mono.back());

    EXPECT_ANY_THROW(manager->process(folder.path() / "absent.wav"));
}

TEST_F(VadManagerChunks, RecordingsScoredAtOnceFromTwoThreadsKeepTheirOwnState) {
    const std::vector<float> first = ramp(20 * 4096, 0.0f, 0.00001f);
    const std::vector<float> second = ramp(20 * 4096, 0.5f, -0.00001f);
    const auto alone = [&](const std::vector<float>& samples) { return manager->processAudioSamples(samples); };
    // Expected results are computed one recording at a time before the two threads run.
    const std::vector<VadResult> expectedFirst = alone(first);
    const std::vector<VadResult> expectedSecond = alone(second);

    std::vector<VadResult> gotFirst;
    std::vector<VadResult> gotSecond;
    // The second recording is scored on another thread while the main thread scores the first,
    // sharing one manager and one model.
    std::thread other([&] { gotSecond = alone(second); });
    gotFirst = alone(first);
    other.join();
    ASSERT_EQ(gotFirst.size(), expectedFirst.size());
    ASSERT_EQ(gotSecond.size(), expectedSecond.size());
    for (std::size_t k = 0; k < gotFirst.size(); ++k) {
        // Matching states and probabilities show that neither recording's state leaked into the
        // other.
        EXPECT_EQ(gotFirst[k].outputState, expectedFirst[k].outputState);
        EXPECT_EQ(gotSecond[k].probability, expectedSecond[k].probability);
    }
}

// The detector's repository served by the fake hub, cached under a fresh data folder.
class VadManagerLoading : public ::testing::Test {
protected:
    // Offline mode is switched off, the hub environment points downloads at the data folder, and
    // the coded repository is published from the staging folder.
    void SetUp() override {
        DownloadUtils::setEnforceOffline(false);
        environment_ = std::make_unique<tallowin::test::HubEnvironment>(hub, data.path());
        test::publishCodedVadRepository(hub, staging.path());
    }
    // Offline mode is reset so a test that enables it does not change the tests after it.
    void TearDown() override { DownloadUtils::setEnforceOffline(false); }

    // A cached bundle whose program cannot be parsed, and a file that only a deletion removes.
    static fs::path writeCorruptCache(const fs::path& base) {
        // The model.mil is overwritten with an unfinished program so that loading fails. stale.txt
        // stays only if the folder is never deleted.
        const fs::path folder = base / "Models" / "silero-vad";
        const fs::path bundle = test::writeCodedVadBundle(folder / ModelNames::VAD::sileroVadFile);
        tallowin::test::writeFile(bundle / "model.mil", "program(1.3) {");
        tallowin::test::writeFile(folder / "stale.txt", "left over");
        return folder;
    }

    FakeModelHub hub;
    TemporaryDirectory data;
    TemporaryDirectory staging;

private:
    // Kept for the fixture's lifetime so the hub stays in place for every constructor the tests
    // call.
    std::unique_ptr<tallowin::test::HubEnvironment> environment_;
};

TEST_F(VadManagerLoading, DownloadsIntoTheDefaultOrGivenFolderOnceThenLoadsFromIt) {
    // With no folder given, the base is Sonoscribe under the data folder.
    EXPECT_EQ(VadManager::getDefaultBaseDirectory(), data.path() / "Sonoscribe");
    int reports = 0;
    CapturedOutput captured;
    captured.copySystemLog();
    // The progress callback counts reports, which proves the model was downloaded and not found in
    // a cache.
    const VadManager manager(VadConfig::defaultConfig(), [&](const DownloadProgress&) { ++reports; });
    captured.restore();
    EXPECT_TRUE(manager.isAvailable());
    EXPECT_GT(reports, 0);
    EXPECT_TRUE(fs::exists(data.path() / "Sonoscribe" / "Models" / "silero-vad" / ModelNames::VAD::sileroVadFile /
                           "model.mil"));
    const std::string logged = captured.error();
    const auto loaded = logged.find("[VadManager] VAD model loaded successfully");
    const auto initialized = logged.find("[VadManager] VAD system initialized in ");
    ASSERT_NE(loaded, std::string::npos) << logged;
    ASSERT_NE(initialized, std::string::npos) << logged;
    EXPECT_LT(loaded, initialized);
    // The initialization time is logged in seconds with two decimal places.
    EXPECT_TRUE(std::regex_search(logged, std::regex("VAD system initialized in [0-9]+\\.[0-9]{2}s\n"))) << logged;

    const fs::path base = staging.path() / "custom";
    VadConfig cpu;
    cpu.computeUnits = MLComputeUnits::cpuOnly;
    const std::size_t before = hub.fileRequestCount();
    const VadManager given(cpu, base, {});
    // A given base folder starts empty, so this manager makes new file requests.
    EXPECT_GT(hub.fileRequestCount(), before);
    EXPECT_TRUE(fs::exists(base / "Models" / "silero-vad" / ModelNames::VAD::sileroVadFile / "coremldata.bin"));
    EXPECT_EQ(given.config().computeUnits, MLComputeUnits::cpuOnly);

    // Present now: loading again asks the hub for nothing.
    hub.clearRequests();
    EXPECT_TRUE(VadManager(cpu, base, {}).isAvailable());
    EXPECT_EQ(hub.fileRequestCount(), 0U);
}

TEST_F(VadManagerLoading, ACorruptCachedBundleIsDeletedAndFetchedAgain) {
    // The corrupt bundle is written under the staging folder, which the manager then uses as its
    // base.
    const fs::path folder = writeCorruptCache(staging.path());
    CapturedOutput captured;
    captured.copySystemLog();
    VadManager manager(VadConfig::defaultConfig(), staging.path(), {});
    captured.restore();

    EXPECT_TRUE(manager.isAvailable());
    EXPECT_GT(hub.fileRequestCount(), 0U);
    // The whole cached folder is deleted, including the unrelated stale.txt, before the bundle is
    // fetched again.
    EXPECT_FALSE(fs::exists(folder / "stale.txt"));
    const std::string logged = captured.error();
    const auto warning = logged.find("[WARN] [Sonoscribe.DownloadUtils] First load failed: ");
    const auto deleted = logged.find("[DownloadUtils] Successfully deleted corrupted cache at " + folder.string());
    ASSERT_NE(warning, std::string::npos) << logged;
    ASSERT_NE(deleted, std::string::npos) << logged;
    // The failed first load is logged before the deletion.
    EXPECT_LT(warning, deleted);
    // Scoring works after the recovery, so the fetched bundle is the one loaded.
    EXPECT_EQ(manager.processChunk(std::vector<float>(4096, 0.5f), std::nullopt).probability, 0.5f);
}

TEST_F(VadManagerLoading, OfflineTheFirstErrorIsFinal) {
    const fs::path folder = writeCorruptCache(staging.path());
    // With offline mode on, the failed load is not followed by a deletion or a new download.
    DownloadUtils::setEnforceOffline(true);
    CapturedOutput captured;
    EXPECT_ANY_THROW(VadManager(VadConfig::defaultConfig(), staging.path(), {}));
    captured.restore();
    EXPECT_NE(captured.error().find("[Sonoscribe.DownloadUtils] Offline mode: load failed and re-download blocked. "),
              std::string::npos)
        << captured.error();
    // The corrupt folder is left in place, and the hub receives no requests.
    EXPECT_TRUE(fs::exists(folder / "stale.txt"));
    EXPECT_TRUE(hub.requests().empty());
}

}  // namespace
}  // namespace sonoscribe
