/*
 * Exercises StreamingEouAsrManager against scripted model folders that EouBundles writes, where
 * each chunk's script fixes which token ids, and which end-of-utterance codes, come out at which
 * encoder frame. The EouRecogniser fixture loads a manager through a loader hook that wraps every
 * model in an InstrumentedModel, kept by bundle filename, so a test can record encoder inputs,
 * count calls, fail a chosen call or rewrite outputs. Partial and end-of-utterance callbacks land
 * in recorded_. The tests cover the per-size constants, chunk cutting and cache carry-over, token
 * times, the debounce, recovery from failed chunks, finishing, resetting, cleanup and reloads. The
 * EouDownload tests serve the same bundles from a FakeModelHub and check download, caching and
 * completion of a partial folder.
 */
#include "Sonoscribe/ASR/Parakeet/Streaming/EOU/StreamingEouAsrManager.hpp"

#include <cmath>
#include <fstream>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <unordered_set>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "Platform/CoreML/MLModelError.hpp"
#include "Sonoscribe/ASR/Parakeet/ASRError.hpp"
#include "Sonoscribe/ModelNames.hpp"
#include "Support/CapturedOutput.hpp"
#include "Support/EouBundles.hpp"
#include "Support/FakeModelHub.hpp"
#include "Support/InstrumentedModel.hpp"
#include "Support/MultiArrays.hpp"
#include "Support/TestSupport.hpp"

using namespace sonoscribe;
using sonoscribe::test::EouBundles;
using sonoscribe::test::EouChunkScript;
using sonoscribe::test::InstrumentedModel;
using sonoscribe::test::arrayValues;
using sonoscribe::test::makeArray;
using tallowin::test::TemporaryDirectory;
namespace fs = std::filesystem;

namespace {

using Script = std::vector<EouChunkScript>;
using Ids = std::vector<std::int64_t>;
// The script value that stands for the end-of-utterance code, taken from EouBundles so scripts and
// bundles agree.
constexpr double kEou = EouBundles::kEou;

// A one-frame chunk whose frame gives only the end-of-utterance code and no text token; a second
// code of 0 adds nothing.
const EouChunkScript kEouOnly = {{kEou, 0}};

// A chunk whose only code is at `frame`.
EouChunkScript codeAt(std::int64_t frame, sonoscribe::test::EouFrame code) {
    // Frames before `frame` keep the default EouFrame, so codeAt(3, c) is a four-entry chunk with
    // c last.
    EouChunkScript chunk(static_cast<std::size_t>(frame) + 1);
    chunk.back() = code;
    return chunk;
}

// `count` samples of a 440 Hz tone at 16 kHz, starting at sample `offset` of the tone.
PCMBuffer tone(std::size_t count, std::size_t offset = 0) {
    // The capacity is at least one frame so that tone(0) still builds a buffer; the frame length
    // is then set to the real count, which may be zero.
    PCMBuffer buffer(AudioFormat::float32(16000, 1), static_cast<std::uint32_t>(std::max<std::size_t>(count, 1)));
    buffer.setFrameLength(static_cast<std::uint32_t>(count));
    for (std::size_t i = 0; i < count; ++i) {
        // Adding `offset` keeps the phase continuous when a long tone is fed in pieces, as the
        // ten-second test does with 4000-sample buffers.
        buffer.floatChannelData(0)[i] = 0.3f * std::sin(2.0f * 3.14159265f * 440.0f *
                                                        static_cast<float>(offset + i) / 16000.0f);
    }
    return buffer;
}

// Builds the transcript expected for a list of ids, one "w<id>" word each, so {5, 6} gives "w5
// w6".
std::string text(const Ids& ids) {
    std::string joined;
    for (const std::int64_t id : ids) joined += (joined.empty() ? "w" : " w") + std::to_string(id);
    return joined;
}

// Every string the two callbacks delivered, in the order they arrived.
struct Recorded {
    std::vector<std::string> partials;
    std::vector<std::string> eous;
};

// Each load() rewrites models_, so encoder(), predictor() and joint() always reach the models of
// the most recent load, including a reload of an existing manager.
class EouRecogniser : public ::testing::Test {
protected:
    // A recogniser over a new folder playing `script`, every model wrapped in an InstrumentedModel.
    std::unique_ptr<StreamingEouAsrManager> load(StreamingChunkSize size, const Script& script,
                                                 std::int64_t debounceMs = 1280, bool debugFeatures = false) {
        // A fresh numbered folder per load keeps earlier managers' bundles on disk; the first load
        // of a test writes "folder0", which the lifecycle test reloads by that name.
        const fs::path folder = directory_.path() / ("folder" + std::to_string(folders_++));
        EouBundles::writeFolder(folder, size, script);
        auto manager = std::make_unique<StreamingEouAsrManager>(MLModelConfiguration{}, size, debounceMs,
                                                                debugFeatures);
        // The hook sees every model the manager loads; storing it by filename replaces the wrapper
        // from any earlier load with the same name.
        manager->setModelLoader([this](const fs::path& path, const MLModelConfiguration& configuration) {
            auto model = std::make_shared<InstrumentedModel>(MLModel::load(path, configuration));
            models_[path.filename().string()] = model;
            return model;
        });
        // Models are loaded before the callbacks are set, so only decoding, not loading, can reach
        // recorded_.
        manager->loadModels(folder);
        manager->setPartialCallback([this](const std::string& partial) { recorded_.partials.push_back(partial); });
        manager->setEouCallback([this](const std::string& transcript) { recorded_.eous.push_back(transcript); });
        return manager;
    }

    // at() throws if no load() has registered this bundle yet.
    InstrumentedModel& encoder() { return *models_.at("streaming_encoder.mlmodelc"); }
    InstrumentedModel& predictor() { return *models_.at("decoder.mlmodelc"); }
    InstrumentedModel& joint() { return *models_.at("joint_decision.mlmodelc"); }

