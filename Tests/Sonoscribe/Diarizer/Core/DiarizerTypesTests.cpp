/*
 * Checks the diarizer records. defaultConfig holds fixed values and returns one shared instance,
 * even when called from several threads. PipelineTimings derives totals, percentages and a
 * bottleneck and keeps its JSON key order. ChunkEmbedding JSON decoding ignores extra keys but
 * refuses missing or mistyped ones. Segments draw distinct ids, and DiarizationResult keeps its
 * optional parts distinct from absent ones.
 */
#include "Sonoscribe/Diarizer/Core/DiarizerTypes.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace sonoscribe {
namespace {

using Json = nlohmann::ordered_json;

TEST(DiarizerRecordsTest, defaultConfigHoldsTheDefaults) {
    const DiarizerConfig& config = DiarizerConfig::defaultConfig();
    EXPECT_FLOAT_EQ(config.clusteringThreshold, 0.7f);
    EXPECT_FLOAT_EQ(config.minSpeechDuration, 1.0f);
    EXPECT_FLOAT_EQ(config.minEmbeddingUpdateDuration, 2.0f);
    EXPECT_FLOAT_EQ(config.minSilenceGap, 0.5f);
    EXPECT_EQ(config.numClusters, -1);
    EXPECT_FLOAT_EQ(config.minActiveFramesCount, 10.0f);
    EXPECT_FALSE(config.debugMode);
    EXPECT_FLOAT_EQ(config.chunkDuration, 10.0f);
    EXPECT_FLOAT_EQ(config.chunkOverlap, 0.0f);

    // Both threads must get the very address the main thread already holds.
    const DiarizerConfig* seen[2] = {};
    std::thread a([&] { seen[0] = &DiarizerConfig::defaultConfig(); });
    std::thread b([&] { seen[1] = &DiarizerConfig::defaultConfig(); });
    a.join();
    b.join();
    EXPECT_EQ(seen[0], &config);
    EXPECT_EQ(seen[1], &config);
}

// Inference here is segmentation plus embedding plus clustering: 3+4+5=12. Processing sums all six
// stages: 20. Percentages divide each stage by 20, so 1 gives 5 and 5 gives 25.
TEST(DiarizerRecordsTest, timingsTotalsPercentagesAndBottleneck) {
    struct Case {
        double stages[6];
        double inference;
        double processing;
        std::map<std::string, double> percentages;
        const char* bottleneck;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Clustering and post processing tie at 5, and the earlier stage wins. A total of zero or
    // less, or a NaN total, gives no percentages. In the NaN case the NaN stage loses, so
    // segmentation at 2 beats compilation at 1.
    const Case cases[] = {
        {{1, 2, 3, 4, 5, 5}, 12, 20,
         {{"Model Compilation", 5}, {"Audio Loading", 10}, {"Segmentation", 15}, {"Embedding Extraction", 20},
          {"Speaker Clustering", 25}, {"Post Processing", 25}},
         "Speaker Clustering"},
        {{0, 0, 0, 0, 0, 0}, 0, 0, {}, "Model Compilation"},
        {{2, 1, 0, 0, 0, -5}, 0, -2, {}, "Model Compilation"},
        {{1, nan, 2, 0, 0, 0}, 2, nan, {}, "Segmentation"},
    };
    for (const Case& c : cases) {
        const PipelineTimings timings(c.stages[0], c.stages[1], c.stages[2], c.stages[3], c.stages[4], c.stages[5]);
        SCOPED_TRACE(c.bottleneck);
        EXPECT_DOUBLE_EQ(timings.totalInferenceSeconds(), c.inference);
        if (std::isnan(c.processing)) {
            EXPECT_TRUE(std::isnan(timings.totalProcessingSeconds()));
        } else {
            EXPECT_DOUBLE_EQ(timings.totalProcessingSeconds(), c.processing);
        }
        EXPECT_EQ(timings.stagePercentages(), c.percentages);
        EXPECT_EQ(timings.bottleneckStage(), c.bottleneck);
    }
}

// Totals are written after the six stages. When decoding, a stored total overrides the sum.
TEST(DiarizerRecordsTest, timingsJsonKeepsFieldOrderAndDecodedTotals) {
    const PipelineTimings timings(1, 2, 3, 4, 5, 5);
    const Json json = timings.toJSON();
    EXPECT_EQ(json.dump(),
              "{\"modelCompilationSeconds\":1.0,\"audioLoadingSeconds\":2.0,\"segmentationSeconds\":3.0,"
              "\"embeddingExtractionSeconds\":4.0,\"speakerClusteringSeconds\":5.0,\"postProcessingSeconds\":5.0,"
              "\"totalInferenceSeconds\":12.0,\"totalProcessingSeconds\":20.0}");
    EXPECT_EQ(PipelineTimings::fromJSON(json), timings);

    Json disagreeing = json;
    // With the total forced to 40, segmentation's share becomes 3/40, which is 7.5 percent, while
    // inference stays 12.
    disagreeing["totalProcessingSeconds"] = 40;  // an integer is a number too
    disagreeing["somethingElse"] = "ignored";
    const PipelineTimings decoded = PipelineTimings::fromJSON(disagreeing);
    EXPECT_DOUBLE_EQ(decoded.totalProcessingSeconds(), 40);
    EXPECT_DOUBLE_EQ(decoded.totalInferenceSeconds(), 12);
    EXPECT_DOUBLE_EQ(decoded.stagePercentages().at("Segmentation"), 7.5);
}

// Keys come out in constructor order. Unknown keys are ignored, a missing key raises out_of_range,
// and a wrongly typed value raises type_error.
TEST(DiarizerRecordsTest, chunkEmbeddingJsonRoundTripsAndRefusesMissingOrMistypedKeys) {
    const ChunkEmbedding chunk("2", 3, 1, 30.5, 40.25, {0.25f, -0.5f, 0.1f}, {0.1, -2.5e-7});
    const Json json = chunk.toJSON();
    std::vector<std::string> keys;
    for (const auto& item : json.items()) keys.push_back(item.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"speakerId", "chunkIndex", "speakerIndex", "startTimeSeconds",
                                              "endTimeSeconds", "embedding256", "rho128"}));
    EXPECT_EQ(ChunkEmbedding::fromJSON(Json::parse(json.dump())), chunk);

