/*
 * Tests building timed tokens from decoder ids, frames, confidences and durations. It also tests
 * joining ids into text, averaging confidences and trimming tokens repeated at window seams. The
 * expected values show that a frame lasts 0.08 s. A start is moved back by an emission delay read
 * from TDT_EMISSION_DELAY_FRAMES, which is one frame when unset or unparsable, and a start never
 * falls below 0. Tests that depend on the delay set the variable through ScopedEnvironment, so the
 * surrounding environment cannot change their results.
 */
#include "Sonoscribe/ASR/Parakeet/TokenTimings.hpp"

#include <gtest/gtest.h>

#include "Sonoscribe/Shared/AppLogger.hpp"
#include "Support/TestSupport.hpp"

using namespace sonoscribe;
using tallowin::test::ScopedEnvironment;

namespace {
// Id 4 has an empty piece. Id 3 has no U+2581, so it joins the piece before it without a space.
const Vocabulary kVocabulary = {{1, "\xE2\x96\x81hello"}, {2, "\xE2\x96\x81world"}, {3, "lo"}, {4, ""}};
const AppLogger kLogger("ASR");
}  // namespace

TEST(TokenTimings, SortedByFrameStablyWithOwnValues) {
    ScopedEnvironment delay("TDT_EMISSION_DELAY_FRAMES", nullptr);
    const std::vector<std::int64_t> ids = {1, 2, 3, 9};
    const std::vector<std::int64_t> frames = {3, 1, 2, 2};
    const std::vector<float> confidences = {0.3f, 0.1f, 0.2f, 0.25f};
    const std::vector<std::int64_t> durations = {1, 1, 1, 1};
    // Tokens come back ordered by frame, each with its own confidence: id 2 (frame 1), then 3 and
    // 9 (frame 2, in input order), then 1 (frame 3).
    const auto timings = createTokenTimings(ids, frames, confidences, durations, kVocabulary);
    ASSERT_EQ(timings.size(), 4u);
    EXPECT_EQ(timings[0].tokenId, 2);
    EXPECT_EQ(timings[1].tokenId, 3);
    EXPECT_EQ(timings[2].tokenId, 9);  // same frame as 3, kept after it
    EXPECT_EQ(timings[2].token, "token_9");
    EXPECT_EQ(timings[3].confidence, 0.3f);
    // The U+2581 becomes a leading space that is kept in the token.
    EXPECT_EQ(timings[0].token, " world");
}

TEST(TokenTimings, EmissionDelayFromEnvironment) {
    struct Case {
        const char* value;
        double startOfFrame0;
        double startOfFrame10;
    };
    // Unset gives (10 − 1) × 0.08 = 0.72, and "0" gives 0.8. "-2" moves starts forward two frames,
    // to 0.16 and 0.96. "+2" parses as 2 and gives 0.64. "abc", the empty string and " 2" fall
    // back to the one-frame default, and frame 0 stays at 0 under a positive delay.
    const Case cases[] = {{nullptr, 0, 0.72}, {"0", 0, 0.8},     {"-2", 0.16, 0.96}, {"abc", 0, 0.72},
                          {"", 0, 0.72},      {" 2", 0, 0.72},   {"+2", 0, 0.64}};
    for (const Case& c : cases) {
        ScopedEnvironment delay("TDT_EMISSION_DELAY_FRAMES", c.value);
        const std::vector<std::int64_t> ids = {1, 2};
        const std::vector<std::int64_t> frames = {0, 10};
        const std::vector<float> confidences = {1, 1};
        const auto timings = createTokenTimings(ids, frames, confidences, {}, kVocabulary);
        ASSERT_EQ(timings.size(), 2u);
        EXPECT_NEAR(timings[0].startTime, c.startOfFrame0, 1e-12) << (c.value ? c.value : "(unset)");
        EXPECT_NEAR(timings[1].startTime, c.startOfFrame10, 1e-12) << (c.value ? c.value : "(unset)");
    }
}

