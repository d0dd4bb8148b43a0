/*
 * Tests ParaformerPrecision's raw values and model names, and ParaformerModels' presence check,
 * loading, on-demand compilation of packages, parsing of vocab.json, and downloading. Folder tests
 * copy one complete folder, written once per suite, into a per-test scratch folder and delete
 * parts of it. Download tests run against a FakeModelHub that serves the same coded folder, and
 * count requests to tell fetching apart from reuse.
 */
#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Platform/CoreML/MLModelError.hpp"
#include "Sonoscribe/ASR/Paraformer/ParaformerManager.hpp"
#include "Sonoscribe/ASR/Paraformer/ParaformerModels.hpp"
#include "Sonoscribe/ASR/Parakeet/ASRError.hpp"
#include "Sonoscribe/DownloadUtils.hpp"
#include "Sonoscribe/Repo.hpp"
#include "Support/CapturedOutput.hpp"
#include "Support/FakeModelHub.hpp"
#include "Support/NemotronMultilingualBundles.hpp"
#include "Support/ParaformerBundles.hpp"
#include "Support/TestSupport.hpp"

namespace sonoscribe {
namespace {

namespace fs = std::filesystem;
using tallowin::test::CapturedOutput;
using tallowin::test::errorText;
using tallowin::test::FakeModelHub;
using tallowin::test::ScopedEnvironment;
using tallowin::test::TemporaryDirectory;
using tallowin::test::writeFile;
using test::ParaformerBundles;

// Parsing is exact: case, width and surrounding whitespace all matter. The int8 model names differ
// only by the `_int8` suffix.
TEST(ParaformerPrecision, RawValuesAreExactAndNameTheModelsOfEachPrecision) {
    EXPECT_EQ(ParaformerPrecision::fromRawValue("fp16"), ParaformerPrecision::fp16);
    EXPECT_EQ(ParaformerPrecision::fromRawValue("int8"), ParaformerPrecision::int8);
    for (const char* text : {"FP16", "fp32", "", "int8 "}) EXPECT_FALSE(ParaformerPrecision::fromRawValue(text));
    const ParaformerPrecision fp16 = ParaformerPrecision::fp16;
    const ParaformerPrecision int8 = ParaformerPrecision::int8;
    EXPECT_EQ(fp16.rawValue(), "fp16");
    EXPECT_EQ(fp16.encoderModelName(), "ParaformerEncoder");
    EXPECT_EQ(fp16.decoderModelName(), "ParaformerDecoder");
    EXPECT_EQ(int8.rawValue(), "int8");
    EXPECT_EQ(int8.encoderModelName(), "ParaformerEncoder_int8");
    EXPECT_EQ(int8.decoderModelName(), "ParaformerDecoder_int8");
}

// Folders built from the coded bundles, written once.
class ParaformerModelFolders : public ::testing::Test {
protected:
    // The complete folder is shared by every test in the suite and must not be changed; tests
    // change only their copies.
    static void SetUpTestSuite() {
        directory_ = std::make_unique<TemporaryDirectory>();
        ParaformerBundles::writeParaformerFolder(directory_->path() / "complete");
    }
    static void TearDownTestSuite() { directory_.reset(); }

    // A copy of the complete folder without `removed`.
    fs::path folderWithout(const std::vector<std::string>& removed) {
        // The copy always lands at the same path in this test's scratch folder, so a test that
        // wants a second copy removes the first one beforehand, as the missing-model test does.
        const fs::path folder = scratch_.path() / "folder";
        fs::copy(complete(), folder, fs::copy_options::recursive);
        for (const auto& name : removed) fs::remove_all(folder / name);
        return folder;
    }
    static fs::path complete() { return directory_->path() / "complete"; }

