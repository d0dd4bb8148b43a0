#include "Sonoscribe/ASR/Parakeet/Streaming/Nemotron/StreamingNemotronMultilingualAsrManager.hpp"

#include <map>
#include <memory>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "Platform/CoreML/MLFeatureProvider.hpp"
#include "Platform/CoreML/MLModelError.hpp"
#include "Sonoscribe/ASR/Parakeet/ASRError.hpp"
#include "Sonoscribe/ASR/Parakeet/SlidingWindow/TDT/Decoder/EncoderFrameView.hpp"
#include "Support/BundleWriter.hpp"
#include "Support/CapturedOutput.hpp"
#include "Support/NemotronMultilingualAccess.hpp"
#include "Support/NemotronMultilingualBundles.hpp"
#include "Support/TestSupport.hpp"

using namespace sonoscribe;
using Manager = StreamingNemotronMultilingualAsrManager;
using Access = StreamingNemotronMultilingualAsrManagerTestAccess;
using Bundles = sonoscribe::test::NemotronMultilingualBundles;
using tallowin::test::CapturedOutput;
using tallowin::test::ScopedEnvironment;
using tallowin::test::TemporaryDirectory;
namespace fs = std::filesystem;

namespace {

std::vector<double> valuesOf(const MLMultiArray& array) {
    std::vector<double> values;
    for (std::size_t i = 0; i < array.count(); ++i) values.push_back(array.value(i));
    return values;
}

// Records the name of every model that predicts, in order, shared by all models of one loader.
class RecordingModel final : public MLModel {
public:
    RecordingModel(std::shared_ptr<MLModel> inner, std::string name, std::vector<std::string>& log)
        : MLModel(inner->modelDescription(), inner->configuration()),
          inner_(std::move(inner)),
          name_(std::move(name)),
          log_(log) {}

protected:
    std::shared_ptr<MLFeatureProvider> run(const MLFeatureProvider& input,
                                           const MLPredictionOptions& options) const override {
        log_.push_back(name_);
        return inner_->prediction(input, options);
    }

private:
    std::shared_ptr<MLModel> inner_;
    std::string name_;
    std::vector<std::string>& log_;
};

// Every model of one folder, by bundle stem, with the configuration it was loaded with.
struct LoadRecord {
    std::map<std::string, MLModelConfiguration> configurations;
    std::vector<std::string> predictions;

    Manager::ModelLoader loader() {
        return [this](const fs::path& path, const MLModelConfiguration& configuration) -> std::shared_ptr<MLModel> {
            const std::string name = path.stem().string();
            configurations[name] = configuration;
            return std::make_shared<RecordingModel>(MLModel::load(path, configuration), name, predictions);
        };
    }
};

std::vector<std::string> presentModels(const SharedNemotronMultilingualModels& set) {
    std::vector<std::string> names;
    const std::pair<const char*, const std::shared_ptr<MLModel>*> fields[] = {
        {"preprocessor", &set.preprocessor},
        {"encoder", &set.encoder},
        {"decoder", &set.decoder},
        {"joint", &set.joint},
        {"decoder_joint", &set.decoderJoint},
        {"decoder_joint_argmax", &set.decoderJointArgmax},
        {"decoder_joint_noencproj", &set.decoderJointNoEncProj},
        {"joint_noencproj_batched", &set.jointNoEncProjBatched}};
    for (const auto& [name, model] : fields) {
        if (*model) names.push_back(name);
    }
    return names;
}

std::string errorText(const std::function<void()>& body) {
    try {
        body();
    } catch (const std::exception& error) {
        return error.what();
    }
    return "no error";
}

class MultilingualModels : public ::testing::Test {
protected:
    fs::path folder(const std::string& name, const Bundles::Contents& contents = {}) {
        return Bundles::writeFolder(directory_.path() / name, contents);
    }

    TemporaryDirectory directory_;
};

}  // namespace

// MARK: - Object, compute units and prediction options

TEST(MultilingualManager, ConstructionDefaults) {
    Manager manager;
    EXPECT_EQ(manager.mlConfiguration().computeUnits, MLComputeUnits::cpuAndNeuralEngine);
    EXPECT_TRUE(manager.mlConfiguration().allowLowPrecisionAccumulationOnGPU);
    EXPECT_EQ(Access::jointNoEncProjBatchedK(manager), 8);
    EXPECT_EQ(Access::lastToken(manager), 13087);
    EXPECT_EQ(Access::currentPromptId(manager), 101);
    EXPECT_EQ(manager.config(), NemotronMultilingualStreamingConfig{});
    EXPECT_FALSE(manager.appendTerminalPunctuation());
    EXPECT_EQ(Access::preprocessor(manager), nullptr);

    const MLModelConfiguration given{MLComputeUnits::cpuOnly, false, std::string("main")};
    Manager configured(given);
    EXPECT_EQ(configured.mlConfiguration().computeUnits, MLComputeUnits::cpuOnly);
    EXPECT_EQ(configured.mlConfiguration().functionName, std::optional<std::string>("main"));
}

