/*
 * Exercises the CTC model set: its two variants with their names and repositories, default cache
 * folders under XDG_DATA_HOME, and the default configuration. It also covers the presence check
 * and downloading from a fake hub into a folder that must be named after the variant's repository.
 * Last comes loadDirect, which opens any folder and compiles a model package when a bundle does
 * not open. Hub tests count the files requested from the fake hub to show what a download fetches,
 * skips or fetches again.
 */
#include "Sonoscribe/ASR/Parakeet/SlidingWindow/CustomVocabulary/WordSpotting/CtcModels.hpp"

#include <algorithm>

#include <gtest/gtest.h>

#include "Platform/CoreML/MLModelError.hpp"
#include "Sonoscribe/ASR/Parakeet/AsrModels.hpp"
#include "Sonoscribe/DownloadUtils.hpp"
#include "Support/CtcCodedModels.hpp"
#include "Support/FakeModelHub.hpp"
#include "Support/ProgramWriter.hpp"
#include "Support/TestSupport.hpp"

namespace sonoscribe {
namespace {

namespace fs = std::filesystem;
using tallowin::test::FakeModelHub;
using tallowin::test::ScopedEnvironment;
using tallowin::test::TemporaryDirectory;

// "x" is not a numeric id and is left out of the loaded vocabulary, which keeps 3 entries.
constexpr const char* kVocabulary = R"({"0": "<unk>", "1": "▁", "2": "a", "x": "skipped"})";

TEST(CtcSpotterModelsVariant, CasesNamesAndDefaultFolders) {
    TemporaryDirectory data;
    // Pointing XDG_DATA_HOME at a temporary folder fixes where the default cache folders lie.
    ScopedEnvironment home("XDG_DATA_HOME", data.path().c_str());
    ASSERT_EQ(CtcModelVariant::allCases().size(), 2u);
    EXPECT_EQ(CtcModelVariant::allCases()[0], CtcModelVariant::ctc110m);
    EXPECT_EQ(CtcModelVariant::allCases()[1], CtcModelVariant::ctc06b);
    EXPECT_EQ(CtcModelVariant::fromRawValue("ctc06b"), CtcModelVariant::ctc06b);
    EXPECT_EQ(CtcModelVariant::fromRawValue("ctc110m"), CtcModelVariant::ctc110m);
    // Raw values match case-sensitively, and an empty one matches nothing.
    EXPECT_EQ(CtcModelVariant::fromRawValue("CTC06B"), std::nullopt);
    EXPECT_EQ(CtcModelVariant::fromRawValue(""), std::nullopt);
    EXPECT_EQ(CtcModelVariant(CtcModelVariant::ctc110m).displayName(), "Parakeet CTC 110M (hybrid)");
    EXPECT_EQ(CtcModelVariant(CtcModelVariant::ctc06b).displayName(), "Parakeet CTC 0.6B (pure)");
    EXPECT_EQ(CtcModelVariant(CtcModelVariant::ctc06b).repo(), Repo::parakeetCtc06b);

    const fs::path small = CtcModels::defaultCacheDirectory(CtcModelVariant::ctc110m);
    const fs::path large = CtcModels::defaultCacheDirectory(CtcModelVariant::ctc06b);
    EXPECT_EQ(small, data.path() / "Sonoscribe" / "Models" / "parakeet-ctc-110m-coreml");
    EXPECT_EQ(large, small.parent_path() / "parakeet-ctc-0.6b-coreml");

    const MLModelConfiguration configuration = CtcModels::defaultConfiguration();
    EXPECT_EQ(configuration.computeUnits, MLComputeUnits::cpuAndNeuralEngine);
    EXPECT_TRUE(configuration.allowLowPrecisionAccumulationOnGPU);
}

// Only the names are checked: a directory, a text file and an empty vocab.json all count, and
// removing any one of the three makes the folder incomplete.
TEST(CtcSpotterModelsVariant, PresenceNeedsBothBundlesAndTheVocabularyWhateverTheirContent) {
    TemporaryDirectory folder;
    const fs::path d = folder.path();
    EXPECT_FALSE(CtcModels::modelsExist(d));
    fs::create_directories(d / "MelSpectrogram.mlmodelc");
    tallowin::test::writeFile(d / "AudioEncoder.mlmodelc", "not a bundle");
    EXPECT_FALSE(CtcModels::modelsExist(d));
    tallowin::test::writeFile(d / "vocab.json", "");
    EXPECT_TRUE(CtcModels::modelsExist(d));
    fs::remove_all(d / "MelSpectrogram.mlmodelc");
    EXPECT_FALSE(CtcModels::modelsExist(d));
}

// The coded pair served as both variants by a fake hub, cached under a private data folder.
class CtcSpotterModelsHub : public ::testing::Test {
protected:
    void SetUp() override {
        DownloadUtils::setEnforceOffline(false);
        environment_ = std::make_unique<tallowin::test::HubEnvironment>(hub, data.path());
        test::serveCtcCodedRepositories(hub, staging.path(), kVocabulary, "{}");
    }

