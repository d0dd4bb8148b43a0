/*
 * Checks the value types behind the diarizer timeline against hand-worked numbers: the
 * configuration and its seconds-to-frames conversion, the activity functions, segments, per-slot
 * speakers, chunk results and the timeline error.
 */
#include <cmath>
#include <stdexcept>

#include <gtest/gtest.h>

#include "Sonoscribe/Diarizer/DiarizerChunkResult.hpp"
#include "Sonoscribe/Diarizer/DiarizerSpeaker.hpp"
#include "Sonoscribe/Diarizer/DiarizerTimelineConfig.hpp"
#include "Sonoscribe/Diarizer/DiarizerTimelineError.hpp"

namespace sonoscribe {
namespace {

using Kind = DiarizerTimelineError::Kind;

// An absent speaker count and frame duration become one speaker and 0.08 s frames. Second-based
// values are divided by the frame duration and rounded with halves going away from zero.
TEST(DiarizerRecordsConfig, absentValuesAndSecondsConvertToFramesRoundingHalvesAway) {
    const DiarizerTimelineConfig frames(std::nullopt, std::nullopt, 0.5f, 0.5f, 0, 0, 0, 0,
                                        DiarizerActivityType::sigmoids, std::nullopt, true);
    EXPECT_EQ(frames.numSpeakers, 1);
    EXPECT_EQ(frames.frameDurationSeconds, 0.08f);

    DiarizerTimelineConfig seconds = DiarizerTimelineConfig::withSeconds(
        4, std::nullopt, 0.6f, 0.4f, 0.2f, 0.5f, -0.2f, 0.0f, DiarizerActivityType::logits, 10, false);
    EXPECT_EQ(seconds.onsetPadFrames, 3);  // 0.2 / 0.08 is exactly 2.5 in single precision
    // 0.5 / 0.08 = 6.25, which gives 6.
    EXPECT_EQ(seconds.offsetPadFrames, 6);
    // -0.2 / 0.08 = -2.5, which rounds away from zero to -3; a negative value is kept, not
    // clamped.
    EXPECT_EQ(seconds.minFramesOn, -3);
    EXPECT_EQ(seconds.onsetPadSeconds(), 3 * 0.08f);
    seconds.setMinDurationOff(0.33f);
    // 0.33 / 0.08 = 4.125, which gives 4.
    EXPECT_EQ(seconds.minFramesOff, 4);

    // The shared default must match four speakers, thresholds of 0.5, no pads or minimums,
    // sigmoids, no storage cap and storing on.
    const DiarizerTimelineConfig& sortformer = DiarizerTimelineConfig::sortformerDefault();
    EXPECT_EQ(sortformer, DiarizerTimelineConfig(4, 0.08f, 0.5f, 0.5f, 0, 0, 0, 0, DiarizerActivityType::sigmoids,
                                                 std::nullopt, true));
}

TEST(DiarizerRecordsConfig, aDurationThatIsNoWholeFrameCountIsRefusedNamingIt) {
    DiarizerTimelineConfig config;
    // No frame count can hold any of these quotients: 1/0 is infinite, NaN/0.08 is NaN, and
    // 1e30/1e-10 overflows float.
    for (const auto& [seconds, frame] : {std::pair{1.0f, 0.0f}, {NAN, 0.08f}, {1e30f, 1e-10f}}) {
        config.frameDurationSeconds = frame;
        try {
            config.setOnsetPadSeconds(seconds);
            ADD_FAILURE() << seconds << " / " << frame;
        } catch (const DiarizerTimelineError& error) {
            EXPECT_EQ(error.kind(), Kind::invalidArgument);
            EXPECT_NE(std::string(error.what()).find("is not a whole number of frames"), std::string::npos);
        }
    }
    // A refused setter leaves the field as it was.
    EXPECT_EQ(config.onsetPadFrames, 0);
}

// Logits clamp the probability into [1e-6, 0.999999] before taking log-odds, so 0, 1 and NaN all
// give finite values. Sigmoids pass values through unchanged.
TEST(DiarizerRecordsActivity, logitsClampAndSigmoidsPassThrough) {
    const auto logits = evaluationFunction(DiarizerActivityType::logits);
    const float low = std::log(1e-6f / (1.0f - 1e-6f));
    const float high = std::log(0.999999f / (1.0f - 0.999999f));
    EXPECT_FLOAT_EQ(logits(0.5f), 0.0f);
    EXPECT_FLOAT_EQ(logits(0.0f), low);
    EXPECT_FLOAT_EQ(logits(NAN), low);
    EXPECT_FLOAT_EQ(logits(1.0f), high);
    EXPECT_EQ(evaluationFunction(DiarizerActivityType::sigmoids)(0.3f), 0.3f);
}

TEST(DiarizerRecordsSegment, derivedValuesOverlapAbsorbAndOrder) {
    // Speaker 0 over frames 10 to 15 at 0.08 s has length 5, duration 0.4, start 0.8 and end 1.2.
    const DiarizerSegment segment(0, 10, 15, true, 0.08f);
    EXPECT_EQ(segment.length(), 5);
    EXPECT_FLOAT_EQ(segment.duration(), 0.4f);
    EXPECT_FLOAT_EQ(segment.startTime(), 0.8f);
    EXPECT_FLOAT_EQ(segment.endTime(), 1.2f);
    EXPECT_EQ(segment.speakerLabel(), "Speaker 0");
    // Touching at frame 15 counts as overlap; one frame of gap does not.
    EXPECT_TRUE(segment.overlaps(DiarizerSegment(1, 15, 20, false, 0.08f)));
    EXPECT_FALSE(segment.overlaps(DiarizerSegment(1, 16, 20, false, 0.08f)));

    // Two empty segments give activity 0, not a division by a zero total length.
    DiarizerSegment empty(0, 3, 3, true, 0.08f, 0.7f);
    empty.absorb(DiarizerSegment(0, 3, 3, true, 0.08f, 0.9f));
    EXPECT_EQ(empty.activity, 0.0f);
    // Activities are weighted by length: (10 × 0 + 10 × 1) / 20 = 0.5. The index and finalized
    // flag stay those of the absorbing segment.
    DiarizerSegment first(0, 0, 10, true, 0.08f, 0.0f);
    first.absorb(DiarizerSegment(2, 10, 20, false, 0.08f, 1.0f));
    EXPECT_EQ(first.startFrame, 0);
    EXPECT_EQ(first.endFrame, 20);
    EXPECT_FLOAT_EQ(first.activity, 0.5f);
    EXPECT_EQ(first.speakerIndex, 0);
    EXPECT_TRUE(first.isFinalized);

    // Equality ignores the finalized flag, frame duration and activity, yet each segment gets its
    // own id.
    const DiarizerSegment a(1, 5, 9, true, 0.08f);
    const DiarizerSegment b(1, 5, 9, false, 0.1f, 0.3f);
    EXPECT_EQ(a, b);
    EXPECT_NE(a.id(), b.id());
    EXPECT_LT(a, DiarizerSegment(1, 5, 10, true, 0.08f));
    EXPECT_LT(DiarizerSegment(1, 5, 10, true, 0.08f), DiarizerSegment(2, 5, 10, true, 0.08f));

    // The same rounding applies: 0.2/0.08 = 2.5 gives 3, and 0.5/0.08 = 6.25 gives 6.
    const DiarizerSegment timed = DiarizerSegment::fromTimes(2, 0.2f, 0.5f, true, 0.08f);
    EXPECT_EQ(timed.startFrame, 3);
    EXPECT_EQ(timed.endFrame, 6);
}

TEST(DiarizerRecordsSpeaker, describesItselfPopsAndFinalizes) {
    DiarizerSpeaker speaker(UUID::random(), 3);
    EXPECT_EQ(speaker.description(), "Speaker 3");
    speaker.rename("Host");
    EXPECT_EQ(speaker.description(), "Host");
    speaker.rename(std::nullopt);
    EXPECT_EQ(speaker.description(), "Speaker 3");

    // Both segments are finalized. popLast takes the 6–8 segment, a refusing predicate pops
    // nothing, and an exception from the predicate propagates.
    speaker.append(DiarizerSegment(3, 0, 4, true, 0.08f));
    speaker.append(DiarizerSegment(3, 6, 8, true, 0.08f));
    EXPECT_EQ(speaker.popLast(), DiarizerSegment(3, 6, 8, true, 0.08f));
    EXPECT_EQ(speaker.popLastIf([](const DiarizerSegment&) { return false; }), std::nullopt);
    EXPECT_THROW(speaker.popLastIf([](const DiarizerSegment&) -> bool { throw std::runtime_error("no"); }),
                 std::runtime_error);
    EXPECT_EQ(speaker.finalizedSegmentCount(), 1);

    speaker.append(DiarizerSegment(3, 10, 15, false, 0.08f));
    EXPECT_EQ(speaker.lastSegment(), DiarizerSegment(3, 10, 15, false, 0.08f));
    // 4 finalized plus 5 tentative frames give 9; the tentative duration is 5 × 0.08 = 0.4.
    EXPECT_EQ(speaker.numSpeechFrames(), 9);
    EXPECT_FLOAT_EQ(speaker.tentativeSpeechDuration(), 0.4f);
    // finalize moves tentative segments into the finalized list but leaves their isFinalized flag
    // false.
    speaker.finalize();
    EXPECT_EQ(speaker.tentativeSegmentCount(), 0);
    ASSERT_EQ(speaker.finalizedSegmentCount(), 2);
    EXPECT_FALSE(speaker.finalizedSegments().back().isFinalized);

    // A restored speaker gets a new id but keeps its index and finalized segments.
    const DiarizerSpeaker restored(speaker.takeSnapshot());
    EXPECT_NE(restored.id(), speaker.id());
    EXPECT_EQ(restored.index(), 3);
    EXPECT_EQ(restored.finalizedSegments(), speaker.finalizedSegments());
}

// Values are frame-major with four speakers, so speaker 3 of frame 1 sits at index 1 × 4 + 3 = 7,
// which holds 0.8. Tentative frames start at 7 + 2 = 9.
TEST(DiarizerRecordsChunk, lookupsGiveZeroOutsideTheirFrames) {
    const DiarizerChunkResult chunk(7, {0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f, 0.7f, 0.8f}, 2, {0.9f, 1.0f, 0.0f, 0.5f},
                                    1);
    EXPECT_EQ(chunk.tentativeStartFrame(), 9);
    EXPECT_FLOAT_EQ(chunk.probability(3, 1, 4), 0.8f);
    // A frame past the two finalized ones reads 0, as do speaker 4 and speaker -1.
    EXPECT_EQ(chunk.probability(0, 2, 4), 0.0f);
    EXPECT_EQ(chunk.probability(4, 0, 4), 0.0f);
    EXPECT_EQ(chunk.probability(-1, 0, 4), 0.0f);
    EXPECT_FLOAT_EQ(chunk.tentativeProbability(1, 0, 4), 1.0f);
    EXPECT_EQ(chunk.tentativeProbability(0, 1, 4), 0.0f);
    const DiarizerChunkResult lying(0, {0.5f}, 3, {}, 0);  // claims more frames than it carries
    // Frame 2 lies within the claimed frames but past the one value carried, so it reads 0.
    EXPECT_EQ(lying.probability(0, 2, 1), 0.0f);
}

TEST(DiarizerRecordsError, textsNameTheCounts) {
    EXPECT_STREQ(DiarizerTimelineError::misalignedFinalizedPredictions(5, 2).what(),
                 "The number of finalized predictions (5) isn't a multiple of the speaker count (2).");
    const auto tentative = DiarizerTimelineError::misalignedTentativePredictions(7, 4);
    EXPECT_STREQ(tentative.what(), "The number of tentative predictions (7) isn't a multiple of the speaker count (4).");
    // The error also keeps both counts as fields.
    EXPECT_EQ(tentative.valueCount(), 7);
    EXPECT_EQ(tentative.speakerCount(), 4);
}

}  // namespace
}  // namespace sonoscribe