TEST(MultilingualManager, ComputeUnitOverrides) {
    const AppLogger logger("NemotronMultilingualStreaming");
    const MLModelConfiguration base{MLComputeUnits::cpuAndNeuralEngine, true, std::string("main")};
    struct Case {
        const char* value;
        std::optional<MLComputeUnits> units;  // none: unknown, the base comes back
        std::string shown;
    };
    const Case cases[] = {{"cpu", MLComputeUnits::cpuOnly, "CPU"},
                          {"CPU_ONLY", MLComputeUnits::cpuOnly, "CPU_ONLY"},
                          {"cpu_and_gpu", MLComputeUnits::cpuAndGPU, "CPU_AND_GPU"},
                          {"All", MLComputeUnits::all, "ALL"},
                          {"CPU_AND_NE", MLComputeUnits::cpuAndNeuralEngine, "CPU_AND_NE"},
                          {"gpu", std::nullopt, "GPU"},
                          {"", std::nullopt, ""},
                          {" CPU", std::nullopt, " CPU"},
                          {"cpu_only ", std::nullopt, "CPU_ONLY "}};
    for (const Case& c : cases) {
        ScopedEnvironment variable("SONOSCRIBE_JOINT_CU", c.value);
        CapturedOutput captured;
        const MLModelConfiguration result = Manager::computeUnitOverride("SONOSCRIBE_JOINT_CU", base, logger);
        captured.restore();
        if (c.units) {
            EXPECT_EQ(result.computeUnits, *c.units) << c.value;
            // A fresh configuration: nothing of the base is carried over.
            EXPECT_FALSE(result.allowLowPrecisionAccumulationOnGPU) << c.value;
            EXPECT_FALSE(result.functionName.has_value()) << c.value;
            EXPECT_EQ(captured.error(), "") << c.value;
        } else {
            EXPECT_EQ(result.computeUnits, base.computeUnits) << c.value;
            EXPECT_TRUE(result.allowLowPrecisionAccumulationOnGPU) << c.value;
            EXPECT_NE(captured.error().find("Unknown value for SONOSCRIBE_JOINT_CU: " + c.shown + "; ignoring\n"),
                      std::string::npos)
                << captured.error();
        }
    }
    ScopedEnvironment unset("SONOSCRIBE_JOINT_CU", nullptr);
    EXPECT_EQ(Manager::computeUnitOverride("SONOSCRIBE_JOINT_CU", base, logger).functionName,
              std::optional<std::string>("main"));
}

TEST_F(MultilingualModels, PredictionOptionsPreallocateFixedOutputsButNeverLoopbacks) {
    EXPECT_FALSE(Manager::makePredictionOptions(nullptr).has_value());
    const fs::path models = folder("models", {.decoderJointArgmax = true, .jointBatched = true, .batchedK = 4});
    const auto backings = [&](const std::string& bundle) {
        std::vector<std::string> names;
        if (const auto options = Manager::makePredictionOptions(MLModel::load(models / bundle))) {
            for (const auto& [name, array] : options->outputBackings) {
                names.push_back(name + describeShape(array->shape()));
            }
        }
        return names;
    };
    EXPECT_EQ(backings("encoder.mlmodelc"),
              (std::vector<std::string>{"encoded[1, 4, 4]", "encoder_proj[1, 4, 640]"}));
    EXPECT_EQ(backings("decoder.mlmodelc"), std::vector<std::string>{"decoder_out[1, 640, 1]"});
    EXPECT_EQ(backings("decoder_joint_argmax.mlmodelc"), std::vector<std::string>{"token_id[1, 1, 1]"});
    EXPECT_EQ(backings("joint_noencproj_batched.mlmodelc"), std::vector<std::string>{"logits[1, 4, 1, 65]"});
    // The preprocessor's mel has a flexible frame count: nothing to preallocate, so no options.
    EXPECT_EQ(backings("preprocessor.mlmodelc"), std::vector<std::string>{});

    // A model whose only fixed outputs are fed back gets no options; a non-positive dimension gets no backing.
    test::BundleWriter loopback;
    loopback.input("h_in", {"fp32", {1, 2}});
    loopback.op("mul", {{"x", "h_in"}, {"y", loopback.scalar("fp32", 1)}}, {{"h_out", {"fp32", {1, 2}}}});
    loopback.op("mul", {{"x", "h_in"}, {"y", loopback.scalar("fp32", 2)}}, {{"c_out", {"fp32", {1, 2}}}});
    loopback.op("mul", {{"x", "h_in"}, {"y", loopback.scalar("fp32", 3)}}, {{"other", {"fp32", {1, 2}}}});
    loopback.output("h_out");
    loopback.output("c_out");
    loopback.write(models / "loopback.mlmodelc");
    EXPECT_FALSE(Manager::makePredictionOptions(MLModel::load(models / "loopback.mlmodelc")).has_value());
}

