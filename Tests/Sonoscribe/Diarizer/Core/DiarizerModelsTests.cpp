/*
 * Checks how the two diarizer models, segmentation and embedding, are configured, loaded from
 * local bundles and downloaded through a fake model hub. The download fixture turns offline
 * enforcement off, points a hub environment at a temporary data folder and publishes coded bundles
 * before each test. Its tests cover caching, deleting and re-fetching a corrupt bundle, offline
 * refusal and the folder-name check. Hub request counts and captured error output show which path
 * ran.
 */
#include "Sonoscribe/Diarizer/Core/DiarizerModels.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "Platform/CoreML/MLModelError.hpp"
#include "Sonoscribe/Diarizer/Core/DiarizerError.hpp"
#include "Sonoscribe/DownloadUtils.hpp"
#include "Sonoscribe/Repo.hpp"
#include "Support/CapturedOutput.hpp"
#include "Support/DiarizerBundles.hpp"
#include "Support/FakeModelHub.hpp"
#include "Support/TestSupport.hpp"

using namespace sonoscribe;
namespace fs = std::filesystem;
using tallowin::test::CapturedOutput;
using tallowin::test::FakeModelHub;
using tallowin::test::ScopedEnvironment;
using tallowin::test::TemporaryDirectory;

namespace {

// With CI unset the models may use every compute unit. Any set value, even an empty string, limits
// them to CPU and Neural Engine. Low-precision GPU accumulation stays on in every case.
TEST(DiarizerModelSetConfiguration, CIKeepsTheModelsOffTheGPU) {
    // A null pointer asks the scoped environment to leave CI unset, as the trace label shows.
    for (const char* ci : {static_cast<const char*>(nullptr), "", "true"}) {
        SCOPED_TRACE(ci ? std::string("CI=") + ci : "CI unset");
        const ScopedEnvironment environment("CI", ci);
        const MLModelConfiguration configuration = DiarizerModels::defaultConfiguration();
        EXPECT_EQ(configuration.computeUnits, ci ? MLComputeUnits::cpuAndNeuralEngine : MLComputeUnits::all);
        EXPECT_TRUE(configuration.allowLowPrecisionAccumulationOnGPU);
    }
}

// The configuration passed in, CPU only here, must reach the loaded model unchanged.
TEST(DiarizerModelSetConfiguration, LocalBundlesLoadAsTheyAreWithTheGivenConfiguration) {
    TemporaryDirectory folder;
    test::writeCodedDiarizerBundles(folder.path());
    const fs::path segmentation = folder.path() / ModelNames::Diarizer::segmentationFile;
    const fs::path embedding = folder.path() / ModelNames::Diarizer::embeddingFile;
    MLModelConfiguration cpu;
    cpu.computeUnits = MLComputeUnits::cpuOnly;
    const DiarizerModels models = DiarizerModels::load(segmentation, embedding, cpu);
    // ASSERT rather than EXPECT, so the dereferences below never run on a null model.
    ASSERT_TRUE(models.segmentationModel && models.embeddingModel);
    EXPECT_TRUE(models.segmentationModel->modelDescription().outputDescriptionsByName.contains("segments"));
    EXPECT_TRUE(models.embeddingModel->modelDescription().outputDescriptionsByName.contains("embedding"));
    EXPECT_EQ(models.embeddingModel->configuration().computeUnits, MLComputeUnits::cpuOnly);
    // Only a non-negative compile time is required here; the download test demands a positive one.
    EXPECT_GE(models.compilationDuration, 0.0);

    // The overload without a configuration still throws MLModelError when the embedding bundle is
    // absent.
    EXPECT_THROW(DiarizerModels::load(segmentation, folder.path() / "absent.mlmodelc"), MLModelError);
}

// Publishes a coded diarizer repository into a fake hub, with the hub environment rooted at a
// temporary data folder.
class DiarizerModelSetDownload : public ::testing::Test {
protected:
    // Order matters: offline is switched off, the environment is in place, and only then is the
    // repository published.
    void SetUp() override {
        DownloadUtils::setEnforceOffline(false);
        // Declared last, environment_ is destroyed first, before the staging and data folders and
        // the hub it refers to.
        environment_ = std::make_unique<tallowin::test::HubEnvironment>(hub, data.path());
        test::publishCodedDiarizerRepository(hub, staging.path());
    }
    // The offline flag is set through a static call, so it is reset here and does not carry into
    // the next test.
    void TearDown() override { DownloadUtils::setEnforceOffline(false); }

    // Hub path of the embedding bundle's model.mil, used both to script a bad response and to
    // count requests.
    static std::string embeddingMil() {
        return FakeModelHub::filePath(Repo(Repo::diarizer).remotePath(),
                                      std::string(ModelNames::Diarizer::embeddingFile) + "/model.mil");
    }