    // Records the encoder's inputs of every chunk by feature name.
    std::vector<std::map<std::string, std::shared_ptr<MLMultiArray>>>& recordEncoderInputs() {
        // Replaces any earlier hook on the current encoder; one map per encoder call is appended,
        // so index k is the k-th decoded chunk.
        encoder().onInput = [this](const MLFeatureProvider& input) {
            std::map<std::string, std::shared_ptr<MLMultiArray>> arrays;
            for (const std::string& name : input.featureNames()) {
                arrays[name] = input.featureValue(name)->multiArrayValue();
            }
            encoderInputs_.push_back(std::move(arrays));
        };
        // The vector outlives loads and is never emptied here, so tests that loop over loads clear
        // it themselves.
        return encoderInputs_;
    }

    TemporaryDirectory directory_;
    // Counts loads to name each new folder.
    int folders_ = 0;
    // Keyed by bundle directory name, e.g. "decoder.mlmodelc".
    std::map<std::string, std::shared_ptr<InstrumentedModel>> models_;
    std::vector<std::map<std::string, std::shared_ptr<MLMultiArray>>> encoderInputs_;
    Recorded recorded_;
};

}  // namespace

// MARK: - Chunk sizes

TEST(EouChunkSize, EveryNumberOfEachChunkSize) {
    struct Row {
        StreamingChunkSize size;
        std::int64_t chunk, shift, mel, valid, duration, preCache, frameMs;
        const char* subdirectory;
        Repo repo;
        const char* displayName;
    };
    // Rows follow allCases() order. The ms320 row expects a 630 ms duration and display name with
    // a "320ms" subdirectory, and a 10080-sample chunk, which is 630 ms at 16 kHz.
    const std::vector<Row> rows = {
        {StreamingChunkSize::ms160, 2560, 1280, 17, 2, 160, 16, 40, "160ms", Repo::parakeetEou160,
         "Parakeet EOU 120M (160ms)"},
        {StreamingChunkSize::ms320, 10080, 5120, 64, 4, 630, 9, 80, "320ms", Repo::parakeetEou320,
         "Parakeet EOU 120M (630ms)"},
        {StreamingChunkSize::ms1280, 20480, 20480, 129, 16, 1280, 16, 80, "1280ms", Repo::parakeetEou1280,
         "Parakeet EOU 120M (1280ms)"},
    };
    // Equal counts make the index loop below cover every case exactly once.
    ASSERT_EQ(StreamingChunkSize::allCases().size(), rows.size());
    std::unordered_set<StreamingChunkSize> distinct;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const Row& row = rows[i];
        SCOPED_TRACE(row.subdirectory);
        EXPECT_EQ(StreamingChunkSize::allCases()[i], row.size);
        EXPECT_EQ(row.size.chunkSamples(), row.chunk);
        EXPECT_EQ(row.size.shiftSamples(), row.shift);
        EXPECT_EQ(row.size.melFrames(), row.mel);
        EXPECT_EQ(row.size.validOutputLen(), row.valid);
        EXPECT_EQ(row.size.durationMs(), row.duration);
        EXPECT_EQ(row.size.preCacheSize(), row.preCache);
        EXPECT_EQ(row.size.frameDurationMs(), row.frameMs);
        EXPECT_EQ(row.size.modelSubdirectory(), row.subdirectory);
        EXPECT_EQ(row.size.repo(), row.repo);
        distinct.insert(row.size);

        // The constructor logs its chunk size and debounce; the system log is copied into the
        // capture so the line can be searched.
        tallowin::test::CapturedOutput captured;
        captured.copySystemLog();
        const StreamingEouAsrManager manager(MLModelConfiguration{}, row.size, 900, false);
        captured.restore();
        EXPECT_EQ(manager.displayName(), row.displayName);
        EXPECT_NE(captured.error().find("Initialized with chunk size: " + std::to_string(row.duration) +
                                        "ms, EOU debounce: 900ms"),
                  std::string::npos)
            << captured.error();
    }
    // Three distinct values show no two rows name the same size.
    EXPECT_EQ(distinct.size(), 3u);
}

// MARK: - Chunks, caches and times

