/*
 * Checks the Sortformer configuration presets and their derived sizes, and the clamping done when
 * a configuration is built from raw values. Also covers how the feature loader cuts a recording
 * into chunks with left and right context, the reset of a streaming state, and the error texts.
 * The last test maps model variants to presets, bundle names and compatible configurations.
 */
#include <gtest/gtest.h>

#include "Sonoscribe/Diarizer/Sortformer/SortformerConfig.hpp"
#include "Sonoscribe/Diarizer/Sortformer/SortformerError.hpp"
#include "Sonoscribe/Diarizer/Sortformer/SortformerFeatureLoader.hpp"
#include "Sonoscribe/Diarizer/Sortformer/SortformerStreamingState.hpp"

namespace sonoscribe {
namespace {

// Builds through the field-order constructor with one left and seven right context frames and the
// remaining thresholds fixed, varying only chunk, FIFO, cache and period.
SortformerConfig custom(std::int64_t chunkLen, std::int64_t fifoLen, std::int64_t spkcacheLen, std::int64_t period) {
    return {std::nullopt, chunkLen, 1, 7, fifoLen, spkcacheLen, period, 0.2f, 3, 0.25f, 0.05f, 0.75f, 1.5f, 0.5f,
            false};
}

// The expected periods match a lower bound of chunkLen (6) and an upper bound of fifoLen plus
// chunkLen (40 + 6 = 46).
TEST(SortformerTypesConfig, initialiserClampsChunkCacheAndPeriod) {
    EXPECT_EQ(custom(0, 40, 188, 31).chunkLen, 1);
    EXPECT_EQ(custom(-5, 40, 188, 31).chunkLen, 1);
    EXPECT_EQ(custom(6, 40, 10, 31).spkcacheLen, 16);
    EXPECT_EQ(custom(6, 40, 188, 100).spkcacheUpdatePeriod, 46);
    EXPECT_EQ(custom(6, 40, 188, 2).spkcacheUpdatePeriod, 6);
}

TEST(SortformerTypesConfig, presetsDerivedValuesAndCompatibility) {
    EXPECT_EQ(SortformerConfig::defaultConfig(), SortformerConfig::fastV2_1());
    EXPECT_EQ(SortformerConfig::defaultConfig().modelVariant, ModelNames::Sortformer::Variant::fastV2_1);
    // The frame duration is a float, so 0.08 comes back as its nearest float value widened to
    // double.
    EXPECT_EQ(static_cast<double>(SortformerConfig::defaultConfig().frameDurationSeconds()), 0.07999999821186066);
    // 112 mel frames are the 1 left, 6 core and 7 right frames times 8, and the 48 core frames are
    // 6 times 8.
    EXPECT_EQ(SortformerConfig::defaultConfig().chunkMelFrames(), 112);
    EXPECT_EQ(SortformerConfig::defaultConfig().coreFrames(), 48);
    EXPECT_EQ(SortformerConfig::highContextV2().chunkMelFrames(), 381 * 8);
    EXPECT_EQ(SortformerConfig::balancedV2().spkcacheUpdatePeriod, 144);
    for (const SortformerConfig* preset :
         {&SortformerConfig::fastV2(), &SortformerConfig::fastV2_1(), &SortformerConfig::balancedV2(),
          &SortformerConfig::balancedV2_1(), &SortformerConfig::highContextV2(),
          &SortformerConfig::highContextV2_1()}) {
        // Feeding each preset's fields back through the constructor must give the preset
        // unchanged, so clamping alters no preset.
        const SortformerConfig rebuilt(preset->modelVariant, preset->chunkLen, preset->chunkLeftContext,
                                       preset->chunkRightContext, preset->fifoLen, preset->spkcacheLen,
                                       preset->spkcacheUpdatePeriod, preset->silenceThreshold,
                                       preset->spkcacheSilFramesPerSpk, preset->predScoreThreshold,
                                       preset->scoresBoostLatest, preset->strongBoostRate, preset->weakBoostRate,
                                       preset->minPosScoresRate, preset->debugMode);
        EXPECT_EQ(rebuilt, *preset);
    }
    EXPECT_TRUE(SortformerConfig::balancedV2().isCompatible(SortformerConfig::balancedV2_1()));
    EXPECT_FALSE(SortformerConfig::fastV2().isCompatible(SortformerConfig::balancedV2()));
    // Thresholds do not enter compatibility; only the window layout and sizes do.
    SortformerConfig thresholds = SortformerConfig::fastV2();
    thresholds.silenceThreshold = 0.4f;
    thresholds.predScoreThreshold = 0.1f;
    EXPECT_TRUE(thresholds.isCompatible(SortformerConfig::fastV2()));
}

TEST(SortformerTypesLoader, tenSecondsGiveNineteenChunksWithTheirContexts) {
    // 160000 samples give (160000 + 112) / 160 + 1 = 1001 mel frames.
    SortformerFeatureLoader loader(SortformerConfig::defaultConfig(), std::vector<float>(160000, 0.01f));
    EXPECT_EQ(loader.featLength(), 1001);
    EXPECT_EQ(loader.numChunks(), 19);
    std::int64_t chunks = 0;
    while (const auto chunk = loader.next()) {
        // The first chunk has no left context, so its 48 core plus 56 right frames make 104; later
        // chunks add 8 left frames for 112.
        const std::int64_t frames = chunks == 0 ? 104 : 112;
        EXPECT_EQ(chunk->leftOffset, chunks == 0 ? 0 : 8);
        EXPECT_EQ(chunk->rightOffset, 56);
        EXPECT_EQ(chunk->chunkLength, frames);
        // Each frame holds 128 mel values.
        EXPECT_EQ(chunk->chunkFeatures.size(), std::size_t(frames * 128));
        // Chunk 1's core starts at frame 48, so its 8 left frames begin at 40.
        if (chunks == 1) {
            // Frames 40 to 151 of the recording.
            EXPECT_EQ(chunk->chunkFeatures[0], loader.featSeq()[40 * 128]);
            EXPECT_EQ(chunk->chunkFeatures.back(), loader.featSeq()[152 * 128 - 1]);
        }
        ++chunks;
    }
    EXPECT_EQ(chunks, 19);
}

TEST(SortformerTypesLoader, audioTooShortForOneChunkOrEmptyGivesNone) {
    // 103 mel frames: (n + 112) / 160 + 1 = 103 for n = 16208.
    SortformerFeatureLoader shortAudio(SortformerConfig::defaultConfig(), std::vector<float>(16208, 0.01f));
    // 103 frames are one short of the 104 the first chunk needs, so no chunk is made.
    EXPECT_EQ(shortAudio.featLength(), 103);
    EXPECT_EQ(shortAudio.numChunks(), 0);
    EXPECT_FALSE(shortAudio.next());
    SortformerFeatureLoader empty(SortformerConfig::defaultConfig(), {});
    EXPECT_EQ(empty.featLength(), 0);
    // Even with no audio the feature sequence keeps one frame's 128 values while the length
    // reports 0.
    EXPECT_EQ(empty.featSeq().size(), 128u);
    EXPECT_EQ(empty.numChunks(), 0);
    EXPECT_FALSE(empty.next());
}

TEST(SortformerTypesState, freshAndCleanedStates) {
    SortformerStreamingState state(SortformerConfig::defaultConfig());
    EXPECT_EQ(state.meanSilenceEmbedding, std::vector<float>(512, 0.0f));
    // Storage is reserved up front for a full cache plus one move of 31 rows, and for a full FIFO
    // plus one 6-frame chunk.
    EXPECT_GE(state.spkcache.capacity(), std::size_t((188 + 31) * 512));
    EXPECT_GE(state.fifo.capacity(), std::size_t((40 + 6) * 512));
    EXPECT_FALSE(state.spkcachePreds);
    state.fifo.assign(512, 1.0f);
    state.fifoLength = 1;
    state.fifoPreds.emplace(4, 0.5f);
    state.silenceFrameCount = 3;
    // cleanup drops the silence mean rather than zeroing it, and empties the FIFO along with its
    // predictions.
    state.cleanup();
    EXPECT_TRUE(state.meanSilenceEmbedding.empty());
    EXPECT_TRUE(state.fifo.empty());
    EXPECT_EQ(state.fifoLength, 0);
    EXPECT_FALSE(state.fifoPreds);
    EXPECT_EQ(state.silenceFrameCount, 0);

    // Frame counts divide the value counts by 4 and round down: 24 values give 6 frames, 30 give
    // 7.
    const StreamingUpdateResult result{std::vector<float>(24), std::vector<float>(30), 4};
    EXPECT_EQ(result.confirmedFrameCount(), 6);
    EXPECT_EQ(result.tentativeFrameCount(), 7);
}

TEST(SortformerTypesError, descriptions) {
    EXPECT_STREQ(SortformerError::notInitialized().what(),
                 "Sortformer diarizer not initialized. Call initialize() first.");
    EXPECT_STREQ(SortformerError::invalidAudioData().what(), "Invalid audio data provided.");
    EXPECT_STREQ(SortformerError::modelLoadFailed("x").what(), "Failed to load Sortformer model: x");
    EXPECT_STREQ(SortformerError::insufficientPredsLength("y").what(), "Insufficient preds length: y");
    EXPECT_STREQ(SortformerError::configurationError("z").what(), "Configuration error: z");
    // Only this error carries its text without a prefix.
    EXPECT_EQ(SortformerError::insufficientChunkLength("w").message(), "w");
}

TEST(SortformerTypesConfig, modelVariantsStandForTheirPresets) {
    using ModelNames::Sortformer::Variant;
    EXPECT_EQ(ModelNames::Sortformer::defaultVariant, Variant::fastV2_1);
    EXPECT_EQ(ModelNames::Sortformer::bundle(Variant::balancedV2_1), "SortformerNvidiaLow_v2.1.mlmodelc");
    // Each variant's default configuration names that variant back and is compatible with it.
    for (Variant variant : Variant::allCases()) {
        EXPECT_EQ(variant.defaultConfiguration().modelVariant, variant);
        EXPECT_TRUE(variant.isCompatible(variant.defaultConfiguration()));
    }
    SortformerConfig custom = SortformerConfig::fastV2();
    // A configuration with no variant has no bundle name.
    custom.modelVariant.reset();
    EXPECT_FALSE(ModelNames::Sortformer::bundle(custom));
    EXPECT_EQ(ModelNames::Sortformer::bundle(SortformerConfig::highContextV2()), "SortformerNvidiaHigh_v2.mlmodelc");

    custom.chunkLeftContext += 3;  // same window, split differently
    custom.chunkRightContext -= 3;
    EXPECT_TRUE(Variant(Variant::fastV2).isCompatible(custom));
    // Changing a size, unlike moving frames between the two contexts, breaks compatibility.
    custom.fifoLen += 1;
    EXPECT_FALSE(Variant(Variant::fastV2).isCompatible(custom));
    EXPECT_TRUE(Variant(Variant::balancedV2).isCompatible(SortformerConfig::balancedV2_1()));
    EXPECT_FALSE(Variant(Variant::fastV2).isCompatible(SortformerConfig::balancedV2()));
}

}  // namespace
}  // namespace sonoscribe
