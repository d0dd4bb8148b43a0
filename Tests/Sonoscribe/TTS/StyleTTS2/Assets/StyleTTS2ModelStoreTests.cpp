/*
 * Tests the StyleTTS2 model store. Given a base folder, the store uses base/styletts2 and loads
 * eight stage models, each with its own compute units. On demand it also fetches and loads bucket
 * variants of the bert and sampler models sized by token count. The StyleTTS2HubTest fixture
 * supplies a scratch folder, a fake hub that records its requests, and `fetched` to list the paths
 * requested from a repository. `writeRepository` puts every bundle on disk first, so loads need no
 * requests. The tests cover unit choice, lazy bucket loading, unloading, retry after a corrupt
 * stage, and two threads loading at once.
 */
#include "Sonoscribe/TTS/StyleTTS2/Assets/StyleTTS2ModelStore.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "Sonoscribe/TTS/StyleTTS2/StyleTTS2Error.hpp"
#include "Support/CapturedOutput.hpp"
#include "Support/FakeModelHub.hpp"
#include "Support/StyleTTS2Fixtures.hpp"

namespace sonoscribe {
namespace {

namespace fs = std::filesystem;
using Stage = StyleTTS2ModelStore::Stage;
using tallowin::test::CapturedOutput;
using tallowin::test::FakeModelHub;
using ::testing::Each;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Returns the kind of the StyleTTS2Error the operation throws; other exceptions propagate, and an
// operation that throws nothing is recorded as a test failure.
StyleTTS2Error::Kind kindOf(const std::function<void()>& operation) {
    try {
        operation();
    } catch (const StyleTTS2Error& error) {
        return error.kind();
    }
    ADD_FAILURE() << "no StyleTTS2Error";
    return StyleTTS2Error::Kind::textTooLong;
}

class StyleTTS2Store : public test::StyleTTS2HubTest {
protected:
    fs::path base() const { return scratch_.path() / "base"; }
    // The store receives base() and keeps its bundles in this subfolder, as repoDir() shows.
    fs::path repository() const { return base() / "styletts2"; }
    // The coded bundles in place, so nothing needs the hub.
    void writeRepository() const {
        test::writeStyleTTS2DefaultBundles(repository());
        for (const std::int64_t bucket : {64, 128, 256}) test::writeStyleTTS2BucketBundles(repository(), bucket);
    }
};

TEST_F(StyleTTS2Store, eachStageLoadsWithItsOwnUnitsUnlessCpuOnlyIsConfigured) {
    writeRepository();
    using Units = MLComputeUnits;
    struct Case {
        Units configured;
        std::vector<Units> stages;  // in stage order
        Units buckets;
    };
    // Per-stage units in stage order, expected whenever the configured units are not cpuOnly; in
    // that case buckets always get Units::all.
    const std::vector<Units> own{Units::cpuOnly, Units::all,     Units::cpuAndGPU,          Units::all,
                                 Units::cpuOnly, Units::cpuOnly, Units::cpuAndNeuralEngine, Units::cpuOnly};
    // Only cpuOnly overrides the stages: all eight stages and both bucket models then run on the
    // CPU.
    for (const Case& c : {Case{Units::cpuOnly, std::vector<Units>(8, Units::cpuOnly), Units::cpuOnly},
                          Case{Units::cpuAndGPU, own, Units::all}, Case{Units::all, own, Units::all},
                          Case{Units::cpuAndNeuralEngine, own, Units::all}}) {
        SCOPED_TRACE(static_cast<int>(c.configured));
        StyleTTS2ModelStore store(base(), c.configured);
        EXPECT_FALSE(store.isLoaded());
        store.loadIfNeeded();
        EXPECT_TRUE(store.isLoaded());
        for (std::size_t stage = 0; stage < StyleTTS2ModelStore::stageCount; ++stage) {
            EXPECT_EQ(store.model(Stage(stage))->configuration().computeUnits, c.stages[stage]) << stage;
        }
        // Both token counts are above the range of the default bert and sampler, so these load
        // bucket models.
        EXPECT_EQ(store.bertModel(200)->configuration().computeUnits, c.buckets);
        EXPECT_EQ(store.samplerModel(100)->configuration().computeUnits, c.buckets);
    }
    EXPECT_TRUE(hub_.requests().empty());

    // A second loadIfNeeded on a loaded store returns the same encoder instance and logs nothing
    // from the store, so it reloads nothing.
    StyleTTS2ModelStore store(base(), MLComputeUnits::all);
    store.loadIfNeeded();
    CapturedOutput captured;
    captured.copySystemLog();
    const std::shared_ptr<MLModel> encoder = store.textEncoder();
    store.loadIfNeeded();
    captured.restore();
    EXPECT_EQ(store.textEncoder(), encoder);
    EXPECT_THAT(captured.error(), ::testing::Not(HasSubstr("StyleTTS2ModelStore")));
}

TEST_F(StyleTTS2Store, bucketsAreFetchedAndLoadedOnFirstNeedAndKept) {
    StyleTTS2ModelStore store(base(), MLComputeUnits::all);
    // Before the first load, even repoDir and the bucket accessors throw notInitialized.
    EXPECT_EQ(kindOf([&] { store.repoDir(); }), StyleTTS2Error::Kind::notInitialized);
    EXPECT_EQ(kindOf([&] { store.bertModel(100); }), StyleTTS2Error::Kind::notInitialized);
    EXPECT_EQ(kindOf([&] { store.samplerModel(10); }), StyleTTS2Error::Kind::notInitialized);
    CapturedOutput captured;
    captured.copySystemLog();
    store.loadIfNeeded();
    captured.restore();
    EXPECT_THAT(captured.error(), HasSubstr("Loading StyleTTS2 CoreML models from " + repository().string() +
                                            "\u2026"));
    EXPECT_THAT(captured.error(), HasSubstr("Loaded decoder_upsample_fp16.mlmodelc"));
    EXPECT_THAT(captured.error(), ::testing::ContainsRegex("StyleTTS2 default models loaded in [0-9]+\\.[0-9][0-9]s"));
    EXPECT_EQ(store.repoDir(), repository());
    // The scratch folder starts empty, so the first load downloads the defaults, all from the
    // iteration_3/compiled sub-path.
    EXPECT_THAT(fetched(styleRepository_), Each(StartsWith("iteration_3/compiled/")));

    // Counts up to 57 use the default bert and sampler; 58 is the first count that needs a bucket.
    EXPECT_EQ(store.bertModel(57), store.bert());
    EXPECT_EQ(store.samplerModel(1), store.fusedDiffusionSampler());
    hub_.clearRequests();
    const std::shared_ptr<MLModel> bert64 = store.bertModel(58);
    EXPECT_NE(bert64, store.bert());
    // Fetching bucket 64 requests only the t64 bert and sampler bundles.
    EXPECT_THAT(fetched(styleRepository_), Each(::testing::ContainsRegex("^(bert|fused_diffusion_sampler)_fp16_t64")));
    EXPECT_FALSE(fetched(styleRepository_).empty());
    EXPECT_EQ(store.bertModel(64), bert64);
    // 64 reuses the loaded bucket model, and 65 moves on to the next bucket.
    EXPECT_NE(store.bertModel(65), bert64);
    EXPECT_NE(store.samplerModel(256), store.samplerModel(128));
    // 257 is above the largest bucket, so the error carries the count that was asked for.
    try {
        store.samplerModel(257);
        FAIL() << "257 tokens found a bucket";
    } catch (const StyleTTS2Error& error) {
        EXPECT_EQ(error.kind(), StyleTTS2Error::Kind::noBucketAvailable);
        EXPECT_EQ(error.tokenCount(), 257);
    }
    EXPECT_EQ(StyleTTS2ModelStore::resolveBucket(10), 64);
    EXPECT_EQ(StyleTTS2ModelStore::resolveBucket(256), 256);

    // Unloading keeps the repository: buckets still load, from disk.
    store.unload();
    EXPECT_FALSE(store.isLoaded());
    EXPECT_EQ(kindOf([&] { store.decoderPre(); }), StyleTTS2Error::Kind::notInitialized);
    EXPECT_EQ(kindOf([&] { store.bertModel(57); }), StyleTTS2Error::Kind::notInitialized);
    hub_.clearRequests();
    EXPECT_NE(store.bertModel(58), nullptr);
    EXPECT_TRUE(hub_.requests().empty());
    EXPECT_EQ(store.repoDir(), repository());
}

TEST_F(StyleTTS2Store, aFailedLoadKeepsNothingAndTheNextCallRetries) {
    writeRepository();
    const fs::path program = repository() / "duration_predictor_fp16.mlmodelc" / "model.mil";
    const std::string good = tallowin::test::readFile(program);
    // A corrupt program in one stage makes the whole load fail with corruptedModel, naming that
    // bundle and keeping the underlying message.
    tallowin::test::writeFile(program, "not a program");
    StyleTTS2ModelStore store(base(), MLComputeUnits::all);
    try {
        store.loadIfNeeded();
        FAIL() << "a corrupt stage loaded";
    } catch (const StyleTTS2Error& error) {
        EXPECT_EQ(error.kind(), StyleTTS2Error::Kind::corruptedModel);
        EXPECT_EQ(error.text(), "duration_predictor_fp16.mlmodelc");
        EXPECT_FALSE(error.underlying().empty());
    }
    EXPECT_FALSE(store.isLoaded());
    EXPECT_EQ(kindOf([&] { store.textEncoder(); }), StyleTTS2Error::Kind::notInitialized);
    // Restoring the file lets the next call succeed, and it still needs no download.
    tallowin::test::writeFile(program, good);
    store.loadIfNeeded();
    EXPECT_TRUE(store.isLoaded());
    EXPECT_TRUE(hub_.requests().empty());

    // A repository that lacks one bundle is downloaded before anything loads.
    fs::remove_all(repository() / "decoder_upsample_fp16.mlmodelc");
    StyleTTS2ModelStore fresh(base(), MLComputeUnits::all);
    fresh.loadIfNeeded();
    EXPECT_FALSE(fetched(styleRepository_).empty());
    EXPECT_THAT(fetched(styleRepository_), Each(StartsWith("iteration_3/compiled/decoder_upsample_fp16.mlmodelc/")));
}

TEST_F(StyleTTS2Store, overlappingFirstLoadsDownloadAndLoadOnce) {
    StyleTTS2ModelStore store(base(), MLComputeUnits::all);
    std::shared_ptr<MLModel> first;
    std::shared_ptr<MLModel> second;
    // Two first loads overlap on one store; join() comes before the comparison so the thread's
    // `first` has been written.
    std::thread other([&] {
        store.loadIfNeeded();
        first = store.textEncoder();
    });
    store.loadIfNeeded();
    second = store.textEncoder();
    other.join();
    EXPECT_EQ(first, second);
    const std::string program = "iteration_3/compiled/text_encoder_fp16.mlmodelc/model.mil";
    // The text encoder program was requested exactly once, so the overlapping calls shared one
    // download.
    EXPECT_EQ(hub_.requestCount(FakeModelHub::filePath(styleRepository_, program)), 1u);
}

}  // namespace
}  // namespace sonoscribe