TEST_F(EouRecogniser, CutsChunksPerSizeAndCarriesTheEncoderCaches) {
    struct Case {
        StreamingChunkSize size;
        std::size_t samples;
        std::int64_t chunks;
        std::size_t left;
    };
    // A chunk is cut once chunkSamples are buffered and then shiftSamples are dropped. For 160 ms,
    // 3840 samples give chunks at 0 and 1280 and keep 1280; for 320 ms, 15200 is exactly 5120 +
    // 10080, giving two chunks and leaving 15200 − 2·5120 = 4960; for 1280 ms, shift equals chunk
    // so 40960 leaves nothing.
    for (const Case& c : std::vector<Case>{{StreamingChunkSize::ms160, 2000, 0, 2000},
                                           {StreamingChunkSize::ms160, 2560, 1, 1280},
                                           {StreamingChunkSize::ms160, 3840, 2, 1280},
                                           {StreamingChunkSize::ms320, 15200, 2, 4960},
                                           {StreamingChunkSize::ms1280, 40960, 2, 0}}) {
        SCOPED_TRACE(std::string(c.size.modelSubdirectory()) + " " + std::to_string(c.samples));
        auto manager = load(c.size, {});
        auto& inputs = recordEncoderInputs();
        inputs.clear();
        // An empty script emits no tokens, so process() returns an empty transcript however many
        // chunks it decodes.
        EXPECT_EQ(manager->process(tone(c.samples)), "");
        EXPECT_EQ(manager->processedChunks(), c.chunks);
        EXPECT_EQ(manager->bufferedSampleCount(), c.left);
        // The processed-sample count advances by one shift per chunk, not by the chunk length.
        EXPECT_EQ(manager->totalSamplesProcessed(), c.chunks * c.size.shiftSamples());
        ASSERT_EQ(static_cast<std::int64_t>(inputs.size()), c.chunks);
        const std::int64_t frames = c.size.melFrames();
        const std::int64_t preCache = c.size.preCacheSize();
        for (std::size_t k = 0; k < inputs.size(); ++k) {
            auto& in = inputs[k];
            EXPECT_EQ(in.at("audio_signal")->shape(), (std::vector<std::int64_t>{1, 128, frames}));
            EXPECT_EQ(arrayValues(*in.at("audio_length")), std::vector<double>{static_cast<double>(frames)});
            EXPECT_EQ(in.at("pre_cache")->shape(), (std::vector<std::int64_t>{1, 128, preCache}));
            // The caches count the chunks before this one; the pre-cache is the last mel frames of the previous.
            EXPECT_EQ(arrayValues(*in.at("cache_last_channel_len")), std::vector<double>{static_cast<double>(k)});
            EXPECT_EQ(in.at("cache_last_channel")->value(0), static_cast<double>(k));
            EXPECT_EQ(in.at("cache_last_time")->value(69631), static_cast<double>(k));
            if (k == 0) {
                // The first chunk has no predecessor, so its pre-cache is all zeros.
                EXPECT_EQ(arrayValues(*in.at("pre_cache")), std::vector<double>(128 * preCache, 0.0));
            } else {
                // The pre-cache must equal the previous chunk's final preCache mel frames; for 160
                // ms, with 17 frames and a 16-frame pre-cache, pre_cache[t] is previous[1 + t].
                // Three bands are sampled rather than all 128.
                const MLMultiArray& previous = *inputs[k - 1].at("audio_signal");
                for (std::int64_t band : {0, 64, 127}) {
                    for (std::int64_t t = 0; t < preCache; ++t) {
                        EXPECT_EQ(in.at("pre_cache")->value(std::vector<std::int64_t>{0, band, t}),
                                  previous.value(std::vector<std::int64_t>{0, band, frames - preCache + t}));
                    }
                }
            }
        }
    }
}

