/*
 * Tests the SenseVoice configuration and the model folders. It covers bucket choice and the
 * default ids, how precision raw values map to encoder names and compute units, and which files
 * must be present. It checks loading, including an `.mlpackage` compiled through a caller-given
 * function and failures reported by name. A fake hub serves a coded repository, so one download
 * can be shown to serve every precision and a forced download to clear stale files.
 */
#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Sonoscribe/ASR/Parakeet/ASRError.hpp"
#include "Sonoscribe/ASR/SenseVoice/SenseVoiceConfig.hpp"
#include "Sonoscribe/ASR/SenseVoice/SenseVoiceManager.hpp"
#include "Sonoscribe/ASR/SenseVoice/SenseVoiceModels.hpp"
#include "Sonoscribe/DownloadUtils.hpp"
#include "Support/CapturedOutput.hpp"
#include "Support/FakeModelHub.hpp"
#include "Support/InstrumentedModel.hpp"
#include "Support/NemotronMultilingualBundles.hpp"
#include "Support/ParaformerBundles.hpp"
#include "Support/TestSupport.hpp"

namespace sonoscribe {
namespace {

namespace fs = std::filesystem;
using tallowin::test::CapturedOutput;
using tallowin::test::FakeModelHub;
using tallowin::test::TemporaryDirectory;
using tallowin::test::writeFile;
using test::ParaformerBundles;
using Precision = SenseVoiceEncoderPrecision;

TEST(SenseVoiceConfig, BucketsHoldTheFramesUpTo1800AndTheDefaultIdsAreZeroAndFifteen) {
    // There are three buckets, 128, 1024 and 1800: counts of zero or below go to 128, and anything
    // past 1800 still picks 1800.
    const std::pair<std::int64_t, std::int64_t> cases[] = {
        {-1, 128}, {0, 128}, {1, 128}, {1000, 1024}, {1024, 1024}, {1025, 1800}, {1800, 1800}, {5000, 1800},
    };
    for (const auto& [frames, bucket] : cases) {
        EXPECT_EQ(SenseVoiceConfig::pickBucket(frames), bucket) << frames << " frames";
    }
    EXPECT_EQ(SenseVoiceConfig::defaultLanguage, 0);
    EXPECT_EQ(SenseVoiceConfig::defaultTextNorm, 15);
}

TEST(SenseVoiceEncoderPrecision, RawValuesNameTheEncoderAndItsComputeUnits) {
    struct Case {
        const char* raw;
        Precision precision;
        const char* encoder;
        MLComputeUnits units;
    };
    const Case cases[] = {
        {"fp16", Precision::fp16, "SenseVoiceSmall", MLComputeUnits::cpuAndNeuralEngine},
        {"int8", Precision::int8, "SenseVoiceSmall_int8", MLComputeUnits::cpuAndNeuralEngine},
        {"fp32", Precision::fp32, "SenseVoiceSmall_fp32", MLComputeUnits::all},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Precision::fromRawValue(c.raw), c.precision);
        EXPECT_EQ(c.precision.rawValue(), c.raw);
        EXPECT_EQ(c.precision.encoderModelName(), c.encoder);
        EXPECT_EQ(c.precision.encoderComputeUnits(), c.units);
    }
    // Raw values match exactly and are case sensitive; unknown or empty text gives no precision.
    for (const char* text : {"fp64", "FP32", ""}) EXPECT_FALSE(Precision::fromRawValue(text)) << text;
}

class SenseVoiceModelFolders : public ::testing::Test {
protected:
    // Each test gets a freshly written folder, because some of them delete files from it.
    void SetUp() override { ParaformerBundles::writeSenseVoiceFolder(folder()); }
    fs::path folder() const { return directory_.path() / "sensevoice-small"; }

