/*
 * Checks diarization error rate scoring on a frame grid, with a step of 0.5 seconds and an
 * optional collar. Worked cases check the error shares, total reference speech and the
 * hypothesis-to-reference label mapping. Other tests cover refused inputs, canonical Unicode label
 * equality and hashing, and the Hungarian solver against a brute-force search.
 */
#include "Sonoscribe/Diarizer/DiarizationDER.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <random>
#include <stdexcept>
#include <string>
#include <unordered_set>
#include <vector>

using namespace sonoscribe;

namespace {

using Segments = std::vector<DERSpeakerSegment>;
using Mapping = std::map<std::string, std::string>;
constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

// Each hypothesis label maps to at most one reference label. In split speaker, x takes A, so y's
// second of speech counts as confusion: 1/2 = 0.5. With two references and one hypothesis, B's 2 s
// are missed out of 4.
TEST(DiarizationDERScoring, WorkedExamples) {
    struct Case {
        const char* name;
        Segments ref;
        Segments hyp;
        double collar;
        double der, confusion, falseAlarm, miss, total;
        Mapping mapping;
    };
    // Frame edges round half down. 0.25/0.5=0.5 gives frame 0 and 0.75/0.5=1.5 gives frame 1, so
    // one frame of 0.5 s is scored. A start of 0.26 gives 0.52, which rounds to 1, and the span is
    // empty.
    const std::vector<Case> cases = {
        {"both empty", {}, {}, 0, 0, 0, 0, 0, 0, {}},
        {"reference only", {{"A", 0, 2}}, {}, 0, 1.0, 0, 0, 2.0, 2.0, {}},
        {"hypothesis only", {}, {{"x", 0, 2}}, 0, 0, 0, 2.0, 0, 0, {}},
        {"split speaker", {{"A", 0, 2}}, {{"x", 0, 1}, {"y", 1, 2}}, 0, 0.5, 1.0, 0, 0, 2.0, {{"x", "A"}}},
        {"two references, one hypothesis", {{"A", 0, 2}, {"B", 0, 2}}, {{"x", 0, 2}}, 0, 0.5, 0, 0, 2.0, 4.0,
         {{"x", "A"}}},
        {"labels swapped", {{"A", 0, 2}, {"B", 2, 4}}, {{"y", 0, 2}, {"x", 2, 4}}, 0, 0, 0, 0, 0, 4.0,
         {{"y", "A"}, {"x", "B"}}},
        {"collar", {{"A", 0, 2}}, {{"x", 0, 2}}, 1.0, 0, 0, 0, 0, 1.0, {{"x", "A"}}},
        {"half rounds down", {{"A", 0.25, 0.75}}, {}, 0, 1.0, 0, 0, 0.5, 0.5, {}},
        {"just past half", {{"A", 0.26, 0.75}}, {}, 0, 0, 0, 0, 0, 0, {}},
        // Reversed and empty spans mark nothing; their labels still take a row or column and stay unmapped.
        {"reversed spans", {{"A", 0, 2}, {"B", 3, 3}}, {{"x", 0, 2}, {"z", 2, 1}}, 0, 0, 0, 0, 0, 2.0,
         {{"x", "A"}}},
        // A NaN time marks no frame and gives no collar; a NaN end does not lengthen the grid.
        {"not a number", {{"A", 0, 2}, {"B", nan, 3}}, {{"x", 0, 2}, {"y", 1, nan}}, 1.0, 0, 0, 0, 0, 1.0,
         {{"x", "A"}}},
        // Canonically equivalent spellings are one label.
        {"NFC labels", {{"Jos\u00e9", 0, 1}, {"Jose\u0301", 1, 2}}, {{"x", 0, 2}}, 0, 0, 0, 0, 0, 2.0,
         {{"x", "Jos\u00e9"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const DERResult result = DiarizationDER::compute(c.ref, c.hyp, 0.5, c.collar);
        EXPECT_DOUBLE_EQ(result.der(), c.der);
        EXPECT_DOUBLE_EQ(result.confusion(), c.confusion);
        EXPECT_DOUBLE_EQ(result.falseAlarm(), c.falseAlarm);
        EXPECT_DOUBLE_EQ(result.miss(), c.miss);
        EXPECT_DOUBLE_EQ(result.totalRefSpeech(), c.total);
        EXPECT_EQ(result.mapping(), c.mapping);
    }
}

// Refused: a step that is zero, negative, NaN or infinite; a collar that is negative, NaN or
// infinite; and an infinite end. So is a grid of 1e6 s at 0.001 s, which would need a billion
// frames.
TEST(DiarizationDERScoring, InputsOutsideTheDomainAreRefused) {
    struct Case {
        double frameStep;
        double collar;
        Segments ref;
    };
    for (const Case& c : {Case{0, 0, {}}, Case{-0.5, 0, {}}, Case{nan, 0, {}}, Case{inf, 0, {}}, Case{0.5, -1, {}},
                          Case{0.5, nan, {}}, Case{0.5, inf, {}}, Case{0.5, 0, {{"A", 0, inf}}},
                          Case{0.001, 0, {{"A", 0, 1e6}}}}) {
        SCOPED_TRACE(std::to_string(c.frameStep) + " " + std::to_string(c.collar));
        EXPECT_THROW(DiarizationDER::compute(c.ref, {}, c.frameStep, c.collar), std::invalid_argument);
    }
    // An infinite start is clamped to the grid and gives no collar: frames 0-2 are scored.
    EXPECT_DOUBLE_EQ(DiarizationDER::compute({{"A", -inf, 2}}, {}, 0.5, 1.0).totalRefSpeech(), 1.5);
}

// Labels compare after canonical composition, and -0.0 equals 0.0. Equal segments must hash alike,
// so the set keeps one.
TEST(DiarizationDERScoring, SegmentsCompareAndHashLabelsCanonically) {
    const DERSpeakerSegment composed("Jos\u00e9", 0.0, 1.5);
    const DERSpeakerSegment decomposed("Jose\u0301", -0.0, 1.5);
    EXPECT_EQ(composed, decomposed);
    EXPECT_EQ(std::hash<DERSpeakerSegment>{}(composed), std::hash<DERSpeakerSegment>{}(decomposed));
    EXPECT_NE(composed, DERSpeakerSegment("Jose", 0.0, 1.5));
    EXPECT_NE(composed, DERSpeakerSegment("Jos\u00e9", 0.0, 1.25));
    const std::unordered_set<DERSpeakerSegment> set = {composed, decomposed};
    EXPECT_EQ(set.size(), 1U);
}

// Sums the row-major costs picked by each row's column, cost[row * n + column].
std::int64_t totalCost(const std::vector<std::int64_t>& cost, std::size_t n, const std::vector<std::int64_t>& columns) {
    std::int64_t total = 0;
    for (std::size_t row = 0; row < n; ++row) total += cost[row * n + static_cast<std::size_t>(columns[row])];
    return total;
}

// The fixed seed makes trials repeatable. Odd trials allow negative costs, and trials where trial
// % 4 < 2 cap values at 3 to force many ties. n stops at 6, so the brute force checks at most 720
// permutations.
TEST(DiarizationDERScoring, HungarianMatchesBruteForce) {
    EXPECT_TRUE(Hungarian::solve({}, 0).empty());
    std::mt19937 random(20240607);
    for (std::size_t n = 1; n <= 6; ++n) {
        for (int trial = 0; trial < 40; ++trial) {
            std::uniform_int_distribution<std::int64_t> values(trial % 2 ? -50 : 0, trial % 4 < 2 ? 3 : 1000);
            std::vector<std::int64_t> cost(n * n);
            for (auto& value : cost) value = values(random);

            // The result gives one column per row. It must be a permutation whose cost equals the
            // brute-force minimum.
            const std::vector<std::int64_t> solved = Hungarian::solve(cost, n);
            ASSERT_EQ(solved.size(), n);
            std::vector<std::int64_t> sorted = solved;
            std::sort(sorted.begin(), sorted.end());
            std::vector<std::int64_t> permutation(n);
            std::iota(permutation.begin(), permutation.end(), 0);
            ASSERT_EQ(sorted, permutation) << "not a permutation";
            std::int64_t best = std::numeric_limits<std::int64_t>::max();
            do {
                best = std::min(best, totalCost(cost, n, permutation));
            } while (std::next_permutation(permutation.begin(), permutation.end()));
            EXPECT_EQ(totalCost(cost, n, solved), best) << "n " << n << " trial " << trial;
        }
    }
    // Equal costs keep rows on their own columns.
    EXPECT_EQ(Hungarian::solve(std::vector<std::int64_t>(9, 7), 3), (std::vector<std::int64_t>{0, 1, 2}));
    // A cost vector whose length is not n*n, here 3 for n=2, is refused.
    EXPECT_THROW(Hungarian::solve(std::vector<std::int64_t>(3, 0), 2), std::invalid_argument);
}

}  // namespace
