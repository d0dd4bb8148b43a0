/*
 * Tests how Magpie assets are fetched from a fake model hub into a model folder. They cover the
 * per-language tokenizer file table, the whole-repository download that ensureAssets makes when a
 * folder is incomplete, the separate fetch of the optional prefill bundle, and ensureTokenizer's
 * file-by-file fetch. Each fixture test points HOME and the hub at a fresh temporary directory. It
 * then counts the hub's recorded requests to show which files were fetched and which were already
 * on disk. Captured logs are searched for the expected progress or warning lines.
 */
#include <gtest/gtest.h>

#include "Sonoscribe/Shared/ModelFilePresence.hpp"
#include "Sonoscribe/TTS/Magpie/Assets/MagpieResourceDownloader.hpp"
#include "Sonoscribe/TTS/Magpie/MagpieConstants.hpp"
#include "Sonoscribe/TTS/Magpie/MagpieError.hpp"
#include "Support/CapturedOutput.hpp"
#include "Support/FakeModelHub.hpp"
#include "Support/MagpieBundles.hpp"
#include "Support/TestSupport.hpp"

using namespace sonoscribe;
using sonoscribe::test::MagpieBundles;
using sonoscribe::test::MagpieFolderOptions;
using tallowin::test::FakeModelHub;

namespace {

namespace fs = std::filesystem;
using Downloader = MagpieResourceDownloader;

class MagpieResourceDownloaderTest : public ::testing::Test {
protected:
    // Every helper path is built from the temporary directory, so each test starts with an empty
    // root and the model folder is root/magpie-tts.
    const std::string& repo() const { return MagpieConstants::huggingFaceRepo(); }
    fs::path root() const { return directory_.path() / "root"; }
    fs::path folder() const { return root() / "magpie-tts"; }
    std::string tokenizerPath(const std::string& file) const {
        return FakeModelHub::filePath(repo(), "tokenizer/" + file);
    }

    tallowin::test::TemporaryDirectory directory_;
    FakeModelHub hub_;
    // Members initialise in declaration order, so the directory and hub exist before the
    // environment that routes downloads to the hub, and before the HOME override that puts the
    // default cache inside the temporary directory.
    tallowin::test::HubEnvironment environment_{hub_, directory_.path() / "data"};
    tallowin::test::ScopedEnvironment home_{"HOME", directory_.path().c_str()};
};

}  // namespace

// The file lists differ in length per language, from one file for Hindi to seven for Mandarin; the
// two directory helpers only append a fixed subfolder to whatever folder they are given.
TEST(MagpieTokenizerFiles, Table) {
    EXPECT_EQ(MagpieTokenizerFiles::files(MagpieLanguage::english),
              (std::vector<std::string>{"english_phoneme_token2id.json", "english_phoneme_phoneme_dict.json"}));
    EXPECT_EQ(MagpieTokenizerFiles::files(MagpieLanguage::german),
              (std::vector<std::string>{"german_phoneme_token2id.json", "german_phoneme_phoneme_dict.json",
                                        "german_phoneme_heteronyms.json"}));
    EXPECT_EQ(MagpieTokenizerFiles::files(MagpieLanguage::hindi),
              (std::vector<std::string>{"hindi_chartokenizer_token2id.json"}));
    EXPECT_EQ(MagpieTokenizerFiles::files(MagpieLanguage::mandarin).size(), 7u);
    EXPECT_EQ(MagpieTokenizerFiles::files(MagpieLanguage::mandarin).back(), "mandarin_jieba_dict.json");
    EXPECT_EQ(MagpieTokenizerFiles::tokenizerName(MagpieLanguage::vietnamese), "vietnamese_phoneme");
    EXPECT_EQ(MagpieTokenizerFiles::tokenizerName(MagpieLanguage::french), "french_chartokenizer");
    EXPECT_EQ(Downloader::tokenizerDirectory("/nowhere"), fs::path("/nowhere/tokenizer"));
    EXPECT_EQ(Downloader::constantsDirectory("/nowhere"), fs::path("/nowhere/constants"));
}

TEST_F(MagpieResourceDownloaderTest, CompleteFolderMakesNoRequest) {
    MagpieBundles::writeModelFolder(folder());
    tallowin::test::CapturedOutput output;
    output.copySystemLog();
    // With every bundle already complete, the call returns the folder for two languages without
    // touching the hub and logs that the cache was used.
    EXPECT_EQ(Downloader::ensureAssets({MagpieLanguage::german, MagpieLanguage::mandarin}, root(), true), folder());
    output.restore();
    EXPECT_TRUE(hub_.requests().empty());
    EXPECT_NE(output.error().find("Magpie TTS models found in cache"), std::string::npos);
}

