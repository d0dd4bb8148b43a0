#include "Sonoscribe/ASR/Parakeet/SlidingWindow/CustomVocabulary/WordSpotting/CtcDPAlgorithm.hpp"

#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace sonoscribe {
namespace {

using Occurrence = CtcDPAlgorithm::Occurrence;
using LogProbs = std::vector<std::vector<float>>;
constexpr float kUnreachable = CtcDPAlgorithm::unreachable;
constexpr std::int64_t W = -1;  // the wildcard

struct Cell {
    float score;
    std::int64_t start;
    std::int64_t last;
};

Cell cell(const CtcDPAlgorithm::Tables& tables, std::size_t row, std::size_t column) {
    return {tables.score(row, column), tables.start(row, column), tables.last(row, column)};
}

// Small random tables with the best alignment behind every cell, by brute force (make_keyword_dp_reference.py).
TEST(CtcDPAlgorithmTest, TablesMatchABruteForceEnumerationOfAlignments) {
    std::ifstream in(std::filesystem::path(TALLOWIN_TESTS_DIR) /
                     "Sonoscribe/ASR/Parakeet/SlidingWindow/CustomVocabulary/WordSpotting/Fixtures/"
                     "keyword_dp_reference.json");
    const nlohmann::json reference = nlohmann::json::parse(in);
    ASSERT_EQ(reference["cases"].size(), 9u);
    for (const nlohmann::json& c : reference["cases"]) {
        const auto keyword = c["keyword"].get<std::vector<std::int64_t>>();
        const auto logProbs = c["logProbs"].get<LogProbs>();
        SCOPED_TRACE(c["keyword"].dump() + " blank " + c["blankId"].dump());
        const auto tables = CtcDPAlgorithm::fillDPTable(logProbs, keyword, c["blankId"].get<std::int64_t>());
        ASSERT_EQ(tables.rows, logProbs.size() + 1);
        ASSERT_EQ(tables.columns, keyword.size() + 1);
        for (std::size_t row = 0; row < tables.rows; ++row) {
            EXPECT_EQ(tables.score(row, 0), 0.0f);
            for (std::size_t column = 1; column < tables.columns; ++column) {
                SCOPED_TRACE(testing::Message() << "row " << row << ", column " << column);
                const nlohmann::json& expected = c["cells"][row][column - 1];
                const Cell actual = cell(tables, row, column);
                if (expected.is_null()) {
                    EXPECT_EQ(actual.score, kUnreachable);
                    EXPECT_EQ(actual.start, 0);
                    EXPECT_EQ(actual.last, 0);
                    continue;
                }
                EXPECT_NEAR(actual.score, expected[0].get<double>(), 1e-4);
                if (!expected[1].is_null()) {
                    EXPECT_EQ(actual.start, expected[1].get<std::int64_t>());
                    EXPECT_EQ(actual.last, expected[2].get<std::int64_t>());
                }
            }
        }
    }
}

TEST(CtcDPAlgorithmTest, TiesPreferStayingThenAdvancingAndTheTokenOverTheBlankAfterIt) {
    // Staying on token 0 from frame 0 and starting afresh at frame 1 score alike: the earlier start stays.
    const auto stay =
        CtcDPAlgorithm::fillDPTable(LogProbs{{0.0f, -5.0f}, {-1.0f, -5.0f}}, std::vector<std::int64_t>{0}, 1);
    EXPECT_EQ(stay.score(2, 1), -1.0f);
    EXPECT_EQ(stay.start(2, 1), 0);

    // Into token 1 at frame 2, advancing from the blank after token 0 (started at frame 0) ties with skipping
    // from token 0 (started afresh at frame 1): the advance wins.
    const LogProbs skipTie = {{-2.0f, -9.0f, -9.0f}, {-3.0f, -9.0f, -1.0f}, {-9.0f, -1.0f, -9.0f}};
    const auto advance = CtcDPAlgorithm::fillDPTable(skipTie, std::vector<std::int64_t>{0, 1}, 2);
    EXPECT_EQ(advance.score(3, 2), -4.0f);
    EXPECT_EQ(advance.start(3, 2), 0);
    EXPECT_EQ(advance.last(3, 2), 3);

    // Token 0 held through frame 1 ties with the blank after it: the token's last frame is reported.
    const auto collapse =
        CtcDPAlgorithm::fillDPTable(LogProbs{{0.0f, -5.0f}, {-2.0f, -2.0f}}, std::vector<std::int64_t>{0}, 1);
    EXPECT_EQ(collapse.score(2, 1), -2.0f);
    EXPECT_EQ(collapse.last(2, 1), 2);
}

TEST(CtcDPAlgorithmTest, RepeatsAndDoubleWildcardsNeedABlankFrameBetweenThem) {
    // Frames favour piece 2 twice in a row, then a blank, then piece 2 again; the blank is piece 4.
    const LogProbs frames = {{-9, -9, 0, -9, -9}, {-9, -9, 0, -9, -9}, {-9, -9, -9, -9, -2}, {-9, -9, 0, -9, -9}};
    const auto repeated = CtcDPAlgorithm::fillDPTable(frames, std::vector<std::int64_t>{2, 2}, 4);
    EXPECT_EQ(repeated.score(2, 2), kUnreachable);  // a single run of frames is one token
    EXPECT_EQ(repeated.score(4, 2), -2.0f);
    EXPECT_EQ(repeated.start(4, 2), 0);
    const auto distinct = CtcDPAlgorithm::fillDPTable(frames, std::vector<std::int64_t>{2, 3}, 4);
    EXPECT_EQ(distinct.score(2, 2), -9.0f);

    const auto wildcards = CtcDPAlgorithm::fillDPTable(frames, std::vector<std::int64_t>{W, W}, 4);
    EXPECT_EQ(wildcards.score(2, 2), kUnreachable);
    EXPECT_EQ(wildcards.score(3, 2), -9.0f);  // frame 1 serves as the blank
    EXPECT_EQ(wildcards.score(4, 2), -2.0f);  // frame 2's blank
    const auto mixed = CtcDPAlgorithm::fillDPTable(frames, std::vector<std::int64_t>{W, 2}, 4);
    EXPECT_EQ(mixed.score(2, 2), 0.0f);  // a wildcard and a token may be adjacent
}

TEST(CtcDPAlgorithmTest, WildcardsAndOutOfRangeIds) {
    const LogProbs frames = {{-1.0f, -2.0f}, {-3.0f, -0.5f}, {-0.2f, -4.0f}};
    // A lone wildcard scores 0 from the first frame on; the plateau's last row is the occurrence.
    const std::vector<std::int64_t> wildcard = {W};
    EXPECT_EQ(CtcDPAlgorithm::ctcWordSpotMultiple(frames, wildcard, -1.0f, false, 1),
              (std::vector<Occurrence>{{0.0f, 0, 3}}));
    EXPECT_EQ(CtcDPAlgorithm::nonWildcardCount(std::vector<std::int64_t>{W, 3, W, 0}), 2);

    // Ids beyond the frames never match; a blank beyond them costs nothing.
    const auto outside = CtcDPAlgorithm::fillDPTable(frames, std::vector<std::int64_t>{5}, 1);
    EXPECT_LT(outside.score(3, 1), -1e38f);
    EXPECT_TRUE(CtcDPAlgorithm::ctcWordSpotMultiple(frames, std::vector<std::int64_t>{5}, -1e30f, true, 1).empty());
    const auto freeBlank = CtcDPAlgorithm::fillDPTable(frames, std::vector<std::int64_t>{0, 0}, 7);
    EXPECT_FLOAT_EQ(freeBlank.score(3, 2), -1.2f);  // frame 0, a free blank at frame 1, frame 2

    // No tokens, no frames, or fewer frames than tokens: nothing.
    EXPECT_TRUE(CtcDPAlgorithm::ctcWordSpotMultiple(frames, {}, -100.0f, true, 1).empty());
    EXPECT_TRUE(CtcDPAlgorithm::ctcWordSpotMultiple({}, wildcard, -100.0f, true, 1).empty());
    EXPECT_TRUE(
        CtcDPAlgorithm::ctcWordSpotMultiple(frames, std::vector<std::int64_t>{0, 1, 0, 1}, -100.0f, true, 1).empty());
    const auto empty = CtcDPAlgorithm::fillDPTable(frames, {}, 1);
    EXPECT_EQ(empty.columns, 1u);
    EXPECT_EQ(empty.dp, std::vector<float>(4, 0.0f));
}

TEST(CtcDPAlgorithmTest, OnlyThePlateausLastRowIsAnOccurrence) {
    // Normalised end scores by row: -3, -1, -1, -3.
    const LogProbs frames = {{-3.0f, -0.5f}, {-1.0f, -2.0f}, {-9.0f, 0.0f}, {-9.0f, -2.0f}};
    EXPECT_EQ(CtcDPAlgorithm::ctcWordSpotMultiple(frames, std::vector<std::int64_t>{0}, -10.0f, false, 1),
              (std::vector<Occurrence>{{-1.0f, 1, 2}}));
    EXPECT_TRUE(CtcDPAlgorithm::ctcWordSpotMultiple(frames, std::vector<std::int64_t>{0}, -0.5f, false, 1).empty());
}

TEST(CtcDPAlgorithmTest, TouchingOccurrencesMergeKeepingTheBetterStart) {
    // Pieces 0 then 1 over frames 0-1 and again over frames 2-3, then a blank (piece 2).
    auto frames = [](float secondPiece) {
        return LogProbs{{0, -9, -9}, {-9, secondPiece, -9}, {0, -9, -9}, {-9, 0, -9}, {-9, -9, 0}};
    };
    const std::vector<std::int64_t> keyword = {0, 1};
    struct Case {
        float secondPiece;
        std::vector<Occurrence> separate;
        Occurrence merged;
    };
    for (const Case& c : {Case{-1.0f, {{-0.5f, 0, 2}, {0.0f, 2, 4}}, {0.0f, 2, 4}},
                          Case{0.0f, {{0.0f, 0, 2}, {0.0f, 2, 4}}, {0.0f, 0, 4}}}) {
        SCOPED_TRACE(c.secondPiece);
        EXPECT_EQ(CtcDPAlgorithm::ctcWordSpotMultiple(frames(c.secondPiece), keyword, -5.0f, false, 2), c.separate);
        EXPECT_EQ(CtcDPAlgorithm::ctcWordSpotMultiple(frames(c.secondPiece), keyword, -5.0f, true, 2),
                  std::vector<Occurrence>{c.merged});
    }
}

}  // namespace
}  // namespace sonoscribe
