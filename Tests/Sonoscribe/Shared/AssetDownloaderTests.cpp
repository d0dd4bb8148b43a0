/*
 * Exercises AssetDownloader against a FakeModelHub that serves registered files and scripted
 * responses. ensure fetches a descriptor's URL into its destination in either transfer mode, data
 * or file. It creates missing folders and replaces an older copy. It skips the request when the
 * destination exists and skipping is allowed. Any failure leaves the previous copy and no
 * ".partial-" file behind. fetchData returns the body for any 2xx status and throws otherwise.
 */
#include "Sonoscribe/Shared/AssetDownloader.hpp"

#include <gtest/gtest.h>

#include "Sonoscribe/Shared/AppLogger.hpp"
#include "Support/FakeModelHub.hpp"
#include "Support/TestSupport.hpp"

namespace sonoscribe {
namespace {

namespace fs = std::filesystem;
using tallowin::test::FakeModelHub;
using tallowin::test::readFile;
using tallowin::test::TemporaryDirectory;
using tallowin::test::writeFile;

class AssetDownloaderTests : public ::testing::Test {
protected:
    // Only the hub path, the skip flag and the mode vary. The label "voice af_heart" and the
    // destination under voices/ are fixed, and the error-message test relies on that label.
    AssetDownloader::Descriptor descriptor(const std::string& path, bool skipIfExists,
                                           AssetDownloader::TransferMode mode) const {
        return {"voice af_heart", hub.baseURL() + FakeModelHub::filePath(repo, path), folder.path() / "voices/af_heart.bin",
                skipIfExists, std::move(mode)};
    }
    // Counts files whose names contain ".partial-" anywhere under the folder. Zero after each call
    // means the temporary download file was removed on both success and failure.
    std::size_t leftovers() const {
        std::size_t count = 0;
        for (const auto& entry : fs::recursive_directory_iterator(folder.path())) {
            count += entry.path().filename().string().find(".partial-") != std::string::npos ? 1 : 0;
        }
        return count;
    }

    FakeModelHub hub;
    TemporaryDirectory folder;
    HTTPSession session;
    AppLogger logger{"AssetDownloaderTests"};
    const std::string repo = "Tindermoorlabs/kokoro-82m-coreml";
};

TEST_F(AssetDownloaderTests, downloadsCreatesFoldersAndReplacesInBothModes) {
    hub.addFile(repo, "voices/af_heart.bin", "voice-v2");
    for (const AssetDownloader::TransferMode& mode :
         {AssetDownloader::TransferMode::data(AssetDownloader::defaultDataWriter()),
          AssetDownloader::TransferMode::file(AssetDownloader::defaultFileMover())}) {
        const AssetDownloader::Descriptor asset = descriptor("voices/af_heart.bin", false, mode);
        // Deleting voices/ before each mode forces ensure to recreate the parent directory.
        fs::remove_all(folder.path() / "voices");
        EXPECT_EQ(AssetDownloader::ensure(asset, session, logger), asset.destinationURL);
        EXPECT_EQ(readFile(asset.destinationURL), "voice-v2");

        // Writing an older body first shows that skipIfExists=false downloads again and overwrites
        // the file.
        writeFile(asset.destinationURL, "voice-v1");
        AssetDownloader::ensure(asset, session, logger);
        EXPECT_EQ(readFile(asset.destinationURL), "voice-v2");
        EXPECT_EQ(leftovers(), 0U);
    }
}

TEST_F(AssetDownloaderTests, existingAssetIsKeptWithoutRequestWhenAllowed) {
    const AssetDownloader::Descriptor asset =
        descriptor("voices/af_heart.bin", true, AssetDownloader::TransferMode::data(AssetDownloader::defaultDataWriter()));
    // Existence alone is enough to skip. An empty directory at the destination counts, and no
    // request reaches the hub.
    fs::create_directories(asset.destinationURL);  // even an empty folder counts
    EXPECT_EQ(AssetDownloader::ensure(asset, session, logger), asset.destinationURL);
    EXPECT_TRUE(hub.requests().empty());
}

TEST_F(AssetDownloaderTests, failedDownloadLeavesThePreviousCopy) {
    hub.addFile(repo, "voices/af_heart.bin", "voice-v2");
    const std::string path = FakeModelHub::filePath(repo, "voices/af_heart.bin");
    for (const AssetDownloader::TransferMode& mode :
         {AssetDownloader::TransferMode::data(AssetDownloader::defaultDataWriter()),
          AssetDownloader::TransferMode::file(AssetDownloader::defaultFileMover())}) {
        const AssetDownloader::Descriptor asset = descriptor("voices/af_heart.bin", false, mode);
        writeFile(asset.destinationURL, "voice-v1");

        // A 404 makes ensure throw AssetDownloader::Error carrying both the status and the
        // descriptor's label.
        hub.script(path, FakeModelHub::Response::withStatus(404));
        // This swallows the error line the logger writes for the failed download.
        testing::internal::CaptureStderr();
        try {
            AssetDownloader::ensure(asset, session, logger);
            FAIL();
        } catch (const AssetDownloader::Error& error) {
            EXPECT_EQ(error.statusCode(), 404);
            EXPECT_STREQ(error.what(), "Unexpected response (status 404) while downloading voice af_heart");
        }
        testing::internal::GetCapturedStderr();

        FakeModelHub::Response truncated;
        truncated.body = "voice-v2";
        // The scripted body stops early. That surfaces as HTTPError from the transfer rather than
        // as a status error, and it must still leave "voice-v1" in place.
        truncated.truncateAfter = 3;
        hub.script(path, truncated);
        EXPECT_THROW(AssetDownloader::ensure(asset, session, logger), HTTPError);
        EXPECT_EQ(readFile(asset.destinationURL), "voice-v1");
        EXPECT_EQ(leftovers(), 0U);
    }
}

TEST_F(AssetDownloaderTests, successMeansAStatusFrom200To299) {
    hub.addFile(repo, "lexicon.json", "{}");
    const std::string path = FakeModelHub::filePath(repo, "lexicon.json");
    // 299 is the top of the success range, so the scripted body is returned as is.
    hub.script(path, FakeModelHub::Response::json("{\"partial\":true}", 299));
    EXPECT_EQ(AssetDownloader::fetchData(hub.baseURL() + path, "lexicon", session, logger), "{\"partial\":true}");
    hub.script(path, FakeModelHub::Response::json("{}", 300));
    // 300 throws. The fetch on the next line gets the registered "{}", which shows that a scripted
    // response is used for one request only.
    EXPECT_THROW(AssetDownloader::fetchData(hub.baseURL() + path, "lexicon", session, logger), AssetDownloader::Error);
    EXPECT_EQ(AssetDownloader::fetchData(hub.baseURL() + path, "lexicon", session, logger), "{}");
    // No authorization header is sent when fetchData is called without credentials.
    EXPECT_FALSE(hub.requests().back().header("authorization"));
}

}  // namespace
}  // namespace sonoscribe