    TemporaryDirectory scratch_;
    static inline std::unique_ptr<TemporaryDirectory> directory_;
};

TEST_F(ParaformerModelFolders, PresenceNeedsEveryCompiledBundleOfThePrecisionAndTheVocabulary) {
    EXPECT_TRUE(ParaformerModels::modelsExist(complete(), ParaformerPrecision::fp16));
    const fs::path int8Only = folderWithout({"ParaformerEncoder.mlmodelc", "ParaformerDecoder.mlmodelc"});
    EXPECT_TRUE(ParaformerModels::modelsExist(int8Only, ParaformerPrecision::int8));
    EXPECT_FALSE(ParaformerModels::modelsExist(int8Only, ParaformerPrecision::fp16));
    fs::remove_all(int8Only / "vocab.json");
    EXPECT_FALSE(ParaformerModels::modelsExist(int8Only, ParaformerPrecision::int8));
    EXPECT_FALSE(ParaformerModels::modelsExist(scratch_.path() / "nothing", ParaformerPrecision::int8));
}

// The load is logged to the system log, which is copied into the captured error text so the
// precision and the vocabulary size of 20 can be checked.
TEST_F(ParaformerModelFolders, LoadsWithThePreprocessorOnTheCpuAndTheRestOnTheNeuralEngine) {
    CapturedOutput captured;
    captured.copySystemLog();
    const ParaformerModels models = ParaformerModels::load(complete(), ParaformerPrecision::int8);
    captured.restore();
    EXPECT_EQ(models.preprocessor->configuration().computeUnits, MLComputeUnits::cpuOnly);
    for (const auto& model : {models.encoder, models.cifAlphas, models.decoder}) {
        EXPECT_EQ(model->configuration().computeUnits, MLComputeUnits::cpuAndNeuralEngine);
    }
    EXPECT_EQ(models.vocabulary.size(), 20u);
    EXPECT_NE(captured.error().find("Loaded Paraformer (encoder/decoder: int8, vocab: 20)"), std::string::npos)
        << captured.error();
}

// An `.mlpackage` does not count as present, but load compiles it through the given compiler. This
// happens again on each of the two loads, each compiled bundle is deleted afterwards, and nothing
// compiled is left in the folder.
TEST_F(ParaformerModelFolders, APackageStandsInForAMissingBundleAndIsCompiledAfreshOnEveryLoad) {
    const fs::path folder = folderWithout({"ParaformerDecoder.mlmodelc"});
    test::NemotronMultilingualBundles::writePackage(folder / "ParaformerDecoder.mlpackage",
                                                    complete() / "ParaformerDecoder.mlmodelc");
    EXPECT_FALSE(ParaformerModels::modelsExist(folder, ParaformerPrecision::fp16));

    std::vector<fs::path> compiled;
    const auto compiler = [&](const fs::path& package) {
        compiled.push_back(test::NemotronMultilingualBundles::compile(package));
        return compiled.back();
    };
    for (int load = 0; load < 2; ++load) {
        const ParaformerModels models = ParaformerModels::load(folder, ParaformerPrecision::fp16, compiler);
        EXPECT_EQ(models.decoder->configuration().computeUnits, MLComputeUnits::cpuAndNeuralEngine);
        EXPECT_TRUE(models.decoder->modelDescription().inputDescriptionsByName.contains("ac"));
    }
    ASSERT_EQ(compiled.size(), 2u);
    for (const fs::path& bundle : compiled) EXPECT_FALSE(fs::exists(bundle)) << bundle;
    EXPECT_FALSE(fs::exists(folder / "ParaformerDecoder.mlmodelc"));

    // The platform's compiler refuses this stand-in; its error arrives unchanged.
    EXPECT_THROW(ParaformerModels::load(folder, ParaformerPrecision::fp16), MLModelError);
}

// A missing model bundle is reported as an ASRError naming it, whereas a missing vocab.json comes
// through as the standard filesystem_error.
TEST_F(ParaformerModelFolders, AMissingModelIsNamedAndAMissingVocabularyIsTheFileSystemsError) {
    const fs::path folder = folderWithout({"ParaformerCifAlphas.mlmodelc"});
    try {
        ParaformerModels::load(folder, ParaformerPrecision::fp16);
        FAIL() << "loaded without the alpha model";
    } catch (const ASRError& error) {
        EXPECT_EQ(error.kind(), ASRError::Kind::processingFailed);
        EXPECT_STREQ(error.what(), "ASR processing failed: Paraformer model not found: ParaformerCifAlphas");
    }
    // Removed so that `folderWithout` can copy to the same path again.
    fs::remove_all(folder);
    const fs::path withoutVocabulary = folderWithout({"vocab.json"});
    EXPECT_THROW(ParaformerModels::load(withoutVocabulary, ParaformerPrecision::fp16), fs::filesystem_error);
}

// An array gives ids by position. In an object, only keys that parse as integers are kept: "+7"
// and "-1" are accepted, while "x", "1.5", "" and an out-of-range number are skipped. A non-string
// value, a top-level value that is neither array nor object, or malformed JSON is refused with one
// message. An empty expected map marks a refused case.
TEST(ParaformerVocabulary, ReadsAnArrayOfPiecesOrAnObjectOfIntegerKeys) {
    const TemporaryDirectory folder;
    const std::string refused = "ASR processing failed: Failed to parse vocab.json (expected array or dict)";
    struct Case {
        const char* json;
        CtcVocabulary expected;  // empty: refused
    };
    const Case cases[] = {
        {R"(["<blank>", "<s>", "</s>", "你"])", {{0, "<blank>"}, {1, "<s>"}, {2, "</s>"}, {3, "你"}}},
        {R"({"0": "a", "x": "b", "-1": "c"})", {{0, "a"}, {-1, "c"}}},
        {R"({"+7": "a", "99999999999999999999": "b", "1.5": "c", "": "d"})", {{7, "a"}}},
        {R"(["a", 3])", {}},
        {R"({"0": "a", "1": 2})", {}},
        {R"("just text")", {}},
        {R"(["a", )", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        writeFile(folder.path() / "vocab.json", c.json);
        if (c.expected.empty()) {
            EXPECT_EQ(errorText([&] { ParaformerModels::loadVocabulary(folder.path()); }), refused);
        } else {
            EXPECT_EQ(ParaformerModels::loadVocabulary(folder.path()), c.expected);
        }
    }
}

// The hub serves the coded Paraformer repository; the models root is a fresh folder.
class ParaformerModelsDownload : public ::testing::Test {
protected:
    // Offline mode is turned off so the download paths run. The hub environment points downloads
    // at the fake hub and the data root at `data`, and the hub then serves the coded folder.
    void SetUp() override {
        DownloadUtils::setEnforceOffline(false);
        environment_ = std::make_unique<tallowin::test::HubEnvironment>(hub, data.path());
        ParaformerBundles::publishParaformer(hub, ParaformerBundles::writeParaformerFolder(staging.path()));
    }

    // The download destination under the data root that every test checks against.
    fs::path folder() const { return data.path() / "Sonoscribe" / "Models" / "paraformer-large-zh"; }

    FakeModelHub hub;
    TemporaryDirectory data;
    TemporaryDirectory staging;

private:
    std::unique_ptr<tallowin::test::HubEnvironment> environment_;
};

// A single download brings in the models for both precisions and reports progress. The later int8
// downloadAndLoad makes no request at all. A forced download clears the folder, so the stale file
// goes, and fetches exactly as many files as the first download.
TEST_F(ParaformerModelsDownload, DownloadsOnceForBothPrecisionsAndForceFetchesAgain) {
    std::vector<double> fractions;
    const auto progress = [&](const DownloadProgress& report) { fractions.push_back(report.fractionCompleted); };
    CapturedOutput captured;
    captured.copySystemLog();
    EXPECT_EQ(ParaformerModels::download(ParaformerPrecision::fp16, false, progress), folder());
    const std::size_t oneDownload = hub.fileRequestCount();
    EXPECT_GT(oneDownload, 0u);
    EXPECT_FALSE(fractions.empty());
    EXPECT_TRUE(ParaformerModels::modelsExist(folder(), ParaformerPrecision::fp16));
    EXPECT_TRUE(ParaformerModels::modelsExist(folder(), ParaformerPrecision::int8));

    hub.clearRequests();
    const ParaformerModels models = ParaformerModels::downloadAndLoad(ParaformerPrecision::int8, {});
    EXPECT_TRUE(hub.requests().empty());
    EXPECT_EQ(models.vocabulary.size(), 20u);
    captured.restore();
    const std::string log = captured.error();
    EXPECT_NE(log.find("Downloading Paraformer models from HuggingFace..."), std::string::npos) << log;
    EXPECT_NE(log.find("Successfully downloaded Paraformer models"), std::string::npos) << log;
    EXPECT_NE(log.find("Paraformer models already present at: " + folder().string()), std::string::npos) << log;

    writeFile(folder() / "stale.txt", "stale");
    EXPECT_EQ(ParaformerModels::download(ParaformerPrecision::fp16, true, {}), folder());
    EXPECT_EQ(hub.fileRequestCount(), oneDownload);
    EXPECT_FALSE(fs::exists(folder() / "stale.txt"));
}

// Loading a manager downloads on first use; the second load finds the folder present and makes no
// request.
TEST_F(ParaformerModelsDownload, TheManagerLoadsFromTheHubAndTranscribesACodedUtterance) {
    const auto manager = ParaformerManager::load(ParaformerPrecision::fp16, {});
    EXPECT_EQ(manager->transcribe(ParaformerBundles::utterance(300, {{3}, {4}, {5}, {6}})), "你好世界");
    EXPECT_EQ(manager->models().decoder->configuration().computeUnits, MLComputeUnits::cpuAndNeuralEngine);
    hub.clearRequests();
    ParaformerManager::load(ParaformerPrecision::fp16, {});
    EXPECT_TRUE(hub.requests().empty());
}

// Forcing with no existing folder simply downloads.
TEST_F(ParaformerModelsDownload, ForceWithNoFolderDownloadsAndHubFailuresPassThrough) {
    EXPECT_FALSE(fs::exists(folder()));
    EXPECT_EQ(ParaformerModels::download(ParaformerPrecision::int8, true, {}), folder());
    EXPECT_TRUE(ParaformerModels::modelsExist(folder(), ParaformerPrecision::int8));

    // A repository without a required bundle fails as the downloader says.
    FakeModelHub lacking;
    // REGISTRY_URL is redirected to a second hub that has only vocab.json, so the required bundles
    // are missing there.
    const ScopedEnvironment registry("REGISTRY_URL", lacking.baseURL().c_str());
    lacking.addFile(Repo(Repo::paraformerLargeZh).remotePath(), "vocab.json", ParaformerBundles::vocabularyJson());
    EXPECT_THROW(ParaformerModels::download(ParaformerPrecision::fp16, true, {}), HuggingFaceDownloadError);
}

}  // namespace
}  // namespace sonoscribe
