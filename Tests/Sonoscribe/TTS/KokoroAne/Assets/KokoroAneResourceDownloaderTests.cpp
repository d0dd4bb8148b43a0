/*
 * Tests KokoroAneResourceDownloader against a fake model hub. It covers whole model folders for
 * the English and Mandarin variants, single voice packs, the Mandarin pinyin, jieba HMM and g2pW
 * assets, and the shared English G2P files. Each ensure call fetches only what is missing under
 * the given folder, or under HOME's model cache by default, so a repeat call makes no requests.
 * Voice packs and pinyin tables throw when a fetch fails. The jieba HMM and g2pW helpers return
 * nullopt and log a warning instead. The fixture supplies hub_, repository_, scratch_ and
 * fetched(), which lists the repository paths requested.
 */
#include "Sonoscribe/TTS/KokoroAne/Assets/KokoroAneResourceDownloader.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Sonoscribe/Shared/AssetDownloader.hpp"
#include "Sonoscribe/TTS/KokoroAne/KokoroAneError.hpp"
#include "Support/CapturedOutput.hpp"
#include "Support/FakeModelHub.hpp"
#include "Support/KokoroFixtures.hpp"

namespace sonoscribe {
namespace {

namespace fs = std::filesystem;
using Downloader = KokoroAneResourceDownloader;
using tallowin::test::CapturedOutput;
using tallowin::test::FakeModelHub;
using tallowin::test::writeFile;
using ::testing::HasSubstr;

class KokoroAneDownload : public test::KokoroHubTest {
protected:
    fs::path base() const { return home_.path() / ".cache" / "sonoscribe" / "Models"; }
    fs::path mandarinFolder() const { return base() / "kokoro-82m-coreml" / "ANE-zh"; }
};

TEST_F(KokoroAneDownload, modelsAreFetchedOnceAndCompletedWhenAFileIsMissing) {
    // With no base argument, English models go to kokoro-82m-coreml/ANE under HOME's
    // .cache/sonoscribe/Models.
    const fs::path english = Downloader::ensureModels(KokoroAneVariant::english);
    EXPECT_EQ(english, base() / "kokoro-82m-coreml" / "ANE");
    EXPECT_TRUE(fs::exists(english / "KokoroTail.mlmodelc" / "model.mil"));
    EXPECT_TRUE(fs::exists(english / "af_heart.bin"));
    hub_.clearRequests();
    EXPECT_EQ(Downloader::ensureModels(KokoroAneVariant::english), english);
    // With the folder complete, the second call returns without contacting the hub.
    EXPECT_TRUE(hub_.requests().empty());

    const fs::path mandarin = Downloader::ensureModels(KokoroAneVariant::mandarin, base());
    EXPECT_EQ(mandarin, mandarinFolder());
    EXPECT_TRUE(fs::exists(mandarin / "voices" / "zf_001.bin"));
    // A missing g2pW bundle alone starts the download, and only what is missing is fetched.
    fs::remove_all(mandarin / "g2pw" / "g2pw.mlmodelc");
    hub_.clearRequests();
    Downloader::ensureModels(KokoroAneVariant::mandarin, base());
    EXPECT_FALSE(fetched().empty());
    // Every request lies under the removed bundle's path.
    for (const std::string& path : fetched()) EXPECT_TRUE(path.starts_with("ANE-zh/g2pw/g2pw.mlmodelc/")) << path;
    // So does a bundle whose program never arrived: an interrupted download is resumed.
    fs::remove(mandarin / "KokoroNoise.mlmodelc" / "model.mil");
    hub_.clearRequests();
    Downloader::ensureModels(KokoroAneVariant::mandarin, base());
    // Only the missing program file is requested, and the g2pW bundle restored just before is left
    // alone.
    EXPECT_EQ(fetched(), (std::vector<std::string>{"ANE-zh/KokoroNoise.mlmodelc/model.mil"}));
    EXPECT_TRUE(fs::exists(mandarin / "g2pw" / "g2pw.mlmodelc" / "model.mil"));
}

TEST_F(KokoroAneDownload, voicePacksKeepOnlyLettersDigitsAndUnderscores) {
    hub_.addFile(repository_, "ANE/afheart.bin", "english pack");
    const fs::path repo = scratch_.path() / "repo";
    // The name keeps only letters, digits and underscores, so "../af.heart" becomes "afheart" and
    // the file lands directly in repo. Mandarin packs go under voices/.
    const fs::path english = Downloader::ensureVoicePack("../af.heart", repo, KokoroAneVariant::english);
    EXPECT_EQ(english, repo / "afheart.bin");
    EXPECT_EQ(tallowin::test::readFile(english), "english pack");
    const fs::path mandarin = Downloader::ensureVoicePack("zf_002", repo, KokoroAneVariant::mandarin);
    EXPECT_EQ(mandarin, repo / "voices" / "zf_002.bin");
    EXPECT_EQ(fetched(), (std::vector<std::string>{"ANE/afheart.bin", "ANE-zh/voices/zf_002.bin"}));

    hub_.clearRequests();
    // An existing pack is returned without a request.
    EXPECT_EQ(Downloader::ensureVoicePack("zf_002", repo, KokoroAneVariant::mandarin), mandarin);
    try {
        // A name the filtering leaves empty is rejected before any folder is made or any request
        // sent.
        Downloader::ensureVoicePack("!!!", scratch_.path() / "untouched", KokoroAneVariant::english);
        FAIL() << "accepted a name without letters";
    } catch (const KokoroAneError& error) {
        EXPECT_STREQ(error.what(), "KokoroAne download failed: Invalid voice name: !!!");
    }
    EXPECT_FALSE(fs::exists(scratch_.path() / "untouched"));
    EXPECT_TRUE(hub_.requests().empty());

    try {
        // A 404 surfaces as AssetDownloader::Error with the status code and leaves no partial .bin
        // behind.
        Downloader::ensureVoicePack("bf_missing", repo, KokoroAneVariant::english);
        FAIL() << "fetched a voice the hub lacks";
    } catch (const AssetDownloader::Error& error) {
        EXPECT_EQ(error.statusCode(), 404);
        EXPECT_STREQ(error.what(), "Unexpected response (status 404) while downloading bf_missing voice pack");
    }
    EXPECT_FALSE(fs::exists(repo / "bf_missing.bin"));
}

TEST_F(KokoroAneDownload, mandarinTablesAreFetchedInOrderOnce) {
    const fs::path repo = scratch_.path() / "repo";
    CapturedOutput captured;
    captured.copySystemLog();
    EXPECT_EQ(Downloader::ensureMandarinG2P(repo), repo / "g2p");
    captured.restore();
    // The phrase table is fetched before the single-character table.
    EXPECT_EQ(fetched(), (std::vector<std::string>{"ANE-zh/assets/pinyin_phrases.bin",
                                                   "ANE-zh/assets/pinyin_single.bin"}));
    EXPECT_EQ(tallowin::test::readFile(repo / "g2p" / "pinyin_single.bin"),
              test::kokoroMandarinAssetFiles().at("assets/pinyin_single.bin"));
    EXPECT_THAT(captured.error(), HasSubstr("Downloading Mandarin G2P asset 'pinyin_single.bin' from " + repository_ +
                                            "/ANE-zh/assets/..."));
    EXPECT_THAT(captured.error(), HasSubstr("Cached pinyin_phrases.bin (0 KB)"));
    hub_.clearRequests();
    Downloader::ensureMandarinG2P(repo);
    EXPECT_TRUE(hub_.requests().empty());

    fs::remove(repo / "g2p" / "pinyin_phrases.bin");
    fs::remove(repo / "g2p" / "pinyin_single.bin");
    // A 500 on the first table aborts the call, so the second table is never written.
    hub_.script(FakeModelHub::filePath(repository_, "ANE-zh/assets/pinyin_phrases.bin"),
                FakeModelHub::Response::withStatus(500));
    EXPECT_THROW(Downloader::ensureMandarinG2P(repo), AssetDownloader::Error);
    EXPECT_FALSE(fs::exists(repo / "g2p" / "pinyin_single.bin"));
}

TEST_F(KokoroAneDownload, jiebaTablesDegradeOnAFailedFetch) {
    const fs::path repo = scratch_.path() / "repo";
    hub_.script(FakeModelHub::filePath(repository_, "ANE-zh/assets/jieba_hmm_trans.bin"),
                FakeModelHub::Response::withStatus(404));
    CapturedOutput captured;
    // The 404 on the transition table gives nullopt and a warning. The start table fetched before
    // it stays, and the emission table after it is never fetched.
    EXPECT_EQ(Downloader::ensureMandarinJiebaHmm(repo), std::nullopt);
    // A plain file where the g2p folder should go makes directory creation fail, and that also
    // degrades to nullopt.
    writeFile(scratch_.path() / "blocked" / "g2p", "a file where the folder goes");
    EXPECT_EQ(Downloader::ensureMandarinJiebaHmm(scratch_.path() / "blocked"), std::nullopt);
    captured.restore();
    EXPECT_THAT(captured.error(), HasSubstr("Could not create jieba HMM cache dir: "));
    EXPECT_THAT(captured.error(),
                HasSubstr("[WARN] [Sonoscribe.KokoroAneResourceDownloader] Jieba HMM asset 'jieba_hmm_trans.bin' "
                          "unavailable (Unexpected response (status 404) while downloading jieba HMM asset "
                          "jieba_hmm_trans.bin); HMM segmentation disabled."));
    EXPECT_TRUE(fs::exists(repo / "g2p" / "jieba_hmm_start.bin"));
    EXPECT_FALSE(fs::exists(repo / "g2p" / "jieba_hmm_emit.bin"));

    // A later call completes the set, including the emission table, and returns the g2p folder.
    EXPECT_EQ(Downloader::ensureMandarinJiebaHmm(repo), repo / "g2p");
    EXPECT_TRUE(fs::exists(repo / "g2p" / "jieba_hmm_emit.bin"));
}

TEST_F(KokoroAneDownload, g2pwDegradesToDictionaryOnly) {
    const fs::path repo = scratch_.path() / "repo";
    CapturedOutput captured;
    captured.copySystemLog();
    // Both text files arrive, but the bundle comes only with the repository download.
    EXPECT_EQ(Downloader::ensureMandarinG2pw(repo), std::nullopt);
    // vocab.txt is fetched before POLYPHONIC_CHARS.txt.
    EXPECT_EQ(fetched(), (std::vector<std::string>{"ANE-zh/g2pw/vocab.txt", "ANE-zh/g2pw/POLYPHONIC_CHARS.txt"}));
    hub_.clearRequests();
    // The text files are cached and the bundle is never fetched here, so a repeat call makes no
    // requests.
    EXPECT_EQ(Downloader::ensureMandarinG2pw(repo), std::nullopt);
    EXPECT_TRUE(hub_.requests().empty());

    fs::remove(repo / "g2pw" / "POLYPHONIC_CHARS.txt");
    hub_.script(FakeModelHub::filePath(repository_, "ANE-zh/g2pw/POLYPHONIC_CHARS.txt"),
                FakeModelHub::Response::withStatus(404));
    // A failed text file is logged, and the call still returns nullopt.
    EXPECT_EQ(Downloader::ensureMandarinG2pw(repo), std::nullopt);
    captured.restore();
    const std::string log = captured.error();
    EXPECT_THAT(log, HasSubstr("g2pW CoreML bundle missing at " + (repo / "g2pw" / "g2pw.mlmodelc").string() +
                               " — Mandarin G2P will run dict-only"));
    EXPECT_THAT(log, HasSubstr("g2pW asset 'POLYPHONIC_CHARS.txt' unavailable (Unexpected response (status 404) "
                               "while downloading Mandarin g2pW asset POLYPHONIC_CHARS.txt) — Mandarin G2P will "
                               "run dict-only"));

    // Only the bundle folder's presence is checked, so an empty folder is enough for the g2pw
    // folder to be returned.
    fs::create_directories(repo / "g2pw" / "g2pw.mlmodelc");
    EXPECT_EQ(Downloader::ensureMandarinG2pw(repo), repo / "g2pw");
}

TEST_F(KokoroAneDownload, sharedEnglishG2PAssetsGoToTheKokoroFolder) {
    Downloader::ensureG2PAssets();
    // With no argument, the shared G2P files go to kokoro under the default cache root.
    for (const char* name : {"G2PEncoder.mlmodelc/model.mil", "G2PDecoder.mlmodelc/model.mil", "g2p_vocab.json"}) {
        EXPECT_TRUE(fs::exists(base() / "kokoro" / name)) << name;
    }
    hub_.clearRequests();
    // Passing that root explicitly finds every file present and makes no requests.
    Downloader::ensureG2PAssets(base());
    EXPECT_TRUE(hub_.requests().empty());
}

}  // namespace
}  // namespace sonoscribe