TEST_F(MagpieResourceDownloaderTest, DownloadsTheRepositoryAndCompletesALoneMetadataPrefill) {
    const fs::path published = MagpieBundles::writeModelFolder(directory_.path() / "published");
    hub_.addFolder(repo(), "", published);
    // Another codec present does not stand in for the required one.
    MagpieBundles::writeModelFolder(folder(), {.extraCodecs = {"nanocodec_decoder_v2.mlmodelc"}});
    // Deleting the v3 codec makes the folder incomplete, which is what makes the call below
    // download the repository.
    fs::remove_all(folder() / "nanocodec_decoder_v3.mlmodelc");

    tallowin::test::CapturedOutput output;
    output.copySystemLog();
    EXPECT_EQ(Downloader::ensureAssets({}, root(), false), folder());
    output.restore();
    EXPECT_NE(output.error().find("Downloading Magpie TTS models from HuggingFace\u2026"), std::string::npos);
    // The download brings the removed codec back as a complete compiled bundle, not just its
    // metadata.
    EXPECT_TRUE(ModelFilePresence::compiledBundleComplete(folder() / "nanocodec_decoder_v3.mlmodelc"));

    // A fresh root: the repository download brings every ".json", so the prefill arrives as its metadata alone
    // and is then fetched whole. The tokenizer files came with the repository.
    fs::remove_all(folder());
    hub_.clearRequests();
    EXPECT_EQ(Downloader::ensureAssets({MagpieLanguage::english}, root(), true), folder());
    EXPECT_TRUE(ModelFilePresence::compiledBundleComplete(folder() / "decoder_prefill.mlmodelc"));
    // Counts of exactly one show that the prefill bundle is listed once, its metadata file is
    // fetched once, and the English tokenizer file is fetched a single time.
    EXPECT_EQ(hub_.requestCount(FakeModelHub::listingPath(repo(), "decoder_prefill.mlmodelc")), 1u);
    EXPECT_EQ(hub_.requestCount(tokenizerPath("english_phoneme_token2id.json")), 1u);
    EXPECT_EQ(hub_.requestCount(FakeModelHub::filePath(repo(), "decoder_prefill.mlmodelc/metadata.json")), 1u);

    hub_.clearRequests();
    // A further call on the now complete folder makes no request at all, so completeness is judged
    // from the files on disk.
    Downloader::ensureAssets({MagpieLanguage::english}, root(), true);
    EXPECT_TRUE(hub_.requests().empty());
}

TEST_F(MagpieResourceDownloaderTest, PrefillFailureIsAWarning) {
    const fs::path published = MagpieBundles::writeModelFolder(directory_.path() / "published", {.prefill = false});
    hub_.addFolder(repo(), "", published);
    // With no root given, the folder lands under the HOME cache path that the fixture redirected
    // into the temporary directory.
    const fs::path defaultFolder = directory_.path() / ".cache" / "sonoscribe" / "Models" / "magpie-tts";
    tallowin::test::CapturedOutput output;
    // The published repository has no prefill bundle, yet the call still returns the folder: the
    // failed prefill fetch is only logged.
    EXPECT_EQ(Downloader::ensureAssets({}, std::nullopt, true), defaultFolder);
    output.restore();
    EXPECT_NE(output.error().find("decoder_prefill unavailable; falling back to step-by-step prefill: "),
              std::string::npos)
        << output.error();
    // The prefill listing is tried once and not retried, no prefill folder is left behind, and the
    // required decoder step bundle is complete.
    EXPECT_EQ(hub_.requestCount(FakeModelHub::listingPath(repo(), "decoder_prefill.mlmodelc")), 1u);
    EXPECT_FALSE(fs::exists(defaultFolder / "decoder_prefill.mlmodelc"));
    EXPECT_TRUE(ModelFilePresence::compiledBundleComplete(defaultFolder / "decoder_step.mlmodelc"));
}

TEST_F(MagpieResourceDownloaderTest, TokenizerFilesOneByOne) {
    hub_.addFile(repo(), "tokenizer/french_chartokenizer_token2id.json", R"({"a": 1})");
    hub_.addFile(repo(), "tokenizer/german_phoneme_heteronyms.json", "{}");
    fs::create_directories(folder());
    // French needs one file, so exactly one file request is made even though the hub also holds a
    // German file.
    Downloader::ensureTokenizer(MagpieLanguage::french, folder());
    EXPECT_EQ(tallowin::test::readFile(folder() / "tokenizer" / "french_chartokenizer_token2id.json"), R"({"a": 1})");
    EXPECT_EQ(hub_.fileRequestCount(), 1u);
    EXPECT_EQ(hub_.requestCount(tokenizerPath("french_chartokenizer_token2id.json")), 1u);

    // The German token2id file already exists locally, so it must not be requested.
    tallowin::test::writeFile(folder() / "tokenizer" / "german_phoneme_token2id.json", "{}");
    // The phoneme dictionary answers 404, and that becomes a MagpieError naming the language code
    // and the missing file.
    hub_.script(tokenizerPath("german_phoneme_phoneme_dict.json"), FakeModelHub::Response::withStatus(404));
    try {
        Downloader::ensureTokenizer(MagpieLanguage::german, folder());
        FAIL();
    } catch (const MagpieError& error) {
        EXPECT_STREQ(error.what(), "Tokenizer data missing for de: german_phoneme_phoneme_dict.json");
    }
    // Neither the present first file nor the heteronyms file after the failing one is requested,
    // so the fetch stops at the first failure and leaves no partial file behind.
    EXPECT_EQ(hub_.requestCount(tokenizerPath("german_phoneme_token2id.json")), 0u);
    EXPECT_EQ(hub_.requestCount(tokenizerPath("german_phoneme_heteronyms.json")), 0u);
    EXPECT_FALSE(fs::exists(folder() / "tokenizer" / "german_phoneme_phoneme_dict.json"));
}