    TemporaryDirectory directory_;
};

TEST_F(SenseVoiceModelFolders, PresenceNeedsThePreprocessorThePrecisionsEncoderAndTheVocabulary) {
    for (Precision precision : {Precision::fp16, Precision::int8, Precision::fp32}) {
        EXPECT_TRUE(SenseVoiceModels::modelsExist(folder(), precision)) << precision.rawValue();
    }
    // Removing the fp16 and fp32 encoders leaves int8 complete, and removing `vocab.json` then
    // makes even int8 count as absent.
    fs::remove_all(folder() / "SenseVoiceSmall.mlmodelc");
    fs::remove_all(folder() / "SenseVoiceSmall_fp32.mlmodelc");
    EXPECT_TRUE(SenseVoiceModels::modelsExist(folder(), Precision::int8));
    EXPECT_FALSE(SenseVoiceModels::modelsExist(folder(), Precision::fp16));
    EXPECT_FALSE(SenseVoiceModels::modelsExist(folder(), Precision::fp32));
    fs::remove_all(folder() / "vocab.json");
    EXPECT_FALSE(SenseVoiceModels::modelsExist(folder(), Precision::int8));
}

TEST_F(SenseVoiceModelFolders, LoadsTheEncoderOnItsPrecisionsComputeUnits) {
    for (Precision precision : {Precision::fp16, Precision::int8, Precision::fp32}) {
        SCOPED_TRACE(std::string(precision.rawValue()));
        CapturedOutput captured;
        captured.copySystemLog();
        const SenseVoiceModels models = SenseVoiceModels::load(folder(), precision);
        captured.restore();
        // The preprocessor always loads on the CPU alone, while the encoder follows its precision.
        EXPECT_EQ(models.preprocessor->configuration().computeUnits, MLComputeUnits::cpuOnly);
        EXPECT_EQ(models.encoder->configuration().computeUnits, precision.encoderComputeUnits());
        // The load log names the precision and the 20-entry coded vocabulary.
        EXPECT_NE(captured.error().find("Loaded SenseVoice (encoder: " + std::string(precision.rawValue()) +
                                        ", vocab: 20)"),
                  std::string::npos)
            << captured.error();
    }
}

TEST_F(SenseVoiceModelFolders, PackagesStandInForBundlesAndFailuresAreNamed) {
    // The compiled int8 encoder is moved aside and a package that refers to it is written under
    // the package name, so loading has to go through the compile function.
    fs::rename(folder() / "SenseVoiceSmall_int8.mlmodelc", directory_.path() / "staged.mlmodelc");
    test::NemotronMultilingualBundles::writePackage(folder() / "SenseVoiceSmall_int8.mlpackage",
                                                    directory_.path() / "staged.mlmodelc");
    fs::path compiled;
    const SenseVoiceModels models = SenseVoiceModels::load(folder(), Precision::int8, [&](const fs::path& package) {
        return compiled = test::NemotronMultilingualBundles::compile(package);
    });
    // A `textnorm` input shows that the real encoder was loaded from the compiled package, and the
    // next check shows the compiled output was removed after loading.
    EXPECT_TRUE(models.encoder->modelDescription().inputDescriptionsByName.contains("textnorm"));
    EXPECT_FALSE(fs::exists(compiled));

    // Returns the `ASRError` message that loading raised, or "loaded" if it succeeded.
    const auto failure = [&](Precision precision) -> std::string {
        try {
            SenseVoiceModels::load(folder(), precision);
        } catch (const ASRError& error) {
            return error.what();
        }
        return "loaded";
    };
    fs::remove_all(folder() / "SenseVoiceSmall_fp32.mlmodelc");
    EXPECT_EQ(failure(Precision::fp32), "ASR processing failed: SenseVoice model not found: SenseVoiceSmall_fp32");
    // The fp16 encoder is still present, so this failure comes only from the rewritten
    // `vocab.json`.
    writeFile(folder() / "vocab.json", R"({"0": ["a"]})");
    EXPECT_EQ(failure(Precision::fp16), "ASR processing failed: Failed to parse vocab.json (expected array or dict)");
}

// The hub serves the coded SenseVoice repository; the models root is a fresh folder.
class SenseVoiceModelsDownload : public ::testing::Test {
protected:
    void SetUp() override {
        // Offline enforcement is turned off so downloads can run, and the hub environment sends
        // them to the fake hub with `data` as the root.
        DownloadUtils::setEnforceOffline(false);
        environment_ = std::make_unique<tallowin::test::HubEnvironment>(hub, data.path());
        ParaformerBundles::publishSenseVoice(hub, ParaformerBundles::writeSenseVoiceFolder(staging.path()));
    }
    // Downloads land under Sonoscribe/Models/sensevoice-small inside the data folder.
    fs::path folder() const { return data.path() / "Sonoscribe" / "Models" / "sensevoice-small"; }

    FakeModelHub hub;
    TemporaryDirectory data;
    TemporaryDirectory staging;

private:
    std::unique_ptr<tallowin::test::HubEnvironment> environment_;
};

TEST_F(SenseVoiceModelsDownload, OneDownloadServesEveryPrecisionAndTheManagerUsesTheDefaultIds) {
    CapturedOutput captured;
    captured.copySystemLog();
    // Loading the manager downloads the repository first, then builds it with the default ids 0
    // and 15.
    const auto manager = SenseVoiceManager::load(Precision::fp16, {});
    EXPECT_EQ(manager->language(), 0);
    EXPECT_EQ(manager->textNorm(), 15);
    EXPECT_EQ(manager->transcribe(ParaformerBundles::utterance(300, {{3}, {4}, {5}, {6}})), "你好世界");

    hub.clearRequests();
    // With the whole repository already present, loading fp32 sends no requests to the hub.
    const SenseVoiceModels models = SenseVoiceModels::downloadAndLoad(Precision::fp32, {});
    EXPECT_TRUE(hub.requests().empty());
    EXPECT_EQ(models.encoder->configuration().computeUnits, MLComputeUnits::all);
    captured.restore();
    const std::string log = captured.error();
    EXPECT_NE(log.find("Downloading SenseVoice models from HuggingFace..."), std::string::npos) << log;
    EXPECT_NE(log.find("Successfully downloaded SenseVoice models"), std::string::npos) << log;
    EXPECT_NE(log.find("SenseVoice models already present at: " + folder().string()), std::string::npos) << log;

    writeFile(folder() / "stale.txt", "stale");
    // Passing true downloads again even though the models are present, sends requests and removes
    // the stale file from the folder.
    EXPECT_EQ(SenseVoiceModels::download(Precision::int8, true, {}), folder());
    EXPECT_FALSE(hub.requests().empty());
    EXPECT_FALSE(fs::exists(folder() / "stale.txt"));
    EXPECT_TRUE(SenseVoiceModels::modelsExist(folder(), Precision::int8));
}

}  // namespace
}  // namespace sonoscribe
