/*
 * Tests the Parakeet model catalogue: per-version constants and bundle names, vocabulary parsing,
 * and the download, presence, load and validation path run against a fake model hub. The fixture
 * stages frame-coded v3 bundles into a FakeModelHub and installs a hub environment rooted at a
 * temporary data directory, so download writes there and load reads what it wrote. Individual
 * tests add other repositories to the same hub. Transcription checks feed frame-coded samples
 * through AsrManager and expect the vocabulary's words back. Log checks capture standard error
 * around one call and restore it before reading.
 */
#include "Sonoscribe/ASR/Parakeet/AsrModels.hpp"

#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "Sonoscribe/ASR/Parakeet/AsrManager.hpp"
#include "Sonoscribe/DownloadUtils.hpp"
#include "Support/BundleWriter.hpp"
#include "Support/CapturedOutput.hpp"
#include "Support/FakeModelHub.hpp"
#include "Support/FrameCodedModels.hpp"
#include "Support/TestSupport.hpp"

namespace sonoscribe {
namespace {

namespace fs = std::filesystem;
using tallowin::test::FakeModelHub;
using tallowin::test::ScopedEnvironment;
using tallowin::test::TemporaryDirectory;

// Each row pins one version's blank id, decoder depth, encoder width, fused flag and bundle names,
// so a change to any per-version constant shows up here with the version named in the trace.
TEST(AsrModelVersion, ConstantsAndFileNames) {
    struct Row {
        AsrModelVersion version;
        std::int64_t blank, layers, width;
        bool fused;
        const char* decoder;
        const char* joint;
        const char* vocabulary;
    };
    for (const Row& row : {Row{AsrModelVersion::v2, 1024, 2, 1024, false, "Decoder.mlmodelc", "JointDecision.mlmodelc",
                               "parakeet_vocab.json"},
                           Row{AsrModelVersion::v3, 8192, 2, 1024, false, "Decoder.mlmodelc",
                               "JointDecisionv3.mlmodelc", "parakeet_vocab.json"},
                           Row{AsrModelVersion::tdtCtc110m, 1024, 1, 512, true, "Decoder.mlmodelc",
                               "JointDecision.mlmodelc", "parakeet_vocab.json"},
                           Row{AsrModelVersion::ctcZhCn, 7000, 2, 1024, false, "Decoder.mlmodelc",
                               "JointDecision.mlmodelc", "parakeet_vocab.json"},
                           Row{AsrModelVersion::tdtJa, 3072, 2, 1024, false, "Decoderv2.mlmodelc", "Jointerv2.mlmodelc",
                               "vocab.json"}}) {
        SCOPED_TRACE(std::string(row.version.name()));
        EXPECT_EQ(row.version.blankId(), row.blank);
        EXPECT_EQ(row.version.decoderLayers(), row.layers);
        EXPECT_EQ(row.version.encoderHiddenSize(), row.width);
        EXPECT_EQ(row.version.hasFusedEncoder(), row.fused);
        // Of the five versions listed, only ctcZhCn reports itself as CTC-only.
        EXPECT_EQ(row.version.isCtcOnly(), row.version == AsrModelVersion::ctcZhCn);
        EXPECT_EQ(row.version.decoderFileName(), row.decoder);
        EXPECT_EQ(row.version.jointFileName(), row.joint);
        EXPECT_EQ(row.version.vocabularyFileName(), row.vocabulary);
        // A separate Encoder bundle is required exactly when the version has no fused encoder; for
        // tdtCtc110m the encoder lives inside the preprocessor.
        EXPECT_EQ(row.version.requiredModels().contains("Encoder.mlmodelc"), !row.fused);
    }
    // Int4 precision selects a dedicated bundle for v3, but tdtJa keeps its single Encoder bundle
    // whatever the precision.
    EXPECT_EQ(AsrModelVersion(AsrModelVersion::v3).encoderFileName(ParakeetEncoderPrecision::int4),
              "EncoderInt4.mlmodelc");
    EXPECT_EQ(AsrModelVersion(AsrModelVersion::tdtJa).encoderFileName(ParakeetEncoderPrecision::int4),
              "Encoder.mlmodelc");
    {
        // With CI defined, the non-default configuration falls back to CPU only and turns off
        // low-precision GPU accumulation.
        const ScopedEnvironment ci("CI", "");
        EXPECT_EQ(AsrModels::optimizedConfiguration(false).computeUnits, MLComputeUnits::cpuOnly);
        EXPECT_FALSE(AsrModels::optimizedConfiguration(false).allowLowPrecisionAccumulationOnGPU);
    }
    // With CI unset, the default configuration targets CPU plus Neural Engine.
    const ScopedEnvironment noCi("CI", nullptr);
    EXPECT_EQ(AsrModels::optimizedConfiguration().computeUnits, MLComputeUnits::cpuAndNeuralEngine);
}

TEST(AsrModels, VocabularyDocuments) {
    // Object form: numeric keys are parsed as ids, so "+8" becomes 8, and the non-numeric key "x"
    // is dropped rather than rejected.
    const Vocabulary object = AsrModels::parseVocabulary(nlohmann::json::parse(R"({"7":"a","+8":"b","x":"c"})"));
    EXPECT_EQ(object, (Vocabulary{{7, "a"}, {8, "b"}}));
    // Array form: each position becomes the id, counting from 0.
    EXPECT_EQ(AsrModels::parseVocabulary(nlohmann::json::parse(R"(["a","b","c"])")),
              (Vocabulary{{0, "a"}, {1, "b"}, {2, "c"}}));
    // Non-string array items, non-string object values and a bare scalar all end in the same
    // format error.
    for (const char* bad : {"[1, 2]", R"({"1": 2})", "7"}) {
        try {
            AsrModels::parseVocabulary(nlohmann::json::parse(bad));
            FAIL() << bad;
        } catch (const AsrModelsError& error) {
            EXPECT_STREQ(error.what(), "Failed to load ASR models: Vocabulary file has unexpected format");
        }
    }

    TemporaryDirectory directory;
    const fs::path target = directory.path() / "anything";
    // The target is named "anything", yet the lookup goes to the v3 repository folder beside it,
    // so the error names that resolved path.
    const fs::path file = directory.path() / Repo(Repo::parakeetV3).folderName() / "parakeet_vocab.json";
    try {
        AsrModels::loadVocabulary(target, AsrModelVersion::v3);
        FAIL() << "loaded a missing vocabulary";
    } catch (const AsrModelsError& error) {
        EXPECT_EQ(std::string(error.what()), "ASR model 'parakeet_vocab.json' not found at: " + file.string());
    }
    fs::create_directories(file.parent_path());
    // Truncated JSON is reported as a parsing failure, which is a different error from a
    // well-formed document in the wrong shape.
    std::ofstream(file) << "{\"1\": ";
    try {
        AsrModels::loadVocabulary(target, AsrModelVersion::v3);
        FAIL() << "parsed a broken vocabulary";
    } catch (const AsrModelsError& error) {
        EXPECT_STREQ(error.what(), "Failed to load ASR models: Vocabulary parsing failed");
    }
}

class AsrModelsDownload : public ::testing::Test {
protected:
    // Offline mode is switched off so downloads reach the fake hub; the hub environment ties that
    // hub to the data directory for the fixture's lifetime.
    void SetUp() override {
        DownloadUtils::setEnforceOffline(false);
        environment_ = std::make_unique<tallowin::test::HubEnvironment>(hub, data.path());
        // A v3 repository of frame-coded bundles.
        const fs::path staged = test::writeFrameCodedBundles(staging.path() / "v3");
        const std::string repo = Repo(Repo::parakeetV3).remotePath();
        for (const char* bundle : {"Preprocessor.mlmodelc", "Encoder.mlmodelc", "Decoder.mlmodelc",
                                   "JointDecisionv3.mlmodelc"}) {
            hub.addFolder(repo, bundle, staged / bundle);
        }
        // The int4 encoder is served from the same staged encoder bundle, so either precision
        // downloads a model that loads.
        hub.addFolder(repo, "EncoderInt4.mlmodelc", staged / "Encoder.mlmodelc");
        // Ids 1 and 2 are the tokens that the frame-coded samples below emit, giving "hello
        // world".
        hub.addFile(repo, "parakeet_vocab.json", R"({"1": "▁hello", "2": "▁world"})");
    }