// MARK: - Variants

TEST(MultilingualVariants, LanguageGroupsAndFolders) {
    const std::pair<const char*, const char*> cases[] = {
        {"auto", "multilingual"}, {"EN", "latin"},   {"de-AT", "latin"},   {"pt-BR", "latin"},
        {"english", "latin"},     {"deutsch", "latin"}, {"ja", "multilingual"}, {"", "multilingual"},
        {"e", "multilingual"},    {"it", "latin"},   {"es", "latin"},      {"fr_CA", "latin"}};
    for (const auto& [code, group] : cases) EXPECT_EQ(Manager::languageDirectory(code), group) << code;

    ScopedEnvironment data("XDG_DATA_HOME", "/data/home");
    EXPECT_EQ(Manager::variantDirectory("auto", 2240),
              fs::path("/data/home/Sonoscribe/Models/nemotron-multilingual/multilingual/2240ms"));
    EXPECT_EQ(Manager::variantDirectory("fr", 1120, fs::path("/base")),
              fs::path("/base/nemotron-multilingual/latin/1120ms"));
    EXPECT_EQ(Manager::variantDirectory("xx", 0, fs::path("/base")),
              fs::path("/base/nemotron-multilingual/multilingual/0ms"));
}

// MARK: - Shared preload

TEST_F(MultilingualModels, PreloadTakesTheModelsTheFolderHolds) {
    struct Case {
        const char* name;
        Bundles::Contents contents;
        std::vector<std::string> models;  // present after the preload
    };
    const std::vector<std::string> front{"preprocessor", "encoder"};
    const auto with = [&](std::vector<std::string> rest) {
        rest.insert(rest.begin(), front.begin(), front.end());
        return rest;
    };
    const Case cases[] = {
        {"bare", {}, with({"decoder", "joint"})},
        {"lean", {.decoder = false, .joint = false, .decoderJoint = true}, with({"decoder_joint"})},
        {"argmax first",
         {.decoderJoint = true, .decoderJointArgmax = true, .decoderJointNoEncProj = true},
         with({"decoder", "joint", "decoder_joint_argmax"})},
        {"noencproj second",
         {.decoder = false, .joint = false, .decoderJoint = true, .decoderJointNoEncProj = true},
         with({"decoder_joint_noencproj"})},
        {"everything",
         {.decoderJoint = true, .decoderJointArgmax = true, .jointBatched = true},
         with({"decoder", "joint", "decoder_joint_argmax", "joint_noencproj_batched"})},
    };
    for (const Case& c : cases) {
        const auto set = Manager::preloadShared(folder(c.name, c.contents), std::nullopt);
        EXPECT_EQ(presentModels(set), c.models) << c.name;
        EXPECT_FALSE(set.encoderIsStateful) << c.name;
        EXPECT_EQ(set.config.chunkMs, 40) << c.name;
        EXPECT_EQ(set.tokenizer->decode(std::vector<std::int64_t>{60, 5, 7}).text, "w5 w7") << c.name;
        EXPECT_EQ(set.mlConfiguration.computeUnits, MLComputeUnits::cpuAndNeuralEngine) << c.name;
        EXPECT_TRUE(set.mlConfiguration.allowLowPrecisionAccumulationOnGPU) << c.name;
    }
    const auto given = Manager::preloadShared(folder("bare", {}), MLModelConfiguration{MLComputeUnits::all, false, {}});
    EXPECT_EQ(given.mlConfiguration.computeUnits, MLComputeUnits::all);
    EXPECT_EQ(given.encoder->configuration().computeUnits, MLComputeUnits::all);
}