// A token's time is (chunk · validOutputLen + frame) · frameDurationMs: 160 ms chunk 3 frame 1
// gives (3·2 + 1)·40 = 280, and 1280 ms chunk 1 frame 15 gives (16 + 15)·80 = 2480.
TEST_F(EouRecogniser, RecordsTokenTimesRawPiecesAndPartialText) {
    struct Case {
        const char* name;
        StreamingChunkSize size;
        Script script;
        std::size_t samples;
        Ids tokens;
        std::vector<std::int64_t> times;
        std::vector<std::string> raw;
        std::vector<std::string> partials;
    };
    // A partial is expected only after a chunk that adds text; chunks with no tokens, and an id
    // that has no piece, add none. Raw pieces carry the U+2581 word-boundary mark, and an unknown
    // id is shown as "<id:1001>".
    const std::vector<Case> cases = {
        {"160 ms: fourth chunk, frame 1",
         StreamingChunkSize::ms160,
         {{{7, 1001}}, {}, {}, codeAt(1, {42, 0})},
         2560 + 3 * 1280,
         {7, 1001, 42},
         {0, 0, 280},
         {"\u2581w7", "<id:1001>", "\u2581w42"},
         {"w7", "w7 w42"}},
        {"1280 ms: second chunk, frame 15",
         StreamingChunkSize::ms1280,
         {{{3, 0}, {4, 0}}, codeAt(15, {42, 0})},
         2 * 20480,
         {3, 4, 42},
         {0, 80, 2480},
         {"\u2581w3", "\u2581w4", "\u2581w42"},
         {"w3 w4", "w3 w4 w42"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears callback output left by the previous case.
        recorded_ = {};
        auto manager = load(c.size, c.script);
        manager->process(tone(c.samples));
        EXPECT_EQ(manager->getTokenTimestampsMs(), c.times);
        EXPECT_EQ(manager->getRawTokenStrings(), c.raw);
        EXPECT_EQ(recorded_.partials, c.partials);
        // An id without a piece is recorded raw but left out of the text.
        EXPECT_EQ(manager->getPartialTranscript(), c.partials.back());
        EXPECT_TRUE(manager->getEouTimestampsMs().empty());
        // finish() returns the transcript and clears times and raw pieces; a second finish() with
        // nothing buffered returns an empty string.
        EXPECT_EQ(manager->finish(), c.partials.back());
        EXPECT_TRUE(manager->getTokenTimestampsMs().empty());
        EXPECT_TRUE(manager->getRawTokenStrings().empty());
        EXPECT_EQ(manager->finish(), "");
    }
}

// MARK: - End-of-utterance debounce

TEST_F(EouRecogniser, ConfirmsAnEndOfUtteranceAfterTheDebounceOfProcessedAudio) {
    struct Case {
        const char* name;
        StreamingChunkSize size;
        std::int64_t debounceMs;
        Script script;
        std::int64_t confirmedAt;  // chunk
        std::int64_t timeMs;
    };
    // In the last two cases chunk 1 breaks the run, by a token before the code or by having no
    // code, so the candidate restarts at chunk 2 and is confirmed one 1280 ms chunk later at chunk
    // 3, time 4·1280 = 5120.
    const std::vector<Case> cases = {
        {"160 ms: the 17th chunk", StreamingChunkSize::ms160, 1280, Script(20, kEouOnly), 16, 1360},
        {"320 ms: the 5th chunk", StreamingChunkSize::ms320, 1280, Script(7, kEouOnly), 4, 1600},
        {"1280 ms: the 2nd chunk", StreamingChunkSize::ms1280, 1280, Script(3, kEouOnly), 1, 2560},
        {"no debounce: the candidate itself", StreamingChunkSize::ms1280, 0, Script(2, kEouOnly), 0, 1280},
        {"tokens before the end of utterance drop the candidate", StreamingChunkSize::ms1280, 1280,
         {kEouOnly, {{7, kEou}}, kEouOnly, kEouOnly, kEouOnly}, 3, 5120},
        {"a chunk without it drops the candidate", StreamingChunkSize::ms1280, 1280,
         {kEouOnly, {{0, 0}}, kEouOnly, kEouOnly, kEouOnly}, 3, 5120},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        recorded_ = {};
        auto manager = load(c.size, c.script, c.debounceMs);
        const auto chunks = static_cast<std::int64_t>(c.script.size());
        // One chunk at a time.
        manager->appendAudio(tone(static_cast<std::size_t>(c.size.chunkSamples() - c.size.shiftSamples())));
        for (std::int64_t k = 0; k < chunks; ++k) {
            manager->appendAudio(tone(static_cast<std::size_t>(c.size.shiftSamples())));
            manager->processBufferedAudio();
            ASSERT_EQ(manager->processedChunks(), k + 1);
            // Once confirmed the flag stays set and the callback has fired once only, for every
            // later chunk of the run.
            EXPECT_EQ(manager->eouDetected(), k >= c.confirmedAt) << k;
            EXPECT_EQ(recorded_.eous.size(), k >= c.confirmedAt ? 1u : 0u) << k;
        }
        EXPECT_EQ(manager->getEouTimestampsMs(), std::vector<std::int64_t>{c.timeMs});
    }
}

// With chunk 0 the candidate and chunk 1 the confirmation, the second run (candidate at chunk 3)
// gets no confirmation at chunk 4, because a confirmation already stands.
TEST_F(EouRecogniser, ConfirmsOnceUntilResetAndLogsTheDebounce) {
    // Chunk 2 ends the first run of end-of-utterance chunks with a token; chunks 3 and 4 run again.
    auto manager = load(StreamingChunkSize::ms1280, {kEouOnly, kEouOnly, {{9, 0}}, kEouOnly, kEouOnly});
    tallowin::test::CapturedOutput captured;
    captured.copySystemLog();
    manager->process(tone(5 * 20480));
    captured.restore();
    const std::string log = captured.error();
    EXPECT_NE(log.find("EOU candidate at chunk 0, starting debounce timer"), std::string::npos) << log;
    EXPECT_NE(log.find("EOU confirmed at chunk 1 after 1280ms silence"), std::string::npos) << log;
    EXPECT_NE(log.find("EOU candidate at chunk 3, starting debounce timer"), std::string::npos) << log;
    EXPECT_EQ(log.find("EOU confirmed at chunk 4"), std::string::npos) << log;
    // Nothing was said before the first end of utterance, so its callback gets an empty
    // transcript.
    EXPECT_EQ(recorded_.eous, std::vector<std::string>{""});
    EXPECT_EQ(manager->getEouTimestampsMs(), std::vector<std::int64_t>{2560});

    // finish() clears the times but not the confirmation; reset() starts over, script and all.
    EXPECT_EQ(manager->finish(), "w9");
    EXPECT_TRUE(manager->eouDetected());
    EXPECT_TRUE(manager->getEouTimestampsMs().empty());
    // reset() clears the confirmation and replays the script from chunk 0, so two chunks confirm
    // again at the same 2560 ms, the time counting from zero once more.
    manager->reset();
    EXPECT_FALSE(manager->eouDetected());
    manager->process(tone(2 * 20480));
    EXPECT_EQ(recorded_.eous.size(), 2u);
    EXPECT_EQ(manager->getEouTimestampsMs(), std::vector<std::int64_t>{2560});

    // The callback gets the whole transcript so far.
    auto spoken = load(StreamingChunkSize::ms1280, {{{5, 6}}, {{7, 0}}, kEouOnly, kEouOnly});
    spoken->process(tone(4 * 20480));
    EXPECT_EQ(recorded_.eous.back(), "w5 w6 w7");
    EXPECT_EQ(spoken->getEouTimestampsMs(), std::vector<std::int64_t>{5120});
}

// MARK: - Failures

TEST_F(EouRecogniser, AFailedChunkChangesNothingAndARetryDecodesItOnce) {
    // Expected stream: chunk 0 gives 5 and 6 at frame 0 and 7 at frame 2 (0, 0, 160 ms); chunk 1
    // gives 8 at 1280 but its code after a token starts no candidate; chunk 2 gives id 1001 at
    // 2560 with no text; chunks 3 and 4 confirm at 5·1280 = 6400. The extra 100 samples make
    // finish() decode a sixth, padded chunk.
    const Script script = {{{5, 6}, {0, 0}, {7, 0}}, {{8, kEou}}, {{1001, 0}}, kEouOnly, kEouOnly};
    auto manager = load(StreamingChunkSize::ms1280, script, 1280, true);
    const fs::path features = directory_.path() / "features.json";
    // Decodes what is buffered, then finishes; returns everything the stream reported.
    const auto complete = [&] {
        manager->processBufferedAudio();
        // Times, pieces and end-of-utterance times are read before finish(), which clears them.
        const auto times = manager->getTokenTimestampsMs();
        const auto raw = manager->getRawTokenStrings();
        const auto eou = manager->getEouTimestampsMs();
        // Debug features are saved before finish() so their hash covers every decoded chunk.
        manager->saveDebugFeatures(features);
        std::string transcript = manager->finish();
        // The features by their hash: a failure report would otherwise diff megabytes of text.
        const std::size_t featureHash = std::hash<std::string>{}(tallowin::test::readFile(features));
        // The whole tuple is compared at once, so a retry that doubled a chunk's tokens, features
        // or counts would differ somewhere.
        return std::make_tuple(transcript, times, raw, eou, featureHash, manager->processedChunks(),
                               manager->totalSamplesProcessed());
    };
    const std::size_t samples = 5 * 20480 + 100;
    manager->appendAudio(tone(samples));
    const auto expected = complete();
    EXPECT_EQ(std::get<0>(expected), "w5 w6 w7 w8");
    EXPECT_EQ(std::get<1>(expected), (std::vector<std::int64_t>{0, 0, 160, 1280, 2560}));
    EXPECT_EQ(std::get<2>(expected).back(), "<id:1001>");
    EXPECT_EQ(std::get<3>(expected), std::vector<std::int64_t>{6400});
    EXPECT_EQ(std::get<5>(expected), 6);

    // A failure at the first, early, middle and last calls of every model (in the first chunk, mid-chunk, in a
    // later chunk and in the padded tail), then a retry of what is left.
    const std::vector<std::pair<InstrumentedModel*, int>> runs = {
        {&encoder(), encoder().calls}, {&predictor(), predictor().calls}, {&joint(), joint().calls}};
    for (const auto& [model, calls] : runs) {
        for (const int failAt : std::set<int>{0, 1, 2, calls / 3, calls / 2, calls - 2, calls - 1}) {
            SCOPED_TRACE(std::to_string(failAt));
            // Resetting the counters makes failAtCall count from the first call of this run.
            manager->reset();
            encoder().calls = 0;
            predictor().calls = 0;
            joint().calls = 0;
            manager->appendAudio(tone(samples));
            model->failAtCall = failAt;
            // The failure escapes complete() before it returns, partway through
            // processBufferedAudio() or finish(), leaving the audio buffered.
            EXPECT_THROW(complete(), MLModelError);
            model->failAtCall = -1;
            // The retry must reproduce the clean run exactly: the failed chunk left no tokens,
            // times, features or counts behind and is decoded only once.
            EXPECT_EQ(complete(), expected);
        }
    }
}

TEST_F(EouRecogniser, MalformedEncoderOutputsFailTheChunkNamingTheFeature) {
    auto manager = load(StreamingChunkSize::ms160, {{{5, 0}}, {{6, 0}}});
    // Builds an output rewrite that swaps in `array` for `feature`, or removes the feature when
    // `array` is null.
    const auto replace = [](const char* feature, std::shared_ptr<MLMultiArray> array) {
        return [feature, array](MLFeatureDictionary& outputs) {
            if (array) {
                outputs[feature] = MLFeatureValue(array);
            } else {
                outputs.erase(feature);
            }
        };
    };
    struct Case {
        std::function<void(MLFeatureDictionary&)> rewrite;
        std::string message;
    };
    // Each message names the feature and, where a shape or type is checked, both the one received
    // and the one expected.
    const std::vector<Case> cases = {
        {replace("encoded_output", nullptr), "ASR processing failed: Missing encoder output"},
        {replace("encoded_output", makeArray({4, 3}, {})), "Model output encoded_output is float32 [4, 3]"},
        {replace("new_cache_last_time", makeArray({17, 1, 512, 7}, {})),
         "Model output new_cache_last_time is float32 [17, 1, 512, 7], expected float32 [17, 1, 512, 8]"},
        {replace("new_cache_last_channel_len", makeArray({1}, {1})),
         "Model output new_cache_last_channel_len is float32 [1], expected int32 [1]"},
        {replace("new_pre_cache", makeArray({1, 128, 17}, {})), "Model output new_pre_cache is float32 [1, 128, 17]"},
    };
    // One chunk decodes cleanly and 1280 samples stay buffered, so each 1280-sample process()
    // below completes exactly the second chunk.
    manager->process(tone(2560));
    ASSERT_EQ(manager->getPartialTranscript(), "w5");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        encoder().rewriteOutput = c.rewrite;
        try {
            manager->process(tone(1280));
            ADD_FAILURE() << "no error";
        } catch (const ASRError& error) {
            EXPECT_EQ(error.kind(), ASRError::Kind::processingFailed);
            EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos) << error.what();
        }
        encoder().rewriteOutput = nullptr;
        // The rejected chunk is not counted.
        EXPECT_EQ(manager->processedChunks(), 1);
        // Reset and one fresh chunk return the manager to the same starting point before the next
        // case.
        manager->reset();
        manager->process(tone(2560));
    }
    // A missing cache output keeps the cache it would have replaced; the others still move on.
    auto& inputs = recordEncoderInputs();
    encoder().rewriteOutput = replace("new_cache_last_channel_len", nullptr);
    manager->process(tone(2560));
    ASSERT_EQ(inputs.size(), 2u);
    for (std::size_t k = 0; k < 2; ++k) {
        // Both chunks get the length from the last chunk that returned one, while
        // cache_last_channel still advances to 1 and 2.
        EXPECT_EQ(inputs[k].at("cache_last_channel_len")->value(0), 1);
        EXPECT_EQ(inputs[k].at("cache_last_channel")->value(0), static_cast<double>(k + 1));
    }
    EXPECT_EQ(manager->getPartialTranscript(), "w5 w6");
}

