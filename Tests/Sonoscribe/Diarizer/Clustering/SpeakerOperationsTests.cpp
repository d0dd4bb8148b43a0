/*
 * Exercises the stateless helpers in SpeakerUtilities: cosine distance, embedding validation,
 * assignment decisions under the config presets, closest-speaker search, speaker creation,
 * embedding blending, raw-history addition and removal, segment updates, merges and averaging.
 * Each test calls a helper directly on plain vectors or on RawEmbedding lists built by the local
 * history helper, then checks the returned value. Where a helper logs, the call is wrapped in
 * CapturedOutput, the capture is restored, and the stripped "<LEVEL> <message>" lines from
 * standard error are compared. Tests share nothing but the fixed start time t0.
 */
#include "Sonoscribe/Diarizer/Clustering/SpeakerOperations.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "SpeakerTestSupport.hpp"
#include "Support/CapturedOutput.hpp"

namespace sonoscribe {
namespace {

using namespace std::chrono;
using tallowin::test::CapturedOutput;
using test::axis;
using test::loggedLines;
using test::tilted;
using testing::ElementsAre;
using Config = SpeakerUtilities::AssignmentConfig;
using V = std::vector<float>;

// Fixed base time for every history entry, so entries differ only by the second offsets passed to
// history.
const Date t0 = Date{sys_days{2025y / 1 / 2}};
// Expected distance when a comparison is refused; EXPECT_FLOAT_EQ accepts two equal infinities.
const float inf = std::numeric_limits<float>::infinity();

// Builds count entries, each with a fresh random segment id and the unit vector along axisIndex,
// stamped t0 + first + step * i; history(3, 0, 0, 2) gives entries at 0, 2 and 4 s, oldest first.
std::vector<RawEmbedding> history(std::size_t count, std::size_t axisIndex, int first, int step) {
    std::vector<RawEmbedding> entries;
    for (std::size_t i = 0; i < count; ++i) {
        entries.emplace_back(UUID::random(), axis(axisIndex), t0 + seconds(first + step * static_cast<int>(i)));
    }
    return entries;
}

// ASSERT_EQ on the sizes returns before the loop, so a length mismatch never indexes past the
// shorter vector.
void expectNear(const std::vector<float>& actual, const std::vector<float>& expected, float tolerance = 1e-6f) {
    ASSERT_EQ(actual.size(), expected.size());
    for (std::size_t i = 0; i < actual.size(); ++i) EXPECT_NEAR(actual[i], expected[i], tolerance) << "at " << i;
}

// Distances follow 1 - cos: the same direction gives 0, the opposite gives 2, orthogonal gives 1,
// and scale is ignored ({3,4} against {6,8} gives 0). Mismatched or empty lengths log an ERROR
// with both counts and give infinity; a zero vector, or one holding NaN, logs the zero-magnitude
// warning and also gives infinity.
TEST(SpeakerUtilitiesTest, cosineDistanceAndItsRefusals) {
    struct Case {
        std::vector<float> a;
        std::vector<float> b;
        float distance;
        std::vector<std::string> logged;
    };
    // axis(4) with its only non-zero entry flipped to -1 points exactly the other way, so the
    // expected distance is 1 - (-1) = 2.
    std::vector<float> negated = axis(4);
    negated[4] = -1;
    const Case cases[] = {
        {axis(4), axis(4), 0, {}},
        {axis(4), negated, 2, {}},
        {axis(4), axis(5), 1, {}},
        {{3, 4}, {6, 8}, 0, {}},
        {{3, 4}, {-6, -8}, 2, {}},
        {axis(0), axis(0, 128), inf, {"ERROR Invalid embeddings: a.count=256, b.count=128"}},
        {{}, {}, inf, {"ERROR Invalid embeddings: a.count=0, b.count=0"}},
        {{0, 0}, {1, 0}, inf, {"WARN Zero magnitude embedding detected"}},
        {{1, 0}, {NAN, 0}, inf, {"WARN Zero magnitude embedding detected"}},
    };
    for (const Case& c : cases) {
        // The capture is restored before asserting, so only the helper's own log lines are
        // compared.
        CapturedOutput captured;
        const float distance = SpeakerUtilities::cosineDistance(c.a, c.b);
        captured.restore();
        EXPECT_FLOAT_EQ(distance, c.distance) << c.a.size() << " " << c.b.size();
        EXPECT_EQ(loggedLines(captured.error()), c.logged);
    }
}

// Checks run in a fixed order: emptiness first, then infinities, then magnitude against
// minMagnitude, where the bound itself fails ({0.5} at 0.5 is refused). {0.05, 0.05} has magnitude
// sqrt(0.005), about 0.0707, and is refused with that value logged. {1, NaN} is refused at the
// magnitude step and logs nan as the magnitude.
TEST(SpeakerUtilitiesTest, validateEmbeddingChecksInOrder) {
    struct Case {
        std::vector<float> embedding;
        float minMagnitude;
        bool valid;
        std::vector<std::string> logged;
    };
    const Case cases[] = {
        {{0.1f, 0.1f}, 0.1f, true, {}},
        {{0.05f, 0.05f}, 0.1f, false, {"WARN Low magnitude embedding: 0.07071068"}},
        {{0.5f}, 0.5f, false, {"WARN Low magnitude embedding: 0.5"}},
        {{}, 0.1f, false, {"ERROR Empty embedding"}},
        {{1, inf}, 0.1f, false, {"ERROR Embedding contains NaN or Inf"}},
        {{1, NAN}, 0.1f, false, {"WARN Low magnitude embedding: nan"}},
    };
    for (const Case& c : cases) {
        CapturedOutput captured;
        const bool valid = SpeakerUtilities::validateEmbedding(c.embedding, c.minMagnitude);
        captured.restore();
        EXPECT_EQ(valid, c.valid) << c.embedding.size();
        EXPECT_EQ(loggedLines(captured.error()), c.logged);
    }
}

// In every row confidence is 1 - distance. Under macOS, 0.1 is a very high confidence match that
// assigns even at 0.5 s but updates only at 4 s; 0.4 and 0.45 at 5 s assign and update, 0.5 at 5 s
// and 0.4 at 2 s assign without updating, 0.6 at 0.5 s fails on duration and 0.65 on distance. The
// same 0.6 at 5 s is too far for iOS yet assigned under current, so the presets differ in their
// distance limit.
TEST(SpeakerUtilitiesTest, assignmentDecisionsWithThePresets) {
    struct Case {
        Config config;
        float distance;
        float duration;
        bool assign;
        bool update;
        const char* reason;
    };
    const Case cases[] = {
        {Config::macOS, 0.1f, 0.5f, true, false, "Very high confidence match"},
        {Config::macOS, 0.1f, 4.0f, true, true, "Very high confidence match"},
        {Config::macOS, 0.4f, 5.0f, true, true, "Sufficient confidence and duration"},
        {Config::macOS, 0.45f, 5.0f, true, true, "Sufficient confidence and duration"},
        {Config::macOS, 0.5f, 5.0f, true, false, "Sufficient confidence and duration"},
        {Config::macOS, 0.4f, 2.0f, true, false, "Sufficient confidence and duration"},
        {Config::macOS, 0.6f, 0.5f, false, false, "Duration too short"},
        {Config::macOS, 0.65f, 5.0f, false, false, "Distance too far"},
        {Config::iOS, 0.6f, 5.0f, false, false, "Distance too far"},
        {Config::current, 0.6f, 5.0f, true, false, "Sufficient confidence and duration"},
    };
    for (const Case& c : cases) {
        const auto decision = SpeakerUtilities::shouldAssignSpeaker(c.distance, c.duration, c.config);
        SCOPED_TRACE(std::to_string(c.distance) + " " + std::to_string(c.duration));
        EXPECT_EQ(decision.shouldAssign, c.assign);
        EXPECT_EQ(decision.shouldUpdate, c.update);
        EXPECT_FLOAT_EQ(decision.confidence, 1 - c.distance);
        EXPECT_EQ(decision.reason, c.reason);
    }
}

// 'first' and 'second' are both tilted 0.3 rad from axis 0, so they tie at 1 - cos(0.3) and the
// earlier one must win over the later one and over 'far'.
TEST(SpeakerUtilitiesTest, findClosestSpeakerKeepsTheFirstOfEqualDistances) {
    const std::vector<Speaker> candidates = {
        Speaker("far", "Far", axis(2), 0, t0, t0, false),
        Speaker("first", "First", tilted(0, 1, 0.3), 0, t0, t0, false),
        Speaker("second", "Second", tilted(0, 2, 0.3), 0, t0, t0, false),
    };
    const auto closest = SpeakerUtilities::findClosestSpeaker(axis(0), candidates);
    ASSERT_TRUE(closest.speaker.has_value());
    EXPECT_EQ(closest.speaker->id(), "first");
    EXPECT_NEAR(closest.distance, 1 - std::cos(0.3), 1e-6);

    // A 128-value query matches no 256-value candidate, so no speaker comes back with infinite
    // distance; its length errors are captured and not checked. An empty candidate list also gives
    // no speaker.
    CapturedOutput captured;
    const auto none = SpeakerUtilities::findClosestSpeaker(axis(0, 128), candidates);
    EXPECT_FALSE(none.speaker.has_value());
    EXPECT_EQ(none.distance, inf);
    EXPECT_FALSE(SpeakerUtilities::findClosestSpeaker(axis(0), {}).speaker.has_value());
}

// Duration is checked before the embedding: 3.9 s fails against the 4.0 minimum even with a valid
// vector, while a 4.0 s call with a weak vector passes duration and fails quality, logging the
// validator's warning before the creation error.
TEST(SpeakerUtilitiesTest, createSpeakerValidatesDurationThenEmbedding) {
    {
        CapturedOutput captured;
        EXPECT_FALSE(SpeakerUtilities::createSpeaker("5", std::nullopt, 3.9f, axis(0), Config::current).has_value());
        EXPECT_FALSE(
            SpeakerUtilities::createSpeaker("5", std::nullopt, 4.0f, V{0.05f, 0.05f}, Config::current).has_value());
        captured.restore();
        EXPECT_THAT(loggedLines(captured.error()),
                    ElementsAre("ERROR Failed to create speaker: Duration 3.9 < minimum 4.0",
                                "WARN Low magnitude embedding: 0.07071068",
                                "ERROR Failed to create speaker: Invalid embedding: failed quality checks"));
    }
    // validateSpeakerCreation returns a variant; a NaN duration lands in the failure alternative,
    // refused like a short one, and its reason prints the value as nan.
    const auto nan = SpeakerUtilities::validateSpeakerCreation("5", std::nullopt, NAN, axis(0), Config::current);
    ASSERT_TRUE(std::holds_alternative<SpeakerUtilities::SpeakerCreationFailure>(nan));
    EXPECT_EQ(std::get<SpeakerUtilities::SpeakerCreationFailure>(nan).reason, "Duration nan < minimum 4.0");

    // A successful creation normalises {0,3,4} to {0,0.6,0.8}, names an unnamed speaker 'Speaker
    // <id>', starts at updateCount 1 with no raw history and not permanent; a given name is used
    // as is.
    const auto speaker = SpeakerUtilities::createSpeaker("5", std::nullopt, 4.0f, V{0, 3, 4}, Config::current);
    ASSERT_TRUE(speaker.has_value());
    EXPECT_EQ(speaker->id(), "5");
    EXPECT_EQ(speaker->name, "Speaker 5");
    expectNear(speaker->currentEmbedding, {0, 0.6f, 0.8f});
    EXPECT_FLOAT_EQ(speaker->duration, 4.0f);
    EXPECT_EQ(speaker->updateCount, 1);
    EXPECT_TRUE(speaker->rawEmbeddings.empty());
    EXPECT_FALSE(speaker->isPermanent);
    EXPECT_EQ(SpeakerUtilities::createSpeaker("5", "Eve", 4.0f, axis(0), Config::current)->name, "Eve");
}

// Both inputs are normalised before blending, so {2,0} and {0,5} at 0.5 give the unit diagonal
// (sqrt 0.5 each), and weight 1 keeps only the first argument, giving {1,0}.
TEST(SpeakerUtilitiesTest, updateEmbeddingBlendsNormalisedVectors) {
    expectNear(*SpeakerUtilities::updateEmbedding(std::vector<float>{2, 0}, std::vector<float>{0, 5}, 0.5f),
               {std::sqrt(0.5f), std::sqrt(0.5f)});
    expectNear(*SpeakerUtilities::updateEmbedding(std::vector<float>{2, 0}, std::vector<float>{0, 5}, 1), {1, 0});

    // Empty, mismatched-length and low-magnitude inputs all return nothing and each logs the
    // update error; the weak {0.01, 0} first logs its magnitude warning from validation.
    CapturedOutput captured;
    EXPECT_FALSE(SpeakerUtilities::updateEmbedding({}, {}, 0.5f).has_value());
    EXPECT_FALSE(SpeakerUtilities::updateEmbedding(axis(0), axis(0, 128), 0.5f).has_value());
    EXPECT_FALSE(SpeakerUtilities::updateEmbedding(axis(0, 2), std::vector<float>{0.01f, 0}, 0.5f).has_value());
    captured.restore();
    EXPECT_THAT(loggedLines(captured.error()),
                ElementsAre("ERROR Invalid embeddings for update", "ERROR Invalid embeddings for update",
                            "WARN Low magnitude embedding: 0.01", "ERROR Invalid embeddings for update"));
}

// Rows give the entries held and the cap. Below the cap the list grows by one; at the cap the
// oldest goes so 50 stays 50; a cap of 0 on an empty list still yields the new entry, and a cap of
// -1 keeps 3 at 3. Recalculation is requested in these rows once the updated list holds 3 or more
// entries. The new entry is always last, normalised.
TEST(SpeakerUtilitiesTest, historyAdditionsAndRemovals) {
    struct Case {
        std::size_t held;
        std::int64_t capacity;
        std::size_t expected;
        bool recalculate;
    };
    for (const Case c : {Case{0, 50, 1, false}, Case{1, 50, 2, false}, Case{2, 50, 3, true}, Case{50, 50, 50, true},
                         Case{0, 0, 1, false}, Case{3, -1, 3, true}}) {
        SCOPED_TRACE(std::to_string(c.held) + " at capacity " + std::to_string(c.capacity));
        const auto list = history(c.held, 0, 0, 1);
        const UUID segment = UUID::random();
        const auto added = SpeakerUtilities::addRawEmbedding(list, segment, V{0, 3, 4}, t0, c.capacity);
        ASSERT_TRUE(added.has_value());
        EXPECT_EQ(added->updated.size(), c.expected);
        EXPECT_EQ(added->shouldRecalculate, c.recalculate);
        EXPECT_EQ(added->updated.back().segmentId(), segment);
        expectNear(added->updated.back().embedding(), {0, 0.6f, 0.8f});
        // A list that did not grow lost an entry; its front matching list[1] shows the removed one
        // was the first.
        if (c.held == c.expected && c.held > 0) {
            EXPECT_EQ(added->updated.front(), list[1]);  // the oldest went
        }
    }

    // A weak embedding returns nothing, logging the validation warning and then a warning naming
    // the segment by its uuidString.
    const UUID weak = UUID::random();
    CapturedOutput captured;
    EXPECT_FALSE(SpeakerUtilities::addRawEmbedding({}, weak, V{0.05f, 0.05f}, t0, 50).has_value());
    captured.restore();
    EXPECT_THAT(loggedLines(captured.error()), ElementsAre("WARN Low magnitude embedding: 0.07071068",
                                                           "WARN Invalid embedding for segment " + weak.uuidString()));

    // Removing the only entry empties the list, returns that entry and asks for no recalculation;
    // removing one of two does ask for it; an unknown id returns the list unchanged, nothing
    // removed and no recalculation.
    const auto only = history(1, 0, 0, 1);
    const auto removed = SpeakerUtilities::removeRawEmbedding(only, only[0].segmentId());
    EXPECT_TRUE(removed.updated.empty());
    EXPECT_EQ(removed.removed, only[0]);
    EXPECT_FALSE(removed.shouldRecalculate);
    const auto two = history(2, 0, 0, 1);
    EXPECT_TRUE(SpeakerUtilities::removeRawEmbedding(two, two[1].segmentId()).shouldRecalculate);
    const auto unknown = SpeakerUtilities::removeRawEmbedding(two, UUID::random());
    EXPECT_EQ(unknown.updated, two);
    EXPECT_FALSE(unknown.removed.has_value());
    EXPECT_FALSE(unknown.shouldRecalculate);
}

// Main axis 0 with two axis-0 entries, plus axis 1 for 1.5 s at weight 0.5: the main embedding
// becomes the 45° diagonal, the history grows to 3 with the new segment last, duration becomes 3 +
// 1.5 = 4.5, and recalculation is requested.
TEST(SpeakerUtilitiesTest, updateSpeakerWithSegment) {
    const auto list = history(2, 0, 0, 1);
    const UUID segment = UUID::random();
    const auto result = SpeakerUtilities::updateSpeakerWithSegment(axis(0), list, 3, 1.5f, axis(1), segment, 0.5f, 1);
    ASSERT_TRUE(result.has_value());
    expectNear(*result->updatedMainEmbedding, tilted(0, 1, M_PI / 4));
    ASSERT_EQ(result->updatedRawEmbeddings.size(), 3u);
    EXPECT_EQ(result->updatedRawEmbeddings.back().segmentId(), segment);
    EXPECT_FLOAT_EQ(result->updatedDuration, 4.5f);
    EXPECT_TRUE(result->shouldRecalculate);

    CapturedOutput captured;
    // A 0.5 s segment, below the final argument 1, returns nothing.
    EXPECT_FALSE(SpeakerUtilities::updateSpeakerWithSegment(axis(0), list, 3, 0.5f, axis(1), segment, 0.5f, 1));
    // With no main embedding and no history a result still comes back: the raw list holds the new
    // entry and the duration is 0 + 2, but blending the empty main fails, logging the update error
    // and leaving no main embedding.
    const auto noMain = SpeakerUtilities::updateSpeakerWithSegment({}, {}, 0, 2, axis(1), segment, 0.5f, 1);
    captured.restore();
    ASSERT_TRUE(noMain.has_value());
    EXPECT_FALSE(noMain->updatedMainEmbedding.has_value());
    EXPECT_EQ(noMain->updatedRawEmbeddings.size(), 1u);
    EXPECT_FLOAT_EQ(noMain->updatedDuration, 2);
    EXPECT_FALSE(noMain->shouldRecalculate);
    EXPECT_THAT(loggedLines(captured.error()), ElementsAre("ERROR Invalid embeddings for update"));
}

TEST(SpeakerUtilitiesTest, mergeSpeakersAndAverages) {
    const auto mine = history(30, 0, 0, 2);
    const auto theirs = history(30, 1, 1, 2);
    const auto merged = SpeakerUtilities::mergeSpeakers(mine, 1, theirs, 2.5f, 50);
    ASSERT_EQ(merged.mergedRaw.size(), 50u);
    for (std::size_t i = 0; i < 50; ++i) {  // newest first: theirs at 59 s, mine at 58 s, ...
        EXPECT_EQ(merged.mergedRaw[i], i % 2 == 0 ? theirs[29 - i / 2] : mine[29 - i / 2]) << i;
    }
    EXPECT_FLOAT_EQ(merged.mergedDuration, 3.5f);
    expectNear(*merged.newMainEmbedding, tilted(0, 1, M_PI / 4));

    // When both lists fit under the cap they stay in input order, not re-sorted: mine's first
    // entry at t0 is at 0, theirs' first at t0 + 100 s is at 10.
    const auto small = SpeakerUtilities::mergeSpeakers(history(10, 0, 0, 1), 0, history(10, 1, 100, 1), 0, 50);
    ASSERT_EQ(small.mergedRaw.size(), 20u);
    EXPECT_EQ(small.mergedRaw[0].timestamp(), t0);
    EXPECT_EQ(small.mergedRaw[10].timestamp(), t0 + 100s);

    // Two empty histories still add durations (1 + 2 = 3) and give no main embedding; a negative
    // cap drops every entry.
    const auto empty = SpeakerUtilities::mergeSpeakers({}, 1, {}, 2, 50);
    EXPECT_TRUE(empty.mergedRaw.empty());
    EXPECT_FLOAT_EQ(empty.mergedDuration, 3);
    EXPECT_FALSE(empty.newMainEmbedding.has_value());
    EXPECT_TRUE(SpeakerUtilities::mergeSpeakers(mine, 0, theirs, 0, -1).mergedRaw.empty());

    // The mean is normalised ({1,0} and {0,1} give 0.7071 each), an entry whose length differs
    // from the first is skipped, and an empty list or an empty first entry returns nothing.
    expectNear(*SpeakerUtilities::averageEmbeddings(std::vector<std::vector<float>>{{1, 0}, {0, 1}}),
               {0.7071f, 0.7071f}, 1e-4f);
    expectNear(*SpeakerUtilities::averageEmbeddings(std::vector<std::vector<float>>{{1, 0}, {1, 1, 1}, {0, 1}}),
               {0.7071f, 0.7071f}, 1e-4f);
    EXPECT_FALSE(SpeakerUtilities::averageEmbeddings(std::vector<std::vector<float>>{}).has_value());
    EXPECT_FALSE(SpeakerUtilities::averageEmbeddings(std::vector<std::vector<float>>{{}, {1}}).has_value());
}

}  // namespace
}  // namespace sonoscribe
