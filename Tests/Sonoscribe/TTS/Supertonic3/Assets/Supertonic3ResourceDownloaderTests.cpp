/*
 * Tests Supertonic3ResourceDownloader against a fake hub that publishes a complete staged model
 * folder, with HOME pointed at a temporary directory. ensureModels() returns the supertonic-3
 * folder under the given or default root. It fetches only those required files of the chosen
 * variant that are absent, and reports hub failures as downloadFailed errors. Voice styles are
 * fetched one file at a time and their shapes are checked when loaded.
 */
#include "Sonoscribe/TTS/Supertonic3/Assets/Supertonic3ResourceDownloader.hpp"

#include <algorithm>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Sonoscribe/ModelNames.hpp"
#include "Sonoscribe/Repo.hpp"
#include "Sonoscribe/Shared/ModelFilePresence.hpp"
#include "Sonoscribe/TTS/Supertonic3/Supertonic3Error.hpp"
#include "Support/CapturedOutput.hpp"
#include "Support/FakeModelHub.hpp"
#include "Support/Supertonic3Bundles.hpp"
#include "Support/TestSupport.hpp"

namespace sonoscribe {
namespace {

namespace fs = std::filesystem;
namespace Names = ModelNames::Supertonic3;
using Downloader = Supertonic3ResourceDownloader;
using tallowin::test::CapturedOutput;
using tallowin::test::FakeModelHub;
using tallowin::test::HubEnvironment;
using tallowin::test::readFile;
using tallowin::test::ScopedEnvironment;
using tallowin::test::TemporaryDirectory;
using tallowin::test::writeFile;
using test::Supertonic3Bundles;
using ::testing::HasSubstr;

// The coded repository on a fake hub, and an empty models root.
class Supertonic3Downloads : public ::testing::Test {
protected:
    // The staged copy only feeds the hub. root_ starts empty, so each test decides what is already
    // present.
    Supertonic3Downloads() {
        Supertonic3Bundles::publish(hub_, Supertonic3Bundles::writeModelFolder(staging_.path() / "supertonic-3"));
    }

    fs::path folder() const { return root_.path() / "supertonic-3"; }
    // Runs body, requires it to throw a downloadFailed Supertonic3Error and returns its message.
    // If nothing is thrown, it records a failure and returns an empty string.
    std::string failure(const std::function<void()>& body) {
        try {
            body();
        } catch (const Supertonic3Error& error) {
            EXPECT_EQ(error.kind(), Supertonic3Error::Kind::downloadFailed);
            return error.what();
        }
        ADD_FAILURE() << "no failure";
        return {};
    }