    // Counts file downloads whose path names the given file; with the default empty name it counts
    // every file download.
    std::size_t fileRequests(const std::string& name = "") const {
        const auto requests = hub.requests();
        return static_cast<std::size_t>(std::count_if(requests.begin(), requests.end(), [&](const auto& request) {
            return request.path.find("/resolve/main/" + name) != std::string::npos;
        }));
    }

    FakeModelHub hub;
    TemporaryDirectory data;
    TemporaryDirectory staging;

private:
    std::unique_ptr<tallowin::test::HubEnvironment> environment_;
};

TEST_F(CtcSpotterModelsHub, DownloadFillsTheDefaultFolderAndLoadRecordsIt) {
    // With no folder given, download fills the default cache folder and also fetches
    // tokenizer.json.
    const fs::path folder = CtcModels::download(std::nullopt, CtcModelVariant::ctc110m);
    EXPECT_EQ(folder, CtcModels::defaultCacheDirectory(CtcModelVariant::ctc110m));
    EXPECT_TRUE(CtcModels::modelsExist(folder));
    EXPECT_TRUE(fs::exists(folder / "tokenizer.json"));

    const CtcModels models = CtcModels::load(folder, CtcModelVariant::ctc110m);
    ASSERT_TRUE(models.melSpectrogram && models.encoder);
    EXPECT_EQ(models.directory, folder);
    EXPECT_EQ(models.variant, CtcModelVariant::ctc110m);
    EXPECT_EQ(models.vocabulary, (Vocabulary{{0, "<unk>"}, {1, "▁"}, {2, "a"}}));
    EXPECT_EQ(models.configuration.computeUnits, MLComputeUnits::cpuAndNeuralEngine);
    EXPECT_EQ(models.encoder->configuration().computeUnits, MLComputeUnits::cpuAndNeuralEngine);
    EXPECT_TRUE(models.encoder->modelDescription().outputDescriptionsByName.contains("ctc_head_raw_output"));

    // A complete folder is neither fetched again nor re-listed.
    hub.clearRequests();
    // A complete folder passed explicitly returns unchanged, and downloadAndLoad with the default
    // folder loads from it.
    EXPECT_EQ(CtcModels::download(folder, CtcModelVariant::ctc110m), folder);
    EXPECT_EQ(CtcModels::downloadAndLoad(std::nullopt, CtcModelVariant::ctc110m).directory, folder);
    EXPECT_TRUE(hub.requests().empty());
}

TEST_F(CtcSpotterModelsHub, ForcedDownloadReplacesOnlyTheRepositoryFolder) {
    const fs::path folder = CtcModels::download(std::nullopt, CtcModelVariant::ctc06b);
    tallowin::test::writeFile(folder / "stale.txt", "old");
    tallowin::test::writeFile(folder.parent_path() / "neighbour" / "keep.txt", "mine");
    hub.clearRequests();
    EXPECT_EQ(CtcModels::download(folder, CtcModelVariant::ctc06b, true), folder);
    EXPECT_FALSE(fs::exists(folder / "stale.txt"));
    EXPECT_TRUE(CtcModels::modelsExist(folder));
    EXPECT_EQ(fileRequests("vocab.json"), 1u);
    EXPECT_TRUE(fs::exists(folder.parent_path() / "neighbour" / "keep.txt"));
}

// Plain and forced downloads both refuse a folder whose name is not the repository's, leaving its
// contents and making no hub request; load refuses it too, as it does the other variant's default
// folder.
TEST_F(CtcSpotterModelsHub, FolderNotNamedAfterTheRepositoryIsRefusedUntouched) {
    const fs::path elsewhere = data.path() / "my-models";
    tallowin::test::writeFile(elsewhere / "keep.txt", "mine");
    for (bool force : {false, true}) {
        try {
            CtcModels::download(elsewhere, CtcModelVariant::ctc110m, force);
            ADD_FAILURE() << "downloaded into " << elsewhere;
        } catch (const AsrModelsError& error) {
            EXPECT_EQ(error.kind(), AsrModelsError::Kind::loadingFailed);
            EXPECT_EQ(std::string(error.what()), "Failed to load ASR models: CTC model folder " + elsewhere.string() +
                                                     " is not named parakeet-ctc-110m-coreml");
        }
    }
    EXPECT_THROW(CtcModels::load(elsewhere, CtcModelVariant::ctc110m), AsrModelsError);
    // The other variant's folder is no folder of this one.
    EXPECT_THROW(CtcModels::load(CtcModels::defaultCacheDirectory(CtcModelVariant::ctc06b), CtcModelVariant::ctc110m),
                 AsrModelsError);
    EXPECT_TRUE(fs::exists(elsewhere / "keep.txt"));
    EXPECT_TRUE(hub.requests().empty());

    // A trailing separator names the same folder.
    const fs::path folder = data.path() / "base" / "parakeet-ctc-110m-coreml";
    // The folder lies outside the default cache, but its last component is the repository name, so
    // it is accepted.
    EXPECT_EQ(CtcModels::downloadAndLoad(folder / "", CtcModelVariant::ctc110m).directory, folder);
}

// Deleting only vocab.json makes the folder incomplete; the next download fetches that one file
// and none of the model bundles.
TEST_F(CtcSpotterModelsHub, VocabularyLostFromACompleteFolderIsFetchedAgain) {
    const fs::path folder = CtcModels::download(std::nullopt, CtcModelVariant::ctc110m);
    fs::remove(folder / "vocab.json");
    hub.clearRequests();
    CtcModels::download(std::nullopt, CtcModelVariant::ctc110m);
    EXPECT_EQ(fileRequests("vocab.json"), 1u);
    EXPECT_EQ(fileRequests("MelSpectrogram"), 0u);
    EXPECT_EQ(CtcModels::load(folder, CtcModelVariant::ctc110m).vocabulary.size(), 3u);
}

// loadDirect ignores the folder's name and the hub, yet still needs vocab.json: a JSON array of
// two entries loads, and a bare number is rejected.
TEST(CtcSpotterModelsDirect, OpensAnyFolderAsItIs) {
    TemporaryDirectory folder;
    const fs::path d = folder.path() / "anything";
    test::writeCtcCodedBundles(d);
    EXPECT_THROW(CtcModels::loadDirect(d, CtcModelVariant::ctc06b), AsrModelsError);  // no vocabulary yet
    tallowin::test::writeFile(d / "vocab.json", R"(["<unk>", "a"])");
    const CtcModels models = CtcModels::loadDirect(d, CtcModelVariant::ctc06b);
    EXPECT_EQ(models.vocabulary.size(), 2u);
    EXPECT_EQ(models.variant, CtcModelVariant::ctc06b);
    EXPECT_EQ(models.directory, d);
    EXPECT_TRUE(models.configuration.allowLowPrecisionAccumulationOnGPU);

    tallowin::test::writeFile(d / "vocab.json", "7");
    EXPECT_THROW(CtcModels::loadDirect(d, CtcModelVariant::ctc06b), AsrModelsError);

    fs::remove_all(d / "AudioEncoder.mlmodelc");
    try {
        CtcModels::loadDirect(d, CtcModelVariant::ctc06b);
        ADD_FAILURE() << "loaded without an encoder";
    } catch (const AsrModelsError& error) {
        EXPECT_EQ(error.kind(), AsrModelsError::Kind::modelNotFound);
        EXPECT_EQ(std::string(error.what()),
                  "ASR model 'AudioEncoder' not found at: " + (d / "AudioEncoder.mlmodelc").string());
    }
    // A bundle that does not open is compiled as a package; the compiler's refusal is what the caller sees.
    fs::remove_all(d / "MelSpectrogram.mlmodelc");
    tallowin::test::writeFile(d / "MelSpectrogram.mlmodelc", "not a bundle");
    // The encoder is still missing, yet the front end's error surfaces, so the mel bundle is
    // opened before the encoder's absence is reported.
    try {
        CtcModels::loadDirect(d, CtcModelVariant::ctc06b);
        ADD_FAILURE() << "loaded a broken front end";
    } catch (const MLModelError& error) {
        EXPECT_EQ(std::string(error.what()), "no model package at " + (d / "MelSpectrogram.mlmodelc").string());
    }
}

// Writes a one-op program, y = x + 1 over a 1x4 fp32 tensor, as a package at the mel bundle's
// path. Loading it compiles the package, and an empty scratch TMPDIR afterwards shows the compile
// left no files there.
TEST(CtcSpotterModelsDirect, APackageCompiledToOpenLeavesNothingBehind) {
    TemporaryDirectory folder;
    TemporaryDirectory scratch;
    ScopedEnvironment temporary("TMPDIR", scratch.path().c_str());
    const fs::path d = folder.path() / "models";
    test::writeCtcCodedBundles(d);
    tallowin::test::writeFile(d / "vocab.json", R"(["<unk>", "a"])");
    fs::remove_all(d / "MelSpectrogram.mlmodelc");
    test::ProgramWriter program;
    program.input("x", {"fp32", {1, 4}});
    program.op("add", {{"x", test::ProgramWriter::variable("x")},
                       {"y", test::ProgramWriter::tensor({"fp32", {}}, {1})}},
               "y", {"fp32", {1, 4}});
    program.output("y");
    program.writePackage(d / "MelSpectrogram.mlmodelc");

    const CtcModels models = CtcModels::loadDirect(d, CtcModelVariant::ctc06b);
    // The loaded front end is the compiled program, as its input x shows.
    EXPECT_TRUE(models.melSpectrogram->modelDescription().inputDescriptionsByName.contains("x"));
    EXPECT_TRUE(fs::is_empty(scratch.path()));
}

}  // namespace
}  // namespace sonoscribe