// MARK: - Finishing, resetting and releasing

TEST_F(EouRecogniser, FinishDecodesEveryChunkAndThePaddedRest) {
    struct Case {
        const char* name;
        StreamingChunkSize size;
        std::size_t samples;
        std::int64_t chunks;
        std::string transcript;
    };
    const Script script = {{{3, 0}}, {{4, 0}}, {{5, 0}}, {{6, 0}}};
    // finish() decodes every full chunk and then one padded chunk for whatever remains, even the
    // 1280-sample overlap left by 3840 samples of 160 ms (chunks at 0 and 1280, then the tail:
    // three in all). With no audio it decodes nothing and returns an empty string.
    for (const Case& c : std::vector<Case>{{"2.5 chunks of 1280 ms", StreamingChunkSize::ms1280, 51200, 3, "w3 w4 w5"},
                                           {"100 samples of 160 ms", StreamingChunkSize::ms160, 100, 1, "w3"},
                                           {"1.5 chunks of 160 ms", StreamingChunkSize::ms160, 3840, 3, "w3 w4 w5"},
                                           {"nothing", StreamingChunkSize::ms160, 0, 0, ""}}) {
        SCOPED_TRACE(c.name);
        auto manager = load(c.size, script);
        auto& inputs = recordEncoderInputs();
        inputs.clear();
        manager->appendAudio(tone(c.samples));
        EXPECT_EQ(manager->finish(), c.transcript);
        EXPECT_EQ(manager->processedChunks(), c.chunks);
        EXPECT_EQ(manager->totalSamplesProcessed(), c.chunks * c.size.shiftSamples());
        EXPECT_EQ(manager->bufferedSampleCount(), 0u);
        EXPECT_EQ(manager->finish(), "");
        if (c.samples == 100) {
            // The tail is padded with zeros: the last mel frames see silence only.
            EXPECT_EQ(inputs.back().at("audio_signal")->value(std::vector<std::int64_t>{0, 5, 16}),
                      inputs.back().at("audio_signal")->value(std::vector<std::int64_t>{0, 5, 15}));
        }
    }
}

