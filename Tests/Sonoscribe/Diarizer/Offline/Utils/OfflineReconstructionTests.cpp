#include "Sonoscribe/Diarizer/Offline/Utils/OfflineReconstruction.hpp"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Support/CapturedOutput.hpp"

namespace sonoscribe {
namespace {

using Clusters = std::vector<std::vector<std::int64_t>>;
using Centroids = std::vector<std::vector<double>>;
using tallowin::test::CapturedOutput;

constexpr double frame = 0.02;

// Windows of `frames` frames and `speakers` local slots, all silent; `active` sets weights to 1.
struct Windows {
    SegmentationOutput output;

    Windows(std::vector<double> offsets, std::int64_t frames, std::int64_t speakers) {
        output.numChunks = static_cast<std::int64_t>(offsets.size());
        output.numFrames = frames;
        output.numSpeakers = speakers;
        output.frameDuration = frame;
        output.chunkOffsets = std::move(offsets);
        output.speakerWeights.assign(
            output.chunkOffsets.size(),
            std::vector<std::vector<float>>(static_cast<std::size_t>(frames),
                                            std::vector<float>(static_cast<std::size_t>(speakers), 0.0f)));
    }
    Windows& active(std::size_t window, std::size_t speaker, std::size_t from, std::size_t to, float weight = 1.0f) {
        for (std::size_t f = from; f < to; ++f) output.speakerWeights[window][f][speaker] = weight;
        return *this;
    }
};

struct Expected {
    std::string speaker;
    double start, end;
    float quality;
};

void expectSegments(const std::vector<TimedSpeakerSegment>& segments, const std::vector<Expected>& expected) {
    ASSERT_EQ(segments.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE("segment " + std::to_string(i));
        EXPECT_EQ(segments[i].speakerId(), expected[i].speaker);
        EXPECT_NEAR(segments[i].startTimeSeconds(), expected[i].start, 1e-5);
        EXPECT_NEAR(segments[i].endTimeSeconds(), expected[i].end, 1e-5);
        EXPECT_NEAR(segments[i].qualityScore(), expected[i].quality, 1e-6);
    }
}

OfflineDiarizerConfig overlapping() {
    OfflineDiarizerConfig config;
    config.postProcessing.exclusiveSegments = false;
    return config;
}

TEST(OfflineReconstructionSegments, FramesBecomeSegmentsOfTheSelectedClusters) {
    const Centroids two{{1, 0}, {0, 1}};
    struct Case {
        const char* name;
        Windows windows;
        Clusters clusters;
        Centroids centroids;
        std::vector<Expected> segments;
    };
    const Case cases[] = {
        {"one speaker on frames 10 to 99", Windows({0}, 120, 1).active(0, 0, 10, 100), {{0}}, {{0.5, -0.25}},
         {{"S1", 10 * frame, 100 * frame, 1.0f}}},
        // Both windows see cluster 0 on frames 50 to 99: mean activity stays 1, one speaker. Beyond, the active
        // window meets a silent one: half a speaker rounds to none.
        {"overlapping windows", Windows({0, 1.0}, 100, 1).active(0, 0, 20, 100).active(1, 0, 0, 50), {{0}, {0}},
         two, {{"S1", 20 * frame, 100 * frame, 1.0f}}},
        // Two slots of one window on cluster 1: one activity, but two speakers, so cluster 0 joins without
        // activity (quality 0).
        {"two slots, one cluster", Windows({0}, 100, 2).active(0, 0, 0, 80).active(0, 1, 0, 80), {{1, 1}}, two,
         {{"S1", 0, 80 * frame, 0.0f}, {"S2", 0, 80 * frame, 1.0f}}},
        // No activity floor: the two speakers take the two clusters although neither is active.
        {"entries of -2 and n", Windows({0}, 100, 2).active(0, 0, 0, 80).active(0, 1, 0, 80), {{-2, 2}}, two,
         {{"S1", 0, 80 * frame, 0.0f}, {"S2", 0, 80 * frame, 0.0f}}},
        {"no centroids and no clusters", Windows({0}, 100, 1).active(0, 0, 20, 90), {{-2}}, {},
         {{"S1", 20 * frame, 90 * frame, 0.0f}}},
        {"a window without a cluster row", Windows({0, 1.6}, 100, 1).active(0, 0, 0, 60).active(1, 0, 0, 100),
         {{1}}, two, {{"S2", 0, 60 * frame, 1.0f}, {"S1", 2.0, 3.6, 0.0f}}},
        // Half-weight activity gives half quality; the count still rounds to one speaker (0.5 to even: 0).
        {"quality from the mean activity", Windows({0}, 100, 1).active(0, 0, 0, 70, 0.75f), {{0}}, two,
         {{"S1", 0, 70 * frame, 0.75f}}},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        const auto segments =
            OfflineReconstruction(overlapping()).buildSegments(row.windows.output, row.clusters, row.centroids);
        expectSegments(segments, row.segments);
    }
    const auto one = OfflineReconstruction({}).buildSegments(Windows({0}, 120, 1).active(0, 0, 10, 100).output,
                                                             {{0}}, {{0.5, -0.25}});
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0].embedding(), (std::vector<float>{0.5f, -0.25f}));
}

