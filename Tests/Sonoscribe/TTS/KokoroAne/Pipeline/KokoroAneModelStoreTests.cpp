/*
 * Exercises KokoroAneModelStore against a fake model hub. A first loadIfNeeded fetches the
 * variant's repository folder under the home models directory, loads seven stage models with their
 * configured compute units, and then loads the default voice pack. Later calls reuse what is
 * loaded, and concurrent first calls share one load. cleanup returns the store to its unloaded
 * state, and the Mandarin store builds its G2P pipeline lazily from whichever optional files it
 * can get.
 */
#include "Sonoscribe/TTS/KokoroAne/Pipeline/KokoroAneModelStore.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "Sonoscribe/TTS/KokoroAne/KokoroAneError.hpp"
#include "Support/CapturedOutput.hpp"
#include "Support/FakeModelHub.hpp"
#include "Support/KokoroFixtures.hpp"

namespace sonoscribe {
namespace {

namespace fs = std::filesystem;
using Stage = KokoroAneStage;
using tallowin::test::CapturedOutput;
using tallowin::test::FakeModelHub;
using tallowin::test::writeFile;
using ::testing::HasSubstr;

class KokoroAneStore : public test::KokoroHubTest {
protected:

    fs::path base() const { return home_.path() / "models"; }
    fs::path englishFolder() const { return base() / "kokoro-82m-coreml" / "ANE"; }
    fs::path mandarinFolder() const { return base() / "kokoro-82m-coreml" / "ANE-zh"; }

