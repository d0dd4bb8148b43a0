#include "Sonoscribe/ASR/Parakeet/ChunkProcessor.hpp"

#include <cmath>

#include <gtest/gtest.h>

#include "Sonoscribe/ASR/Parakeet/ASRError.hpp"
#include "Sonoscribe/ASR/Parakeet/AsrManager.hpp"
#include "Support/FrameCodedModels.hpp"
#include "Support/TestSupport.hpp"

namespace sonoscribe {
namespace {

const AsrModels& frameCodedV3() {
    static const tallowin::test::TemporaryDirectory directory;
    static const AsrModels models = test::makeFrameCodedModels(
        directory.path() / "parakeet-tdt-0.6b-v3", AsrModelVersion::v3,
        {{1, "\xE2\x96\x81" "a"}, {2, "\xE2\x96\x81" "b"}, {3, "\xE2\x96\x81" "c"}, {4, "\xE2\x96\x81" "d"}});
    return models;
}

ChunkProcessor processorOver(std::int64_t totalSamples, double overlapSeconds = 2.0) {
    auto source = std::make_shared<const ArrayAudioSampleSource>(std::vector<float>(totalSamples, 0.0f));
    return ChunkProcessor(source, totalSamples, overlapSeconds, 1280, 0);
}

TEST(ChunkProcessor, SixtySecondsComeBackWithEveryTokenOnceAtItsFrame) {
    std::vector<test::FrameCode> codes;
    for (std::int64_t frame = 1, i = 0; frame <= 740; frame += 4, ++i) {
        codes.push_back({frame, 1 + i % 4, 1, 0.5f + 0.1f * static_cast<float>(i % 4)});
    }
    const auto samples = test::frameCodedSamples(960000, codes);
    for (std::int64_t workers : {1, 4}) {
        ASRConfig config;
        config.parallelChunkConcurrency = workers;
        AsrManager manager(config, frameCodedV3());
        auto stream = manager.transcriptionProgressStream();
        TdtDecoderState unused = TdtDecoderState::make(2);
        const ASRResult result = manager.transcribe(samples, unused);

        ASSERT_TRUE(result.tokenTimings);
        ASSERT_EQ(result.tokenTimings->size(), codes.size()) << workers << " workers";
        for (std::size_t i = 0; i < codes.size(); ++i) {
            EXPECT_EQ((*result.tokenTimings)[i].tokenId, codes[i].token) << i;
            EXPECT_NEAR((*result.tokenTimings)[i].startTime, static_cast<double>(codes[i].frame - 1) * 0.08, 1e-9)
                << i;
        }
        EXPECT_DOUBLE_EQ(result.duration, 60.0);
        float sum = 0;
        for (const auto& code : codes) sum += code.probability;
        EXPECT_NEAR(result.confidence, sum / static_cast<float>(codes.size()), 1e-5);
        std::vector<double> progress;
        while (auto value = stream->next()) {
            progress.push_back(*value);
        }
        ASSERT_GE(progress.size(), 3u);
        EXPECT_EQ(progress.front(), 0.0);
        EXPECT_EQ(progress.back(), 1.0);
        EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
        EXPECT_EQ(unused.lastToken, std::nullopt) << "long input never touches the caller's state";
    }
}

TEST(ChunkProcessor, AFailingChunkFailsTheTranscriptionAndItsProgressStream) {
    // Duration class 9 does not exist: the chunk holding it fails, whichever worker decodes it.
    const auto samples = test::frameCodedSamples(960000, {{10, 1, 1, 0.5f}, {500, 2, 9, 0.5f}});
    ASRConfig config;
    config.parallelChunkConcurrency = 4;
    AsrManager manager(config, frameCodedV3());
    auto stream = manager.transcriptionProgressStream();
    TdtDecoderState state = TdtDecoderState::make(2);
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
    EXPECT_EQ(processor.chunkLayout(true, AsrModelVersion::v3), (ChunkProcessor::Layout{238080, 206080, 1280, 0}));
    EXPECT_EQ(processor.chunkLayout(false, AsrModelVersion::v3), (ChunkProcessor::Layout{239360, 207360, 0, 0}));
    EXPECT_EQ(processor.chunkLayout(false, std::nullopt), (ChunkProcessor::Layout{239360, 207360, 0, 0}));
    EXPECT_EQ(processorOver(480000, 0).chunkLayout(true, std::nullopt).strideSamples, 238080);
    EXPECT_EQ(processorOver(480000, 1e9).overlapSamples(238080), 93 * 1280);
    EXPECT_THROW(processorOver(480000, std::nan("")).chunkLayout(true, std::nullopt), ASRError);
    EXPECT_THROW(ChunkProcessor(nullptr, 480000, 2.0, 1280, 187).chunkLayout(false, AsrModelVersion::v3), ASRError);
    EXPECT_THROW(processor.regularChunkStarts(0), ASRError);

    const auto layout = processor.chunkLayout(true, AsrModelVersion::v3);
    const auto starts = processor.regularChunkStarts(layout.strideSamples);
    ASSERT_EQ(starts.size(), 3u);
    struct Expected {
        std::int64_t readStart, end;
        bool last;
    };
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

}  // namespace
}  // namespace sonoscribe