TEST(OfflineReconstructionSegments, SpeakerCountsRoundToEven) {
    // Two windows on the same frames: their summed weights over the two hits give 1.5 and then 2.5.
    Windows windows({0, 0}, 100, 3);
    windows.active(0, 0, 0, 100).active(0, 1, 0, 100).active(1, 0, 0, 100);  // (2 + 1) / 2 = 1.5
    windows.active(0, 2, 50, 100).active(1, 1, 50, 100);                      // (3 + 2) / 2 = 2.5
    CapturedOutput captured;
    captured.copySystemLog();
    OfflineReconstruction(overlapping()).buildSegments(windows.output, {{0, 1, 2}, {0, 1, 2}}, {{1}, {2}, {3}});
    captured.restore();
    EXPECT_NE(captured.error().find("Speaker-count histogram 2:100"), std::string::npos) << captured.error();
}

TEST(OfflineReconstructionSegments, OffsetsAndGridsOutsideTheRangeAreHandled) {
    const Centroids one{{1}};
    // A window beyond the offsets, or with a non-finite one, sits at windowDurationSeconds x index.
    for (const std::vector<double>& offsets : {std::vector<double>{0}, std::vector<double>{0, std::nan("")},
                                               std::vector<double>{0, std::numeric_limits<double>::infinity()}}) {
        Windows windows({0, 0}, 100, 1);
        windows.output.chunkOffsets = offsets;
        windows.active(1, 0, 0, 100);
        expectSegments(OfflineReconstruction({}).buildSegments(windows.output, {{0}, {0}}, one),
                       {{"S1", 10.0, 12.0, 1.0f}});
    }

    // Degenerate segmentation gives nothing, quietly.
    for (const double duration : {std::nan(""), 0.0, -0.02}) {
        Windows windows({0}, 100, 1);
        windows.active(0, 0, 0, 100);
        windows.output.frameDuration = duration;
        EXPECT_TRUE(OfflineReconstruction({}).buildSegments(windows.output, {{0}}, one).empty());
    }
    EXPECT_TRUE(OfflineReconstruction({}).buildSegments(Windows({}, 100, 1).output, {}, one).empty());

    // Grids whose G x n tables leave the 32-bit range: an error and no segments.
    struct Case {
        const char* name;
        double offset;
        std::size_t centroids;
    };
    for (const Case& row : {Case{"far offset", 1e9, 1}, Case{"many clusters", 2e4, 3000}}) {
        SCOPED_TRACE(row.name);
        Windows windows({row.offset}, 100, 1);
        windows.active(0, 0, 0, 100);
        CapturedOutput captured;
        EXPECT_TRUE(
            OfflineReconstruction({}).buildSegments(windows.output, {{0}}, Centroids(row.centroids)).empty());
        captured.restore();
        EXPECT_NE(captured.error().find("[ERROR] [Sonoscribe.OfflineReconstruction] Reconstruction grid of "),
                  std::string::npos)
            << captured.error();
    }
}

