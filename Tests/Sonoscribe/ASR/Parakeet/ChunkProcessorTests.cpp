/*
 * Tests ChunkProcessor, which splits long audio into overlapping chunks, decodes them through an
 * AsrManager and merges their tokens back into one result. Frame-coded v3 models turn audio into a
 * known token script at known frames, where one frame is 1,280 samples or 0.08 s at 16 kHz. That
 * lets the tests check that each token comes back exactly once at its frame, record large reads
 * through RecordingSource, and count concurrent predictions through OverlapCounter. Other tests
 * call the layout, start-selection, merge and dual-decode arbitration steps directly, on
 * processors over silent or shaped audio, with numbers that pin the chunk geometry.
 */
#include "Sonoscribe/ASR/Parakeet/ChunkProcessor.hpp"

#include <atomic>
#include <cmath>
#include <mutex>
#include <utility>

#include <gtest/gtest.h>

#include "Sonoscribe/ASR/Parakeet/ASRError.hpp"
#include "Sonoscribe/ASR/Parakeet/AsrManager.hpp"
#include "Support/FrameCodedModels.hpp"
#include "Support/TestSupport.hpp"

namespace sonoscribe {
namespace {

// The models are built once per process inside a static temporary directory that outlives every
// test; ids 1 to 4 form the vocabulary.
const AsrModels& frameCodedV3() {
    static const tallowin::test::TemporaryDirectory directory;
    static const AsrModels models = test::makeFrameCodedModels(
        directory.path() / "parakeet-tdt-0.6b-v3", AsrModelVersion::v3,
        {{1, "\xE2\x96\x81" "a"}, {2, "\xE2\x96\x81" "b"}, {3, "\xE2\x96\x81" "c"}, {4, "\xE2\x96\x81" "d"}});
    return models;
}

// A v3 set whose preprocessor gives every window the same script, whatever its audio: tokens 1, 2, 3, 4 at
// local frames 3, 10, 20, 33, the first as sure as `firstConfidence`.
AsrModels fixedScriptV3(const std::filesystem::path& folder, float firstConfidence) {
    // The vocabulary is reused from the shared set. The preprocessor bundle is then rewritten and
    // reloaded so that models holds the fixed-script version.
    AsrModels models = test::makeFrameCodedModels(folder, AsrModelVersion::v3, frameCodedV3().vocabulary);
    test::writeFixedScriptPreprocessor(folder, {{3, 1, 1, firstConfidence}, {10, 2, 1, 0.9f}, {20, 3, 1, 0.9f},
                                                {33, 4, 1, 0.9f}});
    models.preprocessor = MLModel::load(folder / "Preprocessor.mlmodelc");
    return models;
}

// Converts encoder frames to samples, e.g. frames(162) = 207,360.
constexpr std::int64_t frames(std::int64_t count) { return count * 1280; }

// Samples in memory that note every chunk read (the energy and warm-up windows are at most 2,560 samples).
class RecordingSource final : public AudioSampleSource {
public:
    explicit RecordingSource(std::vector<float> samples) : samples_(std::move(samples)) {}
    std::int64_t sampleCount() const override { return samples_.sampleCount(); }
    // Parallel workers read at the same time, so the record of reads is guarded by the mutex.
    void copySamples(std::span<float> destination, std::int64_t offset, std::int64_t count) const override {
        if (count > 2560) {
            const std::lock_guard lock(mutex_);
            reads_.emplace_back(offset, offset + count);
        }
        samples_.copySamples(destination, offset, count);
    }
    std::vector<std::pair<std::int64_t, std::int64_t>> reads() const {
        const std::lock_guard lock(mutex_);
        return reads_;
    }

private:
    ArrayAudioSampleSource samples_;
    mutable std::mutex mutex_;
    // Mutable so that the const copySamples can append to it.
    mutable std::vector<std::pair<std::int64_t, std::int64_t>> reads_;
};

// Steady sound (0.1, energy 0.01) over `frameCount` frames, with the given frame spans set to `level`.
std::vector<float> soundWithSpans(std::int64_t frameCount,
                                  const std::vector<std::tuple<std::int64_t, std::int64_t, float>>& spans) {
    // Spans are half-open frame ranges [first, end); all other samples stay at 0.1.
    std::vector<float> samples(static_cast<std::size_t>(frames(frameCount)), 0.1f);
    for (const auto& [first, end, level] : spans) {
        std::fill(samples.begin() + frames(first), samples.begin() + frames(end), level);
    }
    return samples;
}

std::vector<std::int64_t> tokenFrames(const ASRResult& result) {
    std::vector<std::int64_t> list;
    for (const TokenTiming& timing : result.tokenTimings.value_or(std::vector<TokenTiming>{})) {
        // E.g. a start time of 0.24 s gives 3, which becomes frame 4.
        list.push_back(std::llround(timing.startTime / 0.08) + 1);  // start times lag one frame
    }
    return list;
}

// Checks the token count, the ids in order, and each start time against (frame - 1) * 0.08 s.
void expectEveryTokenOnceAtItsFrame(const ASRResult& result, const std::vector<test::FrameCode>& codes) {
    ASSERT_TRUE(result.tokenTimings);
    ASSERT_EQ(result.tokenTimings->size(), codes.size());
    for (std::size_t i = 0; i < codes.size(); ++i) {
        EXPECT_EQ((*result.tokenTimings)[i].tokenId, codes[i].token) << i;
        EXPECT_NEAR((*result.tokenTimings)[i].startTime, static_cast<double>(codes[i].frame - 1) * 0.08, 1e-9) << i;
    }
}

// Silent audio of the given length with no warm-up prefix frames in the last argument; elsewhere a
// value of 7 gives an 8,960-sample prefix.
ChunkProcessor processorOver(std::int64_t totalSamples, double overlapSeconds = 2.0) {
    auto source = std::make_shared<const ArrayAudioSampleSource>(std::vector<float>(totalSamples, 0.0f));
    return ChunkProcessor(source, totalSamples, overlapSeconds, 1280, 0);
}

TEST(ChunkProcessor, SixtySecondsComeBackWithEveryTokenOnceAtItsFrame) {
    std::vector<test::FrameCode> codes;
    // 960,000 samples are 60 s; a token every 4 frames from frame 1 to 737 cycles through ids 1 to
    // 4 with confidences 0.5 to 0.8.
    for (std::int64_t frame = 1, i = 0; frame <= 740; frame += 4, ++i) {
        codes.push_back({frame, 1 + i % 4, 1, 0.5f + 0.1f * static_cast<float>(i % 4)});
    }
    const auto samples = test::frameCodedSamples(960000, codes);
    // One worker and four workers must give the same tokens, timings and confidence.
    for (std::int64_t workers : {1, 4}) {
        ASRConfig config;
        config.parallelChunkConcurrency = workers;
        AsrManager manager(config, frameCodedV3());
        auto stream = manager.transcriptionProgressStream();
        TdtDecoderState unused = TdtDecoderState::make(2);
        const ASRResult result = manager.transcribe(samples, unused);

        SCOPED_TRACE(std::to_string(workers) + " workers");
        expectEveryTokenOnceAtItsFrame(result, codes);
        EXPECT_DOUBLE_EQ(result.duration, 60.0);
        float sum = 0;
        for (const auto& code : codes) sum += code.probability;
        // The result's confidence is the mean of the token probabilities.
        EXPECT_NEAR(result.confidence, sum / static_cast<float>(codes.size()), 1e-5);
        std::vector<double> progress;
        // The stream ends once transcription has finished, so this loop drains every value that
        // was reported.
        while (auto value = stream->next()) {
            progress.push_back(*value);
        }
        ASSERT_GE(progress.size(), 3u);
        EXPECT_EQ(progress.front(), 0.0);
        EXPECT_EQ(progress.back(), 1.0);
        EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
        // The caller's state is left untouched because long input is decoded chunk by chunk.
        EXPECT_EQ(unused.lastToken, std::nullopt) << "long input never touches the caller's state";
    }
}

// Counts how many predictions of the wrapped model run at once.
class OverlapCounter final : public MLModel {
public:
    // Reuses the wrapped model's description and configuration so the manager treats the counter
    // as that model.
    explicit OverlapCounter(std::shared_ptr<MLModel> inner)
        : MLModel(inner->modelDescription(), inner->configuration()), inner_(std::move(inner)) {}
    int most() const { return most_; }

protected:
    std::shared_ptr<MLFeatureProvider> run(const MLFeatureProvider& input,
                                           const MLPredictionOptions& options) const override {
        // The running count after this entry; the loop below raises most_ to it unless another
        // thread already recorded as much. A failed exchange refreshes seen, and the loop retries
        // while now is still larger.
        const int now = ++running_;
        for (int seen = most_; now > seen && !most_.compare_exchange_weak(seen, now);) {
        }
        auto output = inner_->prediction(input, options);
        --running_;
        return output;
    }

private:
    std::shared_ptr<MLModel> inner_;
    mutable std::atomic<int> running_{0};
    mutable std::atomic<int> most_{0};
};

TEST(ChunkProcessor, ParallelWorkersTakeTurnsAtTheFrontEndAndKeepEveryToken) {
    // Each front-end pass holds scratch the size of the encoder's activations: the workers share one.
    std::vector<test::FrameCode> codes;
    // A token every 6 frames from frame 2 to 740.
    for (std::int64_t frame = 2, i = 0; frame <= 740; frame += 6, ++i) codes.push_back({frame, 1 + i % 4, 1, 0.9f});
    AsrModels models = frameCodedV3();
    auto preprocessor = std::make_shared<OverlapCounter>(models.preprocessor);
    auto encoder = std::make_shared<OverlapCounter>(models.encoder);
    models.preprocessor = preprocessor;
    models.encoder = encoder;
    ASRConfig config;
    config.parallelChunkConcurrency = 4;
    AsrManager manager(config, models);
    TdtDecoderState unused = TdtDecoderState::make(2);
    expectEveryTokenOnceAtItsFrame(manager.transcribe(test::frameCodedSamples(960000, codes), unused), codes);
    // With four workers, neither the preprocessor nor the encoder ever runs two predictions at
    // once.
    EXPECT_EQ(preprocessor->most(), 1);
    EXPECT_EQ(encoder->most(), 1);
}

TEST(ChunkProcessor, AFailingChunkFailsTheTranscriptionAndItsProgressStream) {
    // Duration class 9 does not exist: the chunk holding it fails, whichever worker decodes it.
    const auto samples = test::frameCodedSamples(960000, {{10, 1, 1, 0.5f}, {500, 2, 9, 0.5f}});
    ASRConfig config;
    config.parallelChunkConcurrency = 4;
    AsrManager manager(config, frameCodedV3());
    auto stream = manager.transcriptionProgressStream();
    TdtDecoderState state = TdtDecoderState::make(2);
    // The failure also reaches progress consumers: draining the stream rethrows ASRError instead
    // of ending quietly.
    EXPECT_THROW(manager.transcribe(samples, state), ASRError);
    EXPECT_THROW(
        {
            while (stream->next()) {
            }
        },
        ASRError);
}

TEST(ChunkProcessor, LayoutsStartsAndExtents) {
    const ChunkProcessor processor = processorOver(480000);
    // With a frame of mel context, the window is 186 frames (238,080) and the stride 161 frames;
    // without it they are 187 and 162 frames. Either way the overlap is 32,000 samples, which is
    // 2.0 s.
    EXPECT_EQ(processor.chunkLayout(true, AsrModelVersion::v3), (ChunkProcessor::Layout{238080, 206080, 1280, 0}));
    EXPECT_EQ(processor.chunkLayout(false, AsrModelVersion::v3), (ChunkProcessor::Layout{239360, 207360, 0, 0}));
    EXPECT_EQ(processor.chunkLayout(false, std::nullopt), (ChunkProcessor::Layout{239360, 207360, 0, 0}));
    // A zero overlap makes the stride the whole 186-frame window.
    EXPECT_EQ(processorOver(480000, 0).chunkLayout(true, std::nullopt).strideSamples, 238080);
    // A huge overlap is capped at 93 frames, half of the 186-frame window.
    EXPECT_EQ(processorOver(480000, 1e9).overlapSamples(238080), 93 * 1280);
    // A NaN overlap is rejected when the layout is computed.
    EXPECT_THROW(processorOver(480000, std::nan("")).chunkLayout(true, std::nullopt), ASRError);
    EXPECT_THROW(ChunkProcessor(nullptr, 480000, 2.0, 1280, 187).chunkLayout(false, AsrModelVersion::v3), ASRError);
    // A zero stride is rejected.
    EXPECT_THROW(processor.regularChunkStarts(0), ASRError);

    const auto layout = processor.chunkLayout(true, AsrModelVersion::v3);
    // 480,000 samples are 375 frames; a 161-frame stride starts chunks at frames 0, 161 and 322.
    const auto starts = processor.regularChunkStarts(layout.strideSamples);
    ASSERT_EQ(starts.size(), 3u);
    struct Expected {
        std::int64_t readStart, end;
        bool last;
    };
    // Each later chunk reads one context frame early (160 and 321) and ends 186 frames after its
    // start (347); the last chunk is clipped to the total.
    const Expected expected[] = {{0, 186 * 1280, false}, {160 * 1280, 347 * 1280, false}, {321 * 1280, 480000, true}};
    for (std::size_t i = 0; i < starts.size(); ++i) {
        const auto extent = processor.chunkExtent(i, starts[i], layout);
        EXPECT_EQ(extent.readStart, expected[i].readStart) << i;
        EXPECT_EQ(extent.end, expected[i].end) << i;
        EXPECT_EQ(extent.isLastChunk, expected[i].last) << i;
        EXPECT_EQ(extent.contextSamples, i == 0 ? 0 : 1280);
    }
    // Silent audio: every silence-aligned start moves to the earliest admissible grid point.
    const auto silent = processor.silenceAlignedChunkStarts(239360, 207360, false);
    ASSERT_EQ(silent.size(), 3u);
    EXPECT_EQ(silent[1].start, (162 - 50) * 1280);
    EXPECT_EQ(silent[2].start, (324 - 50) * 1280);
    EXPECT_TRUE(processor.shouldUseWarmupPrefix(480000 - 3199)) << "a short tail counts as sound";
    EXPECT_FALSE(processor.shouldUseWarmupPrefix(0));
    // 100,000 samples fit one window, so there is a single start at 0 with no prefix, even when a
    // prefix is allowed.
    EXPECT_EQ(processorOver(100000).silenceAlignedChunkStarts(239360, 207360, true),
              (std::vector<ChunkProcessor::ChunkStartDecision>{{0, false}}));
}

TEST(ChunkProcessor, MergesOverlapsByRunsCommonSubsequenceOrMidpoint) {
    const ChunkProcessor processor = processorOver(480000);
    auto tokens = [](std::vector<std::pair<std::int64_t, std::int64_t>> idsAndFrames) {
        std::vector<ChunkToken> list;
        for (auto [id, frame] : idsAndFrames) {
            list.push_back({id, frame, 0.5f, 1});
        }
        return list;
    };
    auto ids = [](const std::vector<ChunkToken>& list) {
        std::vector<std::int64_t> result;
        for (const auto& token : list) result.push_back(token.token);
        return result;
    };
    // A, B, C + B, C, D: the run (B, B), (C, C) keeps the left copies.
    const auto left = tokens({{1, 100}, {2, 105}, {3, 110}});
    auto right = tokens({{2, 105}, {3, 110}, {4, 120}});
    // The right copy is surer, yet the check below shows the left copy's confidence of 0.5
    // survives.
    right[0].confidence = 0.9f;
    const auto merged = processor.mergeChunks(left, right);
    EXPECT_EQ(ids(merged), (std::vector<std::int64_t>{1, 2, 3, 4}));
    EXPECT_EQ(merged[1].confidence, 0.5f);
    // No overlap: joined; one side empty: the other.
    EXPECT_EQ(ids(processor.mergeChunks(tokens({{1, 10}}), tokens({{2, 11}}))), (std::vector<std::int64_t>{1, 2}));
    EXPECT_EQ(ids(processor.mergeChunks({}, tokens({{2, 11}}))), (std::vector<std::int64_t>{2}));
    // Nothing in common: cut at the middle of the overlap.
    EXPECT_EQ(ids(processor.mergeChunks(tokens({{1, 100}, {2, 110}}), tokens({{3, 100}, {4, 112}}))),
              (std::vector<std::int64_t>{1, 4}));
    // Gaps between matches take the side with more tokens.
    EXPECT_EQ(ids(processor.mergeChunks(tokens({{1, 100}, {2, 104}, {5, 108}}),
                                        tokens({{1, 100}, {6, 102}, {7, 103}, {5, 108}}))),
              (std::vector<std::int64_t>{1, 6, 7, 5}));
}

TEST(ChunkProcessor, ATokenInTheLastFrameOfALongRecordingKeepsItsFrame) {
    // The last chunk has a frame of left context; its final frame must still be decoded in place.
    for (const std::int64_t total : {std::int64_t{480000}, std::int64_t{481000}}) {
        SCOPED_TRACE(total);
        // Frame of the final sample: 374 for 480,000 samples and 375 for 481,000.
        const std::int64_t lastFrame = (total - 1) / 1280;
        const std::vector<test::FrameCode> codes = {
            {10, 1, 1, 0.9f}, {200, 2, 1, 0.9f}, {lastFrame - 4, 3, 1, 0.9f}, {lastFrame, 4, 1, 0.9f}};
        ASRConfig config;
        config.parallelChunkConcurrency = 1;
        AsrManager manager(config, frameCodedV3());
        auto stream = manager.transcriptionProgressStream();
        TdtDecoderState state = TdtDecoderState::make(2);
        expectEveryTokenOnceAtItsFrame(manager.transcribe(test::frameCodedSamples(total, codes), state), codes);
        // Each chunk but the last reports where it ends: frames 186 and 347.
        std::vector<double> progress;
        while (auto value = stream->next()) {
            progress.push_back(*value);
        }
        // Progress is a chunk's end sample over the total, with 0 before the first chunk and 1 at
        // the end.
        const auto share = [&](std::int64_t end) { return static_cast<double>(end) / static_cast<double>(total); };
        EXPECT_EQ(progress, (std::vector<double>{0.0, share(frames(186)), share(frames(347)), 1.0}));
    }
}

TEST(ChunkProcessor, ARecordingThatFitsOneWindowIsOneChunkWithoutProgress) {
    const std::vector<test::FrameCode> codes = {{5, 1, 1, 0.9f}, {70, 2, 1, 0.8f}};
    // 100,000 samples are about 78 frames, inside one 187-frame window.
    const auto source = std::make_shared<const RecordingSource>(test::frameCodedSamples(100000, codes));
    AsrManager manager(ASRConfig{}, frameCodedV3());
    std::vector<double> progress;
    const ASRResult result = ChunkProcessor(source, 100000, 2.0, 1280, 0)
                                 .process(manager, ChunkProcessor::Clock::now(),
                                          [&](double value) { progress.push_back(value); }, std::nullopt);
    expectEveryTokenOnceAtItsFrame(result, codes);
    // Exactly one large read covering the whole input, and no progress callbacks for a single
    // chunk.
    EXPECT_EQ(source->reads(), (std::vector<std::pair<std::int64_t, std::int64_t>>{{0, 100000}}));
    EXPECT_TRUE(progress.empty());
}

TEST(ChunkProcessor, SilenceAlignedStartsFollowTheQuietPointsOfTheAudio) {
    // 400 frames: the second start aims at frame 162 (the stride) and may lie in frames 1 to 181.
    struct Case {
        const char* name;
        std::vector<std::tuple<std::int64_t, std::int64_t, float>> spans;
        bool canUseWarmupPrefix;
        ChunkProcessor::ChunkStartDecision expected;
    };
    const Case cases[] = {
        {"a silent boundary 30 frames early is the quietest of the wide search", {{131, 133, 0.0f}}, false,
         {frames(132), false}},
        {"a soft boundary near the grid is taken when nothing is silent", {{164, 166, 0.04f}}, false,
         {frames(165), false}},
        {"a soft boundary further away is not: the grid", {{139, 141, 0.04f}}, false, {frames(162), false}},
        {"warm-up: an early quiet point with sound at the grid and at its chunk's tail moves back to the grid",
         {{131, 133, 0.0f}}, true, {frames(162), false}},
        {"warm-up: the early quiet point stays, with a prefix, when its chunk's tail is quiet",
         {{131, 133, 0.0f}, {312, 314, 0.0f}}, true, {frames(132), true}},
        {"warm-up: a quiet point after the grid keeps its prefix", {{169, 171, 0.0f}}, true, {frames(170), true}},
        {"warm-up: no prefix before 0.2 s of quiet", {{131, 135, 0.0f}}, true, {frames(132), false}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Steady 0.1 over 400 frames, with only the listed spans changed.
        const auto source = std::make_shared<const ArrayAudioSampleSource>(soundWithSpans(400, c.spans));
        const ChunkProcessor processor(source, frames(400), 2.0, 1280, 0);
        const auto starts = processor.silenceAlignedChunkStarts(239360, 207360, c.canUseWarmupPrefix);
        ASSERT_EQ(starts.size(), 3u);
        EXPECT_EQ(starts[1], c.expected);
        for (std::size_t i = 1; i < starts.size(); ++i) {
            // Consecutive starts are at least one frame apart and at most the window minus 6
            // frames (181 frames).
            EXPECT_GE(starts[i].start - starts[i - 1].start, 1280);
            EXPECT_LE(starts[i].start - starts[i - 1].start, 239360 - 7680);
        }
    }
}

TEST(ChunkProcessor, WarmupPrefixChunksDecodeTheirPrefixButKeepOnlyTheirOwnTokens) {
    // Tokens on every odd frame but 169: the boundary at 169 is the only silent one near the second start, and
    // sound follows it, so that chunk starts there with a 7-frame prefix. No id recurs within 6 s, so the
    // overlaps line up only where tokens truly match.
    std::vector<test::FrameCode> codes;
    for (std::int64_t frame = 1; frame <= 391; frame += 2) {
        if (frame != 169) {
            // Ids 1 to 40 repeat every 80 frames (6.4 s): frame 1 and frame 81 both give id 1.
            codes.push_back({frame, 1 + (frame / 2) % 40, 1, 0.9f});
        }
    }
    const auto source = std::make_shared<const RecordingSource>(test::frameCodedSamples(frames(400), codes));
    const ChunkProcessor processor(source, frames(400), 2.0, 1280, 7);
    const auto layout = processor.chunkLayout(false, AsrModelVersion::v3);
    // The layout without mel context carries the 7-frame prefix as 8,960 samples.
    EXPECT_EQ(layout, (ChunkProcessor::Layout{239360, 207360, 0, 8960}));
    EXPECT_EQ(processor.silenceAlignedChunkStarts(239360, 207360, true)[1],
              (ChunkProcessor::ChunkStartDecision{frames(169), true}));

    ASRConfig config;
    config.parallelChunkConcurrency = 2;
    // Mel context is turned off to match the layout checked above.
    config.melChunkContext = false;
    AsrManager manager(config, frameCodedV3());
    const ASRResult result = processor.process(manager, ChunkProcessor::Clock::now(), {}, std::nullopt);
    expectEveryTokenOnceAtItsFrame(result, codes);
    const auto reads = source->reads();
    ASSERT_GE(reads.size(), 3u);
    // The read runs from 162 (169 minus the 7 prefix frames) to 169 + 180, so prefix plus core
    // spans the 187-frame window.
    EXPECT_EQ(reads[1], std::make_pair(frames(162), frames(169 + 180))) << "prefix, then the core";
}

TEST(ChunkProcessor, DualDecodeArbitrationFiguresAndLogLine) {
    const ChunkProcessor processor = processorOver(960000);
    // `count` tokens with ids from `firstId` at frames from `firstFrame`, each as sure as `confidence`.
    auto run = [](std::int64_t count, std::int64_t firstId, std::int64_t firstFrame, float confidence) {
        std::vector<ChunkToken> tokens;
        for (std::int64_t i = 0; i < count; ++i) {
            tokens.push_back({firstId + i, firstFrame + 2 * i, confidence, 1});
        }
        return tokens;
    };
    auto joined = [](std::vector<ChunkToken> a, const std::vector<ChunkToken>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    // A: 20 tokens with ids 1 to 20 at frames 100 to 138, each with confidence 0.5.
    const auto a = run(20, 1, 100, 0.5f);
    // 23 tokens for A's 20, 15 of them A's first 15 at the edge of the 12-frame tolerance, their mean
    // confidence exactly confA + 0.03 in 32-bit floats.
    const float upper = 0.5f + 0.03f;
    // C: ids 1 to 15 twelve frames after A's, plus eight ids from 100; 15 of A's 20 tokens agree,
    // which gives 0.75, and the count ratio is 23 / 20 = 1.15.
    auto c = joined(run(15, 1, 112, 0.5f), run(8, 100, 300, 0.5f));
    // The first 22 tokens sum to 11, so setting the last one this way makes the mean exactly
    // upper.
    c.back().confidence = upper * 23.0f - 11.0f;
    float sum = 0;
    for (const auto& token : c) sum += token.confidence;
    ASSERT_EQ(sum / 23.0f, upper);
    auto shifted = c;
    shifted[14].timestamp += 1;  // 13 frames away: no longer agrees
    auto fewer = c;
    // 22 tokens give a C/A ratio of 1.1.
    fewer.pop_back();
    auto notANumber = a;
    notANumber[0].confidence = std::nanf("");

    struct Case {
        const char* name;
        ChunkProcessor::ProbeChunks a, b, c;
        char expected;
    };
    // The B/A ratios tested are 12/20 = 0.6, 18/20 = 0.9, 11/20 = 0.55 and 19/20 = 0.95; B must
    // also be surer than A by more than 0.001.
    const Case cases[] = {
        {"C at C/A 1.15, C-agree 0.75 and confC = confA + 0.03", {a}, {a}, {c}, 'C'},
        {"C/A below 1.15", {a}, {a}, {fewer}, 'A'},
        {"C-agree below 0.75", {a}, {a}, {shifted}, 'A'},
        {"C's tokens of another chunk do not agree", {a, {}}, {a, {}}, {{}, c}, 'A'},
        {"B at B/A 0.6 and surer", {a}, {run(12, 1, 100, 0.75f)}, {a}, 'B'},
        {"B at B/A 0.9 and surer", {a}, {run(18, 1, 100, 0.75f)}, {a}, 'B'},
        {"B/A below 0.6", {a}, {run(11, 1, 100, 0.75f)}, {a}, 'A'},
        {"B/A above 0.9", {a}, {run(19, 1, 100, 0.75f)}, {a}, 'A'},
        {"B only 0.001 surer", {a}, {run(12, 1, 100, 0.5f + 0.001f)}, {a}, 'A'},
        {"A without tokens", {{}}, {run(12, 1, 100, 0.9f)}, {run(30, 1, 100, 0.9f)}, 'A'},
        {"a confidence that is not a number", {notANumber}, {run(12, 1, 100, 0.9f)}, {a}, 'A'},
    };
    for (const Case& each : cases) {
        SCOPED_TRACE(each.name);
        EXPECT_EQ(processor.arbitrateDualDecode(each.a, each.b, each.c).layout, each.expected);
    }

    // With no tokens, confidences print as -inf, the ratios as 1.0, and A is chosen.
    EXPECT_EQ(processor.arbitrateDualDecode({}, {}, {}).logLine,
              "[dual-decode probe] A=(n=0, conf=-inf) B=(n=0, conf=-inf) C=(n=0, conf=-inf) B/A=1.0 C/A=1.0 "
              "C-agree=1.0 -> A");
    // The shifted C agrees on 14/20 = 0.7, below 0.75, so B at 0.6 and 0.75 wins even though C/A
    // reaches 1.15.
    EXPECT_EQ(processor.arbitrateDualDecode({a}, {run(12, 1, 100, 0.75f)}, {shifted}).logLine,
              "[dual-decode probe] A=(n=20, conf=0.5) B=(n=12, conf=0.75) C=(n=23, conf=0.53) B/A=0.6 C/A=1.15 "
              "C-agree=0.7 -> B");
}

TEST(ChunkProcessor, DualDecodeArbitrationDecodesWithTheChosenLayout) {
    // Fixed-script cases: steady sound with one silent boundary at frame 170 after the grid's 162, so chunk 1
    // starts at 170 (A), at 170 with a prefix from 163 (B) or at 162 (C); every chunk decodes the script's
    // local frames 3, 10, 20, 33, which tells the layouts apart. Frame-coded cases decode the audio's tokens.
    std::vector<test::FrameCode> late;
    std::vector<std::int64_t> lateFrames;
    // Eighteen tokens every 4 frames from frame 601 to 669.
    for (std::int64_t frame = 601, i = 0; frame <= 669; frame += 4, ++i) {
        late.push_back({frame, 1 + i % 4, 1, 0.9f});
        lateFrames.push_back(frame);
    }
    const std::vector<test::FrameCode> early = {{5, 1, 1, 0.9f}, {100, 2, 1, 0.9f}};
    const tallowin::test::TemporaryDirectory directory;
    // The two sets differ only in how sure the script's first token is, 0.9 or 0.3.
    const AsrModels sure = fixedScriptV3(directory.path() / "sure" / "parakeet-tdt-0.6b-v3", 0.9f);
    const AsrModels unsure = fixedScriptV3(directory.path() / "unsure" / "parakeet-tdt-0.6b-v3", 0.3f);
    using Reads = std::vector<std::pair<std::int64_t, std::int64_t>>;
    struct Case {
        const char* name;
        const AsrModels& models;
        std::vector<float> samples;
        Reads reads;
        std::vector<std::int64_t> expectedFrames;
        std::vector<double> progress;
    };
    // Where the three layouts differ, their reads appear in the order A, B, C after the first
    // chunk's read, e.g. A from 170, B from 163, C from 162; the expected frames are the chosen
    // chunk's start plus 3, 10, 20 and 33.
    const Case cases[] = {
        {"A: the warm-up layout loses a token and is no surer", sure, soundWithSpans(300, {{169, 171, 0.0f}}),
         Reads{{0, frames(187)}, {frames(170), frames(300)}, {frames(163), frames(300)}, {frames(162), frames(300)}},
         {3, 10, 20, 33, 173, 180, 190, 203}, {0.5, 1.0}},
        {"B: the lost token was the unsure one", unsure, soundWithSpans(300, {{169, 171, 0.0f}}),
         Reads{{0, frames(187)}, {frames(170), frames(300)}, {frames(163), frames(300)}, {frames(162), frames(300)}},
         {3, 10, 20, 33, 173, 183, 196}, {0.5, 1.0}},
        {"C: the regular chunk reaches a token the others miss", sure, soundWithSpans(200, {{169, 171, 0.0f}}),
         Reads{{0, frames(187)}, {frames(170), frames(200)}, {frames(163), frames(200)}, {frames(162), frames(200)}},
         {3, 10, 20, 33, 165, 172, 182, 195}, {0.5, 1.0}},
        {"C over six chunks: the last starts after a chunk that reached the end", frameCodedV3(),
         test::frameCodedSamples(frames(820), late),
         Reads{{0, frames(187)},
               {frames(112), frames(299)}, {frames(162), frames(349)},
               {frames(274), frames(461)}, {frames(324), frames(511)},
               {frames(436), frames(623)}, {frames(486), frames(673)},
               {frames(648), frames(820)}, {frames(810), frames(820)}},
         lateFrames, {1 / 6.0, 4 / 6.0, 5 / 6.0, 1.0}},
        {"silence: A, and the warm-up layout equal to it is not decoded", frameCodedV3(),
         std::vector<float>(300000, 0.0f), Reads{{0, frames(187)}, {frames(112), 300000}, {frames(162), 300000}},
         {}, {0.5, 1.0}},
        {"one chunk: nothing to probe", frameCodedV3(), test::frameCodedSamples(200000, early),
         Reads{{0, 200000}}, {5, 100}, {1.0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto total = static_cast<std::int64_t>(c.samples.size());
        const auto source = std::make_shared<const RecordingSource>(c.samples);
        const ChunkProcessor processor(source, total, 2.0, 1280, 0);
        ASRConfig config;
        config.melChunkContext = false;
        // Arbitration is switched on, so a multi-chunk input decodes its probe layouts before it
        // decodes the rest.
        config.dualDecodeArbitration = true;
        AsrManager manager(config, c.models);
        std::vector<double> progress;
        const ASRResult result = processor.process(manager, ChunkProcessor::Clock::now(),
                                                   [&](double value) { progress.push_back(value); }, std::nullopt);
        EXPECT_EQ(source->reads(), c.reads);
        EXPECT_EQ(progress, c.progress);
        // Duration is the sample count over 16,000, e.g. 300,000 samples give 18.75 s.
        EXPECT_DOUBLE_EQ(result.duration, static_cast<double>(total) / 16000.0);
        EXPECT_EQ(tokenFrames(result), c.expectedFrames);
        if (c.expectedFrames.empty()) {
            EXPECT_EQ(result.text, "");
            // An empty result still reports a confidence of 0.1.
            EXPECT_FLOAT_EQ(result.confidence, 0.1f);
        }
    }
}

}  // namespace
}  // namespace sonoscribe
