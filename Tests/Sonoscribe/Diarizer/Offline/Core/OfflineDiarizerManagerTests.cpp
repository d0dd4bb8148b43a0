/*
 * Tests the clustering steps and the JSON export of OfflineDiarizerManager, calling each step on
 * its own with small hand-built inputs rather than running a whole diarization. The inputs pass
 * through the steps in order: training selection, centroids from the clustering output, cosine
 * assignment, the per-chunk layout, and then the public records and the export. Log text is
 * checked through CapturedOutput, which has to be restored before its error text is read. The
 * export tests compare the written file with a stored fixture and check that a failed write leaves
 * the earlier file as it was.
 */
#include "Sonoscribe/Diarizer/Offline/Core/OfflineDiarizerManager.hpp"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "Support/CapturedOutput.hpp"
#include "Support/TestSupport.hpp"

namespace sonoscribe {
namespace {

namespace fs = std::filesystem;
using Rows = std::vector<std::vector<double>>;
using Labels = std::vector<std::int64_t>;
using Mapping = std::map<std::int64_t, std::int64_t>;
using tallowin::test::CapturedOutput;
using tallowin::test::readFile;
using tallowin::test::TemporaryDirectory;
using tallowin::test::writeFile;

TimedEmbedding timed(std::int64_t chunk, std::int64_t speaker, std::vector<float> embedding = {1, 0}) {
    TimedEmbedding embeddingRecord;
    embeddingRecord.chunkIndex = chunk;
    embeddingRecord.speakerIndex = speaker;
    embeddingRecord.startTime = 2.0 * static_cast<double>(chunk);
    embeddingRecord.endTime = embeddingRecord.startTime + 1.5;
    embeddingRecord.embedding256 = std::move(embedding);
    embeddingRecord.rho128 = {0.5, -0.5};
    return embeddingRecord;
}

TEST(OfflineDiarizerClusteringSteps, TrainingSelectionLeavesOutNonFiniteEmbeddings) {
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    using Indices = std::vector<std::size_t>;
    // Trace: index 0 is finite, index 1 holds an infinity, index 2 is empty and counts as finite,
    // and index 3 holds a NaN, so only 0 and 2 are kept.
    EXPECT_EQ(OfflineDiarizerManager::selectTrainingEmbeddings(
                  {timed(0, 0), timed(1, 0, {1, inf}), timed(2, 0, {}), timed(3, 0, {nan, 0})}),
              (Indices{0, 2}));
    // When every embedding is non-finite, the selection returns every index instead of none.
    EXPECT_EQ(OfflineDiarizerManager::selectTrainingEmbeddings({timed(0, 0, {inf}), timed(1, 0, {nan})}),
              (Indices{0, 1}));
    EXPECT_TRUE(OfflineDiarizerManager::selectTrainingEmbeddings({}).empty());
}

TEST(OfflineDiarizerClusteringSteps, CentroidsFromTheClusteringOutput) {
    const OfflineDiarizerManager manager;
    const Rows training{{1, 0}, {0, 2}, {3, 3}};
    VBxOutput weighted;
    weighted.gamma = {{1.0, 0.0, 0.0}, {0.5, 0.0, 0.5}, {0.0, 0.0, 1.0}};
    // The middle weight of 1e-8 makes cluster 1 inactive, so the responsibility case maps only
    // clusters 0 and 2.
    weighted.pi = {0.4, 1e-8, 0.6};
    VBxOutput adjusted = weighted;
    adjusted.wasAdjusted = true;
    adjusted.centroids = {{9, 9}, {8, 8}};
    VBxOutput adjustedWithout = weighted;
    adjustedWithout.wasAdjusted = true;
    VBxOutput inactive = weighted;
    // None of these weights passes as active (tiny, zero or NaN), so the labels decide. Labels
    // {3,1,3} give label 1 the row {0,2} and label 3 the mean of {1,0} and {3,3}, which is
    // {2,1.5}. The mapping follows the ascending label order: 1 to 0, then 3 to 1.
    inactive.pi = {1e-7, 0, std::nan("")};
    VBxOutput silent = weighted;
    // Cluster 1 is active but every responsibility sits in column 0, so it gets a zero centroid.
    // Cluster 0 averages all three rows to {4/3,5/3}.
    silent.pi = {0.5, 0.5, 0};
    silent.gamma = {{1, 0, 0}, {1, 0, 0}, {1, 0, 0}};
    struct Case {
        const char* name;
        VBxOutput vbx;
        Labels labels;
        Rows centroids;
        Mapping mapping;
    };
    // Trace of the responsibility case: column 0 weighs the rows 1, 0.5 and 0, summing to 1.5, so
    // its centroid is ({1,0}+0.5*{0,2})/1.5. Column 2 weighs them 0, 0.5 and 1, giving
    // (0.5*{0,2}+{3,3})/1.5. Output clusters 0 and 2 become centroids 0 and 1.
    const Case cases[] = {
        {"k-means centroids after an adjustment", adjusted, {0, 0, 1}, {{9, 9}, {8, 8}}, {{0, 0}, {1, 1}}},
        {"adjusted without centroids: responsibilities", adjustedWithout, {0, 0, 1},
         {{1.0 / 1.5 + 0 / 1.5, 1.0 / 1.5}, {(0 * 0.5 + 3) / 1.5, (2 * 0.5 + 3) / 1.5}}, {{0, 0}, {2, 1}}},
        {"no active cluster: the labels", inactive, {3, 1, 3}, {{0, 2}, {2, 1.5}}, {{1, 0}, {3, 1}}},
        {"an active cluster without responsibility", silent, {0, 0, 0}, {{4.0 / 3, 5.0 / 3}, {0, 0}},
         {{0, 0}, {1, 1}}},
        {"no responsibilities: the labels", VBxOutput{}, {0, 1, 0}, {{2, 1.5}, {0, 2}}, {{0, 0}, {1, 1}}},
        {"labels of another count", VBxOutput{}, {0, 1}, {}, {}},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        // Each row of gamma belongs to one training row and each column to one cluster. When the
        // label count differs from the training count, as in the last case, the result is empty.
        const auto set = manager.computeCentroids(training, row.vbx, row.labels);
        ASSERT_EQ(set.centroids.size(), row.centroids.size());
        for (std::size_t c = 0; c < set.centroids.size(); ++c) {
            ASSERT_EQ(set.centroids[c].size(), row.centroids[c].size());
            for (std::size_t d = 0; d < row.centroids[c].size(); ++d) {
                EXPECT_NEAR(set.centroids[c][d], row.centroids[c][d], 1e-12) << c << "," << d;
            }
        }
        EXPECT_EQ(set.mapping, row.mapping);
    }
    // With no training rows the result is empty, even when the output carries k-means centroids.
    EXPECT_TRUE(manager.computeCentroids({}, adjusted, {}).centroids.empty());
    // The fallback is one centroid, the mean of all rows: {1+0+3, 0+2+3} divided by 3.
    EXPECT_EQ(manager.computeFallbackCentroids(training), (Rows{{4 * (1.0 / 3), 5 * (1.0 / 3)}}));  // sum x 1/count
    EXPECT_TRUE(manager.computeFallbackCentroids({}).empty());

    // Rows of another length are left out of every sum, with an error.
    CapturedOutput captured;
    // Only {1,1} and {3,3} have the first row's length, so their mean {2,2} is the result.
    EXPECT_EQ(manager.computeFallbackCentroids({{1, 1}, {5, 5, 5}, {3, 3}}), (Rows{{2, 2}}));
    EXPECT_EQ(manager.computeCentroidsFromClusters({{1, 1}, {5, 5, 5}, {3, 3}}, {0, 0, 0}).centroids, (Rows{{2, 2}}));
    // Gamma has three rows for two training rows here, and the first centroid comes out as the
    // only well-sized row, {1,1}.
    EXPECT_EQ(manager.computeCentroids({{1, 1}, {5, 5, 5}}, adjustedWithout, {}).centroids.front(),
              (std::vector<double>{1, 1}));
    captured.restore();
    EXPECT_NE(captured.error().find("[ERROR] [Sonoscribe.OfflineDiarizer] Embedding of 3 values left out of a "
                                    "centroid of 2 values"),
              std::string::npos)
        << captured.error();
}

TEST(OfflineDiarizerClusteringSteps, AssignmentAndChunkLayout) {
    // Beyond the cases below: {0,0.1} is parallel to {0,3}, so it goes to 1, and the three-value
    // row {1,0,0} does not match the centroid length but still gets 0.
    const double nan = std::nan("");
    // Cosine similarity: scale does not matter; ties, zero rows and NaN rows go to centroid 0; every row is
    // assigned.
    EXPECT_EQ(OfflineDiarizerManager::assignEmbeddings({{5, 0}, {0, 0.1}, {1, 1}, {0, 0}, {nan, 1}, {1, 0, 0}},
                                                       {{1, 0}, {0, 3}}),
              (Labels{0, 1, 0, 0, 0, 0}));
    // With no centroids, every row is labelled 0.
    EXPECT_EQ(OfflineDiarizerManager::assignEmbeddings({{1, 0}, {0, 1}}, {}), (Labels{0, 0}));
    EXPECT_TRUE(OfflineDiarizerManager::assignEmbeddings({}, {{1}}).empty());

    SegmentationOutput segmentation;
    segmentation.numChunks = 2;
    segmentation.numSpeakers = 3;
    // As (chunk, slot): (0,0) (0,2) (1,1) (0,0) (2,0) (1,3) (1,2). Trace: slot (0,2) gets 1; the
    // repeated (0,0) overwrites 0 with 1; (1,1) with cluster 2 is not below the count of 2; chunk
    // 2, slot 3 and cluster -1 are dropped; the eighth assignment has no embedding. Slots never
    // filled hold -2.
    const std::vector<TimedEmbedding> embeddings{timed(0, 0), timed(0, 2), timed(1, 1), timed(0, 0), timed(2, 0),
                                                 timed(1, 3), timed(1, 2)};
    // A later embedding of the same slot overwrites; chunks, slots and clusters out of range are skipped, as are
    // assignments beyond the embeddings.
    EXPECT_EQ(OfflineDiarizerManager::buildChunkAssignments(segmentation, embeddings, {0, 1, 2, 1, 0, 0, -1, 1}, 2),
              (std::vector<Labels>{{1, -2, 1}, {-2, -2, -2}}));

    CapturedOutput captured;
    const AppLogger logger("OfflineDiarizer");
    // Seven embeddings against one assignment produce no records, only a warning.
    EXPECT_TRUE(OfflineDiarizerManager::buildPublicChunkEmbeddings(embeddings, {0}, logger).empty());
    captured.restore();
    EXPECT_NE(captured.error().find("[WARN] [Sonoscribe.OfflineDiarizer] buildPublicChunkEmbeddings: "
                                    "timedEmbeddings.count (7) != assignments.count (1); chunkEmbeddings will be empty"),
              std::string::npos)
        << captured.error();
    // The speaker id is "S" followed by the cluster plus one, so 0 gives S1 and 9 gives S10.
    // Times, chunk and slot come from the record.
    const auto records = OfflineDiarizerManager::buildPublicChunkEmbeddings({timed(4, 2), timed(5, 1)}, {0, 9}, logger);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0], ChunkEmbedding("S1", 4, 2, 8.0, 9.5, {1, 0}, {0.5, -0.5}));
    EXPECT_EQ(records[1].speakerId(), "S10");
}

