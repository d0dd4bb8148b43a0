#include "EngineCore/ASR/NemotronEngine.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "Sonoscribe/ASR/Parakeet/ASRError.hpp"
#include "Sonoscribe/DownloadUtils.hpp"
#include "Sonoscribe/Repo.hpp"
#include "Support/FakeModelHub.hpp"
#include "Support/NemotronMultilingualBundles.hpp"
#include "Support/TestSupport.hpp"

namespace tallowin {
namespace {

namespace fs = std::filesystem;
using Bundles = sonoscribe::test::NemotronMultilingualBundles;

// A model hub with the multilingual variant the engine asks for, and a data folder of the test's own.
struct MultilingualHub {
    MultilingualHub() {
        sonoscribe::DownloadUtils::setEnforceOffline(false);
        environment = std::make_unique<test::HubEnvironment>(hub, data.path());
        Bundles::writeFolder(staging.path() / "variant");
        hub.addFolder(repo, "multilingual/2240ms", staging.path() / "variant");
    }

    test::FakeModelHub hub;
    test::TemporaryDirectory data;
    test::TemporaryDirectory staging;
    const std::string repo = sonoscribe::Repo(sonoscribe::Repo::nemotronMultilingual).remotePath();
    std::unique_ptr<test::HubEnvironment> environment;
};

AsrResult transcribe(NemotronEngine& engine, const std::vector<double>& codes) {
    StatelessAsrContext context;
    return engine.transcribe(Bundles::samples(codes), 16000, context);
}

TEST(NemotronEngine, MultilingualVariantDownloadsItsModelsAndTranscribesEachWindowAfresh) {
    MultilingualHub home;
    NemotronEngine engine(NemotronEngine::Variant::multilingual);
    EXPECT_FALSE(NemotronEngine::multilingualModelsCached());
    std::vector<std::pair<double, std::string>> progress;
    engine.prepare([&](double fraction, std::string_view stage) { progress.emplace_back(fraction, stage); });
    ASSERT_TRUE(engine.isReady());
    EXPECT_TRUE(NemotronEngine::multilingualModelsCached());
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.back().first, 1.0);

    // Every window from a fresh stream: the language tag and text of one never reach the next.
    EXPECT_EQ(transcribe(engine, {0, 61, 5, 0, 7, 0, 0, 0, 9}), (AsrResult{"w5 w7 w9", -1, {}}));
    EXPECT_EQ(transcribe(engine, {5}), (AsrResult{"w5", -1, {}}));
    EXPECT_EQ(transcribe(engine, {}), (AsrResult{"", -1, {}}));

    // A second engine finds the models in place and asks the hub for nothing.
    home.hub.clearRequests();
    NemotronEngine again(NemotronEngine::Variant::multilingual);
    again.prepare({});
    EXPECT_TRUE(again.isReady());
    EXPECT_TRUE(home.hub.requests().empty());
    EXPECT_EQ(transcribe(again, {3}).text, "w3");
}

TEST(NemotronEngine, MultilingualPreparationFailureLeavesTheEngineUnprepared) {
    MultilingualHub home;
    home.hub.script(test::FakeModelHub::listingPath(home.repo, "multilingual/2240ms"),
                    test::FakeModelHub::Response::withStatus(500), -1);
    NemotronEngine engine(NemotronEngine::Variant::multilingual);
    EXPECT_THROW(engine.prepare({}), std::exception);
    EXPECT_FALSE(engine.isReady());
    EXPECT_FALSE(NemotronEngine::multilingualModelsCached());
    // Without models the recogniser refuses the window.
    EXPECT_THROW(transcribe(engine, {5}), sonoscribe::ASRError);
}

}  // namespace
}  // namespace tallowin