    // Neighbouring stages get different units, so a stage wired to another stage's setting fails
    // the comparison below; the field order is albert, postAlbert, alignment, prosody, noise,
    // vocoder, tail.
    const KokoroAneComputeUnits units_{MLComputeUnits::cpuOnly, MLComputeUnits::cpuAndGPU, MLComputeUnits::all,
                                       MLComputeUnits::cpuAndNeuralEngine, MLComputeUnits::cpuOnly,
                                       MLComputeUnits::cpuAndGPU, MLComputeUnits::all};
    KokoroAneModelStore english_{base(), units_, KokoroAneVariant::english};
    KokoroAneModelStore mandarin_{base(), KokoroAneComputeUnits::default_(), KokoroAneVariant::mandarin};
};

TEST_F(KokoroAneStore, loadsEveryStageWithItsUnitsOnceThenTheDefaultVoice) {
    CapturedOutput captured;
    captured.copySystemLog();
    english_.loadIfNeeded();
    captured.restore();
    EXPECT_TRUE(english_.isLoaded());
    EXPECT_EQ(english_.repoDirectory(), englishFolder());
    // The array is indexed by each stage's integer value, which only matches if allCases lists the
    // stages in that same order.
    const MLComputeUnits expected[] = {units_.albert, units_.postAlbert, units_.alignment, units_.prosody,
                                       units_.noise,  units_.vocoder,    units_.tail};
    for (const Stage stage : Stage::allCases()) {
        const MLModelConfiguration& configuration = english_.model(stage)->configuration();
        EXPECT_EQ(configuration.computeUnits, expected[static_cast<int>(stage)]) << stage.rawValue();
        EXPECT_TRUE(configuration.allowLowPrecisionAccumulationOnGPU);
    }
    EXPECT_EQ(english_.vocabulary()->count(), 0u);
    const std::string log = captured.error();
    // The system log is copied during the load, so the progress lines and the default voice
    // message can be checked here.
    EXPECT_THAT(log, HasSubstr("Loading 7 KokoroAne CoreML models from " + englishFolder().string() + "..."));
    EXPECT_THAT(log, HasSubstr("  loaded KokoroVocoder.mlmodelc in "));
    EXPECT_THAT(log, HasSubstr("All 7 KokoroAne models loaded in "));
    EXPECT_THAT(log, HasSubstr("Loaded voice pack 'af_heart'"));

    // Loaded: nothing is read again, not even the folder, and the default voice is cached.
    const auto heart = english_.voicePack("af_heart");
    // Moving the folder away and clearing the hub's request log show that a second loadIfNeeded
    // needs neither disk nor network, and that voicePack hands back the same pointer.
    fs::rename(englishFolder(), base() / "moved");
    hub_.clearRequests();
    english_.loadIfNeeded();
    EXPECT_EQ(english_.voicePack("af_heart"), heart);
    EXPECT_EQ(heart->storage()[5], 5.0F);
    EXPECT_TRUE(hub_.requests().empty());
}

TEST_F(KokoroAneStore, overlappingFirstLoadsLoadOnce) {
    std::vector<std::thread> threads;
    std::vector<std::shared_ptr<MLModel>> models(4);
    for (std::size_t i = 0; i < models.size(); ++i) {
        // Each thread writes only its own slot of models, so the vector needs no lock; the hub
        // counts below show that four overlapping first loads made one listing and one voice
        // download.
        threads.emplace_back([&, i] {
            mandarin_.loadIfNeeded();
            models[i] = mandarin_.model(Stage::tail);
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(hub_.requestCount(FakeModelHub::listingPath(repository_, "ANE-zh")), 1u);
    EXPECT_EQ(hub_.requestCount(FakeModelHub::filePath(repository_, "ANE-zh/voices/zf_001.bin")), 1u);
    for (const auto& model : models) EXPECT_EQ(model, models.front());
}

TEST_F(KokoroAneStore, statesAndTheirErrors) {
    EXPECT_FALSE(english_.isLoaded());
    // Before loading, every accessor throws and names the resource it lacks; voice packs and the
    // Mandarin pipeline have no file to name yet, so they report the repository as not
    // initialized.
    EXPECT_EQ(failureText([&] { english_.model(Stage::noise); }),
              "KokoroAne model 'KokoroNoise.mlmodelc' not loaded. Call initialize() first.");
    EXPECT_EQ(failureText([&] { english_.vocabulary(); }),
              "KokoroAne model 'vocab.json' not loaded. Call initialize() first.");
    EXPECT_EQ(failureText([&] { english_.voicePack("af_heart"); }),
              "KokoroAne model 'voice pack (repo not initialized)' not loaded. Call initialize() first.");
    EXPECT_EQ(failureText([&] { mandarin_.mandarinG2PPipeline(); }),
              "KokoroAne model 'Mandarin G2P (repo not initialized)' not loaded. Call initialize() first.");

    english_.loadIfNeeded();
    // The English store is loaded, so this call is refused as an input error rather than a loading
    // one.
    EXPECT_EQ(failureText([&] { english_.mandarinG2PPipeline(); }),
              "KokoroAne input processing failed: Mandarin G2P requested on a non-mandarin store");

    english_.cleanup();
    EXPECT_FALSE(english_.isLoaded());
    EXPECT_EQ(english_.repoDirectory(), std::nullopt);
    EXPECT_THAT(failureText([&] { english_.voicePack("af_heart"); }), HasSubstr("(repo not initialized)"));
    EXPECT_THAT(failureText([&] { english_.model(Stage::albert); }), HasSubstr("KokoroAlbert.mlmodelc"));

    // A default voice that cannot be loaded fails the call, but the store stays loaded.
    writeFile(englishFolder() / "af_heart.bin", "not a voice");
    EXPECT_THAT(failureText([&] { english_.loadIfNeeded(); }), HasSubstr("file size 11 is not a multiple"));
    EXPECT_TRUE(english_.isLoaded());
    english_.loadIfNeeded();
    EXPECT_THAT(failureText([&] { english_.voicePack("af_heart"); }), HasSubstr("file size 11"));
    EXPECT_EQ(english_.voicePack("am_adam")->storage()[0], 1000.0F);
}

TEST_F(KokoroAneStore, aStageStillMissingAfterTheDownloadLeavesTheStoreUnloaded) {
    english_.loadIfNeeded();
    english_.cleanup();
    fs::remove_all(englishFolder() / "KokoroTail.mlmodelc");
    // The hub answers the Tail folder's listing with an empty list, so the download cannot restore
    // the removed bundle; the load must fail naming it and leave nothing loaded.
    hub_.script(FakeModelHub::listingPath(repository_, "ANE/KokoroTail.mlmodelc"), FakeModelHub::Response::json("[]"),
                -1);
    hub_.clearRequests();
    EXPECT_THAT(failureText([&] { english_.loadIfNeeded(); }), HasSubstr("KokoroTail.mlmodelc"));
    EXPECT_FALSE(english_.isLoaded());
    // The load did go back to the hub for the ANE folder listing before giving up.
    EXPECT_GT(hub_.requestCount(FakeModelHub::listingPath(repository_, "ANE")), 0u);
}

TEST_F(KokoroAneStore, mandarinPipelineIsBuiltOnceWithWhatCanBeHad) {
    // The lexicon is set before loading, but the pipeline is only built, with its log lines, on
    // the first mandarinG2PPipeline call.
    mandarin_.setMandarinCustomLexicon(MandarinCustomLexicon::parse("他 ta2\n"));
    mandarin_.loadIfNeeded();
    EXPECT_EQ(mandarin_.voicePack("zf_001")->storage()[0], 2000.0F);
    CapturedOutput captured;
    captured.copySystemLog();
    const MandarinG2P pipeline = mandarin_.mandarinG2PPipeline();
    captured.restore();
    EXPECT_THAT(captured.error(), HasSubstr("Loaded jieba HMM tables (emit chars=2)"));
    EXPECT_THAT(captured.error(), HasSubstr("Loaded Mandarin G2P (phrases=1, singles=5, jieba=true, g2pw=on)"));
    EXPECT_NE(pipeline.jiebaHmm(), nullptr);
    // g2pW reads 行 as háng; the lexicon set before the build reads 他 with tone 2.
    EXPECT_EQ(pipeline.phonemize("他很行"), "ㄊㄚ2ㄏㄣ3ㄏㄤ2");
    hub_.clearRequests();
    // A replaced lexicon takes effect on the next pipeline without any new hub request.
    mandarin_.setMandarinCustomLexicon(MandarinCustomLexicon());
    EXPECT_EQ(mandarin_.mandarinG2PPipeline().phonemize("他很行"), "ㄊㄚ1ㄏㄣ3ㄏㄤ2");
    EXPECT_TRUE(hub_.requests().empty());

    // Without the g2pW files and a readable HMM the pipeline runs on the dictionary alone.
    mandarin_.cleanup();
    // The scripted 404 keeps the download from restoring the removed vocabulary; the store still
    // loads, the HMM parse failure is logged, and g2pw() comes back null.
    fs::remove(mandarinFolder() / "g2pw" / "vocab.txt");
    writeFile(mandarinFolder() / "g2p" / "jieba_hmm_emit.bin", "x");
    hub_.script(FakeModelHub::filePath(repository_, "ANE-zh/g2pw/vocab.txt"), FakeModelHub::Response::withStatus(404));
    mandarin_.loadIfNeeded();
    CapturedOutput degraded;
    degraded.copySystemLog();
    const MandarinG2P plain = mandarin_.mandarinG2PPipeline();
    degraded.restore();
    EXPECT_THAT(degraded.error(), HasSubstr("Jieba HMM tables failed to parse ("));
    EXPECT_THAT(degraded.error(), HasSubstr("jieba=false, g2pw=off)"));
    EXPECT_EQ(plain.g2pw(), nullptr);
    EXPECT_EQ(plain.phonemize("他很行"), "ㄊㄚ1ㄏㄣ3ㄒ应2");
}

}  // namespace
}  // namespace sonoscribe
