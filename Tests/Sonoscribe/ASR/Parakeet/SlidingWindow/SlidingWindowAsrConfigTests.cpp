/*
 * Checks the sliding-window recogniser's configuration and the two small types that travel with
 * it. Presets and the custom initialiser are compared with the six-argument constructor. Applying
 * a TdtConfig is shown to change only the TDT limits, which then reach the inner recogniser
 * configuration. Updates expose their timing texts as tokens, and each error factory yields a
 * kind, a prefixed message and a payload.
 */
#include "Sonoscribe/ASR/Parakeet/SlidingWindow/SlidingWindowAsrConfig.hpp"

#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "Sonoscribe/ASR/Parakeet/SlidingWindow/SlidingWindowAsrError.hpp"
#include "Sonoscribe/ASR/Parakeet/SlidingWindow/SlidingWindowTranscriptionUpdate.hpp"

using namespace sonoscribe;

namespace {

using Config = SlidingWindowAsrConfig;

TEST(SlidingWindowAsrConfig, PresetsAndDerivedInitialisers) {
    EXPECT_EQ(Config::defaultConfig(), Config(15.0, 2.0, 10.0, 2.0, 10.0, 0.85));
    EXPECT_EQ(Config::streaming(), Config(11.0, 1.0, 2.0, 2.0, 10.0, 0.8));
    // A preset carries no TDT override; tdtConfig stays empty until applying() sets it.
    EXPECT_FALSE(Config::defaultConfig().tdtConfig);

    // The hypothesis chunk is half the chunk, at most 1 s; the initialiser takes the threshold first.
    EXPECT_EQ(Config::custom(1.5, 0.9), Config(1.5, 0.75, 10.0, 2.0, 10.0, 0.9));
    // Half of 4.0 s is 2.0 s, above the 1 s cap, so the hypothesis chunk becomes 1.0.
    EXPECT_EQ(Config::custom(4.0, 0.9), Config(4.0, 1.0, 10.0, 2.0, 10.0, 0.9));
    EXPECT_EQ(Config(0.7, 6.0), Config::custom(6.0, 0.7));
}

TEST(SlidingWindowAsrConfig, TheInnerRecogniserConfiguration) {
    const ASRConfig plain = Config::streaming().asrConfig();
    // With no override, the inner configuration gets a default-constructed TdtConfig at 16 kHz.
    EXPECT_EQ(plain, ASRConfig(16000, TdtConfig{}, 1024, 4, true, 480000, true, false));

    TdtConfig limits;
    limits.maxSymbolsPerStep = 3;
    limits.durationBins = {0, 2, 4};
    const Config applied = Config::defaultConfig().applying(limits);
    EXPECT_EQ(applied.tdtConfig, limits);
    // Applying a default TdtConfig stores it as the override rather than clearing it, so the
    // result compares equal to TdtConfig{}.
    EXPECT_EQ(applied.applying(TdtConfig{}).tdtConfig, TdtConfig{});
    // Rebuilding from the six window fields gives back the preset, so applying() left them
    // untouched.
    EXPECT_EQ(Config(applied.chunkSeconds, applied.hypothesisChunkSeconds, applied.leftContextSeconds,
                     applied.rightContextSeconds, applied.minContextForConfirmation, applied.confirmationThreshold),
              Config::defaultConfig());
    // The override is passed on to the inner recogniser, and the sample rate stays at 16000.
    EXPECT_EQ(applied.asrConfig().tdtConfig, limits);
    EXPECT_EQ(applied.asrConfig().sampleRate, 16000);
}

TEST(SlidingWindowTranscriptionUpdate, TokensAreTheTimingTexts) {
    // An update with no timings has no tokens.
    const SlidingWindowTranscriptionUpdate empty("", false, 0.1f, currentDate(), {}, {});
    EXPECT_TRUE(empty.tokens().empty());
    // Ids and timings are passed separately; tokens() is read from the timing texts, leading
    // spaces kept.
    const SlidingWindowTranscriptionUpdate update("hi there", true, 0.9f, currentDate(), {4, 9},
                                                  {{" hi", 4, 0.0, 0.08, 0.9f}, {" there", 9, 0.08, 0.16, 0.9f}});
    EXPECT_EQ(update.tokens(), (std::vector<std::string>{" hi", " there"}));
}

TEST(SlidingWindowAsrError, DescriptionsAndPayloads) {
    const std::runtime_error underlying("disk on fire");
    using Kind = SlidingWindowAsrError::Kind;
    // Each case pairs a factory result with its expected kind and full message; the loop below
    // checks both.
    const struct {
        SlidingWindowAsrError error;
        Kind kind;
        const char* description;
    } cases[] = {
        {SlidingWindowAsrError::streamAlreadyExists(AudioSource::system), Kind::streamAlreadyExists,
         "A stream already exists for source: system"},
        {SlidingWindowAsrError::streamAlreadyExists(AudioSource::microphone), Kind::streamAlreadyExists,
         "A stream already exists for source: microphone"},
        {SlidingWindowAsrError::audioBufferProcessingFailed(underlying), Kind::audioBufferProcessingFailed,
         "Audio buffer processing failed: disk on fire"},
        {SlidingWindowAsrError::audioConversionFailed(underlying), Kind::audioConversionFailed,
         "Audio conversion failed: disk on fire"},
        {SlidingWindowAsrError::modelProcessingFailed(underlying), Kind::modelProcessingFailed,
         "Model processing failed: disk on fire"},
        {SlidingWindowAsrError::invalidConfiguration("chunk too short"), Kind::invalidConfiguration,
         "Invalid configuration: chunk too short"},
        {SlidingWindowAsrError::modelsNotLoaded(), Kind::modelsNotLoaded, "ASR models have not been loaded"},
        {SlidingWindowAsrError::bufferOverflow(), Kind::bufferOverflow, "Audio buffer overflow occurred"},
    };
    for (const auto& each : cases) {
        EXPECT_EQ(each.error.kind(), each.kind);
        EXPECT_STREQ(each.error.what(), each.description);
    }
    // payload() is the underlying message without the prefix; bufferOverflow takes no argument and
    // carries no payload.
    EXPECT_EQ(SlidingWindowAsrError::audioConversionFailed(underlying).payload(), "disk on fire");
    EXPECT_EQ(SlidingWindowAsrError::bufferOverflow().payload(), "");
}

}  // namespace
