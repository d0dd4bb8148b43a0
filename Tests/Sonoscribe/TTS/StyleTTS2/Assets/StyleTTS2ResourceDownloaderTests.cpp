/*
 * Tests the StyleTTS2 resource downloader against the fake hub. Default models come from the
 * iteration_3/compiled sub-path into base/styletts2. Token-count buckets come from the
 * repository's top level and fetch only the bundles that are not yet complete. The lexicon cache
 * and the G2P assets always go to the kokoro folder under the fixture's default root. Each test
 * checks completeness with ModelFilePresence and reads the hub's request record to show which
 * calls download nothing. It also checks the log lines, and the error kinds and texts when the hub
 * is scripted to fail.
 */
#include "Sonoscribe/TTS/StyleTTS2/Assets/StyleTTS2ResourceDownloader.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Sonoscribe/Shared/ModelFilePresence.hpp"
#include "Sonoscribe/TTS/StyleTTS2/StyleTTS2Error.hpp"
#include "Support/CapturedOutput.hpp"
#include "Support/FakeModelHub.hpp"
#include "Support/StyleTTS2Fixtures.hpp"

namespace sonoscribe {
namespace {

namespace fs = std::filesystem;
using Downloader = StyleTTS2ResourceDownloader;
using tallowin::test::CapturedOutput;
using tallowin::test::FakeModelHub;
using tallowin::test::errorText;
using ::testing::Each;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The eight bundles a default download must leave complete.
const std::vector<std::string> kDefaultBundles{
    "text_encoder_fp16.mlmodelc",      "bert_fp16.mlmodelc",           "ref_encoder_fp16.mlmodelc",
    "fused_diffusion_sampler_fp16.mlmodelc", "duration_predictor_fp16.mlmodelc", "fused_f0n_har_source.mlmodelc",
    "decoder_pre_fp16.mlmodelc",       "decoder_upsample_fp16.mlmodelc",
};

class StyleTTS2Download : public test::StyleTTS2HubTest {
protected:
    fs::path base() const { return scratch_.path() / "base"; }
};

TEST_F(StyleTTS2Download, defaultModelsComeFromTheSubPathOnceIntoTheBaseFolder) {
    const fs::path folder = Downloader::ensureDefaultModels(base());
    EXPECT_EQ(folder, base() / "styletts2");
    for (const std::string& name : kDefaultBundles) EXPECT_TRUE(ModelFilePresence::compiledBundleComplete(folder / name));
    EXPECT_THAT(fetched(styleRepository_), Each(StartsWith("iteration_3/compiled/")));

    CapturedOutput captured;
    captured.copySystemLog();
    hub_.clearRequests();
    // Every bundle is complete, so the second call makes no request.
    EXPECT_EQ(Downloader::ensureDefaultModels(base()), folder);
    EXPECT_TRUE(hub_.requests().empty());
    // A bundle that lost a file is incomplete: only that file is fetched again.
    fs::remove(folder / "decoder_upsample_fp16.mlmodelc" / "model.mil");
    Downloader::ensureDefaultModels(base());
    EXPECT_EQ(fetched(styleRepository_),
              (std::vector<std::string>{"iteration_3/compiled/decoder_upsample_fp16.mlmodelc/model.mil"}));
    captured.restore();
    EXPECT_THAT(captured.error(), HasSubstr("StyleTTS2 default models found in cache at " + folder.string()));
    EXPECT_THAT(captured.error(),
                HasSubstr("Downloading StyleTTS2 LibriTTS models (iteration_3) from HuggingFace\u2026"));

    // With no argument, the default root from the fixture is used as the base folder.
    EXPECT_EQ(Downloader::ensureDefaultModels(), defaultRoot() / "styletts2");
    EXPECT_TRUE(ModelFilePresence::compiledBundleComplete(defaultRoot() / "styletts2" / "bert_fp16.mlmodelc"));

    // The folder was removed, so the download must list iteration_3/compiled, which now answers
    // 500 and ends in downloadFailed.
    hub_.script(FakeModelHub::listingPath(styleRepository_, "iteration_3/compiled"),
                FakeModelHub::Response::withStatus(500), -1);
    fs::remove_all(folder);
    try {
        Downloader::ensureDefaultModels(base());
        FAIL() << "downloaded from a failing hub";
    } catch (const StyleTTS2Error& error) {
        EXPECT_EQ(error.kind(), StyleTTS2Error::Kind::downloadFailed);
        EXPECT_THAT(error.what(), StartsWith("StyleTTS2 download failed: "));
    }
}

TEST_F(StyleTTS2Download, bucketsFetchOnlyTheirMissingBundlesFromTheTopLevel) {
    const fs::path folder = base() / "styletts2";
    try {
        // 96 is no bucket size; the call throws noBucketAvailable with the count before making any
        // hub request.
        Downloader::ensureBucket(96, folder);
        FAIL() << "bucket 96 accepted";
    } catch (const StyleTTS2Error& error) {
        EXPECT_EQ(error.kind(), StyleTTS2Error::Kind::noBucketAvailable);
        EXPECT_EQ(error.tokenCount(), 96);
    }
    EXPECT_TRUE(hub_.requests().empty());

    // Copies one complete t64 bert bundle into place, so only the t64 sampler bundle is missing.
    test::writeStyleTTS2BucketBundles(scratch_.path() / "local", 64);
    fs::create_directories(folder);
    fs::copy(scratch_.path() / "local" / "bert_fp16_t64.mlmodelc", folder / "bert_fp16_t64.mlmodelc",
             fs::copy_options::recursive);
    CapturedOutput captured;
    captured.copySystemLog();
    Downloader::ensureBucket(64, folder);
    EXPECT_FALSE(fetched(styleRepository_).empty());
    // Bucket files come from the repository's top level, without the iteration_3/compiled prefix.
    EXPECT_THAT(fetched(styleRepository_), Each(StartsWith("fused_diffusion_sampler_fp16_t64.mlmodelc/")));
    EXPECT_TRUE(ModelFilePresence::compiledBundleComplete(folder / "fused_diffusion_sampler_fp16_t64.mlmodelc"));
    hub_.clearRequests();
    Downloader::ensureBucket(64, folder);
    EXPECT_TRUE(hub_.requests().empty());
    captured.restore();
    const std::string log = captured.error();
    // "1 bundles" counts only the missing bundle. find equal to rfind means the line appears once,
    // so the second, complete call logs no fetch.
    EXPECT_THAT(log, HasSubstr("Fetching StyleTTS2 bucket T=64 (1 bundles)"));
    EXPECT_EQ(log.find("Fetching StyleTTS2 bucket"), log.rfind("Fetching StyleTTS2 bucket"));

    // A 404 on the t128 bert listing becomes downloadFailed, naming both the bucket and the
    // bundle.
    hub_.script(FakeModelHub::listingPath(styleRepository_, "bert_fp16_t128.mlmodelc"),
                FakeModelHub::Response::withStatus(404), -1);
    try {
        Downloader::ensureBucket(128, folder);
        FAIL() << "bucket 128 fetched from a failing hub";
    } catch (const StyleTTS2Error& error) {
        EXPECT_EQ(error.kind(), StyleTTS2Error::Kind::downloadFailed);
        EXPECT_THAT(error.text(), StartsWith("bucket T=128 bundle bert_fp16_t128.mlmodelc \u2014 "));
    }
}

TEST_F(StyleTTS2Download, lexiconAndG2PAssetsLiveUnderTheDefaultRoot) {
    const fs::path kokoro = defaultRoot() / "kokoro";
    EXPECT_EQ(Downloader::ensureLexiconCache(), kokoro);
    // The lexicon cache is a single file fetched from the kokoro repository; a second call finds
    // it and requests nothing.
    EXPECT_EQ(fetched(kokoroRepository_), (std::vector<std::string>{"us_lexicon_cache.json"}));
    hub_.clearRequests();
    EXPECT_EQ(Downloader::ensureLexiconCache(), kokoro);
    EXPECT_TRUE(hub_.requests().empty());

    CapturedOutput captured;
    captured.copySystemLog();
    Downloader::ensureG2PAssets(base());
    for (const char* name : {"G2PEncoder.mlmodelc", "G2PDecoder.mlmodelc"}) {
        EXPECT_TRUE(ModelFilePresence::compiledBundleComplete(kokoro / name));
    }
    EXPECT_TRUE(fs::exists(kokoro / "g2p_vocab.json"));
    // The base argument does not move the G2P assets: they go under the default root, and nothing
    // is made under base.
    EXPECT_FALSE(fs::exists(base() / "kokoro"));
    hub_.clearRequests();
    Downloader::ensureG2PAssets(base());
    EXPECT_TRUE(hub_.requests().empty());
    captured.restore();
    const std::string log = captured.error();
    const std::string line = "Downloading kokoro G2P CoreML assets (g2p-only variant) from HuggingFace\u2026";
    EXPECT_THAT(log, HasSubstr(line));
    // The download line is logged once across both calls, so the second call found the assets
    // complete.
    EXPECT_EQ(log.find(line), log.rfind(line));

    // With the kokoro folder gone, the lexicon file answers 404 and the repository's root listing
    // answers 500. Both calls then fail, each with its own prefix.
    fs::remove_all(kokoro);
    hub_.script(FakeModelHub::filePath(kokoroRepository_, "us_lexicon_cache.json"),
                FakeModelHub::Response::withStatus(404), -1);
    hub_.script(FakeModelHub::listingPath(kokoroRepository_, ""), FakeModelHub::Response::withStatus(500), -1);
    const std::string lexiconFailure = errorText([] { Downloader::ensureLexiconCache(); });
    EXPECT_THAT(lexiconFailure, StartsWith("StyleTTS2 download failed: us_lexicon_cache.json: "));
    EXPECT_THAT(lexiconFailure, HasSubstr("404"));
    EXPECT_THAT(errorText([] { Downloader::ensureG2PAssets(); }),
                StartsWith("StyleTTS2 download failed: kokoro G2P assets: "));
}

}  // namespace
}  // namespace sonoscribe