    FakeModelHub hub;
    TemporaryDirectory data;
    TemporaryDirectory staging;

private:
    std::unique_ptr<tallowin::test::HubEnvironment> environment_;
};

TEST_F(AsrModelsDownload, TheEngineSequenceRunsEndToEndAndASecondRunStaysOffTheHub) {
    // With no directory given, download returns the default cache directory for the version.
    const fs::path directory = AsrModels::download(std::nullopt, false, AsrModelVersion::v3);
    EXPECT_EQ(directory, AsrModels::defaultCacheDirectory(AsrModelVersion::v3));
    EXPECT_TRUE(AsrModels::modelsExist(directory, AsrModelVersion::v3));
    const AsrModels models = AsrModels::load(directory);
    EXPECT_EQ(models.version, AsrModelVersion::v3);
    // The preprocessor is loaded on CPU only, while the encoder takes the default compute units.
    EXPECT_EQ(models.preprocessor->configuration().computeUnits, MLComputeUnits::cpuOnly);
    EXPECT_EQ(models.encoder->configuration().computeUnits, MLComputeUnits::cpuAndNeuralEngine);
    EXPECT_EQ(models.vocabulary.size(), 2u);
    EXPECT_TRUE(AsrModels::isModelValid());

    ASRConfig config;
    config.parallelChunkConcurrency = 1;
    AsrManager manager(config);
    manager.loadModels(models);
    TdtDecoderState state = TdtDecoderState::make(manager.decoderLayerCount());
    // 32,000 samples make 2 s of audio, with token 1 coded at frame 4 and token 2 at frame 9.
    EXPECT_EQ(manager.transcribe(test::frameCodedSamples(32000, {{4, 1}, {9, 2}}), state).text, "hello world");

    // Models are already present, so the second download and load must be served without a single
    // hub request.
    hub.clearRequests();
    const AsrModels again = AsrModels::load(AsrModels::download());
    EXPECT_TRUE(hub.requests().empty());
    EXPECT_EQ(again.vocabulary, models.vocabulary);
}

TEST_F(AsrModelsDownload, ForceRemovesOnlyTheResolvedFolderAndConcurrentDownloadsDoNotInterleave) {
    // A caller's directory of another name resolves to its sibling model folder; force leaves it alone.
    const fs::path own = data.path() / "mine";
    fs::create_directories(own);
    std::ofstream(own / "keep.txt") << "keep";
    const fs::path resolved = data.path() / Repo(Repo::parakeetV3).folderName();
    fs::create_directories(resolved);
    std::ofstream(resolved / "stale.txt") << "stale";
    // The caller's folder "mine" comes back unchanged as the result, and modelsExist accepts it.
    // The forced clean empties only the resolved v3 folder beside it, so stale.txt goes and
    // keep.txt stays.
    EXPECT_EQ(AsrModels::download(own, true), own);
    EXPECT_TRUE(fs::exists(own / "keep.txt"));
    EXPECT_FALSE(fs::exists(resolved / "stale.txt"));
    EXPECT_TRUE(AsrModels::modelsExist(own, AsrModelVersion::v3));
    // The file request count of one full download is the unit for the concurrency check below.
    const std::size_t oneDownload = hub.fileRequestCount();

    // Two forced downloads of one folder at once: each runs whole, one after the other.
    hub.clearRequests();
    // The second thread's exception is carried back to the main thread so it can be checked after
    // join.
    std::exception_ptr failure;
    std::thread other([&] {
        try {
            AsrModels::download(resolved, true);
        } catch (...) {
            failure = std::current_exception();
        }
    });
    AsrModels::download(resolved, true);
    other.join();
    EXPECT_FALSE(failure);
    // Exactly twice the requests means both forced downloads ran in full; neither was cut short
    // nor merged into the other.
    EXPECT_EQ(hub.fileRequestCount(), 2 * oneDownload);
    EXPECT_TRUE(AsrModels::modelsExist(resolved, AsrModelVersion::v3));
    // A lock file beside the model folder is what orders the two downloads.
    EXPECT_TRUE(fs::exists(data.path() / (Repo(Repo::parakeetV3).folderName() + ".lock")));
}

TEST_F(AsrModelsDownload, RefusalsAndPresenceInference) {
    try {
        // Both refusals come before any hub traffic, as the empty request list below confirms.
        AsrModels::download(std::nullopt, false, AsrModelVersion::ctcZhCn);
        FAIL();
    } catch (const AsrModelsError& error) {
        EXPECT_STREQ(error.what(), "Failed to download ASR models: CTC-only model ctcZhCn must be downloaded via its "
                                   "dedicated model class (e.g., CtcZhCnModels)");
    }
    try {
        AsrModels::load(data.path() / "x", std::nullopt, AsrModelVersion::ctcZhCn);
        FAIL();
    } catch (const AsrModelsError& error) {
        EXPECT_STREQ(error.what(), "Failed to load ASR models: CTC-only model ctcZhCn must be loaded via its "
                                   "dedicated manager class (e.g., CtcZhCnManager)");
    }
    EXPECT_TRUE(hub.requests().empty());
    // Nothing has been downloaded to the default location yet, so validation fails.
    EXPECT_FALSE(AsrModels::isModelValid());
    EXPECT_FALSE(AsrModels::modelsExist(data.path() / "no-hint"));
    AsrModels::download(data.path() / "no-hint");
    EXPECT_TRUE(AsrModels::modelsExist(data.path() / "no-hint")) << "no hint means v3 with the 8-bit encoder";
    EXPECT_FALSE(AsrModels::modelsExist(data.path() / "PARAKEET-TDT-CTC-110M"));
}

TEST_F(AsrModelsDownload, ValidationStopsAtTheFirstModelThatFailsToOpen) {
    // The default directory's parent joined with the v3 folder name gives the folder whose bundles
    // get broken.
    const fs::path folder = AsrModels::download().parent_path() / Repo(Repo::parakeetV3).folderName();
    EXPECT_TRUE(AsrModels::isModelValid());
    // Both the encoder and the joint are broken, yet only the encoder is named in the log, which
    // shows that validation stops at the first failure.
    for (const char* broken : {"Encoder.mlmodelc", "JointDecisionv3.mlmodelc"}) {
        tallowin::test::writeFile(folder / broken / "model.mil", "not a program");
    }
    tallowin::test::CapturedOutput captured;
    EXPECT_FALSE(AsrModels::isModelValid());
    captured.restore();
    const std::string log = captured.error();
    EXPECT_NE(log.find("Model validation failed: Encoder - "), std::string::npos) << log;
    EXPECT_EQ(log.find("Model validation failed: Joint"), std::string::npos) << log;
}

TEST_F(AsrModelsDownload, TheFusedFrontEndLoadsWithOrWithoutACtcHeadAndTranscribes) {
    const AsrModelVersion version = AsrModelVersion::tdtCtc110m;
    // The 110m staging has no Encoder bundle, and none is served from the hub.
    const fs::path staged = test::writeFrameCodedBundles(staging.path() / "110m", version);
    const std::string repo = Repo(Repo::parakeetTdtCtc110m).remotePath();
    for (const char* bundle : {"Preprocessor.mlmodelc", "Decoder.mlmodelc", "JointDecision.mlmodelc"}) {
        hub.addFolder(repo, bundle, staged / bundle);
    }
    hub.addFile(repo, "parakeet_vocab.json", R"(["<unk>", "▁hello", "▁world"])");
    // A CTC head over the fused encoder's output.
    test::BundleWriter head;
    // The CTC head transposes the fused encoder's [1, 512, 188] output into [1, 188, 512] logits.
    head.input("encoder", {"fp32", {1, 512, 188}});
    head.op("transpose", {{"x", "encoder"}, {"perm", head.ints({0, 2, 1})}}, {{"ctc_logits", {"fp32", {1, 188, 512}}}});
    head.output("ctc_logits");
    const fs::path headBundle = head.write(staging.path() / "CtcHead.mlmodelc");

    const fs::path directory = AsrModels::download(std::nullopt, false, version);
    EXPECT_FALSE(fs::exists(directory / "Encoder.mlmodelc"));
    const fs::path localHead = directory / "CtcHead.mlmodelc";
    enum class Head { none, local, brokenLocalThenHub };
    struct Case {
        const char* name;
        Head head;
        const char* warning;
    };
    // The cases run in order and share one folder: the third writes a broken program over the copy
    // that the second case placed.
    for (const Case& c : {Case{"no head anywhere", Head::none, "CTC head model not available: "},
                          Case{"a head in the model folder", Head::local, nullptr},
                          Case{"a broken local head, then the hub's", Head::brokenLocalThenHub,
                               "CTC head model found but failed to load: "}}) {
        SCOPED_TRACE(c.name);
        if (c.head == Head::local) {
            fs::copy(headBundle, localHead, fs::copy_options::recursive);
        } else if (c.head == Head::brokenLocalThenHub) {
            tallowin::test::writeFile(localHead / "model.mil", "not a program");
            const std::string ctcRepo = Repo(Repo::parakeetCtc110m).remotePath();
            // The hub serves the head bundle under all three names of the CTC repository, so the
            // fallback fetch finds a CtcHead that loads.
            for (const char* bundle : {"MelSpectrogram.mlmodelc", "AudioEncoder.mlmodelc", "CtcHead.mlmodelc"}) {
                hub.addFolder(ctcRepo, bundle, headBundle);
            }
        }
        tallowin::test::CapturedOutput captured;
        // CPU-only compute units are passed for the encoder; the check below shows the fused
        // preprocessor keeps CPU plus Neural Engine anyway.
        const AsrModels models = AsrModels::load(directory, std::nullopt, version, ParakeetEncoderPrecision::int8,
                                                 MLComputeUnits::cpuOnly);
        captured.restore();
        const std::string log = captured.error();
        EXPECT_EQ(models.ctcHead != nullptr, c.head != Head::none);
        if (c.warning) {
            EXPECT_NE(log.find(c.warning), std::string::npos) << log;
        } else {
            EXPECT_EQ(log.find("CTC head"), std::string::npos) << log;
        }
        EXPECT_FALSE(models.encoder);
        EXPECT_FALSE(models.usesSplitFrontend());
        EXPECT_EQ(models.preprocessor->configuration().computeUnits, MLComputeUnits::cpuAndNeuralEngine)
            << "the encoder's compute units do not apply to a fused front end";
    }

    ASRConfig config;
    config.parallelChunkConcurrency = 1;
    // A manager built from default load arguments reports one decoder layer, matching the 110m
    // constant above.
    AsrManager manager(config, AsrModels::load(directory, std::nullopt, version));
    EXPECT_EQ(manager.decoderLayerCount(), 1);
    TdtDecoderState state = TdtDecoderState::make(manager.decoderLayerCount());
    EXPECT_EQ(manager.transcribe(test::frameCodedSamples(32000, {{4, 1}, {9, 2}}), state).text, "hello world");
}

}  // namespace
}  // namespace sonoscribe
