/*
 * Drives the diarizer timeline end to end. Per-slot probabilities go in as frame-major finalized
 * and tentative blocks; the timeline thresholds them into runs, then pads, joins and filters those
 * runs into segments and files them under speakers by slot. The tests cover worked builder
 * examples, a table of threshold edge cases, capped prediction storage, and refused input that
 * must leave state untouched. They also cover finalize and rebuild, speaker upsert, removal and
 * transfer, snapshot rollback and reset, and readers racing a writer. Helpers reduce segments to
 * (slot, start, end, finalized) tuples so that expectations read as plain frame numbers.
 */
#include <atomic>
#include <cmath>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "Sonoscribe/Diarizer/DiarizerTimeline.hpp"

namespace sonoscribe {
namespace {

using Kind = DiarizerTimelineError::Kind;
using Segments = std::vector<DiarizerSegment>;

// (slot, start, end, finalized) of each segment, with activities checked separately where they matter.
using Shape = std::tuple<std::int64_t, std::int64_t, std::int64_t, bool>;
std::vector<Shape> shapes(const Segments& segments) {
    std::vector<Shape> out;
    for (const DiarizerSegment& s : segments) out.emplace_back(s.speakerIndex, s.startFrame, s.endFrame, s.isFinalized);
    return out;
}

// Builds a frame-based config with 0.08 s frames and sigmoid activities; here pads and minimums
// are frame counts, not seconds.
DiarizerTimelineConfig frames(std::int64_t speakers, float onset, float offset, std::int64_t onsetPad,
                              std::int64_t offsetPad, std::int64_t minOn, std::int64_t minOff,
                              std::optional<std::int64_t> maxStored = std::nullopt, bool store = true) {
    return {speakers, 0.08f, onset, offset, onsetPad, offsetPad, minOn, minOff, DiarizerActivityType::sigmoids,
            maxStored, store};
}

// Thresholds sit at 0.5 with no pads or minimums, so each run maps directly to its own frames.
DiarizerTimelineConfig plain(std::int64_t speakers, bool store = true) {
    return frames(speakers, 0.5f, 0.5f, 0, 0, 0, 0, std::nullopt, store);
}

// Interleaves per-slot columns into a frame-major block.
std::vector<float> block(const std::vector<std::vector<float>>& slots) {
    // Slot 0 sets the frame count, so the list must be non-empty and every slot at least as long
    // as slot 0.
    std::vector<float> out;
    for (std::size_t frame = 0; frame < slots[0].size(); ++frame) {
        for (const auto& slot : slots) out.push_back(slot[frame]);
    }
    return out;
}

// One speaker with onset 0.6, offset 0.4, pads of 1 and minimums of 2. The run opening at frame 1
// (0.7) stays open through 0.5 and closes at frame 4 (0.3); padding turns it into 0 to 5, and its
// activity is the mean of 0.7, 0.8 and 0.5. The one-frame run at frame 6 yields nothing. In the
// tentative block the run opening at frame 13 is still open, so it starts at 12 and ends at cursor
// 16 plus the pad, 17.
TEST(DiarizerTimelineBuilder, workedExampleOneWithPadsMinimumsAndAJoinedRunThatIsDiscarded) {
    DiarizerTimeline timeline(frames(1, 0.6f, 0.4f, 1, 1, 2, 2));
    const auto update = timeline.addChunk(DiarizerChunkResult(
        0, {0.1f, 0.7f, 0.8f, 0.5f, 0.3f, 0.2f, 0.7f, 0.2f, 0.1f, 0.1f, 0.1f, 0.1f}, 12, {0.1f, 0.9f, 0.9f, 0.9f}, 4));
    EXPECT_EQ(shapes(update.finalizedSegments), (std::vector<Shape>{{0, 0, 5, true}}));
    EXPECT_NEAR(update.finalizedSegments[0].activity, 2.0f / 3.0f, 1e-6);
    EXPECT_EQ(shapes(update.tentativeSegments), (std::vector<Shape>{{0, 12, 17, false}}));
    EXPECT_NEAR(update.tentativeSegments[0].activity, 0.9f, 1e-6);
    EXPECT_EQ(timeline.numFinalizedFrames(), 12);
    const auto speaker = timeline.speakers().at(0);
    EXPECT_EQ(speaker->name(), std::nullopt);
    EXPECT_EQ(shapes(speaker->finalizedSegments()), shapes(update.finalizedSegments));
    EXPECT_EQ(shapes(speaker->tentativeSegments()), shapes(update.tentativeSegments));
    // Nothing is left held in the slot's scratch once the chunk is processed.
    EXPECT_FALSE(timeline.takeSnapshot().scratches[0].hasSegment);
}

TEST(DiarizerTimelineBuilder, workedExampleTwoEmitsInsideTheBlockAndCarriesAnOpenRunIntoTheTentativePass) {
    // Slot 0 yields runs 0 to 2 and 4 to 5 inside the finalized block. Slot 1 opens at frame 1 and
    // never closes, so the tentative pass carries it to the end of the two tentative frames, frame
    // 8.
    DiarizerTimeline timeline(plain(2));
    const auto update = timeline.addPredictions(
        block({{0.9f, 0.9f, 0.1f, 0.1f, 0.9f, 0.1f}, {0.1f, 0.6f, 0.6f, 0.6f, 0.6f, 0.6f}}),
        block({{0.1f, 0.1f}, {0.6f, 0.6f}}));
    EXPECT_EQ(shapes(update.finalizedSegments), (std::vector<Shape>{{0, 0, 2, true}, {0, 4, 5, true}}));
    EXPECT_EQ(shapes(update.tentativeSegments), (std::vector<Shape>{{1, 1, 8, false}}));
    EXPECT_NEAR(update.tentativeSegments[0].activity, 0.6f, 1e-6);
    EXPECT_EQ(update.chunkResult.startFrame, 0);
    // The open run lives on in the scratch, because tentative output does not close it.
    EXPECT_TRUE(timeline.takeSnapshot().scratches[1].speaking);
}

struct BuilderCase {
    const char* name;
    DiarizerTimelineConfig config;
    std::vector<float> finalized;
    std::vector<float> tentative;
    std::vector<Shape> expected;  // finalized segments, then tentative ones
};

class DiarizerTimelineBuilderTable : public ::testing::TestWithParam<BuilderCase> {};

TEST_P(DiarizerTimelineBuilderTable, emitsTheExpectedSegments) {
    const BuilderCase& c = GetParam();
    DiarizerTimeline timeline(c.config);
    const auto update = timeline.addPredictions(c.finalized, c.tentative);
    auto all = shapes(update.finalizedSegments);
    for (const Shape& shape : shapes(update.tentativeSegments)) all.push_back(shape);
    EXPECT_EQ(all, c.expected);
}

// Each case isolates one rule. A run opens only strictly above onset and stays open at a value
// equal to offset. NaN closes a run and never opens one. Onset pads may reach below zero. An open
// run with no tentative frames ends at the cursor plus the offset pad (3 + 3 = 6). Runs shorter
// than minFramesOn vanish in both passes. A finished segment whose following silence has not
// passed minFramesOff (3 here) is reported as tentative.
INSTANTIATE_TEST_SUITE_P(
    DiarizerTimelineBuilder, DiarizerTimelineBuilderTable,
    ::testing::Values(
        BuilderCase{"valueEqualToOnsetDoesNotOpen", plain(1), {0.5f, 0.5f, 0.1f}, {}, {}},
        BuilderCase{"valueEqualToOffsetKeepsTheRunOpen",
                    frames(1, 0.6f, 0.4f, 0, 0, 0, 0),
                    {0.7f, 0.4f, 0.39f, 0.1f},
                    {},
                    {{0, 0, 2, true}}},
        BuilderCase{"notANumberClosesARunAndNeverOpensOne", plain(1), {0.9f, NAN, NAN, 0.1f}, {}, {{0, 0, 1, true}}},
        BuilderCase{"onsetPadReachesBeforeFrameZero",
                    frames(1, 0.5f, 0.5f, 2, 0, 0, 0),
                    {0.9f, 0.9f, 0.1f, 0.1f, 0.1f},
                    {},
                    {{0, -2, 2, true}}},
        BuilderCase{"openRunWithAnEmptyTentativeBlockEndsAtTheCursorPlusTheOffsetPad",
                    frames(1, 0.5f, 0.5f, 0, 3, 0, 0),
                    {0.1f, 0.9f, 0.9f},
                    {},
                    {{0, 1, 6, false}}},
        BuilderCase{"runShorterThanMinFramesOnIsDropped", frames(1, 0.5f, 0.5f, 0, 0, 2, 0), {0.9f, 0.1f}, {0.9f},
                    {}},
        BuilderCase{"segmentWithinTheHoldLimitWaitsForTheNextBlock",
                    frames(1, 0.5f, 0.5f, 0, 0, 0, 3),
                    {0.9f, 0.1f, 0.1f},
                    {0.1f},
                    {{0, 0, 1, false}}}),
    [](const auto& info) { return std::string(info.param.name); });

// A pad of 2 before frame 0 starts at frame -2, and -2 × 0.08 = -0.16 s.
TEST(DiarizerTimelineBuilder, startTimeOfAPaddedOnsetAtFrameZeroIsNegative) {
    DiarizerTimeline timeline(frames(1, 0.5f, 0.5f, 2, 0, 0, 0));
    const auto update = timeline.addPredictions({0.9f, 0.1f, 0.1f, 0.1f}, {});
    ASSERT_EQ(update.finalizedSegments.size(), 1u);
    EXPECT_FLOAT_EQ(update.finalizedSegments[0].startTime(), -0.16f);
}

// With minFramesOff 1, the one-frame gap at frame 2 joins 0 to 2 and 3 to 4, while the three-frame
// gap keeps 7 to 10 apart. Feeding the same values in chunks of three must emit the same segments
// from addPredictions alone, since finalize's return is not collected.
TEST(DiarizerTimelineBuilder, segmentsJoinAcrossChunksAsInOneBlock) {
    const std::vector<float> whole{0.9f, 0.9f, 0.1f, 0.9f, 0.1f, 0.1f, 0.1f, 0.9f, 0.9f, 0.9f, 0.1f, 0.1f};
    DiarizerTimeline once(frames(1, 0.5f, 0.5f, 0, 0, 0, 1));
    const auto expected = shapes(once.addPredictions(whole, {}).finalizedSegments);
    DiarizerTimeline pieces(frames(1, 0.5f, 0.5f, 0, 0, 0, 1));
    std::vector<Shape> got;
    for (std::size_t start = 0; start < whole.size(); start += 3) {
        const std::vector<float> piece(whole.begin() + static_cast<std::ptrdiff_t>(start),
                                       whole.begin() + static_cast<std::ptrdiff_t>(start + 3));
        for (const Shape& shape : shapes(pieces.addPredictions(piece, {}).finalizedSegments)) got.push_back(shape);
    }
    pieces.finalize();
    EXPECT_EQ(expected, (std::vector<Shape>{{0, 0, 4, true}, {0, 7, 10, true}}));
    EXPECT_EQ(got, expected);
}

// Two slots are capped at three stored frames, and each value encodes its frame and slot. After
// five finalized frames only frames 2 to 4 remain. Evicted frames, tentative frames asked for as
// finalized, frames past the tentative block, an unknown slot and the smallest int64 frame all
// read NaN.
TEST(DiarizerTimelineStorage, maxStoredFramesThreeKeepsTheNewestFrames) {
    DiarizerTimeline timeline(frames(2, 0.5f, 0.5f, 0, 0, 0, 0, 3));
    timeline.addPredictions({0, 0.1f, 1, 1.1f, 2, 2.1f}, {});
    timeline.addPredictions({3, 3.1f, 4, 4.1f}, {5, 5.1f});
    EXPECT_EQ(timeline.finalizedPredictions(), (std::vector<float>{2, 2.1f, 3, 3.1f, 4, 4.1f}));
    EXPECT_TRUE(std::isnan(timeline.probability(0, 1)));
    EXPECT_EQ(timeline.probability(1, 4), 4.1f);
    EXPECT_TRUE(std::isnan(timeline.probability(0, 5)));
    EXPECT_EQ(timeline.tentativeProbability(1, 5), 5.1f);
    EXPECT_TRUE(std::isnan(timeline.tentativeProbability(0, 6)));
    EXPECT_TRUE(std::isnan(timeline.probability(2, 4)));
    EXPECT_TRUE(std::isnan(timeline.probability(0, std::numeric_limits<std::int64_t>::min())));
}

// A cap of zero stores no predictions but still emits both segments. Every lookup, including frame
// -1, reads NaN, and finalize stores nothing either.
TEST(DiarizerTimelineStorage, maxStoredFramesZeroStoresNothingYetBuildsSegments) {
    DiarizerTimeline timeline(frames(1, 0.5f, 0.5f, 0, 0, 0, 0, 0));
    const auto update = timeline.addPredictions({0.9f, 0.1f, 0.9f, 0.1f}, {0.9f});
    EXPECT_TRUE(timeline.finalizedPredictions().empty());
    EXPECT_EQ(update.finalizedSegments.size(), 2u);
    for (std::int64_t frame = -1; frame < 6; ++frame) EXPECT_TRUE(std::isnan(timeline.probability(0, frame)));
    timeline.finalize();
    EXPECT_TRUE(timeline.finalizedPredictions().empty());
}

// Each bad call must throw and leave the predictions, frame count, scratches and slot 0's
// tentative segments as they were in the snapshot taken beforehand.
TEST(DiarizerTimelineErrors, misalignedOrMiscountedChunksLeaveTheTimelineUnchanged) {
    DiarizerTimeline timeline(plain(2));
    timeline.addPredictions(block({{0.9f, 0.1f}, {0.1f, 0.1f}}), block({{0.9f}, {0.1f}}));
    const auto before = timeline.takeSnapshot();
    const auto expectError = [&](auto&& call, Kind kind, std::int64_t values) {
        try {
            call();
            ADD_FAILURE() << "no error";
        } catch (const DiarizerTimelineError& error) {
            EXPECT_EQ(error.kind(), kind);
            // Only the misalignment kinds carry value and speaker counts.
            if (kind != Kind::invalidArgument) {
                EXPECT_EQ(error.valueCount(), values);
                EXPECT_EQ(error.speakerCount(), 2);
            }
        }
        const auto after = timeline.takeSnapshot();
        EXPECT_EQ(after.finalizedPredictions, before.finalizedPredictions);
        EXPECT_EQ(after.tentativePredictions, before.tentativePredictions);
        EXPECT_EQ(after.numFinalizedFrames, before.numFinalizedFrames);
        EXPECT_EQ(after.scratches, before.scratches);
        EXPECT_EQ(after.speakers.at(0).tentativeSegments, before.speakers.at(0).tentativeSegments);
    };
    expectError([&] { timeline.addPredictions({1, 1, 1, 1, 1}, {}); }, Kind::misalignedFinalizedPredictions, 5);
    // Both blocks are misaligned here; the finalized one is the one reported.
    expectError([&] { timeline.addPredictions({1, 1, 1}, {1}); }, Kind::misalignedFinalizedPredictions, 3);
    expectError([&] { timeline.addPredictions({1, 1}, {1}); }, Kind::misalignedTentativePredictions, 1);
    // The timeline holds two frames, so a chunk starting at frame 2 fits. It is refused because it
    // claims three frames while carrying four values, which is two frames for two slots.
    expectError([&] { timeline.addChunk(DiarizerChunkResult(2, {1, 1, 1, 1}, 3, {}, 0)); }, Kind::invalidArgument, 0);
    expectError([&] { timeline.rebuild({1}, {}, true, true); }, Kind::misalignedFinalizedPredictions, 1);
}

// Zero speakers, a negative storage cap, and three values for two slots are all refused at
// construction. A snapshot with one scratch too few is refused both by rollback, which leaves the
// frame count at 0, and by the snapshot constructor.
TEST(DiarizerTimelineErrors, unusableConfigurationsAndSnapshotsAreRefused) {
    EXPECT_THROW(std::make_shared<DiarizerTimeline>(plain(0)), DiarizerTimelineError);
    EXPECT_THROW(std::make_shared<DiarizerTimeline>(frames(2, 0.5f, 0.5f, 0, 0, 0, 0, -1)), DiarizerTimelineError);
    EXPECT_THROW(std::make_shared<DiarizerTimeline>(std::vector<float>{1, 2, 3}, plain(2), true),
                 DiarizerTimelineError);
    DiarizerTimeline timeline(plain(2));
    auto snapshot = timeline.takeSnapshot();
    snapshot.scratches.pop_back();
    snapshot.numFinalizedFrames = 9;
    EXPECT_THROW(timeline.rollback(snapshot, false), DiarizerTimelineError);
    EXPECT_EQ(timeline.numFinalizedFrames(), 0);
    EXPECT_THROW(std::make_shared<DiarizerTimeline>(snapshot, plain(2)), DiarizerTimelineError);
}

// finalize folds the three tentative frames into the finalized count, 2 + 3 = 5. It moves the
// segments 1 to 3 and 4 to 5 over with their flags still false.
TEST(DiarizerTimelineLifecycle, finalizeMakesTentativeOutputFinal) {
    DiarizerTimeline timeline(plain(1));
    timeline.addPredictions({0.1f, 0.9f}, {0.9f, 0.1f, 0.9f});
    timeline.finalize();
    EXPECT_TRUE(timeline.tentativePredictions().empty());
    EXPECT_EQ(timeline.numFinalizedFrames(), 5);
    const auto segments = timeline.speakers().at(0)->finalizedSegments();
    EXPECT_EQ(shapes(segments), (std::vector<Shape>{{0, 1, 3, false}, {0, 4, 5, false}}));
    EXPECT_EQ(timeline.speakers().at(0)->tentativeSegmentCount(), 0);
}

// rebuild with both flags true replaces all earlier frames starting from zero. The earlier
// all-speech frames leave no segment, the tentative frames become finalized (3 + 2 = 5), and the
// named speaker in slot 0 survives with its name.
TEST(DiarizerTimelineLifecycle, rebuildCompleteStartsAtZeroAndFinalizesEverything) {
    DiarizerTimeline timeline(plain(1));
    timeline.upsertSpeaker("Host", 0);
    timeline.addPredictions({0.9f, 0.9f, 0.9f}, {});
    const auto update = timeline.rebuild({0.1f, 0.9f, 0.1f}, {0.9f, 0.9f}, true, true);
    EXPECT_EQ(update.chunkResult.startFrame, 0);
    EXPECT_EQ(update.chunkResult.finalizedFrameCount, 3);
    EXPECT_EQ(shapes(update.tentativeSegments), (std::vector<Shape>{{0, 3, 5, false}}));
    EXPECT_EQ(timeline.numFinalizedFrames(), 5);
    const auto host = timeline.speakers().at(0);
    EXPECT_EQ(host->name(), "Host");
    EXPECT_EQ(shapes(host->finalizedSegments()), (std::vector<Shape>{{0, 1, 2, true}, {0, 3, 5, false}}));

    // With the last flag false, the run at frame 2 stays tentative.
    const DiarizerTimeline built({0.9f, 0.1f}, {0.9f}, plain(1), false);
    EXPECT_EQ(built.numFinalizedFrames(), 2);
    EXPECT_EQ(built.speakers().at(0)->tentativeSegmentCount(), 1);
}

// With storing off, no speaker is created. With storing on, a name without a slot takes the lowest
// free slot, and an explicit slot with no name returns the occupant and clears its name.
// Out-of-range slots return null, and a fifth name finds no free slot among four.
TEST(DiarizerTimelineSpeakers, upsertByNameChoosesSlotsAndRenames) {
    DiarizerTimeline unstored(plain(4, false));
    EXPECT_EQ(unstored.upsertSpeaker("A", std::nullopt), nullptr);

    DiarizerTimeline timeline(plain(4));
    const auto a = timeline.upsertSpeaker("A", std::nullopt);
    const auto b = timeline.upsertSpeaker("B", std::nullopt);
    const auto c = timeline.upsertSpeaker("C", std::nullopt);
    EXPECT_EQ(a->index(), 0);
    EXPECT_EQ(c->index(), 2);
    EXPECT_EQ(timeline.upsertSpeaker(std::nullopt, 1), b);
    EXPECT_EQ(b->name(), std::nullopt);
    EXPECT_EQ(timeline.upsertSpeaker("X", 4), nullptr);
    EXPECT_EQ(timeline.upsertSpeaker("X", -1), nullptr);
    timeline.upsertSpeaker("D", std::nullopt);
    EXPECT_EQ(timeline.upsertSpeaker("E", std::nullopt), nullptr);
}

// Removing from slot 4 of four gives null. Removing without dropping keeps slot 1's open run in
// the scratch. The second removal finds the slot empty and returns null, yet it still clears the
// run.
TEST(DiarizerTimelineSpeakers, removeChecksTheSlotAndCanDropTheOpenRun) {
    DiarizerTimeline timeline(plain(4));
    EXPECT_EQ(timeline.removeSpeaker(4, true), nullptr);
    timeline.addPredictions(block({{0.1f}, {0.9f}, {0.1f}, {0.1f}}), {});
    timeline.removeSpeaker(1, false);
    EXPECT_TRUE(timeline.takeSnapshot().scratches[1].speaking);
    EXPECT_EQ(timeline.removeSpeaker(1, true), nullptr);
    EXPECT_FALSE(timeline.takeSnapshot().scratches[1].speaking);
}

// Slot 0's run 0 to 1 is finalized and the run opened at frame 3 is tentative. Upserting guest
// with the transfer flag reindexes it to slot 0 and moves that tentative segment away from the old
// speaker. When frame 5 closes the run, the finalized segment 3 to 5 goes to guest.
TEST(DiarizerTimelineSpeakers, transferMovesTheOpenRunsSegmentAndTheRunGoesOn) {
    DiarizerTimeline timeline(plain(1));
    timeline.addPredictions({0.9f, 0.1f, 0.1f, 0.9f}, {0.9f});
    const auto old = timeline.speakers().at(0);
    const auto guest = std::make_shared<DiarizerSpeaker>(UUID::random(), 3, "Guest");
    EXPECT_EQ(timeline.upsertSpeaker(guest, 0, true), guest);
    EXPECT_EQ(guest->index(), 0);
    EXPECT_EQ(shapes(guest->tentativeSegments()), (std::vector<Shape>{{0, 3, 5, false}}));
    EXPECT_EQ(shapes(old->finalizedSegments()), (std::vector<Shape>{{0, 0, 1, true}}));
    EXPECT_EQ(old->tentativeSegmentCount(), 0);
    const auto next = timeline.addPredictions({0.9f, 0.1f}, {});
    EXPECT_EQ(shapes(next.finalizedSegments), (std::vector<Shape>{{0, 3, 5, true}}));
    EXPECT_EQ(guest->finalizedSegmentCount(), 1);

    const auto fresh = std::make_shared<DiarizerSpeaker>(UUID::random(), 0);
    timeline.addPredictions({0.9f}, {});
    // Without the transfer flag, the open run at frame 6 is dropped and the slot's scratch returns
    // to its default.
    timeline.upsertSpeaker(fresh, 0, false);
    EXPECT_EQ(timeline.takeSnapshot().scratches[0], DiarizerTimeline::SegmentScratch());
}

// One speaker object can sit in two slots; its index follows the slot it was filed under last.
TEST(DiarizerTimelineSpeakers, oneObjectMayBeFiledUnderTwoSlots) {
    DiarizerTimeline timeline(plain(3));
    const auto shared = timeline.upsertSpeaker("Both", 0);
    timeline.upsertSpeaker(shared, 2, false);
    const auto speakers = timeline.speakers();
    EXPECT_EQ(speakers.at(0), shared);
    EXPECT_EQ(speakers.at(2), shared);
    EXPECT_EQ(shared->index(), 2);
}

// Slot 1 appears, and slot 0 gains a second segment, only after the snapshot. Rolling back
// restores the frames and slot 0's segments on the same object. Without keeping, the name reverts
// and slot 1 goes away; with keeping, the rename stays and slot 1 remains with its segment.
TEST(DiarizerTimelineSnapshots, rollbackWithAndWithoutKeepingSpeakers) {
    for (const bool keeping : {false, true}) {
        SCOPED_TRACE(keeping);
        DiarizerTimeline timeline(plain(2));
        const auto first = timeline.upsertSpeaker("First", 0);
        timeline.addPredictions(block({{0.9f, 0.1f}, {0.1f, 0.1f}}), {});
        const auto saved = timeline.takeSnapshot();
        first->rename("Renamed");
        timeline.addPredictions(block({{0.9f, 0.1f}, {0.9f, 0.1f}}), {});
        const auto second = timeline.speakers().at(1);
        timeline.rollback(saved, keeping);
        EXPECT_EQ(timeline.numFinalizedFrames(), 2);
        EXPECT_EQ(timeline.finalizedPredictions(), saved.finalizedPredictions);
        EXPECT_EQ(timeline.speakers().at(0), first);
        EXPECT_EQ(first->finalizedSegmentCount(), 1);
        EXPECT_EQ(first->name(), keeping ? "Renamed" : "First");
        EXPECT_EQ(timeline.speakers().contains(1), keeping);
        if (keeping) {
            EXPECT_EQ(second->finalizedSegmentCount(), 1);
        }
    }
}

// Restoring from a configured snapshot builds new speaker objects with new ids but the same names,
// segments, tentative values and frame count. With storing off, no speakers are built.
TEST(DiarizerTimelineSnapshots, restoredTimelinesTakeNewSpeakerObjectsOnlyWhenStoring) {
    DiarizerTimeline timeline(plain(2));
    const auto named = timeline.upsertSpeaker("Host", 1);
    timeline.addPredictions(block({{0.1f, 0.9f}, {0.9f, 0.1f}}), block({{0.9f}, {0.1f}}));
    const DiarizerTimeline::ConfiguredSnapshot configured{plain(2), timeline.takeSnapshot()};
    const DiarizerTimeline restored(configured);
    const auto host = restored.speakers().at(1);
    EXPECT_NE(host->id(), named->id());
    EXPECT_EQ(host->name(), "Host");
    EXPECT_EQ(host->finalizedSegments(), named->finalizedSegments());
    EXPECT_EQ(restored.tentativePredictions(), timeline.tentativePredictions());
    EXPECT_EQ(restored.numFinalizedFrames(), 2);
    EXPECT_TRUE(DiarizerTimeline(configured.snapshot, plain(2, false)).speakers().empty());
}

// The predicate is asked only about existing speakers, slots 0 and 2, in slot order. Slot 0 is
// kept because it has segments, and reset clears those segments and the frame count. reset(true)
// keeps the survivor, while reset(false) drops it.
TEST(DiarizerTimelineSnapshots, resetsKeepAllSomeOrNoSpeakers) {
    DiarizerTimeline timeline(plain(3));
    timeline.upsertSpeaker("Quiet", 2);
    timeline.addPredictions(block({{0.9f, 0.1f}, {0.1f, 0.1f}, {0.1f, 0.1f}}), {});
    std::vector<std::int64_t> asked;
    timeline.reset([&](const DiarizerSpeaker& speaker) {
        asked.push_back(speaker.index());
        return speaker.hasSegments();
    });
    EXPECT_EQ(asked, (std::vector<std::int64_t>{0, 2}));
    const auto speakers = timeline.speakers();
    ASSERT_EQ(speakers.size(), 1u);
    EXPECT_FALSE(speakers.at(0)->hasSegments());
    EXPECT_EQ(timeline.numFinalizedFrames(), 0);
    timeline.reset(true);
    EXPECT_EQ(timeline.speakers().size(), 1u);
    timeline.reset(false);
    EXPECT_TRUE(timeline.speakers().empty());
}

// Readers on other threads while a diarizer adds chunks; run under ThreadSanitizer as well.
TEST(DiarizerTimelineConcurrency, readsDuringAddsSeeConsistentState) {
    // Two slots with pads and minimums of 1 and a cap of 64 stored frames, so eviction and joining
    // happen while the readers run.
    DiarizerTimeline timeline(frames(2, 0.5f, 0.5f, 1, 1, 1, 1, 64));
    std::atomic<bool> done{false};
    std::vector<std::thread> readers;
    for (int r = 0; r < 3; ++r) {
        readers.emplace_back([&] {
            while (!done.load()) {
                // At 0 frames this reads frame -1; the results are ignored, and only the
                // concurrent access is exercised.
                const std::int64_t frames = timeline.numFinalizedFrames();
                (void)timeline.probability(0, frames - 1);
                (void)timeline.hasSegments();
                for (const auto& [slot, speaker] : timeline.speakers()) {
                    for (const DiarizerSegment& s : speaker->finalizedSegments()) EXPECT_LE(s.startFrame, s.endFrame);
                    (void)speaker->description();
                }
                EXPECT_EQ(timeline.takeSnapshot().scratches.size(), 2u);
            }
        });
    }
    for (int chunk = 0; chunk < 300; ++chunk) {
        // Each slot flips between 0.1 and 0.9 every three chunks, in opposite phase, so runs keep
        // opening and closing.
        const float a = (chunk / 3) % 2 ? 0.9f : 0.1f;
        timeline.addPredictions({a, 1 - a, a, 1 - a}, {a, a});
        if (chunk % 50 == 0) timeline.upsertSpeaker("Named", 0);
    }
    done = true;
    for (auto& reader : readers) reader.join();
    // 300 chunks of two finalized frames each give 600.
    EXPECT_EQ(timeline.numFinalizedFrames(), 600);
}

}  // namespace
}  // namespace sonoscribe