std::vector<TimedEmbedding> exportFixtureEmbeddings() {
    TimedEmbedding first = timed(2, 1, {0.1f, -2.0f, 1e-7f, 3.25f, 16777216.0f});
    first.startFrame = 10;
    first.endFrame = 99;
    first.startTime = 4.25;
    first.endTime = 5.800000000000001;
    first.frameWeights = {1, 1, 1};  // not exported
    first.rho128 = {0.1, 12345.678, -1.5e-10};
    TimedEmbedding second = timed(3, 0, {});
    second.endFrame = 588;
    second.startTime = 6;
    second.endTime = 16;
    second.rho128 = {0.1 + 0.2};
    return {first, second};
}

TEST(OfflineDiarizerExport, WritesTheRecordsAsCompactJSON) {
    TemporaryDirectory folder;
    const fs::path path = folder.path() / "embeddings.json";
    writeFile(path, "an older export");
    const OfflineDiarizerManager manager;
    CapturedOutput captured;
    captured.copySystemLog();
    // Two embeddings with one assignment; the older content at the path is replaced.
    manager.exportEmbeddings(exportFixtureEmbeddings(), {0}, path.string());
    captured.restore();
    const std::string fixture =
        readFile(fs::path(TALLOWIN_TESTS_DIR) / "Sonoscribe/Diarizer/Offline/Fixtures/embedding_export.json");
    EXPECT_EQ(readFile(path), fixture);
    EXPECT_NE(captured.error().find("Exported 2 embeddings to " + path.string()), std::string::npos);
    // The folder holds only the export afterwards, so no side file is left behind by the write.
    EXPECT_EQ(std::distance(fs::directory_iterator(folder.path()), fs::directory_iterator()), 1);

    // The records read back from the same keys, every one of them required.
    const auto json = nlohmann::ordered_json::parse(fixture);
    // fromJSON reads the same keys that exportEmbeddings writes.
    const ExportPayload first = ExportPayload::fromJSON(json.at(0));
    EXPECT_EQ(first.embedding256, exportFixtureEmbeddings()[0].embedding256);
    EXPECT_EQ(first.endTime, 5.800000000000001);
    EXPECT_EQ(ExportPayload::fromJSON(json.at(1)).cluster, -1);
    auto missing = json.at(0);
    missing.erase("cluster");
    // A record without the cluster key fails with out_of_range.
    EXPECT_THROW(ExportPayload::fromJSON(missing), nlohmann::json::out_of_range);
    // A number its field cannot hold is refused, naming the key, rather than read as infinity.
    for (const auto& [pointer, value] : std::vector<std::pair<std::string, nlohmann::ordered_json>>{
             {"/embedding256/3", 1e39}, {"/chunkIndex", std::uint64_t{1} << 63}}) {
        auto wrong = json.at(0);
        wrong[nlohmann::ordered_json::json_pointer(pointer)] = value;
        // Takes the first pointer segment: "/embedding256/3" gives "embedding256", and for
        // "/chunkIndex" find returns npos, so the rest of the string is taken.
        const std::string key = pointer.substr(1, pointer.find('/', 1) - 1);
        try {
            ExportPayload::fromJSON(wrong);
            ADD_FAILURE() << pointer;
        } catch (const nlohmann::json::type_error& error) {
            EXPECT_NE(std::string(error.what()).find("\"" + key + "\""), std::string::npos) << error.what();
        }
    }
}

