/*
 * Checks VadManager's voice-activity segmentation by giving each 4,096-sample chunk at 16,000 Hz
 * one speech probability and comparing the segments or stream events with sample ranges worked out
 * by hand. Batch tests pass scripted VadResult lists straight to segmentSpeech with no model. The
 * streaming fixture loads the coded model once per suite, so each chunk's scored sample becomes
 * its probability. Streaming tests pass each result's state into the next call. Two tests check
 * that batch and streaming find the same boundaries, one of them with a manager loaded from a fake
 * model hub.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Sonoscribe/DownloadUtils.hpp"
#include "Sonoscribe/VAD/VadManager.hpp"
#include "Support/FakeModelHub.hpp"
#include "Support/TestSupport.hpp"
#include "Support/VadBundles.hpp"

namespace sonoscribe {
namespace {

using tallowin::test::TemporaryDirectory;
using Range = std::pair<std::int64_t, std::int64_t>;
using Kind = VadStreamEvent::Kind;

// NaN compares false with every threshold, which is how the cases below show that it neither
// starts nor ends speech.
constexpr float nan = std::numeric_limits<float>::quiet_NaN();

// Expands (count, value) runs in order, e.g. {{2, 0.1f}, {1, 0.9f}} gives {0.1, 0.1, 0.9}.
std::vector<float> repeat(std::initializer_list<std::pair<int, float>> runs) {
    std::vector<float> values;
    for (const auto& [count, value] : runs) values.insert(values.end(), static_cast<std::size_t>(count), value);
    return values;
}

// Converts sample ranges to seconds at 16,000 Hz, e.g. {2496, 9792} becomes 0.156 s to 0.612 s.
std::vector<VadSegment> segmentsOf(const std::vector<Range>& ranges) {
    std::vector<VadSegment> segments;
    for (const auto& [start, end] : ranges) segments.push_back({start / 16000.0, end / 16000.0});
    return segments;
}

// A chunk of silence of `length` whose scored last sample (index 4,095 of a longer chunk) carries `probability`.
std::vector<float> scriptedChunk(float probability, std::size_t length) {
    std::vector<float> chunk(length, 0.0f);
    // An empty chunk is returned untouched, since back() on an empty vector is undefined.
    if (length > 0) {
        // For chunks of up to 4,096 samples, min makes this index the last one, the same sample
        // that back() writes.
        chunk[std::min<std::size_t>(length, 4096) - 1] = probability;
        chunk.back() = probability;
    }
    return chunk;
}

// With default settings the 0.1 s padding is 1,600 samples, so speech first seen in chunk 1 (from
// 4,096) starts at 2,496, and an end is reported at the start of the first silent chunk plus
// 1,600.
TEST(VadSegmentation, WorkedExamples) {
    // segmentSpeech over ready-made results runs here without any model.
    VadManager manager(VadConfig::defaultConfig(), std::shared_ptr<MLModel>());
    struct Case {
        const char* name;
        std::vector<float> probabilities;
        std::int64_t length;
        std::vector<Range> expected;
        // Defaults to a no-op so that most cases use the default segmentation settings.
        std::function<void(VadSegmentationConfig&)> configure = [](VadSegmentationConfig&) {};
    };
    // No padding keeps the cuts on chunk edges, and 4 s is 64,000 samples, shorter than the
    // 81,920-sample script.
    const auto splitConfig = [](VadSegmentationConfig& config) {
        config.speechPadding = 0;
        config.maxSpeechDuration = 4.0;
    };
    // Twenty chunks, with two-chunk silences at chunks 3–4 (12,288 to 20,480, at 0.1) and chunks
    // 8–9 (32,768 to 40,960, at 0.2).
    const std::vector<float> splitScript = repeat({{3, 0.9f}, {2, 0.1f}, {3, 0.9f}, {2, 0.2f}, {10, 0.9f}});
    // Worked numbers: 38,464 is 9 × 4,096 + 1,600, so the three-chunk gap at chunks 4–6 does not
    // end speech. 83,520 is 20 × 4,096 + 1,600 and the next piece starts 1,600 before chunk 22 at
    // 90,112. In the 5,096-sample case speech covers only 1,000 samples, under the 2,400 of 0.15
    // s. With an end threshold of 0.4 the 0.5 stays in speech and the end is chunk 3's start,
    // 12,288, plus 1,600.
    const Case cases[] = {
        {"a short silence inside speech becomes a candidate, not an end",
         {0.1f, 0.9f, 0.95f, 0.9f, 0.2f, 0.1f, 0.05f, 0.9f, 0.9f, 0.1f, 0.1f, 0.1f, 0.1f}, 53248, {{2496, 38464}}},
        {"four silent chunks end speech", {0.1f, 0.9f, 0.1f, 0.1f, 0.1f, 0.1f}, 24576, {{2496, 9792}}},
        {"a silence cut short by the end runs to the end", {0.1f, 0.9f, 0.1f, 0.1f, 0.1f}, 20480, {{2496, 20480}}},
        {"split at the maximum without candidates", repeat({{60, 0.95f}}), 60 * 4096,
         {{0, 218688}, {217088 + 4096 - 1600, 60 * 4096}}},
        {"no limit", repeat({{30, 0.95f}}), 30 * 4096, {{0, 122880}},
         [](VadSegmentationConfig& config) { config.maxSpeechDuration = std::numeric_limits<double>::infinity(); }},
        {"split at a candidate, speech resumes after it", repeat({{20, 0.95f}, {2, 0.1f}, {40, 0.95f}}), 253952,
         {{0, 83520}, {90112 - 1600, 253952}}},
        {"equal qualifying silences: the earlier", splitScript, 81920, {{0, 12288}, {20480, 81920}}, splitConfig},
        {"none qualifies, the latest", splitScript, 81920, {{0, 32768}, {40960, 81920}},
         [&](VadSegmentationConfig& config) {
             // At 0.05 neither gap (0.1 or 0.2) qualifies, and with the longest-silence choice off
             // the cut falls at the later gap, 32,768 to 40,960.
             splitConfig(config);
             config.silenceThresholdForSplit = 0.05f;
             config.useMaxPossibleSilenceAtMaxSpeech = false;
         }},
        {"only the deeper silence qualifies", repeat({{3, 0.9f}, {2, 0.5f}, {3, 0.9f}, {2, 0.2f}, {10, 0.9f}}), 81920,
         {{0, 32768}, {40960, 81920}}, splitConfig},
        {"between the thresholds", repeat({{3, 0.9f}, {4, 0.75f}, {2, 0.9f}}), 36864, {{0, 36864}}},
        {"a narrow gap is shared", {0.9f, 0.9f, 0.1f, 0.1f, 0.1f, 0.9f, 0.9f}, 28672, {{0, 14336}, {14336, 28672}},
         [](VadSegmentationConfig& config) {
             // Silence runs from 8,192 to 20,480 and 0.4 s is 6,400 samples. The padded end 14,592
             // would pass the padded start 14,080, so both meet at the midpoint (8,192 + 20,480) /
             // 2 = 14,336.
             config.minSilenceDuration = 0;
             config.speechPadding = 0.4;
         }},
        {"speech in the last chunk", {0.1f, 0.9f}, 8192, {{2496, 8192}}},
        {"speech in a short last chunk is too short", {0.1f, 0.9f}, 5096, {}},
        {"NaN neither starts nor ends speech", {0.1f, nan, 0.9f, nan, nan, nan, nan, 0.1f, 0.1f, 0.1f, 0.1f}, 45056,
         {{8192 - 1600, 28672 + 1600}}},
        {"all at 0.7", repeat({{8, 0.7f}}), 8 * 4096, {}},
        {"no probabilities", {}, 4096, {}},
        {"no samples", {0.9f}, 0, {}},
        {"an explicit end threshold moves the start threshold", {0.1f, 0.56f, 0.5f, 0.39f, 0.39f, 0.39f, 0.39f},
         28672, {{2496, 12288 + 1600}},
         [](VadSegmentationConfig& config) { config.negativeThreshold = 0.4f; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VadSegmentationConfig config;
        c.configure(config);
        std::vector<VadResult> results;
        // Each scripted probability becomes one chunk's result, and the other fields are the same
        // for every chunk.
        for (const float p : c.probabilities) results.push_back({p, false, 0, VadState::initial()});
        // The length in samples is passed separately and may fall short of chunks × 4,096, as in
        // the 5,096 case.
        EXPECT_EQ(manager.segmentSpeech(results, c.length, config), segmentsOf(c.expected));
    }
}

TEST(VadSegmentation, NonFiniteAndHugeDurationsSaturate) {
    VadManager manager(VadConfig::defaultConfig(), std::shared_ptr<MLModel>());
    std::vector<VadResult> results;
    // One silent chunk, four speech chunks (4,096 to 20,480), then four silent ones: 36,864
    // samples in all.
    for (const float p : repeat({{1, 0.1f}, {4, 0.9f}, {4, 0.1f}})) {
        results.push_back({p, false, 0, VadState::initial()});
    }
    const std::int64_t length = 9 * 4096;
    struct Case {
        const char* name;
        std::function<void(VadSegmentationConfig&)> configure;
        std::vector<Range> expected;
    };
    // NaN padding leaves the bare 4,096 to 20,480 range. Huge padding is clamped to the
    // recording's ends. In the NaN-maximum case 9,792 is 8,192 + 1,600 and 10,688 is 12,288 −
    // 1,600.
    const Case cases[] = {
        {"NaN padding is none", [](VadSegmentationConfig& c) { c.speechPadding = std::nan(""); }, {{4096, 20480}}},
        {"huge padding reaches both ends",
         [](VadSegmentationConfig& c) {
             c.speechPadding = 1e300;
             c.maxSpeechDuration = std::numeric_limits<double>::infinity();
         },
         {{0, length}}},
        {"an infinite minimum speech drops everything",
         [](VadSegmentationConfig& c) { c.minSpeechDuration = std::numeric_limits<double>::infinity(); }, {}},
        {"a NaN maximum splits at once", [](VadSegmentationConfig& c) { c.maxSpeechDuration = std::nan(""); },
         {{2496, 9792}, {10688, 17984}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VadSegmentationConfig config;
        c.configure(config);
        EXPECT_EQ(manager.segmentSpeech(results, length, config), segmentsOf(c.expected));
    }
}

// The coded model loaded once: each chunk's probability is its last sample.
class VadStreaming : public ::testing::Test {
protected:
    // Runs once before the suite's first test, so every fixture instance shares one loaded model.
    static void SetUpTestSuite() {
        folder_ = std::make_unique<TemporaryDirectory>();
        model_ = test::loadCodedVadModel(folder_->path());
    }
    static void TearDownTestSuite() {
        // Releases the model before the folder, the reverse of the order they were created in.
        model_.reset();
        folder_.reset();
    }

    // Built per test from the shared model, which SetUpTestSuite has already loaded when the
    // fixture is constructed.
    VadManager manager{VadConfig::defaultConfig(), model_};

    static std::unique_ptr<TemporaryDirectory> folder_;
    static std::shared_ptr<MLModel> model_;
};

std::unique_ptr<TemporaryDirectory> VadStreaming::folder_;
std::shared_ptr<MLModel> VadStreaming::model_;

// Event times are sampleIndex / 16,000 rounded to timeResolution decimal places, e.g. 2,496 gives
// 0.156 s, so 0.2 at one place and 0.16 at two.
TEST_F(VadStreaming, WorkedExamples) {
    struct Expected {
        std::size_t chunk;
        Kind kind;
        std::int64_t sample;
        std::optional<double> time;
    };
    struct Case {
        const char* name;
        std::vector<float> probabilities;
        std::vector<Expected> events;
        std::function<void(VadSegmentationConfig&)> configure;
        // By default times are in seconds to one decimal place, and chunks are 4,096 samples.
        bool returnSeconds = true;
        std::int64_t timeResolution = 1;
        std::size_t chunkLength = 4096;
    };
    // In the first case the end comes at chunk 5 at 9,792 (0.612 s, so 0.6). With 4,800-sample
    // chunks, chunk 2 starts at 9,600, and minus 1,600 gives 8,000, which is 0.5 s and rounds to
    // 1.0. An end threshold of 0.4 plus the 0.15 offset gives a start threshold of 0.55, and 0.9 +
    // 0.15 is capped at 1.
    const Case cases[] = {
        {"start, then an end after the minimum silence",
         {0.1f, 0.9f, 0.2f, 0.1f, 0.1f, 0.1f},
         {{1, Kind::speechStart, 2496, 0.2}, {5, Kind::speechEnd, 9792, 0.6}}},
        {"speech at the first chunk starts at 0", {0.9f}, {{0, Kind::speechStart, 0, 0.0}}},
        {"no seconds asked for", {0.1f, 0.9f}, {{1, Kind::speechStart, 2496, std::nullopt}}, {}, false},
        {"halves round away from zero (a long chunk counts whole)",
         {0.1f, 0.1f, 0.9f},
         {{2, Kind::speechStart, 8000, 1.0}},
         {},
         true,
         0,
         4800},
        {"between the thresholds or NaN the temporary end stays",
         {0.9f, 0.2f, 0.75f, nan, 0.1f, 0.1f},
         {{0, Kind::speechStart, 0, 0.0}, {4, Kind::speechEnd, 8192 + 1600 - 4096, 0.4}}},
        {"speech again clears the temporary end", {0.9f, 0.2f, 0.9f, 0.1f, 0.1f}, {{0, Kind::speechStart, 0, 0.0}}},
        {"an explicit end threshold of 0.4 starts at 0.55",
         {0.54f, 0.55f},
         {{1, Kind::speechStart, 2496, 0.16}},
         [](VadSegmentationConfig& config) { config.negativeThreshold = 0.4f; },
         true,
         2},
        {"the start threshold is at most 1",
         {0.99f, 1.0f},
         {{1, Kind::speechStart, 2496, 0.2}},
         [](VadSegmentationConfig& config) { config.negativeThreshold = 0.9f; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VadSegmentationConfig config;
        // Some cases leave configure empty, and calling an empty std::function would throw.
        if (c.configure) c.configure(config);
        VadStreamState state = manager.makeStreamState();
        std::vector<Expected> events;
        for (std::size_t k = 0; k < c.probabilities.size(); ++k) {
            const VadStreamResult result = manager.processStreamingChunk(
                scriptedChunk(c.probabilities[k], c.chunkLength), state, config, c.returnSeconds, c.timeResolution);
            // NaN never equals itself, so scripted NaNs are checked with isnan instead.
            EXPECT_TRUE(result.probability == c.probabilities[k] || std::isnan(c.probabilities[k])) << k;
            if (result.event) events.push_back({k, result.event->kind, result.event->sampleIndex, result.event->time});
            // Each call takes the previous call's state, which carries the trigger, the temporary
            // end and the model state forward.
            state = result.state;
        }
        // Stops the case here so the loop below never reads past either list.
        ASSERT_EQ(events.size(), c.events.size());
        for (std::size_t i = 0; i < events.size(); ++i) {
            EXPECT_EQ(events[i].chunk, c.events[i].chunk);
            EXPECT_EQ(events[i].kind, c.events[i].kind);
            EXPECT_EQ(events[i].sample, c.events[i].sample);
            EXPECT_EQ(events[i].time, c.events[i].time);
        }
    }
}

TEST_F(VadStreaming, TheStateAdvancesWithRealChunkLengthsAndSurvivesAFailedChunk) {
    const VadSegmentationConfig config;
    VadStreamResult result = manager.processStreamingChunk(scriptedChunk(0.9f, 4096), manager.makeStreamState(),
                                                           config, true, 1);
    result = manager.processStreamingChunk(scriptedChunk(0.2f, 4096), result.state, config, true, 1);
    EXPECT_TRUE(result.state.triggered);
    EXPECT_EQ(result.state.tempEndSample, 8192);  // the end of the chunk where the silence was first seen
    EXPECT_EQ(result.state.modelState.hiddenState, std::vector<float>(128, 2.0f));

    // A 1,000-sample chunk counts by its real length.
    result = manager.processStreamingChunk(scriptedChunk(0.1f, 1000), result.state, config, true, 1);
    EXPECT_EQ(result.state.processedSamples, 9192);  // though the model scored 4,096 padded samples
    EXPECT_EQ(result.state.modelState.context, std::vector<float>(64, 0.1f));

    // A null-model manager throws on this state; calling again with the kept state gives 9,192 +
    // 4,096 = 13,288, so the state still continues from the last good chunk.
    const VadStreamState kept = result.state;
    VadManager broken(VadConfig::defaultConfig(), std::shared_ptr<MLModel>());
    EXPECT_THROW(broken.processStreamingChunk(scriptedChunk(0.1f, 4096), kept, config, true, 1), VadError);
    EXPECT_EQ(manager.processStreamingChunk(scriptedChunk(0.1f, 4096), kept, config, true, 1).state.processedSamples,
              13288);
}

// The scripted recording: twenty seconds, three utterances of 7.68, 3.84 and 2.05 s.
constexpr std::int64_t recordingLength = 20 * 16000;
std::vector<float> utteranceProbabilities() {
    // 320,000 samples round up to 79 chunks, the last holding only 515 samples.
    std::vector<float> probabilities((recordingLength + 4095) / 4096, 0.0f);
    for (std::size_t k = 0; k < probabilities.size(); ++k) {
        // Chunks 5–34, 45–59 and 64–71 are 30, 15 and 8 chunks, i.e. 7.68, 3.84 and 2.048 s.
        const bool speech = (k >= 5 && k < 35) || (k >= 45 && k < 60) || (k >= 64 && k < 72);
        const auto step = static_cast<float>(k % 7);
        // Speech stays within 0.90–0.96 and silence within 0.02–0.20, so every value is clearly
        // above 0.85 or below the 0.7 end threshold.
        probabilities[k] = speech ? 0.9f + 0.01f * step : 0.02f + 0.03f * step;
    }
    return probabilities;
}

TEST_F(VadStreaming, BatchAndStreamingFindTheSameBoundaries) {
    const std::vector<float> probabilities = {0.1f, 0.9f,  0.95f, 0.9f, 0.2f, 0.1f, 0.05f,
                                              0.9f, 0.9f, 0.1f,  0.1f, 0.1f, 0.1f};
    // Builds 13 chunks of samples that the coded model scores as the same probabilities as the
    // first batch worked example.
    const std::vector<float> samples = test::codedVadRecording(probabilities, 13 * 4096);
    const VadSegmentationConfig config;
    const std::vector<VadSegment> segments = manager.segmentSpeech(samples, config);
    ASSERT_EQ(segments.size(), 1U);

    std::vector<std::int64_t> events;
    VadStreamState state = manager.makeStreamState();
    // 53,248 is exactly 13 × 4,096, so every slice here is whole.
    for (std::size_t start = 0; start < samples.size(); start += 4096) {
        const VadStreamResult result = manager.processStreamingChunk(
            std::span<const float>(samples).subspan(start, 4096), state, config, false, 0);
        if (result.event) events.push_back(result.event->sampleIndex);
        state = result.state;
    }
    EXPECT_EQ(events, (std::vector<std::int64_t>{2496, 38464}));
    EXPECT_EQ(segments[0], segmentsOf({{2496, 38464}})[0]);
}

TEST(VadSegmentationAudio, SegmentsAreCutFromTheSamplesTheyCover) {
    TemporaryDirectory folder;
    VadManager manager(VadConfig::defaultConfig(), test::loadCodedVadModel(folder.path()));
    std::vector<float> samples = test::codedVadRecording({0.1f, 0.9f}, 8192);
    // The ramp makes neighbouring samples differ, so a cut one sample off would not compare equal
    // below.
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] += 0.0001f * static_cast<float>(i % 100);
    samples[4095] = 0.1f;  // the probabilities stay as scripted
    samples[8191] = 0.9f;
    VadSegmentationConfig config;
    config.speechPadding = 0.1934375;  // 3,095 samples: the stretch starts at sample 1,001
    const std::vector<VadSegment> segments = manager.segmentSpeech(samples, config);
    ASSERT_EQ(segments.size(), 1U);
    EXPECT_EQ(segments[0].startTime, 1001 / 16000.0);

    // 1,001 / 16,000 × 16,000 truncates to 1,000.
    const std::vector<std::vector<float>> pieces = manager.segmentSpeechAudio(samples, config);
    ASSERT_EQ(pieces.size(), 1U);
    // Speech reaches the last chunk, so the piece runs from sample 1,000 to the end of the
    // recording.
    EXPECT_EQ(pieces[0], std::vector<float>(samples.begin() + 1000, samples.end()));
    // Empty input yields no pieces.
    EXPECT_TRUE(manager.segmentSpeechAudio({}, config).empty());
}

// A manager loaded from the hub finds three scripted utterances in a 20 s recording, in batch and streaming alike.
TEST(VadRecording, ThreeUtterancesFromAManagerLoadedFromTheHub) {
    tallowin::test::FakeModelHub hub;
    TemporaryDirectory data;
    TemporaryDirectory staging;
    // Allows the manager below to fetch the model from the fake hub.
    DownloadUtils::setEnforceOffline(false);
    const tallowin::test::HubEnvironment environment(hub, data.path());
    test::publishCodedVadRepository(hub, staging.path());
    // This constructor loads the model from the hub rather than taking one directly.
    VadManager manager(VadConfig::defaultConfig(), VadManager::ProgressHandler{});

    const std::vector<float> samples = test::codedVadRecording(utteranceProbabilities(), recordingLength);
    // Each utterance is padded by 1,600 samples on both sides of its speech chunks.
    const std::vector<Range> expected = {
        {5 * 4096 - 1600, 35 * 4096 + 1600},
        {45 * 4096 - 1600, 60 * 4096 + 1600},
        {64 * 4096 - 1600, 72 * 4096 + 1600},
    };
    EXPECT_EQ(manager.segmentSpeech(samples, VadSegmentationConfig::defaultConfig()), segmentsOf(expected));

    std::vector<Range> streamed;
    VadStreamState state = manager.makeStreamState();
    const std::span<const float> all(samples);
    // min trims the last slice to the 515 samples that remain.
    for (std::size_t start = 0; start < samples.size(); start += 4096) {
        const VadStreamResult result = manager.processStreamingChunk(
            all.subspan(start, std::min<std::size_t>(4096, samples.size() - start)), state,
            VadSegmentationConfig::defaultConfig(), true, 3);
        state = result.state;
        if (!result.event) continue;
        // At three decimal places the time is the sample index in milliseconds, rounded, then in
        // seconds.
        EXPECT_EQ(result.event->time, std::round(result.event->sampleIndex / 16.0) / 1000.0);
        if (result.event->isStart()) {
            streamed.emplace_back(result.event->sampleIndex, -1);
        } else {
            // An end must always follow a start that opened a range.
            ASSERT_FALSE(streamed.empty());
            streamed.back().second = result.event->sampleIndex;
        }
    }
    EXPECT_EQ(streamed, expected);
    // The total counts the short last chunk by its real length, not a full 4,096.
    EXPECT_EQ(state.processedSamples, recordingLength);
}

}  // namespace
}  // namespace sonoscribe
