/*
 * Checks the table of streaming model variants and the recognisers each variant builds. TheTable
 * compares every variant, in allCases order, with its raw value, display name, engine family,
 * repository and chunk size. EOU variants carry only an EOU chunk size and Nemotron variants only
 * a Nemotron one, and raw-value parsing is exact. The second test checks that each family yields
 * its own manager type, unloaded, with the variant's chunk size and either the given configuration
 * or a default-constructed one.
 */
#include "Sonoscribe/ASR/Parakeet/Streaming/StreamingModelVariant.hpp"

#include <gtest/gtest.h>

#include "Sonoscribe/ASR/Parakeet/Streaming/EOU/StreamingEouAsrManager.hpp"
#include "Sonoscribe/ASR/Parakeet/Streaming/Nemotron/StreamingNemotronAsrManager.hpp"

using namespace sonoscribe;

namespace {

using Variant = StreamingModelVariant;
using Family = Variant::EngineFamily;

// Compares the three fields the tests set, so whole configurations can be checked with
// EXPECT_TRUE.
bool operator==(const MLModelConfiguration& a, const MLModelConfiguration& b) {
    return a.computeUnits == b.computeUnits &&
           a.allowLowPrecisionAccumulationOnGPU == b.allowLowPrecisionAccumulationOnGPU &&
           a.functionName == b.functionName;
}

TEST(StreamingModelVariant, TheTable) {
    const struct {
        Variant variant;
        const char* rawValue;
        const char* displayName;
        Family family;
        Repo::Value repo;
        std::optional<StreamingChunkSize> eou;
        std::optional<NemotronChunkSize> nemotron;
    } rows[] = {
        {Variant::parakeetEou160ms, "parakeet-eou-160ms", "Parakeet EOU 120M (160ms)", Family::parakeetEou,
         Repo::parakeetEou160, StreamingChunkSize::ms160, {}},
        {Variant::parakeetEou320ms, "parakeet-eou-320ms", "Parakeet EOU 120M (320ms)", Family::parakeetEou,
         Repo::parakeetEou320, StreamingChunkSize::ms320, {}},
        {Variant::parakeetEou1280ms, "parakeet-eou-1280ms", "Parakeet EOU 120M (1280ms)", Family::parakeetEou,
         Repo::parakeetEou1280, StreamingChunkSize::ms1280, {}},
        {Variant::nemotron2240ms, "nemotron-2240ms", "Nemotron 0.6B (2240ms)", Family::nemotron,
         Repo::nemotronStreaming2240, {}, NemotronChunkSize::ms2240},
        {Variant::nemotron1120ms, "nemotron-1120ms", "Nemotron 0.6B (1120ms)", Family::nemotron,
         Repo::nemotronStreaming1120, {}, NemotronChunkSize::ms1120},
        {Variant::nemotron560ms, "nemotron-560ms", "Nemotron 0.6B (560ms)", Family::nemotron,
         Repo::nemotronStreaming560, {}, NemotronChunkSize::ms560},
    };
    // The rows must match allCases in number and in order, so a new variant needs a row here in
    // the same position.
    ASSERT_EQ(Variant::allCases().size(), std::size(rows));
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        const auto& row = rows[i];
        SCOPED_TRACE(row.rawValue);
        EXPECT_EQ(Variant::allCases()[i], row.variant);
        EXPECT_EQ(row.variant.rawValue(), row.rawValue);
        EXPECT_EQ(Variant::fromRawValue(row.rawValue), row.variant);
        EXPECT_EQ(row.variant.displayName(), row.displayName);
        EXPECT_EQ(row.variant.engineFamily(), row.family);
        EXPECT_EQ(row.variant.repo(), row.repo);
        EXPECT_EQ(row.variant.eouChunkSize(), row.eou);
        EXPECT_EQ(row.variant.nemotronChunkSize(), row.nemotron);
    }
    // Parsing is case-sensitive and does not trim, and a family name is not accepted as a variant.
    for (const char* unknown : {"Nemotron-560ms", "nemotron-560ms ", "parakeet-eou", "", "nemotron"}) {
        EXPECT_FALSE(Variant::fromRawValue(unknown)) << unknown;
    }
    EXPECT_EQ(Family::fromRawValue("parakeet-eou"), Family::parakeetEou);
    EXPECT_EQ(Family::fromRawValue("nemotron"), Family::nemotron);
    EXPECT_EQ(Family(Family::parakeetEou).rawValue(), "parakeet-eou");
    // Family parsing is exact too, so the camel-case spelling is refused.
    EXPECT_FALSE(Family::fromRawValue("parakeetEou"));
}

TEST(StreamingModelVariant, CreateManagerBuildsAnUnloadedRecogniserWithAnExplicitConfiguration) {
    const auto eou = Variant(Variant::parakeetEou320ms).createManager();
    // The cast yields null if createManager returns another recogniser type, and the next
    // assertion reports that.
    const auto* endOfUtterance = dynamic_cast<const StreamingEouAsrManager*>(eou.get());
    ASSERT_NE(endOfUtterance, nullptr);
    EXPECT_EQ(endOfUtterance->chunkSize(), StreamingChunkSize::ms320);
    // The 320 ms EOU manager is built with a 1280 ms end-of-utterance debounce and with debug
    // features off.
    EXPECT_EQ(endOfUtterance->eouDebounceMs(), 1280);
    EXPECT_FALSE(endOfUtterance->debugFeatures());
    EXPECT_TRUE(endOfUtterance->configuration() == MLModelConfiguration{});
    EXPECT_EQ(eou->displayName(), "Parakeet EOU 120M (630ms)");
    EXPECT_EQ(eou->getPartialTranscript(), "");

    // The platform's default configuration, not the Nemotron recogniser's own choice of compute units.
    for (const auto& configuration : {std::optional<MLModelConfiguration>{},
                                      std::optional(MLModelConfiguration{MLComputeUnits::cpuOnly, true, {}})}) {
        const auto nemotron = Variant(Variant::nemotron560ms).createManager(configuration);
        const auto* streaming = dynamic_cast<const StreamingNemotronAsrManager*>(nemotron.get());
        ASSERT_NE(streaming, nullptr);
        EXPECT_EQ(streaming->requestedChunkSize(), NemotronChunkSize::ms560);
        EXPECT_TRUE(streaming->mlConfiguration() == configuration.value_or(MLModelConfiguration{}));
        // A freshly built manager has processed no chunks.
        EXPECT_EQ(streaming->processedChunks(), 0);
    }
}

}  // namespace