    Json extra = json;
    extra["note"] = {1, 2};
    EXPECT_EQ(ChunkEmbedding::fromJSON(extra), chunk);

    Json missing = json;
    missing.erase("rho128");
    EXPECT_THROW(ChunkEmbedding::fromJSON(missing), Json::out_of_range);

    // Floats, numeric strings, booleans and null are refused where another type is expected. So is
    // 2^63, one past the largest signed 64-bit integer.
    const std::pair<const char*, Json> wrongValues[] = {
        {"chunkIndex", 3.5},  {"chunkIndex", "3"},     {"speakerIndex", true},
        {"speakerId", 2},     {"startTimeSeconds", nullptr}, {"embedding256", {0.1, "x"}},
        {"rho128", 0.1},      {"chunkIndex", 9223372036854775808u},
    };
    for (const auto& [key, value] : wrongValues) {
        Json wrong = json;
        wrong[key] = value;
        EXPECT_THROW(ChunkEmbedding::fromJSON(wrong), Json::type_error) << key << " = " << value.dump();
    }
    // A top-level array instead of an object is a type error too.
    EXPECT_THROW(ChunkEmbedding::fromJSON(Json::array()), Json::type_error);
}

// Identical arguments still give two distinct ids. Duration is end minus start, 1.5 - 2.0 = -0.5,
// and is not clamped.
TEST(DiarizerRecordsTest, segmentsDrawTheirOwnIdsAndReportSignedDurations) {
    const TimedSpeakerSegment first("1", {0.5f}, 2.0f, 1.5f, 0.9f);
    const TimedSpeakerSegment second("1", {0.5f}, 2.0f, 1.5f, 0.9f);
    EXPECT_NE(first.id(), second.id());
    EXPECT_FLOAT_EQ(first.durationSeconds(), -0.5f);

    // An empty database or embedding list passed in stays present but empty. Only parts that were
    // never given, like timings here, read as absent.
    const DiarizationResult reported({first}, DiarizationResult::SpeakerDatabase{}, std::vector<ChunkEmbedding>{});
    EXPECT_TRUE(reported.speakerDatabase().has_value());
    EXPECT_TRUE(reported.speakerDatabase()->empty());
    EXPECT_TRUE(reported.chunkEmbeddings().has_value());
    EXPECT_FALSE(reported.timings().has_value());
    EXPECT_EQ(reported.segments().front().id(), first.id());
    EXPECT_FALSE(DiarizationResult({}).speakerDatabase().has_value());
}

}  // namespace
}  // namespace sonoscribe