TEST_F(EouRecogniser, LifecycleBeforeLoadingAfterCleanupAndAcrossLoads) {
    // A manager that never loaded models buffers audio and only fails once a complete chunk is
    // there to decode.
    StreamingEouAsrManager fresh(MLModelConfiguration{}, StreamingChunkSize::ms160, 1280, false);
    EXPECT_EQ(fresh.getPartialTranscript(), "");
    fresh.appendAudio(tone(2000));
    EXPECT_NO_THROW(fresh.processBufferedAudio());  // no complete chunk yet
    fresh.appendAudio(tone(560));
    try {
        fresh.processBufferedAudio();
        ADD_FAILURE() << "decoded without models";
    } catch (const ASRError& error) {
        EXPECT_EQ(error.kind(), ASRError::Kind::notInitialized);
    }
    // The failed attempt keeps the whole chunk buffered.
    EXPECT_EQ(fresh.bufferedSampleCount(), 2560u);

    // As the first load of this test, this writes "folder0", reused by name below.
    auto manager = load(StreamingChunkSize::ms320, {{{5, 0}}, {{6, 0}}});
    manager->process(tone(10080));
    EXPECT_EQ(manager->getPartialTranscript(), "w5");
    // cleanup() drops transcript and times; with audio buffered afterwards, both decoding and
    // finishing throw, and the audio stays buffered.
    manager->cleanup();
    EXPECT_EQ(manager->getPartialTranscript(), "");
    EXPECT_TRUE(manager->getTokenTimestampsMs().empty());
    manager->appendAudio(tone(10080));
    EXPECT_THROW(manager->processBufferedAudio(), ASRError);
    EXPECT_THROW(manager->finish(), ASRError);
    EXPECT_EQ(manager->bufferedSampleCount(), 10080u);

    // Loading again discards the buffered audio and starts from zero caches; the pre-cache is 9 frames.
    manager->loadModels(directory_.path() / "folder0");
    EXPECT_EQ(manager->bufferedSampleCount(), 0u);
    auto& inputs = recordEncoderInputs();
    manager->process(tone(10080));
    EXPECT_EQ(inputs.front().at("pre_cache")->shape(), (std::vector<std::int64_t>{1, 128, 9}));
    // One streamed chunk gives w5 and finish() pads the remaining 10080 − 5120 = 4960 samples into
    // a second that gives w6.
    EXPECT_EQ(manager->finish(), "w5 w6");

    // A folder that fails to load (here its vocabulary) leaves every model as it was.
    const fs::path broken =
        EouBundles::writeFolder(directory_.path() / "broken", StreamingChunkSize::ms320, {{{8, 0}}});
    tallowin::test::writeFile(broken / "vocab.json", "not json");
    // The failed load leaves the folder0 models and script in use, as the replay below shows.
    EXPECT_THROW(manager->loadModels(broken), std::exception);
    manager->reset();
    manager->process(tone(10080));
    EXPECT_EQ(manager->finish(), "w5 w6");
}

// Drives the manager only through the base interface and the provider interfaces it also
// implements; dynamic_cast to a reference throws std::bad_cast if one is missing.
TEST_F(EouRecogniser, TheContractAndItsCompanions) {
    auto owned = load(StreamingChunkSize::ms160, {{{5, 0}}, {{6, kEou}}});
    StreamingAsrManager& manager = *owned;
    EXPECT_EQ(manager.displayName(), "Parakeet EOU 120M (160ms)");
    std::vector<std::string> first;
    std::vector<std::string> second;
    manager.setPartialTranscriptCallback([&](const std::string& partial) { first.push_back(partial); });
    // A second setter call replaces the first callback rather than adding to it.
    manager.setPartialTranscriptCallback([&](const std::string& partial) { second.push_back(partial); });
    manager.appendAudio(tone(3840));
    manager.processBufferedAudio();
    EXPECT_TRUE(first.empty());
    EXPECT_EQ(second, (std::vector<std::string>{"w5", "w5 w6"}));

    auto& times = dynamic_cast<StreamingAsrTokenTimestampProvider&>(manager);
    auto& raw = dynamic_cast<StreamingAsrRawTokenProvider&>(manager);
    auto& eous = dynamic_cast<StreamingAsrEouProvider&>(manager);
    // 3840 samples of 160 ms give two chunks; chunk 1 frame 0 is (1·2 + 0)·40 = 80 ms, and its
    // end-of-utterance code after a token records no end-of-utterance time.
    EXPECT_EQ(times.getTokenTimestampsMs(), (std::vector<std::int64_t>{0, 80}));
    EXPECT_EQ(raw.getRawTokenStrings(), (std::vector<std::string>{"\u2581w5", "\u2581w6"}));
    manager.reset();
    EXPECT_EQ(manager.getPartialTranscript(), "");
    EXPECT_TRUE(times.getTokenTimestampsMs().empty());
    EXPECT_TRUE(raw.getRawTokenStrings().empty());
    EXPECT_TRUE(eous.getEouTimestampsMs().empty());
    EXPECT_EQ(owned->bufferedSampleCount(), 0u);
    EXPECT_EQ(owned->processedChunks(), 0);
    manager.cleanup();
    // After cleanup() with nothing buffered, finish() returns empty instead of throwing.
    EXPECT_EQ(manager.finish(), "");
}

