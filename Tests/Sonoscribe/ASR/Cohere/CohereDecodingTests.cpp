/*
 * Checks the static decoding steps of CoherePipeline on hand-built input. These are the score
 * penalties on a logits vector, attention masks and logits reads on MLMultiArray, byte-fallback
 * token pieces, ids turned into text, the joining of token streams from overlapping chunks, and
 * the mapping of mel frames to encoder frames.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>

#include "Platform/CoreML/Float16.hpp"
#include "Sonoscribe/ASR/Cohere/CohereAsrError.hpp"
#include "Sonoscribe/ASR/Cohere/CoherePipeline.hpp"

namespace sonoscribe {
namespace {

using Tokens = std::vector<std::int64_t>;
using P = CoherePipeline;

// Reads each element through value(i) as a double, whatever the storage type, so one expectation
// serves every type.
std::vector<double> values(const MLMultiArray& array) {
    std::vector<double> result;
    for (std::size_t i = 0; i < array.count(); ++i) result.push_back(array.value(i));
    return result;
}

TEST(CohereDecodingTest, repetitionPenaltyScalesEachDistinctHistoryIdOnce) {
    std::vector<float> scores{2.4f, -1.0f, 3.0f, 0.0f};
    // Each distinct id is scaled once. Positive scores are divided by the penalty (2.4 / 1.2 =
    // 2.0) and negative ones multiplied (−1.0 × 1.2 = −1.2). The ids 13764 and −1 lie outside the
    // vector and are skipped.
    P::applyRepetitionPenalty(scores, Tokens{0, 1, 0, 0, 0, 0, 13764, -1}, 1.2f);
    EXPECT_FLOAT_EQ(scores[0], 2.0f);  // five times in the history, penalised once
    EXPECT_FLOAT_EQ(scores[1], -1.2f);
    EXPECT_EQ(scores[2], 3.0f);
    EXPECT_EQ(scores[3], 0.0f);

    std::vector<float> unchanged{2.4f, -1.0f};
    P::applyRepetitionPenalty(unchanged, Tokens{0, 1}, 1.0f);
    EXPECT_EQ(unchanged, (std::vector<float>{2.4f, -1.0f}));
}

TEST(CohereDecodingTest, noRepeatNgramBansWhatWouldRepeat) {
    // History a, b, c, a, b with ids 0, 1, 2.
    const Tokens history{0, 1, 2, 0, 1};
    struct Case {
        int n;
        std::vector<float> expected;
    };
    // The last n − 1 ids are matched against earlier n-grams, and the id that followed gets −1e9.
    // For n = 2 the tail (1) was once followed by 2, and for n = 3 the tail (0, 1) was followed by
    // 2. n = 1 bans every id seen. n of zero or less, or longer than the history, bans nothing.
    for (const Case& c : {Case{0, {1, 1, 1, 1}}, Case{-2, {1, 1, 1, 1}}, Case{1, {-1e9f, -1e9f, -1e9f, 1}},
                          Case{3, {1, 1, -1e9f, 1}}, Case{2, {1, 1, -1e9f, 1}}, Case{6, {1, 1, 1, 1}}}) {
        std::vector<float> scores{1, 1, 1, 1};
        P::applyNoRepeatNgram(scores, history, c.n);
        EXPECT_EQ(scores, c.expected) << "n = " << c.n;
    }
    std::vector<float> scores{1, 1};
    P::applyNoRepeatNgram(scores, Tokens{7, 9, 7}, 2);  // would ban 9, which is no valid index
    EXPECT_EQ(scores, (std::vector<float>{1, 1}));
}

TEST(CohereDecodingTest, masksForTheEncoderAndTheDecoderSteps) {
    const auto cross = P::buildCrossAttentionMask(438, 100, MLMultiArrayDataType::float16);
    ASSERT_EQ(cross->shape(), (std::vector<std::int64_t>{1, 1, 1, 438}));
    const std::vector<double> crossValues = values(*cross);
    for (std::size_t i = 0; i < 438; ++i) ASSERT_EQ(crossValues[i], i < 100 ? 0.0 : -10000.0) << i;
    // A valid count past the length leaves every position open, and a negative one masks every
    // position. int32 storage holds −10000 as well.
    EXPECT_EQ(values(*P::buildCrossAttentionMask(438, 500, MLMultiArrayDataType::float32)),
              std::vector<double>(438, 0.0));
    EXPECT_EQ(values(*P::buildCrossAttentionMask(3, -4, MLMultiArrayDataType::int32)),
              (std::vector<double>{-10000, -10000, -10000}));

    // With the second argument true, the mask always has 108 positions and opens positions 0
    // through the step. With it false, the mask has step + 1 positions, all open.
    const auto first = P::buildSelfAttentionMask(0, true, MLMultiArrayDataType::float32);
    ASSERT_EQ(first->shape(), (std::vector<std::int64_t>{1, 1, 1, 108}));
    std::vector<double> expected(108, -10000.0);
    expected[0] = 0;
    EXPECT_EQ(values(*first), expected);
    EXPECT_EQ(values(*P::buildSelfAttentionMask(107, true, MLMultiArrayDataType::float16)),
              std::vector<double>(108, 0.0));
    const auto growing = P::buildSelfAttentionMask(5, false, MLMultiArrayDataType::float16);
    EXPECT_EQ(growing->shape(), (std::vector<std::int64_t>{1, 1, 1, 6}));
    EXPECT_EQ(values(*growing), std::vector<double>(6, 0.0));
}

TEST(CohereDecodingTest, zeroFillAndLogitsReadThroughTypeAndStrides) {
    for (const auto type : {MLMultiArrayDataType::float16, MLMultiArrayDataType::float32, MLMultiArrayDataType::int32,
                            MLMultiArrayDataType::float64}) {
        auto array = MLMultiArray::make({2, 3}, type);
        for (std::size_t i = 0; i < 6; ++i) array->setValue(i, 5.0);
        P::zeroFill(*array);
        EXPECT_EQ(values(*array), std::vector<double>(6, 0.0));
    }
    // A transposed view over float16 storage: logits come out in C order of the view.
    auto storage = MLMultiArray::make({2, 3}, MLMultiArrayDataType::float16);
    for (std::size_t i = 0; i < 6; ++i) storage->setValue(i, static_cast<double>(i) + 0.5);
    // The view reads element (r, c) at storage offset r + 3c, so in C order it yields storage[0],
    // [3], [1], [4], [2] and [5].
    const auto view = MLMultiArray::view(storage, 0, {3, 2}, {1, 3});
    EXPECT_EQ(P::copyLogitsFloat32(*view), (std::vector<float>{0.5f, 3.5f, 1.5f, 4.5f, 2.5f, 5.5f}));
    auto empty = MLMultiArray::make({1, 0}, MLMultiArrayDataType::float32);
    EXPECT_THROW(P::copyLogitsFloat32(*empty), CohereAsrError);
}

TEST(CohereDecodingTest, byteFallbackPieces) {
    EXPECT_EQ(P::parseByteFallback("<0xE2>"), 226);
    EXPECT_EQ(P::parseByteFallback("<0xe2>"), 226);
    EXPECT_EQ(P::parseByteFallback("<0x00>"), 0);
    // Only "<0x", exactly two hex digits of either case and ">" are accepted. Other digit counts,
    // non-hex characters, a sign, other brackets or bare hex give nullopt.
    for (const char* piece : {"<0xE>", "<0xE22>", "<0xG1>", "<0x+F>", "[0xE2>", "<0xE2]", "E2", ""}) {
        EXPECT_EQ(P::parseByteFallback(piece), std::nullopt) << piece;
    }
}

TEST(CohereDecodingTest, tokensToText) {
    const P::Vocabulary vocabulary{{0, "<unk>"},   {3, "<eos>"},   {5, "<|pnc|>"}, {20, "\u2581Hello"},
                                   {21, "<0xE2>"}, {22, "<0x82>"}, {23, "<0xAC>"}, {24, "\u2581world"},
                                   {25, "<0xFF>"}, {26, "a"},      {27, ""},       {28, "\u2581"},
                                   {29, "\t\nb\t"}};
    struct Case {
        Tokens ids;
        const char* text;
    };
    for (const Case& c : {
             // The byte pieces E2 82 AC assemble into €, ▁ becomes a space, and spaces at the
             // edges are trimmed. A lone 0xFF byte becomes one U+FFFD, and so does the unfinished
             // pair E2 82.
             Case{{20, 21, 22, 23, 24}, "Hello\u20ac world"}, Case{{25, 26}, "\uFFFDa"}, Case{{}, ""},
             Case{{0, 3, 5, 20, 99, 27, 3}, "Hello"},    // control ids, "<|" pieces, unknown ids and empty pieces
             Case{{28, 20, 21, 22}, "Hello\uFFFD"},      // an unfinished sequence at the end
             Case{{21, 22, 23, 29, 28}, "\u20ac\t\nb"},  // only spaces and tabs are trimmed
         }) {
        EXPECT_EQ(P::convertTokensToText(c.ids, vocabulary), c.text) << ::testing::PrintToString(c.ids);
    }
}

TEST(CohereMergeTest, seamsJoinAtTheLongestCommonRun) {
    struct Case {
        Tokens prefix;
        Tokens suffix;
        Tokens merged;
    };
    Tokens longPrefix;
    for (std::int64_t i = 100; i < 140; ++i) longPrefix.push_back(i);
    Tokens lateRun(32, 7);  // the suffix repeats the prefix's end only after its first 32 ids
    lateRun.insert(lateRun.end(), {136, 137, 138, 139, 1});
    Tokens lateMerged = longPrefix;
    lateMerged.insert(lateMerged.end(), lateRun.begin(), lateRun.end());
    // With a window of 32 and a minimum run of 4, the prefix is kept up to the end of the first
    // common run found and the suffix continues after it. The three-id run 4 5 6 is too short, so
    // those streams are simply concatenated. The late run starts at suffix index 32, outside the
    // window, so nothing merges there.
    for (const Case& c : {
             Case{{1, 2, 3, 4, 5, 6}, {3, 4, 5, 6, 7, 8}, {1, 2, 3, 4, 5, 6, 7, 8}},
             Case{{1, 2, 3, 4, 5, 6}, {4, 5, 6, 7, 8}, {1, 2, 3, 4, 5, 6, 4, 5, 6, 7, 8}},
             // A token after the run at the end of the prefix is not kept twice with the run's continuation.
             Case{{9, 10, 11, 12, 13, 99}, {10, 11, 12, 13, 14}, {9, 10, 11, 12, 13, 14}},
             Case{{}, {1, 2}, {1, 2}},
             Case{{1, 2}, {}, {1, 2}},
             Case{longPrefix, lateRun, lateMerged},
             // Two runs of four: the first found (earliest in the prefix's tail) wins.
             Case{{1, 2, 3, 4, 8, 5, 6, 7, 8}, {5, 6, 7, 8, 1, 2, 3, 4, 9}, {1, 2, 3, 4, 9}},
         }) {
        EXPECT_EQ(P::mergeTokenStreams(c.prefix, c.suffix, 32, 4), c.merged)
            << ::testing::PrintToString(c.prefix) << " + " << ::testing::PrintToString(c.suffix);
    }
    // A window of 0, or a minimum run of 0, leaves the streams concatenated.
    EXPECT_EQ(P::mergeTokenStreams(Tokens{1, 2}, Tokens{1, 2}, 0, 1), (Tokens{1, 2, 1, 2}));
    EXPECT_EQ(P::mergeTokenStreams(Tokens{1, 2}, Tokens{3}, 32, 0), (Tokens{1, 2, 3}));
}

TEST(CohereDecodingTest, encoderValidFramesFollowTheEncodersRatio) {
    // Valid mel frames scale by 438 / 3500 and are capped at the second argument, with a floor of
    // 1. For example, 0 frames give 1.
    EXPECT_EQ(P::encoderValidFrames(3500, 438, 3500, 438), 438);
    EXPECT_EQ(P::encoderValidFrames(3500, 400, 3500, 438), 400);
    EXPECT_EQ(P::encoderValidFrames(1, 438, 3500, 438), 1);
    EXPECT_EQ(P::encoderValidFrames(100, 438, 3500, 438), 13);  // 12.51 rounded up
    EXPECT_EQ(P::encoderValidFrames(0, 438, 3500, 438), 1);
}

}  // namespace
}  // namespace sonoscribe
