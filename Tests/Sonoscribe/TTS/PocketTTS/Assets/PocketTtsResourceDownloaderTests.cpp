/*
 * Tests the Pocket TTS downloader against a fake model hub. It covers which hub paths are skipped,
 * fetching a pack for one precision while removing the other precision's step model, keeping a
 * cached pack while backfilling bos_before_voice.bin, fetching voices by a cleaned name, and
 * fetching the Mimi encoder once. A pack is staged once per suite and served on a fresh hub before
 * each test. Request counts on the hub show exactly what each call fetched.
 */
#include "Sonoscribe/TTS/PocketTTS/Assets/PocketTtsResourceDownloader.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "Sonoscribe/ModelNames.hpp"
#include "Sonoscribe/Repo.hpp"
#include "Sonoscribe/Shared/AssetDownloader.hpp"
#include "Sonoscribe/TTS/PocketTTS/PocketTTSError.hpp"
#include "Support/CapturedOutput.hpp"
#include "Support/FakeModelHub.hpp"
#include "Support/PocketTtsBundles.hpp"
#include "Support/TestSupport.hpp"

namespace sonoscribe {
namespace {

namespace fs = std::filesystem;
using Downloader = PocketTtsResourceDownloader;
using tallowin::test::FakeModelHub;
using tallowin::test::TemporaryDirectory;
using test::PocketTtsBundles;

TEST(PocketTtsResourceDownloaderSkip, LeavesOutPackagesFinderFilesSamplesAndConstantsFolders) {
    for (const std::string& path : PocketTtsBundles::skippedHubPaths()) EXPECT_TRUE(Downloader::shouldSkipAsset(path));
    // A path is skipped if it ends in .mlpackage or has a component named exactly constants, even
    // after an empty component. constants_bin, my_constants, .mlmodelc files and a .wav.txt file
    // are all kept.
    for (const char* path : {"v2.1/english/cond_prefill.mlpackage", "constants", "v2.1//constants/x"}) {
        EXPECT_TRUE(Downloader::shouldSkipAsset(path)) << path;
    }
    for (const char* path : {"v2.1/english/constants_bin/bos_emb.bin", "v2.1/english/cond_prefill.mlmodelc/model.mil",
                             "v2.1/english/my_constants/x.bin", "v2.1/english/verify.wav.txt"}) {
        EXPECT_FALSE(Downloader::shouldSkipAsset(path)) << path;
    }
}

class PocketTtsResourceDownloaderTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        staging_ = new TemporaryDirectory();
        test::PocketTtsPackOptions options;
        // Leaving bos_before_voice.bin out of the staged pack lets the backfill path run against a
        // cache that lacks it.
        options.bosBeforeVoiceLength.reset();  // an older pack
        PocketTtsBundles::writeEnglishPack(staging_->path() / "english", options);
        PocketTtsBundles::writeMimiEncoder(staging_->path() / "encoder.mlmodelc");
    }
    static void TearDownTestSuite() { delete staging_; }

    void SetUp() override {
        // Runs before each test because each test has its own hub, whose files and request counts
        // start empty.
        PocketTtsBundles::servePack(hub, staging_->path() / "english", staging_->path() / "encoder.mlmodelc");
    }

    fs::path languageRoot() const { return base.path() / "Models" / "pocket-tts" / "v2.1" / "english"; }
    // A cached pack of both precisions, without "bos_before_voice.bin".
    void cachePack() const {
        fs::create_directories(languageRoot());
        fs::copy(staging_->path() / "english", languageRoot(), fs::copy_options::recursive);
        // Copies the step model under the other precision's name, so the cache holds both
        // precisions.
        fs::copy(languageRoot() / ModelNames::PocketTTS::flowlmStepFile,
                 languageRoot() / ModelNames::PocketTTS::flowlmStepV2File, fs::copy_options::recursive);
    }
    std::size_t requestsFor(const std::string& path) const {
        return hub.requestCount(FakeModelHub::filePath(Repo(Repo::pocketTts).remotePath(), path));
    }

    FakeModelHub hub;
    TemporaryDirectory base;
    static TemporaryDirectory* staging_;

private:
    // Built from hub, which is declared earlier and so already exists when this member is
    // initialised.
    tallowin::test::HubEnvironment environment_{hub};
};

TemporaryDirectory* PocketTtsResourceDownloaderTest::staging_ = nullptr;

TEST_F(PocketTtsResourceDownloaderTest, DownloadsAPackOfOnePrecisionAndDropsTheOther) {
    int reports = 0;
    const fs::path root = Downloader::ensureModels(PocketTtsLanguage::english, base.path(), PocketTtsPrecision::int8,
                                                   [&](const DownloadProgress&) { ++reports; });
    EXPECT_EQ(root, languageRoot());
    EXPECT_GT(reports, 0);
    for (const std::string& name : ModelNames::PocketTTS::requiredModels(PocketTtsPrecision::int8)) {
        EXPECT_TRUE(fs::exists(root / name)) << name;
    }
    // flowlmStepFile belongs to fp16, so an int8 download leaves it out.
    EXPECT_FALSE(fs::exists(root / ModelNames::PocketTTS::flowlmStepFile));
    for (const std::string& path : PocketTtsBundles::skippedHubPaths()) EXPECT_EQ(requestsFor(path), 0u) << path;
    EXPECT_FALSE(fs::exists(root / "constants_bin" / "bos_before_voice.bin"));  // no backfill after a download

    // The other precision: only its missing step model is fetched, and the int8 one goes.
    hub.clearRequests();
    Downloader::ensureModels(PocketTtsLanguage::english, base.path(), PocketTtsPrecision::fp16);
    EXPECT_EQ(requestsFor("v2.1/english/constants_bin/tokenizer.model"), 0u);
    EXPECT_EQ(requestsFor("v2.1/english/flowlm_step.mlmodelc/model.mil"), 1u);
    EXPECT_TRUE(fs::exists(root / ModelNames::PocketTTS::flowlmStepFile));
    EXPECT_FALSE(fs::exists(root / ModelNames::PocketTTS::flowlmStepV2File));
}