TEST_F(EouRecogniser, InjectedSilenceAndDebugFeatures) {
    auto manager = load(StreamingChunkSize::ms160, {{{5, 0}}}, 1280, true);
    // 0.1 s at 16 kHz is 1600 samples.
    manager->injectSilence(0.1);
    manager->injectSilence(0.00009);  // 1.44 samples
    EXPECT_EQ(manager->bufferedSampleCount(), 1601u);
    // Negative, NaN, infinite and huge durations are each logged and ignored, adding no samples.
    for (double bad : {-0.5, std::nan(""), std::numeric_limits<double>::infinity(), 1e300}) {
        tallowin::test::CapturedOutput captured;
        manager->injectSilence(bad);
        captured.restore();
        EXPECT_NE(captured.error().find("Ignoring silence of"), std::string::npos) << bad;
    }
    EXPECT_EQ(manager->bufferedSampleCount(), 1601u);
    // 0.06 s adds 960 samples, making 2561 ≥ 2560, so one chunk is decoded and one sample stays.
    manager->injectSilence(0.06);
    manager->processBufferedAudio();
    EXPECT_EQ(manager->processedChunks(), 1);

    // The features are the chunk's band-major mel, as the front end computes it.
    const fs::path path = directory_.path() / "features.json";
    manager->saveDebugFeatures(path);
    const auto document = nlohmann::json::parse(tallowin::test::readFile(path));
    // One 160 ms chunk has 17 mel frames of 128 bands.
    ASSERT_EQ(document.at("count"), 128 * 17);
    const std::vector<float> zeros(2560, 0.0f);
    // The chunk was all injected silence, so the front end's mel of 2560 zeros must match the
    // saved features exactly.
    const auto mel = AudioMelSpectrogram().computeFlat(zeros, 0.0f);
    EXPECT_EQ(document.at("mel_features").get<std::vector<float>>(), mel.mel);
    // A path in a directory that does not exist makes saving throw.
    EXPECT_THROW(manager->saveDebugFeatures(directory_.path() / "missing" / "features.json"), std::exception);

    manager->reset();
    // reset() empties the saved features as well.
    manager->saveDebugFeatures(path);
    EXPECT_EQ(nlohmann::json::parse(tallowin::test::readFile(path)),
              nlohmann::json::parse(R"({"mel_features": [], "count": 0})"));
    // With debug features off, nothing is gathered even after a decoded chunk.
    auto plain = load(StreamingChunkSize::ms160, {}, 1280, false);
    plain->process(tone(2560));
    plain->saveDebugFeatures(path);
    EXPECT_EQ(nlohmann::json::parse(tallowin::test::readFile(path)).at("count"), 0);
}

// MARK: - Locating and downloading

namespace {

class EouDownload : public ::testing::Test {
protected:
    // Counts hub requests for the 160 ms vocabulary, showing whether a load had to fetch it.
    std::size_t vocabularyDownloads() const {
        std::size_t count = 0;
        for (const auto& request : hub_.requests()) count += request.path.ends_with("/resolve/main/160ms/vocab.json");
        return count;
    }

    TemporaryDirectory directory_;
    tallowin::test::FakeModelHub hub_;
    // Routes hub traffic to the fake hub and puts the default data directory under the temporary
    // folder.
    tallowin::test::HubEnvironment environment_{hub_, directory_.path() / "data"};
};

// Ten seconds of tone, in 0.25 s buffers, per chunk size: tokens in the first chunks (two at one frame in
// chunk 1), then end-of-utterance chunks to the end, the padded tail included.
struct TenSecondScript {
    Script script;
    Ids tokens;
    std::vector<std::int64_t> times;
    std::int64_t eouMs;
};

// Chunks before `spoken` each emit id 10 + k at frame k mod validOutputLen, chunk 1 adding id 600;
// the rest are end-of-utterance chunks. Confirmation comes eouChunksNeeded − 1 chunks after the
// first of them, leaving two more after it, and its time is the end of that chunk.
TenSecondScript tenSecondScript(StreamingChunkSize size, std::int64_t chunks, std::int64_t eouChunksNeeded) {
    TenSecondScript result;
    // Subtracting two keeps two end-of-utterance chunks after the confirming one, the last being
    // the padded tail.
    const std::int64_t spoken = chunks - eouChunksNeeded - 2;
    for (std::int64_t k = 0; k < spoken; ++k) {
        const std::int64_t frame = k % size.validOutputLen();
        EouChunkScript entry(static_cast<std::size_t>(frame) + 1);
        entry.back() = {static_cast<double>(10 + k), k == 1 ? 600.0 : 0.0};
        result.script.push_back(entry);
        for (std::int64_t id : k == 1 ? Ids{10 + k, 600} : Ids{10 + k}) {
            result.tokens.push_back(id);
            result.times.push_back((k * size.validOutputLen() + frame) * size.frameDurationMs());
        }
    }
    for (std::int64_t k = spoken; k < chunks; ++k) result.script.push_back(kEouOnly);
    const std::int64_t confirmedAt = spoken + eouChunksNeeded - 1;
    // Samples over 16 give milliseconds: for 160 ms, spoken is 125 − 17 − 2 = 106, confirmation at
    // 122, and 123·1280/16 = 9840.
    result.eouMs = (confirmedAt + 1) * size.shiftSamples() / 16;
    return result;
}

}  // namespace