TEST_F(MultilingualModels, PreloadRefusesIncompleteFolders) {
    const std::string bare = (directory_.path() / "no-decoder").string();
    struct Case {
        const char* name;
        Bundles::Contents contents;
        std::vector<std::string> remove;
        std::string expected;
    };
    const Case cases[] = {
        {"no-metadata", {.metadata = false}, {},
         "ASR processing failed: metadata.json not found at " + (directory_.path() / "no-metadata/metadata.json").string() + "."},
        {"no-preprocessor", {}, {"preprocessor.mlmodelc"},
         "ASR processing failed: Neither preprocessor.mlmodelc nor preprocessor.mlpackage found in " +
             (directory_.path() / "no-preprocessor").string()},
        {"no-encoder", {}, {"encoder.mlmodelc"},
         "ASR processing failed: Neither encoder.mlmodelc nor encoder.mlpackage found in " +
             (directory_.path() / "no-encoder").string()},
        {"no-decoder", {.joint = false}, {},
         "ASR processing failed: No decode path in " + bare +
             ": provide a fused decoder_joint (B1/B3) or both bare decoder.mlmodelc + joint.mlmodelc."},
        {"batched-without-joint", {.joint = false, .decoderJoint = true, .jointBatched = true}, {},
         "ASR processing failed: Smart-spec asset joint_noencproj_batched present but bare decoder/joint missing "
         "\u2014 K=4 needs both. Either add them or remove the smart-spec asset."},
    };
    for (const Case& c : cases) {
        const fs::path path = folder(c.name, c.contents);
        for (const std::string& name : c.remove) fs::remove_all(path / name);
        EXPECT_EQ(errorText([&] { Manager::preloadShared(path, std::nullopt); }), c.expected) << c.name;
    }
    // No vocabulary: the tokenizer's reading error.
    const fs::path noVocabulary = folder("no-vocabulary", {.tokenizer = false});
    EXPECT_THROW(Manager::preloadShared(noVocabulary, std::nullopt), std::exception);
    // A present optional model that cannot be loaded fails the preload.
    const fs::path broken = folder("broken-joint", {.decoderJoint = true});
    tallowin::test::writeFile(broken / "decoder_joint.mlmodelc" / "model.mil", "not a program");
    EXPECT_THROW(Manager::preloadShared(broken, std::nullopt), MLModelError);
}

TEST_F(MultilingualModels, PreloadCompilesPackagesForEachLoadAndLeavesNothingBehind) {
    const fs::path path = folder("packages", {.decoder = false, .joint = false});
    Bundles::writePackage(path / "encoder.mlpackage", path / "encoder.mlmodelc");
    Bundles::writeDecoderJoint(directory_.path() / "staged" / "decoder_joint.mlmodelc");
    Bundles::writePackage(path / "decoder_joint.mlpackage", directory_.path() / "staged" / "decoder_joint.mlmodelc");
    fs::remove_all(path / "encoder.mlmodelc");

    std::vector<fs::path> compiled;
    const Manager::ModelCompiler compiler = [&](const fs::path& package) {
        compiled.push_back(Bundles::compile(package));
        return compiled.back();
    };
    for (int load = 1; load <= 2; ++load) {
        const auto set = Manager::preloadShared(path, std::nullopt, {}, compiler);
        EXPECT_EQ(presentModels(set), (std::vector<std::string>{"preprocessor", "encoder", "decoder_joint"}));
        EXPECT_EQ(compiled.size(), static_cast<std::size_t>(2 * load));
    }
    for (const fs::path& output : compiled) EXPECT_FALSE(fs::exists(output)) << output;
    EXPECT_FALSE(fs::exists(path / "encoder.mlmodelc"));
    EXPECT_FALSE(fs::exists(path / "decoder_joint.mlmodelc"));

    // This runtime compiles no packages itself: a clear refusal naming the package.
    EXPECT_EQ(errorText([&] { Manager::preloadShared(path, std::nullopt); }),
              "cannot compile encoder.mlpackage: model packages (.mlpackage) cannot be compiled on this platform; "
              "provide the compiled bundle (.mlmodelc)");
}

TEST_F(MultilingualModels, OnlyTheBatchedJointTakesAComputeUnitOverride) {
    const fs::path path = folder("all", {.decoderJointArgmax = true, .jointBatched = true});
    ScopedEnvironment encoder("SONOSCRIBE_ENCODER_CU", "CPU_ONLY");
    for (const auto& [value, units] : std::vector<std::pair<const char*, MLComputeUnits>>{
             {"cpu_and_gpu", MLComputeUnits::cpuAndGPU}, {"bogus", MLComputeUnits::cpuAndNeuralEngine}}) {
        ScopedEnvironment batched("SONOSCRIBE_JOINT_BATCHED_CU", value);
        LoadRecord record;
        Manager::preloadShared(path, std::nullopt, record.loader());
        EXPECT_EQ(record.configurations.at("joint_noencproj_batched").computeUnits, units) << value;
        for (const auto& [name, configuration] : record.configurations) {
            if (name == "joint_noencproj_batched") continue;
            EXPECT_EQ(configuration.computeUnits, MLComputeUnits::cpuAndNeuralEngine) << name;
            EXPECT_TRUE(configuration.allowLowPrecisionAccumulationOnGPU) << name;
        }
    }
}