TEST(OfflineDiarizerExport, AFailedExportLeavesTheOldFile) {
    TemporaryDirectory folder;
    const fs::path path = folder.path() / "embeddings.json";
    writeFile(path, "an older export");
    const OfflineDiarizerManager manager;
    struct Case {
        const char* name;
        TimedEmbedding embedding;
        const char* message;
    };
    TimedEmbedding badTime = timed(0, 0);
    badTime.endTime = std::numeric_limits<double>::infinity();
    TimedEmbedding badRho = timed(0, 0);
    badRho.rho128[1] = -std::numeric_limits<double>::infinity();
    // Each message names the Swift-style type and value that could not be written.
    const Case cases[] = {
        {"NaN embedding", timed(0, 0, {1, std::nanf("")}), "Unable to encode Float.nan directly in JSON."},
        {"infinite time", badTime, "Unable to encode Double.infinity directly in JSON."},
        {"infinite rho", badRho, "Unable to encode Double.-infinity directly in JSON."},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        try {
            // The first record is valid and the bad one comes second; the export still throws
            // before anything replaces the older file.
            manager.exportEmbeddings({timed(1, 0), row.embedding}, {0, 0}, path.string());
            ADD_FAILURE() << "exported";
        } catch (const std::invalid_argument& error) {
            EXPECT_STREQ(error.what(), row.message);
        }
        EXPECT_EQ(readFile(path), "an older export");
    }
    // A missing parent folder throws filesystem_error, and the folder is not created.
    EXPECT_THROW(manager.exportEmbeddings({timed(1, 0)}, {0}, (folder.path() / "missing" / "e.json").string()),
                 fs::filesystem_error);
    EXPECT_FALSE(fs::exists(folder.path() / "missing"));
    EXPECT_EQ(std::distance(fs::directory_iterator(folder.path()), fs::directory_iterator()), 1);
}

}  // namespace
}  // namespace sonoscribe
