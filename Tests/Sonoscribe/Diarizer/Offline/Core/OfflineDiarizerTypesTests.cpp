/*
 * Tests OfflineDiarizerConfig: its defaults, the order and exact wording of validate's errors, the
 * derived sample counts, the speaker-count helpers, the positional constructor and setters, and
 * the error factories' messages. Each validation row starts from defaultConfig and applies one
 * change through a lambda. An empty description means validate must pass. Otherwise the thrown
 * OfflineDiarizationError must match both the kind and the full what() text, so wording and number
 * formatting such as "0.0", "nan", "inf" and "1.6e+19" are part of what is checked.
 */
#include "Sonoscribe/Diarizer/Offline/Core/OfflineDiarizerTypes.hpp"

#include <cmath>
#include <functional>
#include <limits>

#include <gtest/gtest.h>

namespace sonoscribe {
namespace {

using Config = OfflineDiarizerConfig;
using Kind = OfflineDiarizationError::Kind;

// Quiet NaN, used to show that each range rule rejects NaN instead of letting it through.
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

TEST(OfflineDiarizerConfig, DefaultHoldsTheCommunityPresetsAndPasses) {
    const Config config = Config::defaultConfig();
    EXPECT_NO_THROW(config.validate());
    // 10 s at 16000 Hz is 160000 samples; a step of 32000 is a fifth of the window.
    EXPECT_EQ(config.samplesPerWindow(), 160000);
    EXPECT_EQ(config.samplesPerStep(), 32000);
    EXPECT_EQ(config.segmentation.sampleRate, 16000);
    // 32 is also the largest batch size validate accepts.
    EXPECT_EQ(config.embedding.batchSize, 32);
    EXPECT_TRUE(config.embedding.excludeOverlap);
    EXPECT_EQ(config.embedding.skipStrategy, Config::EmbeddingSkipStrategy::none());
    EXPECT_DOUBLE_EQ(config.clustering.threshold, 0.6);
    EXPECT_DOUBLE_EQ(config.Fa(), 0.07);
    EXPECT_DOUBLE_EQ(config.Fb(), 0.8);
    // By default no speaker count, minimum or maximum is set.
    EXPECT_FALSE(config.clustering.numSpeakers || config.clustering.minSpeakers || config.clustering.maxSpeakers);
    EXPECT_EQ(config.vbx.maxIterations, 20);
    EXPECT_DOUBLE_EQ(config.postProcessing.minGapDurationSeconds, 0.1);
    EXPECT_FALSE(config.exportSettings.embeddingsPath);
    EXPECT_FALSE(config.exposeChunkEmbeddings);
    // community() hands back one shared instance: two calls give the same address.
    EXPECT_EQ(&Config::Segmentation::community(), &Config::Segmentation::community());
}

TEST(OfflineDiarizerConfig, ValidationRulesInOrderWithTheirTexts) {
    struct Case {
        const char* name;
        std::function<void(Config&)> change;
        Kind kind;
        const char* description;  // empty: passes
    };
    // Rows check that the first failing rule wins. With both threshold and batch wrong, only the
    // threshold message appears. Boundary rows pass: threshold exactly sqrt(2), step 1, batch 32,
    // offset equal to onset, and a window of exactly one sample. The last row needs 1e15 s × 16000
    // = 1.6e19 samples, which is beyond the int64 range of about 9.2e18.
    const Case cases[] = {
        {"threshold sqrt(2)", [](Config& c) { c.clustering.threshold = std::sqrt(2.0); }, Kind::invalidConfiguration,
         ""},
        {"threshold 0", [](Config& c) { c.clustering.threshold = 0.0; }, Kind::invalidConfiguration,
         "Invalid configuration: clustering.threshold must be within (0, sqrt(2)], got 0.0"},
        {"threshold 2", [](Config& c) { c.clustering.threshold = 2.0; }, Kind::invalidConfiguration,
         "Invalid configuration: clustering.threshold must be within (0, sqrt(2)], got 2.0"},
        {"threshold NaN", [](Config& c) { c.clustering.threshold = nan; }, Kind::invalidConfiguration,
         "Invalid configuration: clustering.threshold must be within (0, sqrt(2)], got nan"},
        {"threshold and batch wrong",
         [](Config& c) {
             c.clustering.threshold = 0.0;
             c.embedding.batchSize = 33;
         },
         Kind::invalidConfiguration,
         "Invalid configuration: clustering.threshold must be within (0, sqrt(2)], got 0.0"},
        {"Fb 0", [](Config& c) { c.clustering.warmStartFb = 0.0; }, Kind::invalidConfiguration,
         "Invalid configuration: clustering warm-start Fa/Fb must be positive (Fa=0.07, Fb=0.0)"},
        {"window 0", [](Config& c) { c.segmentation.windowDurationSeconds = 0; }, Kind::invalidConfiguration,
         "Invalid configuration: segmentation.windowDurationSeconds must be positive, got 0.0"},
        {"sample rate 0", [](Config& c) { c.segmentation.sampleRate = 0; }, Kind::invalidConfiguration,
         "Invalid configuration: sampleRate must be positive"},
        {"step 1", [](Config& c) { c.segmentation.stepRatio = 1.0; }, Kind::invalidConfiguration, ""},
        {"step 0", [](Config& c) { c.segmentation.stepRatio = 0.0; }, Kind::invalidConfiguration,
         "Invalid configuration: segmentation.stepRatio must be within (0, 1], got 0.0"},
        {"step NaN", [](Config& c) { c.segmentation.stepRatio = nan; }, Kind::invalidConfiguration,
         "Invalid configuration: segmentation.stepRatio must be within (0, 1], got nan"},
        {"batch 32", [](Config& c) { c.embedding.batchSize = 32; }, Kind::invalidBatchSize, ""},
        {"batch 0", [](Config& c) { c.embedding.batchSize = 0; }, Kind::invalidBatchSize,
         "Invalid batch size: embeddingBatchSize must be > 0"},
        {"batch 33", [](Config& c) { c.embedding.batchSize = 33; }, Kind::invalidBatchSize,
         "Invalid batch size: embeddingBatchSize must be <= 32 to fit PLDA batch limits"},
        {"iterations 0", [](Config& c) { c.vbx.maxIterations = 0; }, Kind::invalidConfiguration,
         "Invalid configuration: maxVBxIterations must be > 0, got 0"},
        {"tolerance NaN", [](Config& c) { c.vbx.convergenceTolerance = nan; }, Kind::invalidConfiguration,
         "Invalid configuration: convergenceTolerance must be positive"},
        {"min segment -1", [](Config& c) { c.embedding.minSegmentDurationSeconds = -1; }, Kind::invalidConfiguration,
         "Invalid configuration: embedding.minSegmentDuration must be >= 0"},
        {"min gap NaN", [](Config& c) { c.postProcessing.minGapDurationSeconds = nan; }, Kind::invalidConfiguration,
         "Invalid configuration: minGapDuration must be >= 0"},
        {"min on -0.5", [](Config& c) { c.segmentation.minDurationOn = -0.5; }, Kind::invalidConfiguration,
         "Invalid configuration: segmentation.minDurationOn must be >= 0"},
        {"min off NaN", [](Config& c) { c.segmentation.minDurationOff = nan; }, Kind::invalidConfiguration,
         "Invalid configuration: segmentation.minDurationOff must be >= 0"},
        {"onset 1.5", [](Config& c) { c.segmentation.speechOnsetThreshold = 1.5f; }, Kind::invalidConfiguration,
         "Invalid configuration: speechOnsetThreshold must be within [0, 1], got 1.5"},
        {"offset equals onset", [](Config& c) { c.segmentation.speechOffsetThreshold = 0.5f; },
         Kind::invalidConfiguration, ""},
        {"offset above onset",
         [](Config& c) {
             c.segmentation.speechOnsetThreshold = 0.4f;
             c.segmentation.speechOffsetThreshold = 0.5f;
         },
         Kind::invalidConfiguration,
         "Invalid configuration: speechOffsetThreshold must be within [0, speechOnsetThreshold], got 0.5"},
        {"offset NaN", [](Config& c) { c.segmentation.speechOffsetThreshold = std::nanf(""); },
         Kind::invalidConfiguration,
         "Invalid configuration: speechOffsetThreshold must be within [0, speechOnsetThreshold], got nan"},
        {"window below one sample",
         [](Config& c) {
             // 0.5 s at 1 Hz is half a sample, below the minimum of one.
             c.segmentation.windowDurationSeconds = 0.5;
             c.segmentation.sampleRate = 1;
         },
         Kind::invalidConfiguration,
         "Invalid configuration: segmentation window must be a finite sample count of at least 1, got 0.5"},
        {"window of exactly one sample",
         [](Config& c) {
             // 1.0 s at 1 Hz is exactly one sample, which passes.
             c.segmentation.windowDurationSeconds = 1.0;
             c.segmentation.sampleRate = 1;
         },
         Kind::invalidConfiguration, ""},
        {"infinite window", [](Config& c) { c.segmentation.windowDurationSeconds = HUGE_VAL; },
         Kind::invalidConfiguration,
         "Invalid configuration: segmentation window must be a finite sample count of at least 1, got inf"},
        {"window beyond 64 bits", [](Config& c) { c.segmentation.windowDurationSeconds = 1e15; },
         Kind::invalidConfiguration,
         "Invalid configuration: segmentation window must be a finite sample count of at least 1, got 1.6e+19"},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        Config config = Config::defaultConfig();
        row.change(config);
        // An empty description marks a row that must pass validation.
        if (std::string(row.description).empty()) {
            EXPECT_NO_THROW(config.validate());
            continue;
        }
        try {
            config.validate();
            // Reaching this line means validate accepted a row that should have failed.
            ADD_FAILURE() << "passed";
        } catch (const OfflineDiarizationError& error) {
            EXPECT_EQ(error.kind(), row.kind);
            EXPECT_STREQ(error.what(), row.description);
        }
    }
}

TEST(OfflineDiarizerConfig, DerivedCountsSpeakerShortcutsAndFlatAccessors) {
    Config config;
    // 160000 × 1e-9 = 0.00016 samples, which is raised to a step of 1.
    config.segmentation.stepRatio = 1e-9;
    EXPECT_EQ(config.samplesPerStep(), 1);
    // 10.0005 s × 16000 = 160008 samples, and half of that is a step of 80004.
    config.segmentation.windowDurationSeconds = 10.0005;
    config.segmentation.stepRatio = 0.5;
    EXPECT_EQ(config.samplesPerWindow(), 160008);
    EXPECT_EQ(config.samplesPerStep(), 80004);

    // withSpeakers returns a new config; the receiver keeps its values, as checked below.
    const Config ranged = Config().withSpeakers(std::int64_t{2}, std::int64_t{5});
    // A single count clears the minimum and maximum.
    const Config exact = ranged.withSpeakers(3);
    EXPECT_EQ(exact.clustering.numSpeakers, 3);
    EXPECT_FALSE(exact.clustering.minSpeakers || exact.clustering.maxSpeakers);
    // A range clears the exact count; std::nullopt leaves the maximum unset.
    const Config minimum = exact.withSpeakers(std::int64_t{2}, std::nullopt);
    EXPECT_EQ(minimum.clustering.minSpeakers, 2);
    EXPECT_FALSE(minimum.clustering.maxSpeakers || minimum.clustering.numSpeakers);
    EXPECT_EQ(ranged.clustering.maxSpeakers, 5);  // the receiver is unchanged
    // withSpeakers does not range-check: -1 is stored as given.
    EXPECT_EQ(Config().withSpeakers(-1).clustering.numSpeakers, -1);

    // Flat setters and getters write and read the nested groups.
    config.setFa(0.3);
    config.setEmbeddingExportPath("/tmp/e.json");
    config.setEmbeddingSkipStrategy(Config::EmbeddingSkipStrategy::maskSimilarity(0.95f));
    EXPECT_DOUBLE_EQ(config.clustering.warmStartFa, 0.3);
    EXPECT_EQ(config.exportSettings.embeddingsPath, "/tmp/e.json");
    EXPECT_EQ(config.embedding.skipStrategy.kind, Config::EmbeddingSkipStrategy::Kind::maskSimilarity);
    EXPECT_FLOAT_EQ(config.embeddingSkipStrategy().threshold, 0.95f);

    // Positional order as checked below: threshold first, window seconds fourth, sample rate
    // fifth, batch seventh, excludeOverlap eighth, minimum segment tenth, minimum gap eleventh,
    // offset threshold fourteenth, minimum off sixteenth, iterations seventeenth, and the export
    // path last.
    const Config flat(0.7, 0.1, 0.9, 8.0, 8000, 0.25, 16, false, Config::EmbeddingSkipStrategy::none(), 2.0, 0.3,
                      false, 0.6f, 0.4f, 0.1, 0.2, 10, 0.001, std::string("out.json"));
    EXPECT_DOUBLE_EQ(flat.clustering.threshold, 0.7);
    EXPECT_DOUBLE_EQ(flat.segmentation.windowDurationSeconds, 8.0);
    EXPECT_EQ(flat.segmentation.sampleRate, 8000);
    EXPECT_EQ(flat.embedding.batchSize, 16);
    EXPECT_FALSE(flat.embedding.excludeOverlap);
    EXPECT_DOUBLE_EQ(flat.embedding.minSegmentDurationSeconds, 2.0);
    EXPECT_DOUBLE_EQ(flat.postProcessing.minGapDurationSeconds, 0.3);
    EXPECT_FLOAT_EQ(flat.segmentation.speechOffsetThreshold, 0.4f);
    EXPECT_DOUBLE_EQ(flat.segmentation.minDurationOff, 0.2);
    EXPECT_EQ(flat.vbx.maxIterations, 10);
    EXPECT_EQ(flat.embeddingExportPath(), "out.json");
    // The positional constructor leaves numSpeakers unset and chunk embeddings hidden.
    EXPECT_FALSE(flat.clustering.numSpeakers || flat.exposeChunkEmbeddings);
}

TEST(OfflineDiarizerConfig, ErrorDescriptions) {
    // Each factory prefixes its argument with a fixed phrase for its kind.
    EXPECT_STREQ(OfflineDiarizationError::modelNotLoaded("offline-diarizer").what(),
                 "Model not loaded: offline-diarizer");
    EXPECT_STREQ(OfflineDiarizationError::processingFailed("x").what(), "Processing failed: x");
    EXPECT_STREQ(OfflineDiarizationError::exportFailed("y").what(), "Failed to export data: y");
    EXPECT_STREQ(OfflineDiarizationError::noSpeechDetected().what(), "No speech detected in audio");
}

}  // namespace
}  // namespace sonoscribe