TEST(OfflineReconstructionSegments, JoiningDroppingAndOverlapRemoval) {
    const OfflineReconstruction reconstruction{OfflineDiarizerConfig()};
    const auto segment = [](const char* speaker, float start, float end, float quality = 1.0f) {
        return TimedSpeakerSegment(speaker, {1.0f}, start, end, quality);
    };
    // 0.05 s apart join (duration-weighted quality); 0.15 s apart stay apart.
    expectSegments(reconstruction.mergeSegments({segment("S2", 1.05f, 3, 0.5f), segment("S2", 0, 1, 1.0f)}, 0.1),
                   {{"S2", 0, 3, (1.0f + 1.95f * 0.5f) / 2.95f}});
    expectSegments(reconstruction.mergeSegments({segment("S2", 0, 1), segment("S2", 1.15f, 3)}, 0.1),
                   {{"S2", 0, 1, 1}, {"S2", 1.15, 3, 1}});
    // Only neighbours in start order join.
    expectSegments(
        reconstruction.mergeSegments({segment("S1", 0, 1), segment("S2", 1.02f, 2), segment("S1", 1.05f, 3)}, 0.1),
        {{"S1", 0, 1, 1}, {"S2", 1.02, 2, 1}, {"S1", 1.05, 3, 1}});

    // The default floor of 1 s drops a 0.8 s segment.
    expectSegments(reconstruction.sanitize({segment("S1", 0, 0.8f), segment("S2", 2, 3.5f)}), {{"S2", 2, 3.5, 1}});
    // Exclusive segments: the later one loses its overlapped head, or goes when too little is left.
    expectSegments(reconstruction.sanitize({segment("S2", 3, 9, 0.9f), segment("S1", 0, 5, 0.9f)}),
                   {{"S1", 0, 5, 0.9f}, {"S2", 5, 9, 0.9f * 4 / 6}});
    expectSegments(reconstruction.sanitize({segment("S1", 0, 5), segment("S2", 3, 5.5f)}), {{"S1", 0, 5, 1}});
    expectSegments(OfflineReconstruction(overlapping()).sanitize({segment("S1", 0, 5), segment("S2", 3, 9)}),
                   {{"S1", 0, 5, 1}, {"S2", 3, 9, 1}});
}

TEST(OfflineReconstructionSegments, SpeakerDatabaseAveragesEachSpeaker) {
    const OfflineReconstruction reconstruction{OfflineDiarizerConfig()};
    EXPECT_TRUE(reconstruction.buildSpeakerDatabase({}).empty());
    CapturedOutput captured;
    const auto database = reconstruction.buildSpeakerDatabase({
        TimedSpeakerSegment("S1", {1, 2}, 0, 1, 1),
        TimedSpeakerSegment("S2", {4}, 1, 2, 1),
        TimedSpeakerSegment("S1", {3, 6}, 2, 3, 1),
        TimedSpeakerSegment("S1", {3, 6, 9}, 3, 4, 1),  // another length: left out
    });
    captured.restore();
    EXPECT_EQ(database, (DiarizationResult::SpeakerDatabase{{"S1", {2, 4}}, {"S2", {4}}}));
    EXPECT_NE(captured.error().find("[ERROR] [Sonoscribe.OfflineReconstruction] Segment of S1 has an embedding of 3 "
                                    "values, expected 2"),
              std::string::npos)
        << captured.error();
}

}  // namespace
}  // namespace sonoscribe