// MARK: - Adoption

TEST_F(MultilingualModels, RecognisersShareModelsButOwnTheirStreamState) {
    const auto set = Manager::preloadShared(
        folder("stateful", {.statefulEncoder = true, .decoderJointArgmax = true, .jointBatched = true, .batchedK = 4}),
        std::nullopt);
    EXPECT_TRUE(set.encoderIsStateful);
    Manager first;
    Manager second(MLModelConfiguration{MLComputeUnits::cpuOnly, false, {}});
    Access::currentPromptId(second) = 3;
    first.loadFromShared(set);
    second.loadFromShared(set);

    for (Manager* manager : {&first, &second}) {
        Manager& m = *manager;
        EXPECT_EQ(Access::encoder(m), set.encoder);
        EXPECT_EQ(Access::decoderJointArgmax(m), set.decoderJointArgmax);
        EXPECT_EQ(Access::tokenizer(m), set.tokenizer);
        EXPECT_EQ(m.config(), set.config);
        EXPECT_EQ(m.mlConfiguration().computeUnits, MLComputeUnits::cpuAndNeuralEngine);
        EXPECT_EQ(Access::jointNoEncProjBatchedK(m), 4);
        EXPECT_EQ(Access::lastToken(m), Bundles::kBlank);
        EXPECT_EQ(Access::currentPromptId(m), 0);  // a prompt chosen before adoption gives way to the default
        ASSERT_NE(Access::encoderState(m), nullptr);
        EXPECT_EQ(Access::encoderState(m)->stateNames(), std::set<std::string>{"cache_state"});
        EXPECT_EQ(valuesOf(*Access::cacheLen(m)), std::vector<double>{1});
        EXPECT_EQ(valuesOf(*Access::hState(m)), std::vector<double>(640, 0.0));
        EXPECT_EQ(Access::cacheChannel(m)->shape(), (std::vector<std::int64_t>{1, 2}));
        EXPECT_EQ(Access::encoderStepBuf(m)->shape(), (std::vector<std::int64_t>{1, 4, 1}));
        EXPECT_EQ(Access::encoderProjStepBuf(m)->shape(), (std::vector<std::int64_t>{1, 1, 640}));
        EXPECT_EQ(valuesOf(*Access::tokenLenBuf(m)), std::vector<double>{1});
        EXPECT_EQ(Access::tokenInputBuf(m)->shape(), (std::vector<std::int64_t>{1, 1}));
        EXPECT_EQ(Access::audioInputBuf(m), nullptr);
        EXPECT_EQ(Access::audioLenBuf(m), nullptr);
        EXPECT_TRUE(Access::encoderPredictionOptions(m).has_value());
        EXPECT_TRUE(Access::decoderJointArgmaxPredictionOptions(m).has_value());
        EXPECT_TRUE(Access::jointNoEncProjBatchedPredictionOptions(m).has_value());
        EXPECT_FALSE(Access::decoderJointPredictionOptions(m).has_value());
    }
    // Nothing written during a stream is shared.
    EXPECT_NE(Access::encoderState(first), Access::encoderState(second));
    EXPECT_NE(Access::cacheChannel(first), Access::cacheChannel(second));
    EXPECT_NE(Access::hState(first), Access::hState(second));
    EXPECT_NE(Access::tokenInputBuf(first), Access::tokenInputBuf(second));
    EXPECT_NE(Access::encoderPredictionOptions(first)->outputBackings.at("encoded"),
              Access::encoderPredictionOptions(second)->outputBackings.at("encoded"));

    // A set without a batched joint: K goes back to its default; models of the old set are all let go.
    const auto lean = Manager::preloadShared(folder("lean", {.decoder = false, .joint = false, .decoderJoint = true}),
                                             std::nullopt);
    first.loadFromShared(lean);
    EXPECT_EQ(Access::jointNoEncProjBatchedK(first), 8);
    EXPECT_EQ(Access::decoderJointArgmax(first), nullptr);
    EXPECT_EQ(Access::jointNoEncProjBatched(first), nullptr);
    EXPECT_EQ(Access::encoderState(first), nullptr);
    EXPECT_EQ(Access::decoderJoint(first), lean.decoderJoint);
}