TEST_F(EouDownload, TranscribesTenSecondsPerChunkSizeFromTheHub) {
    struct Case {
        StreamingChunkSize size;
        std::int64_t chunks;  // in ten seconds, the padded tail included
        std::int64_t eouChunks;
        std::int64_t eouMs;
    };
    // Ten seconds of 160 ms give 124 streamed chunks, since (160000 − 2560)/1280 + 1 = 124, plus
    // the padded tail, which makes 125; 320 ms gives 30 + 1, and 1280 ms gives 7 + 1.
    for (const Case& c : std::vector<Case>{{StreamingChunkSize::ms160, 125, 17, 9840},
                                           {StreamingChunkSize::ms320, 31, 5, 9280},
                                           {StreamingChunkSize::ms1280, 8, 2, 7680}}) {
        SCOPED_TRACE(std::string(c.size.modelSubdirectory()));
        const TenSecondScript expected = tenSecondScript(c.size, c.chunks, c.eouChunks);
        ASSERT_EQ(expected.eouMs, c.eouMs);
        const fs::path staged = directory_.path() / "staged" / c.size.modelSubdirectory();
        EouBundles::writeFolder(staged, c.size, expected.script);
        EouBundles::publish(hub_, c.size, staged);

        StreamingEouAsrManager manager(MLModelConfiguration{}, c.size, 1280, false);
        std::vector<std::string> eous;
        std::vector<std::string> partials;
        manager.setEouCallback([&](const std::string& transcript) { eous.push_back(transcript); });
        manager.setPartialCallback([&](const std::string& partial) { partials.push_back(partial); });
        // With no folder given, loadModels() downloads the published bundle into the default data
        // directory checked below.
        manager.loadModels();
        const fs::path folder = directory_.path() / "data" / "Sonoscribe" / "Models" / "parakeet-eou-streaming" /
                                "parakeet-eou-streaming" / c.size.modelSubdirectory();
        for (const std::string& name : ModelNames::ParakeetEOU::requiredModels()) {
            EXPECT_TRUE(fs::exists(folder / name)) << name;
        }
        // Forty 0.25 s buffers with a continuous phase, each decoded as it arrives.
        for (std::size_t offset = 0; offset < 160000; offset += 4000) {
            manager.appendAudio(tone(4000, offset));
            manager.processBufferedAudio();
        }
        const std::string transcript = manager.getPartialTranscript();
        const auto times = manager.getTokenTimestampsMs();
        const auto eouTimes = manager.getEouTimestampsMs();
        // finish() decodes the padded tail, which adds no text, so it returns the streamed
        // transcript.
        EXPECT_EQ(manager.finish(), text(expected.tokens));
        EXPECT_EQ(transcript, text(expected.tokens));
        EXPECT_EQ(times, expected.times);
        EXPECT_EQ(eouTimes, std::vector<std::int64_t>{c.eouMs});
        // Exactly one end-of-utterance callback, carrying every spoken token.
        EXPECT_EQ(eous, std::vector<std::string>{text(expected.tokens)});
        // One partial per spoken chunk, since each adds a word and the end-of-utterance chunks add
        // none.
        EXPECT_EQ(partials.size(), expected.script.size() - static_cast<std::size_t>(c.eouChunks) - 2);
        EXPECT_EQ(manager.processedChunks(), c.chunks);
    }
}

TEST_F(EouDownload, UsesACachedFolderAndCompletesAnIncompleteOne) {
    const fs::path staged = directory_.path() / "staged";
    EouBundles::writeFolder(staged, StreamingChunkSize::ms160, {{{5, 0}}});
    EouBundles::publish(hub_, StreamingChunkSize::ms160, staged);
    const fs::path base = directory_.path() / "models";
    const fs::path folder = base / "parakeet-eou-streaming" / "160ms";

    StreamingEouAsrManager manager(MLModelConfiguration{}, StreamingChunkSize::ms160, 1280, false);
    std::vector<double> fractions;
    // Loading from an empty base downloads into base/parakeet-eou-streaming/160ms, reporting
    // progress fractions along the way.
    manager.loadModels(base, std::nullopt, [&](const DownloadProgress& progress) {
        fractions.push_back(progress.fractionCompleted);
    });
    EXPECT_FALSE(fractions.empty());
    EXPECT_EQ(vocabularyDownloads(), 1u);

    // Present: no hub request at all, and a new configuration is kept.
    hub_.clearRequests();
    const MLModelConfiguration cpuOnly{MLComputeUnits::cpuOnly, false, {}};
    // A present folder loads with no hub request, and the configuration passed in replaces the
    // manager's.
    manager.loadModels(base, cpuOnly, {});
    EXPECT_TRUE(hub_.requests().empty());
    EXPECT_EQ(manager.configuration().computeUnits, MLComputeUnits::cpuOnly);
    // A null configuration keeps the one set last.
    manager.loadModels(base, std::nullopt, {});
    EXPECT_EQ(manager.configuration().computeUnits, MLComputeUnits::cpuOnly);

    // Without its vocabulary the folder is completed from the hub before loading.
    fs::remove(folder / "vocab.json");
    // clearRequests() zeroed the count, so one vocabulary download here shows only the missing
    // file was fetched.
    manager.loadModels(base, std::nullopt, {});
    EXPECT_EQ(vocabularyDownloads(), 1u);
    manager.process(tone(2560));
    EXPECT_EQ(manager.finish(), "w5");

    // The four names are all the check looks at: a damaged bundle under them fails in loading.
    tallowin::test::writeFile(folder / "joint_decision.mlmodelc" / "model.mil", "not a program");
    hub_.clearRequests();
    // The bundle's name is present, so no download is tried and the damaged program fails the
    // load.
    EXPECT_THROW(manager.loadModels(base, std::nullopt, {}), std::exception);
    EXPECT_TRUE(hub_.requests().empty());
}