    FakeModelHub hub;
    TemporaryDirectory data;
    TemporaryDirectory staging;

private:
    std::unique_ptr<tallowin::test::HubEnvironment> environment_;
};

// A download with no folders given fills the default cache folder under
// data/Sonoscribe/Models/speaker-diarization and reports progress at least once.
TEST_F(DiarizerModelSetDownload, DownloadsIntoTheCacheFolderOnceAndLoadsBoth) {
    const fs::path folder = DiarizerModels::defaultModelsDirectory();
    EXPECT_EQ(folder, data.path() / "Sonoscribe" / "Models" / "speaker-diarization");
    int reports = 0;
    // Both folder arguments are left empty, and the callback only counts progress reports.
    const DiarizerModels models = DiarizerModels::download(std::nullopt, std::nullopt, [&](const auto&) { ++reports; });
    ASSERT_TRUE(models.segmentationModel && models.embeddingModel);
    EXPECT_GT(models.compilationDuration, 0.0);
    EXPECT_GT(reports, 0);
    EXPECT_TRUE(fs::exists(folder / ModelNames::Diarizer::embeddingFile / "model.mil"));

    // Present now: the other entry points (a trailing separator too) load without asking the hub.
    hub.clearRequests();
    // Appending an empty path gives the folder a trailing separator, which must still resolve to
    // the same bundles.
    EXPECT_TRUE(DiarizerModels::load(folder / "").segmentationModel);
    EXPECT_TRUE(DiarizerModels::downloadIfNeeded(folder).embeddingModel);
    EXPECT_TRUE(hub.requests().empty());
}

// The corrupt body is scripted for one request only, so the re-download gets the real file. That
// is why exactly two requests are expected.
TEST_F(DiarizerModelSetDownload, ACorruptBundleIsDeletedAndDownloadedOnceMore) {
    FakeModelHub::Response corrupt;
    corrupt.contentType = "application/octet-stream";
    corrupt.body = "program(1.3) {";
    hub.script(embeddingMil(), corrupt, 1);

    // Error output and a copy of the system log are captured, because the three recovery messages
    // are checked by text and order.
    CapturedOutput captured;
    captured.copySystemLog();
    const DiarizerModels models = DiarizerModels::download();
    captured.restore();

    ASSERT_TRUE(models.segmentationModel && models.embeddingModel);
    EXPECT_EQ(hub.requestCount(embeddingMil()), 2U);
    const std::string logged = captured.error();
    const auto warning = logged.find("[WARN] [Sonoscribe.DiarizerModels] First load failed: ");
    const auto deleting = logged.find("[DiarizerModels] Deleting cache and re-downloading\u2026");
    const auto deleted = logged.find("[DiarizerModels] Successfully deleted corrupted cache at " +
                                     DiarizerModels::defaultModelsDirectory().string());
    ASSERT_NE(warning, std::string::npos) << logged;
    ASSERT_NE(deleting, std::string::npos) << logged;
    ASSERT_NE(deleted, std::string::npos) << logged;
    // The warning comes before the delete notice, which comes before the success line naming the
    // default folder.
    EXPECT_LT(warning, deleting);
    EXPECT_LT(deleting, deleted);
}

// Offline, a bundle that fails to load must throw, keep its corrupt file byte for byte, and send
// nothing to the hub.
TEST_F(DiarizerModelSetDownload, OfflineAFailedLoadLeavesTheFolderAlone) {
    const fs::path folder = data.path() / "speaker-diarization";
    test::writeCodedDiarizerBundles(folder);
    tallowin::test::writeFile(folder / ModelNames::Diarizer::embeddingFile / "model.mil", "program(1.3) {");
    DownloadUtils::setEnforceOffline(true);

    CapturedOutput captured;
    EXPECT_ANY_THROW(DiarizerModels::download(folder));
    captured.restore();

    EXPECT_NE(captured.error().find("[Sonoscribe.DiarizerModels] Offline mode: load failed and re-download blocked. "),
              std::string::npos)
        << captured.error();
    EXPECT_EQ(tallowin::test::readFile(folder / ModelNames::Diarizer::embeddingFile / "model.mil"), "program(1.3) {");
    EXPECT_TRUE(hub.requests().empty());
}

// Only a folder whose own last component is speaker-diarization is accepted, so a child named
// nested is refused too. The check comes before any folder is created or the hub is asked.
TEST_F(DiarizerModelSetDownload, AFolderOfAnotherNameIsRefusedBeforeAnythingHappens) {
    // The sibling the download service would fill and, on a failed load, delete.
    const fs::path sibling = data.path() / "speaker-diarization" / "keep.txt";
    tallowin::test::writeFile(sibling, "mine");
    for (const fs::path& folder : {data.path() / "models", data.path() / "speaker-diarization" / "nested"}) {
        SCOPED_TRACE(folder.string());
        try {
            DiarizerModels::download(folder);
            ADD_FAILURE() << "downloaded into " << folder;
        } catch (const DiarizerError& error) {
            EXPECT_EQ(error.kind(), DiarizerError::Kind::processingFailed);
            EXPECT_EQ(std::string(error.what()),
                      "Processing failed: Diarizer models folder must be named \"speaker-diarization\": " +
                          folder.string());
        }
        // Neither refused folder is created, and the sibling file written earlier keeps its
        // contents.
        EXPECT_FALSE(fs::exists(folder));
    }
    EXPECT_EQ(tallowin::test::readFile(sibling), "mine");
    EXPECT_TRUE(hub.requests().empty());
}

}  // namespace
