/*
 * Checks the small KokoroAne value types. These are the English and Mandarin variants with their
 * repository, voice folder layout and default voice; the seven model stages with raw and bundle
 * names; the per-stage compute unit presets; and the error kinds with their exact messages.
 * Raw-value lookups for variants and stages are case-sensitive.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "Sonoscribe/TTS/KokoroAne/KokoroAneComputeUnits.hpp"
#include "Sonoscribe/TTS/KokoroAne/KokoroAneConstants.hpp"
#include "Sonoscribe/TTS/KokoroAne/KokoroAneError.hpp"
#include "Sonoscribe/TTS/KokoroAne/KokoroAneStage.hpp"
#include "Sonoscribe/TTS/KokoroAne/KokoroAneVariant.hpp"

namespace sonoscribe {
namespace {

TEST(KokoroAneTypes, variantsSelectRepositoryVoiceFolderAndVoice) {
    // allCases lists english first, then mandarin.
    EXPECT_EQ(KokoroAneVariant::allCases()[0], KokoroAneVariant::english);
    EXPECT_EQ(KokoroAneVariant::allCases()[1], KokoroAneVariant::mandarin);
    // Mandarin uses its own repository and keeps voices in a subfolder; English uses the base
    // repository with no subfolder.
    const KokoroAneVariant mandarin = *KokoroAneVariant::fromRawValue("mandarin");
    EXPECT_EQ(mandarin.repo(), Repo::kokoroAneZh);
    EXPECT_TRUE(mandarin.useVoicesSubdir());
    EXPECT_EQ(mandarin.defaultVoice(), "zf_001");
    const KokoroAneVariant english = *KokoroAneVariant::fromRawValue("english");
    EXPECT_EQ(english.repo(), Repo::kokoroAne);
    EXPECT_FALSE(english.useVoicesSubdir());
    EXPECT_EQ(english.defaultVoice(), KokoroAneConstants::defaultVoice);
    EXPECT_FALSE(KokoroAneVariant::fromRawValue("Mandarin").has_value());
    // Both variants fetch G2P assets from the same remote repository, the English one's path.
    EXPECT_EQ(KokoroAneConstants::g2pRemoteRepo(), Repo(Repo::kokoroAne).remotePath());
    EXPECT_EQ(KokoroAneConstants::g2pRemoteRepo(), Repo(Repo::kokoroAneZh).remotePath());
}

// Stages run from albert to tail, and each raw value maps back to its stage.
TEST(KokoroAneTypes, stagesRunInOrderWithTheirBundles) {
    const auto& stages = KokoroAneStage::allCases();
    ASSERT_EQ(stages.size(), 7u);
    EXPECT_EQ(stages.front(), KokoroAneStage::albert);
    EXPECT_EQ(stages.back(), KokoroAneStage::tail);
    for (const KokoroAneStage stage : stages) {
        EXPECT_EQ(KokoroAneStage::fromRawValue(stage.rawValue()), stage);
    }
    EXPECT_EQ(KokoroAneStage(KokoroAneStage::postAlbert).rawValue(), "postAlbert");
    EXPECT_EQ(KokoroAneStage(KokoroAneStage::postAlbert).bundleName(), "KokoroPostAlbert.mlmodelc");
    EXPECT_FALSE(KokoroAneStage::fromRawValue("PostAlbert").has_value());
}

// The default preset keeps albert and the vocoder on CPU plus Neural Engine, while prosody, noise
// and tail may use every unit.
TEST(KokoroAneTypes, computeUnitPresets) {
    const KokoroAneComputeUnits& preset = KokoroAneComputeUnits::default_();
    EXPECT_EQ(preset.albert, MLComputeUnits::cpuAndNeuralEngine);
    EXPECT_EQ(preset.prosody, MLComputeUnits::all);
    EXPECT_EQ(preset.noise, MLComputeUnits::all);
    EXPECT_EQ(preset.tail, MLComputeUnits::all);
    EXPECT_EQ(preset.vocoder, MLComputeUnits::cpuAndNeuralEngine);
    EXPECT_EQ(KokoroAneComputeUnits::cpuOnly().noise, MLComputeUnits::cpuOnly);
    EXPECT_EQ(KokoroAneComputeUnits::allAne().tail, MLComputeUnits::cpuAndNeuralEngine);
    EXPECT_EQ(KokoroAneComputeUnits::cpuAndGpu().albert, MLComputeUnits::cpuAndGPU);
    // fromPreset maps the shared default preset to exactly this preset.
    EXPECT_EQ(KokoroAneComputeUnits::fromPreset(TtsComputeUnitPreset::default_), preset);
    using Pair = std::pair<TtsComputeUnitPreset::Case, const KokoroAneComputeUnits*>;
    for (const auto& [shared, kokoro] : {Pair{TtsComputeUnitPreset::allAne, &KokoroAneComputeUnits::allAne()},
                                         Pair{TtsComputeUnitPreset::cpuAndGpu, &KokoroAneComputeUnits::cpuAndGpu()},
                                         Pair{TtsComputeUnitPreset::cpuOnly, &KokoroAneComputeUnits::cpuOnly()}}) {
        EXPECT_EQ(KokoroAneComputeUnits::fromPreset(shared), *kokoro);
        // Every stage takes the shared preset's uniform units.
        EXPECT_EQ(kokoro->albert, TtsComputeUnitPreset(shared).uniformUnits());
        EXPECT_EQ(kokoro->tail, TtsComputeUnitPreset(shared).uniformUnits());
    }
    // Changing only the tail stage is enough to make a copy differ from the preset.
    KokoroAneComputeUnits changed = preset;
    EXPECT_EQ(changed, preset);
    changed.tail = MLComputeUnits::cpuOnly;
    EXPECT_NE(changed, preset);
}

// Each factory builds its message from its arguments, inserting paths, counts and the underlying
// exception's what() verbatim.
TEST(KokoroAneTypes, errorTexts) {
    const std::runtime_error underlying("no such feature");
    const struct {
        KokoroAneError error;
        const char* text;
    } cases[] = {
        {KokoroAneError::modelNotLoaded("vocab.json"),
         "KokoroAne model 'vocab.json' not loaded. Call initialize() first."},
        {KokoroAneError::downloadFailed("offline"), "KokoroAne download failed: offline"},
        {KokoroAneError::vocabMissing("/m/vocab.json"), "KokoroAne vocab.json not found at /m/vocab.json."},
        {KokoroAneError::vocabParseFailed("/m/vocab.json", "not an object"),
         "KokoroAne vocab.json at /m/vocab.json is malformed: not an object"},
        {KokoroAneError::voicePackMissing("/m/voices/zf_001.bin"),
         "KokoroAne voice pack not found at /m/voices/zf_001.bin."},
        {KokoroAneError::invalidVoicePack("short"), "KokoroAne voice pack is invalid: short"},
        {KokoroAneError::phonemeSequenceTooLong(600), "KokoroAne phoneme sequence has 600 characters (max 510)."},
        {KokoroAneError::inputProcessingFailed("(empty input)"), "KokoroAne input processing failed: (empty input)"},
        {KokoroAneError::acousticFramesExceedCap(2001, 2000),
         "KokoroAne PostAlbert produced T_a=2001 frames > MAX_FRAMES=2000. Chunk the input."},
        {KokoroAneError::predictionFailed("vocoder", underlying), "KokoroAne stage 'vocoder' failed: no such feature"},
        {KokoroAneError::unexpectedOutputShape("noise", "[1, 2]", "[1, 3]"),
         "KokoroAne stage 'noise' returned unexpected shape (expected [1, 2], got [1, 3])."},
        {KokoroAneError::audioConversionFailed("silent"), "KokoroAne audio conversion failed: silent"},
    };
    for (const auto& c : cases) {
        EXPECT_STREQ(c.error.what(), c.text);
    }
    // Besides its text, the error keeps its kind and, for the frame cap, the cap value.
    EXPECT_EQ(KokoroAneError::inputProcessingFailed("x").kind(), KokoroAneError::Kind::inputProcessingFailed);
    EXPECT_EQ(KokoroAneError::acousticFramesExceedCap(2001, 2000).cap(), 2000);
}

}  // namespace
}  // namespace sonoscribe