TEST_F(PocketTtsResourceDownloaderTest, ACachedPackIsKeptWholeAndBackfillsItsVoiceStart) {
    cachePack();
    const std::string bos = "v2.1/english/constants_bin/bos_before_voice.bin";
    const std::string repo = Repo(Repo::pocketTts).remotePath();
    hub.addFile(repo, bos, PocketTtsBundles::floatBytes(std::vector<float>(1024, 1)));
    // The scripted 404 answers the first request only. The later int8 call receives the real file,
    // which gives a request count of two.
    hub.script(FakeModelHub::filePath(repo, bos), FakeModelHub::Response::withStatus(404));
    tallowin::test::CapturedOutput output;
    // A failed backfill is only reported on stderr; the root is still returned and the cached pack
    // is used.
    EXPECT_EQ(Downloader::ensureModels(PocketTtsLanguage::english, base.path(), PocketTtsPrecision::fp16),
              languageRoot());
    output.restore();
    EXPECT_NE(output.error().find("Failed to backfill bos_before_voice.bin for english: Unexpected response (status "
                                  "404) while downloading bos_before_voice.bin (english). Cloned-voice v1 prefill "
                                  "will fail until this file is available; shipped snapshot voices are unaffected."),
              std::string::npos)
        << output.error();
    EXPECT_TRUE(fs::exists(languageRoot() / ModelNames::PocketTTS::flowlmStepV2File));  // both precisions stay

    Downloader::ensureModels(PocketTtsLanguage::english, base.path(), PocketTtsPrecision::int8);
    // 1024 floats of 4 bytes each, fetched on the second try.
    EXPECT_EQ(fs::file_size(languageRoot() / "constants_bin" / "bos_before_voice.bin"), 4096u);
    EXPECT_EQ(requestsFor(bos), 2u);
    EXPECT_EQ(hub.fileRequestCount(), 2u);  // nothing else of the pack
}

TEST_F(PocketTtsResourceDownloaderTest, FetchesVoicesByTheirCleanedName) {
    cachePack();
    fs::remove(languageRoot() / "constants_bin" / "alba.safetensors");
    // al-ba cleans to alba, whose file was removed from the cache, so it must come from the hub.
    const PocketTtsVoiceData voice = Downloader::ensureVoice("al-ba", PocketTtsLanguage::english, languageRoot());
    ASSERT_TRUE(voice.cacheSnapshot);
    EXPECT_EQ(voice.cacheSnapshot->layers.size(), 6u);
    EXPECT_EQ(requestsFor("v2.1/english/constants_bin/alba.safetensors"), 1u);
    // The voice is already cached under the cleaned name, so the hub sees no further file request.
    Downloader::ensureVoice("alba", PocketTtsLanguage::english, languageRoot());
    EXPECT_EQ(hub.fileRequestCount(), 1u);

    try {
        // A name with nothing left after cleaning is refused with a PocketTTSError quoting the raw
        // input.
        Downloader::ensureVoice("-?!", PocketTtsLanguage::english, languageRoot());
        ADD_FAILURE() << "an empty voice name was accepted";
    } catch (const PocketTTSError& error) {
        EXPECT_EQ(error.payload(), "Invalid voice name: -?!");
    }
    try {
        // A hub 404 surfaces as the downloader's error, carrying the status and a description of
        // the voice and language. No file is left behind.
        Downloader::ensureVoice("marius", PocketTtsLanguage::english, languageRoot());
        ADD_FAILURE() << "a voice the hub lacks was loaded";
    } catch (const AssetDownloader::Error& error) {
        EXPECT_EQ(error.statusCode(), 404);
        EXPECT_EQ(error.description(), "marius voice prompt (english)");
    }
    EXPECT_FALSE(fs::exists(languageRoot() / "constants_bin" / "marius.safetensors"));
}

TEST_F(PocketTtsResourceDownloaderTest, FetchesTheMimiEncoderOnceAtTheRepositoryRoot) {
    // The encoder sits at the pocket-tts root, beside the version folder rather than inside it.
    const fs::path encoder = Downloader::ensureMimiEncoder(base.path());
    EXPECT_EQ(encoder, base.path() / "Models" / "pocket-tts" / "mimi_encoderv2.mlmodelc");
    EXPECT_TRUE(fs::exists(encoder / "model.mil"));
    hub.clearRequests();
    // The second call finds the encoder on disk and makes no requests at all.
    EXPECT_EQ(Downloader::ensureMimiEncoder(base.path()), encoder);
    EXPECT_TRUE(hub.requests().empty());
}

}  // namespace
}  // namespace sonoscribe