    TemporaryDirectory staging_;
    TemporaryDirectory root_;
    TemporaryDirectory home_;
    FakeModelHub hub_;
    HubEnvironment environment_{hub_};
    // Redirects HOME so the default models root lands inside home_ and can be checked.
    ScopedEnvironment homeVariable_{"HOME", home_.path().c_str()};
    const std::string repo_ = Repo(Repo::supertonic3).remotePath();
};

TEST_F(Supertonic3Downloads, CompleteFoldersNeedNoHub) {
    Supertonic3Bundles::writeModelFolder(folder());
    // A complete folder satisfies the default variant, dyn-int8 and ane-int8 without a single hub
    // request.
    for (const std::optional<std::string>& variant :
         {std::optional<std::string>(), std::optional<std::string>("dyn-int8"),
          std::optional<std::string>("ane-int8")}) {
        CapturedOutput captured;
        captured.copySystemLog();
        EXPECT_EQ(Downloader::ensureModels(root_.path(), variant), folder());
        captured.restore();
        EXPECT_THAT(captured.error(), HasSubstr("Supertonic-3 assets found in cache at " + folder().string()));
    }
    EXPECT_TRUE(hub_.requests().empty());
    EXPECT_FALSE(fs::exists(home_.path() / ".cache"));  // the default root is neither used nor created
}

TEST_F(Supertonic3Downloads, FetchesWhatIsMissingOrIncomplete) {
    const fs::path staged = staging_.path() / "supertonic-3";
    // Counts the regular files under a bundle, including subfolders, to predict how many downloads
    // a case needs.
    const auto files = [](const fs::path& bundle) {
        return static_cast<std::size_t>(
            std::count_if(fs::recursive_directory_iterator(bundle), fs::recursive_directory_iterator(),
                          [](const fs::directory_entry& e) { return e.is_regular_file(); }));
    };
    std::size_t bucketFiles = 0;
    for (std::int64_t bucket : Names::aneBuckets)
        bucketFiles += files(staged / Names::vectorEstimatorFileFor("int8", bucket));
    // fetched counts file requests; the empty-folder row needs everything and is not counted.
    // Removing the variants folder makes ane-int8 fetch exactly the bucket files. A vocoder bundle
    // holding only metadata.json fetches every other file in it, so presence is judged file by
    // file rather than by the bundle folder.
    const struct {
        const char* name;
        std::function<void()> prepare;
        std::optional<std::string> variant;
        std::size_t fetched;  // files; 0: not counted
    } cases[] = {
        {"an empty folder", [] {}, "ane-int8", 0},
        {"the default estimator without the buckets",
         [&] {
             Supertonic3Bundles::writeModelFolder(folder());
             fs::remove_all(folder() / Names::variantsSubdir);
         },
         "ane-int8", bucketFiles},
        {"a bundle that is only its metadata",
         [&] {
             Supertonic3Bundles::writeModelFolder(folder());
             fs::remove_all(folder() / Names::vocoderFile);
             writeFile(folder() / Names::vocoderFile / "metadata.json",
                       readFile(staged / Names::vocoderFile / "metadata.json"));
         },
         std::nullopt, files(staged / Names::vocoderFile) - 1},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        fs::remove_all(folder());
        row.prepare();
        hub_.clearRequests();
        CapturedOutput captured;
        captured.copySystemLog();
        EXPECT_EQ(Downloader::ensureModels(root_.path(), row.variant), folder());
        captured.restore();
        EXPECT_THAT(captured.error(), HasSubstr("Downloading Supertonic-3 CoreML assets from HuggingFace\u2026"));
        // Whatever the starting state, afterwards the folder holds every file the variant
        // requires.
        EXPECT_TRUE(ModelFilePresence::allModelFilesPresent(folder(), Names::requiredFiles(row.variant)));
        if (row.fetched != 0) {
            EXPECT_EQ(hub_.fileRequestCount(), row.fetched);
        }
    }
}

TEST_F(Supertonic3Downloads, DefaultRootAndFailures) {
    const fs::path defaultFolder = home_.path() / ".cache" / "sonoscribe" / "Models" / "supertonic-3";
    // With no root given, the models go to HOME/.cache/sonoscribe/Models/supertonic-3.
    EXPECT_EQ(Downloader::ensureModels(std::nullopt, std::nullopt), defaultFolder);
    EXPECT_TRUE(fs::exists(defaultFolder / Names::vocoderFile / "model.mil"));

    // A hub with nothing published fails the download. With only one file published, the failure
    // names a required file that is still absent.
    FakeModelHub empty;
    HubEnvironment elsewhere(empty);
    EXPECT_THAT(failure([&] { Downloader::ensureModels(root_.path(), "dyn-int8"); }),
                HasSubstr("Supertonic3 download failed: "));
    empty.addFile(repo_, "TextEncoder.mlmodelc/model.mil", "x");
    EXPECT_THAT(failure([&] { Downloader::ensureModels(root_.path(), std::nullopt); }),
                ::testing::StartsWith("Supertonic3 download failed: Model file not found: "));
}

TEST_F(Supertonic3Downloads, VoiceStyles) {
    const fs::path m1 = folder() / "voice_styles" / "M1.json";
    // Only the requested voice's JSON is downloaded, with one file request. Loading it afterwards
    // reuses the file without another request.
    EXPECT_EQ(Downloader::downloadVoiceStyle(Supertonic3Voice::m1, root_.path()), m1);
    EXPECT_EQ(hub_.fileRequestCount(), 1U);  // F2 is listed but not fetched
    EXPECT_FALSE(fs::exists(folder() / "voice_styles" / "F2.json"));
    const Supertonic3VoiceStyle style = Downloader::loadVoiceStyle(Supertonic3Voice::m1, root_.path());
    EXPECT_EQ(style.name, "M1");
    EXPECT_EQ(hub_.fileRequestCount(), 1U);

    // A voice the hub lacks leaves no file, and the download fails after the fetch step.
    EXPECT_EQ(failure([&] { Downloader::downloadVoiceStyle(Supertonic3Voice::m3, root_.path()); }),
              "Supertonic3 download failed: voice M3 missing after download");
    // A failing voice_styles listing surfaces as a download error prefixed with the voice name.
    hub_.script(FakeModelHub::listingPath(repo_, "voice_styles"), FakeModelHub::Response::withStatus(500), -1);
    EXPECT_THAT(failure([&] { Downloader::downloadVoiceStyle(Supertonic3Voice::f2, root_.path()); }),
                ::testing::StartsWith("Supertonic3 download failed: voice F2: "));

    // A present file is read as it is, without the hub.
    writeFile(folder() / "voice_styles" / "F4.json", Supertonic3Bundles::voiceStyleJson({1, 50, 256}, {1, 8, 8}));
    hub_.clearRequests();
    // The locally written style has shapes the loader rejects. The error names style_dp, and the
    // hub gets no request.
    try {
        Downloader::loadVoiceStyle(Supertonic3Voice::f4, root_.path());
        FAIL() << "loaded a wrong shape";
    } catch (const Supertonic3Error& error) {
        EXPECT_EQ(error.kind(), Supertonic3Error::Kind::voiceStyleShapeMismatch);
        EXPECT_EQ(error.text(), "style_dp");
    }
    EXPECT_TRUE(hub_.requests().empty());
}

}  // namespace
}  // namespace sonoscribe