TEST(TokenTimings, EndsFromDurationsOrNextStart) {
    ScopedEnvironment delay("TDT_EMISSION_DELAY_FRAMES", nullptr);
    const std::vector<std::int64_t> ids = {1, 2, 3};
    const std::vector<std::int64_t> frames = {5, 10, 12};
    const std::vector<float> confidences = {1, 1, 1};
    const std::vector<std::int64_t> durations = {0, 3, 0};
    // With the one-frame delay the starts are 0.32, 0.72 and 0.88. A zero duration ends at the
    // next start, and a duration of 3 frames lasts 0.24 s. The last token has a zero duration and
    // no successor, so it lasts one frame.
    const auto withDurations = createTokenTimings(ids, frames, confidences, durations, kVocabulary);
    EXPECT_NEAR(withDurations[0].endTime, 0.72, 1e-12);                          // next start
    EXPECT_NEAR(withDurations[1].endTime - withDurations[1].startTime, 0.24, 1e-12);
    EXPECT_NEAR(withDurations[2].endTime - withDurations[2].startTime, 0.08, 1e-12);  // last

    const std::vector<std::int64_t> sameFrame = {5, 5};
    const std::vector<float> two = {1, 1};
    const auto equal = createTokenTimings(std::span(ids).first(2), sameFrame, two, {}, kVocabulary);
    EXPECT_NEAR(equal[0].startTime, 0.32, 1e-12);
    EXPECT_NEAR(equal[1].startTime, 0.32, 1e-12);
    // Equal starts give the first token one frame, 0.32 + 0.08 = 0.4, rather than zero length.
    EXPECT_NEAR(equal[0].endTime, 0.4, 1e-12);

    // Frames shorter than ids give no output at all.
    EXPECT_TRUE(createTokenTimings(ids, std::span(frames).first(2), confidences, {}, kVocabulary).empty());
    // A shorter duration list shortens the output.
    EXPECT_EQ(createTokenTimings(ids, frames, confidences, std::span(durations).first(1), kVocabulary).size(), 1u);
}

TEST(TokenTimings, TextJoinsKnownPieces) {
    const std::vector<std::int64_t> ids = {1, 2, 99, 4};
    // Unknown id 99 is skipped, and the empty piece of id 4 adds nothing.
    EXPECT_EQ(convertTokensToText(ids, kVocabulary), "hello world");
    EXPECT_EQ(convertTokensToText({}, kVocabulary), "");
    const std::vector<std::int64_t> joined = {1, 3};
    EXPECT_EQ(convertTokensToText(joined, kVocabulary), "hellolo");
}

TEST(TokenTimings, ConfidenceIsClampedMean) {
    const std::vector<float> twoLow = {0.02f, 0.04f};
    const std::vector<float> ones = {1, 1, 1};
    // A mean of 0.03 is raised to 0.1 under either flag, and a count of 3 against two confidences
    // yields 0.5. Matching counts give the plain mean: 1 and 0.6.
    EXPECT_EQ(calculateConfidence(2, true, twoLow, kLogger), 0.1f);
    EXPECT_EQ(calculateConfidence(3, false, twoLow, kLogger), 0.5f);
    EXPECT_EQ(calculateConfidence(2, false, twoLow, kLogger), 0.1f);
    EXPECT_EQ(calculateConfidence(3, false, ones, kLogger), 1.0f);
    const std::vector<float> mixed = {0.5f, 0.7f};
    EXPECT_FLOAT_EQ(calculateConfidence(2, false, mixed, kLogger), 0.6f);
}

TEST(TokenTimings, DuplicateRemovalAtWindowSeams) {
    struct Case {
        std::vector<std::int64_t> previous;
        std::vector<std::int64_t> current;
        std::vector<std::int64_t> deduped;
        std::int64_t removed;
    };
    const Case cases[] = {
        {{5, 6, 7, 8}, {7, 8, 9}, {9}, 2},
        {{1, 2, 3, 4, 5}, {9, 3, 4, 10}, {10}, 3},
        {{1, 2, 4}, {4, 7, 8}, {4, 7, 8}, 0},
        {{1, 7883}, {7883, 50}, {50}, 1},
        {{1, 7883}, {7883, 1, 7883}, {}, 3},  // punctuation carried, then the rest overlaps
    };
    for (const Case& c : cases) {
        // A suffix of previous that opens current is removed, as with 7 and 8. An overlap can also
        // be found after a leading token of current, which removes 9, 3 and 4. A lone shared 4 is
        // kept, while a shared 7883 at the seam is removed alone. In the last case the 1, 7883
        // after that 7883 also matches, so all three go.
        const auto result = removeDuplicateTokenSequence(c.previous, c.current, 12, 20, kLogger);
        EXPECT_EQ(result.removedCount, c.removed);
        EXPECT_EQ(result.deduped, c.deduped);
    }
}
