/*
 * Tests the streaming multilingual recogniser manager. They cover construction defaults,
 * compute-unit overrides read from environment variables, preallocated prediction outputs, the
 * mapping from language to variant folder, the shared preload, adoption of one shared set by
 * several managers, loading a single folder with package compilation and warm-up, and downloading
 * variants from a fake hub. Helpers wrap each loaded model in a recorder, so tests see which
 * bundles were loaded, with which configuration and in what order they predicted. Private state is
 * read through the Access class. Model folders are written by Bundles under a per-test temporary
 * directory.
 */
#include "Sonoscribe/ASR/Parakeet/Streaming/Nemotron/StreamingNemotronMultilingualAsrManager.hpp"

#include <map>
#include <thread>
#include <memory>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "Platform/CoreML/MLFeatureProvider.hpp"
#include "Platform/CoreML/MLModelError.hpp"
#include "Sonoscribe/ASR/Parakeet/ASRError.hpp"
#include "Sonoscribe/ASR/Parakeet/SlidingWindow/TDT/Decoder/EncoderFrameView.hpp"
#include "Sonoscribe/Repo.hpp"
#include "Support/BundleWriter.hpp"
#include "Support/FakeModelHub.hpp"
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

// Flattens the array by linear index into doubles, so a whole buffer can be checked with one
// vector comparison; an empty array gives an empty vector.
std::vector<double> valuesOf(const MLMultiArray& array) {
    std::vector<double> values;
    for (std::size_t i = 0; i < array.count(); ++i) values.push_back(array.value(i));
    return values;
}

// Records the name of every model that predicts, in order, shared by all models of one loader.
class RecordingModel final : public MLModel {
public:
    // Takes the inner model's description and configuration, so the wrapper looks the same as the
    // wrapped model to the manager. The log is held by reference, so its owner must outlive every
    // wrapper.
    RecordingModel(std::shared_ptr<MLModel> inner, std::string name, std::vector<std::string>& log)
        : MLModel(inner->modelDescription(), inner->configuration()),
          inner_(std::move(inner)),
          name_(std::move(name)),
          log_(log) {}

protected:
    std::shared_ptr<MLFeatureProvider> run(const MLFeatureProvider& input,
                                           const MLPredictionOptions& options) const override {
        // Logs the name before delegating, so a prediction that throws inside the inner model is
        // still recorded.
        log_.push_back(name_);
        return inner_->prediction(input, options);
    }

private:
    std::shared_ptr<MLModel> inner_;
    std::string name_;
    // Every wrapper made by one LoadRecord pushes into the same vector, which gives one ordered
    // trace across all models of a load.
    std::vector<std::string>& log_;
};

// Every model of one folder, by bundle stem, with the configuration it was loaded with.
struct LoadRecord {
    // Keyed by stem, so a bundle loaded twice keeps only its last configuration. The map iterates
    // alphabetically, which is why load order is compared after sorting.
    std::map<std::string, MLModelConfiguration> configurations;
    std::vector<std::string> predictions;

    Manager::ModelLoader loader() {
        // Captures this, so the LoadRecord must stay at a fixed address and outlive every call of
        // the returned loader. For example, "encoder.mlmodelc" is recorded as "encoder".
        return [this](const fs::path& path, const MLModelConfiguration& configuration) -> std::shared_ptr<MLModel> {
            const std::string name = path.stem().string();
            configurations[name] = configuration;
            return std::make_shared<RecordingModel>(MLModel::load(path, configuration), name, predictions);
        };
    }
};

// Reports the non-null models in the fixed order of the table below, not in load order, so
// expected vectors in the tests follow this order.
std::vector<std::string> presentModels(const SharedNemotronMultilingualModels& set) {
    std::vector<std::string> names;
    // Pointers to the shared_ptr members avoid copying them; each one is dereferenced and tested
    // for null.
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

// Returns the caught message, or "no error" when the body finishes, so a test can assert on the
// exact text or on the mere presence of a failure. Only exceptions derived from std::exception are
// caught.
std::string errorText(const std::function<void()>& body) {
    try {
        body();
    } catch (const std::exception& error) {
        return error.what();
    }
    return "no error";
}

// Each test gets its own temporary directory; folder writes a model folder with the requested
// contents beneath it and returns its path.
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
    // Values a manager holds before any load; adoption later replaces the token and prompt id (see
    // the adoption test).
    EXPECT_EQ(Access::jointNoEncProjBatchedK(manager), 8);
    EXPECT_EQ(Access::lastToken(manager), 13087);
    EXPECT_EQ(Access::currentPromptId(manager), 101);
    EXPECT_EQ(manager.config(), NemotronMultilingualStreamingConfig{});
    EXPECT_FALSE(manager.appendTerminalPunctuation());
    EXPECT_EQ(Access::preprocessor(manager), nullptr);

    // The aggregate holds, in order, the compute units, the low-precision-accumulation flag and an
    // optional function name.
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
    // Matching ignores case and accepts several spellings per unit. Empty values, values with
    // surrounding spaces and unknown names fall back to the base. The warning shows the value
    // uppercased, so "cpu_only " appears as "CPU_ONLY ".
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
        // The variable is set only for this iteration and restored when the loop body ends.
        ScopedEnvironment variable("SONOSCRIBE_JOINT_CU", c.value);
        CapturedOutput captured;
        const MLModelConfiguration result = Manager::computeUnitOverride("SONOSCRIBE_JOINT_CU", base, logger);
        // Output is restored before asserting, so the expectations' own messages are not captured.
        captured.restore();
        if (c.units) {
            EXPECT_EQ(result.computeUnits, *c.units) << c.value;
            // A fresh configuration: nothing of the base is carried over.
            EXPECT_FALSE(result.allowLowPrecisionAccumulationOnGPU) << c.value;
            EXPECT_FALSE(result.functionName.has_value()) << c.value;
            EXPECT_EQ(captured.error(), "") << c.value;
        } else {
            // An unknown value returns the base unchanged, including its low-precision flag, and
            // logs a warning to the error stream.
            EXPECT_EQ(result.computeUnits, base.computeUnits) << c.value;
            EXPECT_TRUE(result.allowLowPrecisionAccumulationOnGPU) << c.value;
            EXPECT_NE(captured.error().find("Unknown value for SONOSCRIBE_JOINT_CU: " + c.shown + "; ignoring\n"),
                      std::string::npos)
                << captured.error();
        }
    }
    // With the variable unset, the base comes back whole, shown by its function name surviving.
    ScopedEnvironment unset("SONOSCRIBE_JOINT_CU", nullptr);
    EXPECT_EQ(Manager::computeUnitOverride("SONOSCRIBE_JOINT_CU", base, logger).functionName,
              std::optional<std::string>("main"));
}

TEST_F(MultilingualModels, PredictionOptionsPreallocateFixedOutputsButNeverLoopbacks) {
    // A null model yields no options at all, rather than an empty set of backings.
    EXPECT_FALSE(Manager::makePredictionOptions(nullptr).has_value());
    const fs::path models = folder("models", {.decoderJointArgmax = true, .jointBatched = true, .batchedK = 4});
    // Lists each preallocated output as its name followed by its shape; a model that gets no
    // options lists nothing.
    const auto backings = [&](const std::string& bundle) {
        std::vector<std::string> names;
        if (const auto options = Manager::makePredictionOptions(MLModel::load(models / bundle))) {
            for (const auto& [name, array] : options->outputBackings) {
                names.push_back(name + describeShape(array->shape()));
            }
        }
        return names;
    };
    // Shapes come from the written bundles; for example, the batchedK of 4 requested for this
    // folder shows up as the second logits dimension below.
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
    // This third result is never declared an output, so the model's only outputs are h_out and
    // c_out.
    loopback.op("mul", {{"x", "h_in"}, {"y", loopback.scalar("fp32", 3)}}, {{"other", {"fp32", {1, 2}}}});
    loopback.output("h_out");
    loopback.output("c_out");
    loopback.write(models / "loopback.mlmodelc");
    EXPECT_FALSE(Manager::makePredictionOptions(MLModel::load(models / "loopback.mlmodelc")).has_value());
}

// MARK: - Variants

TEST(MultilingualVariants, LanguageGroupsAndFolders) {
    // Case, region suffixes and either separator are ignored, and some language names map to the
    // latin group too. Anything not matched, including "auto", the empty string and a single
    // letter, falls back to the multilingual group.
    const std::pair<const char*, const char*> cases[] = {
        {"auto", "multilingual"}, {"EN", "latin"},   {"de-AT", "latin"},   {"pt-BR", "latin"},
        {"english", "latin"},     {"deutsch", "latin"}, {"ja", "multilingual"}, {"", "multilingual"},
        {"e", "multilingual"},    {"it", "latin"},   {"es", "latin"},      {"fr_CA", "latin"}};
    for (const auto& [code, group] : cases) EXPECT_EQ(Manager::languageDirectory(code), group) << code;

    // With no base given, the variant path is built under XDG_DATA_HOME, in Sonoscribe/Models.
    ScopedEnvironment data("XDG_DATA_HOME", "/data/home");
    EXPECT_EQ(Manager::variantDirectory("auto", 2240),
              fs::path("/data/home/Sonoscribe/Models/nemotron-multilingual/multilingual/2240ms"));
    // The layout is base/nemotron-multilingual/<group>/<ms>ms. For example, "fr" with 1120 gives
    // latin/1120ms. A length of 0 is not rejected and becomes "0ms".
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
    // The preprocessor and encoder are loaded in every case, so each expected list starts with
    // them.
    const std::vector<std::string> front{"preprocessor", "encoder"};
    const auto with = [&](std::vector<std::string> rest) {
        rest.insert(rest.begin(), front.begin(), front.end());
        return rest;
    };
    // When several fused decoders exist, only one is kept. The argmax model wins over both others,
    // and the no-projection model wins over the plain fused one. The batched joint is kept beside
    // the bare decoder and joint.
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
        // These folders are written with a stateless encoder; the adoption test covers the
        // stateful one.
        EXPECT_FALSE(set.encoderIsStateful) << c.name;
        EXPECT_EQ(set.config.chunkMs, 40) << c.name;
        // Shows the tokenizer was read from the folder: the fixture vocabulary decodes these ids
        // to this text.
        EXPECT_EQ(set.tokenizer->decode(std::vector<std::int64_t>{60, 5, 7}).text, "w5 w7") << c.name;
        // With no configuration passed, the set records the manager's default compute units and
        // low-precision flag.
        EXPECT_EQ(set.mlConfiguration.computeUnits, MLComputeUnits::cpuAndNeuralEngine) << c.name;
        EXPECT_TRUE(set.mlConfiguration.allowLowPrecisionAccumulationOnGPU) << c.name;
    }
    // A given configuration reaches both the set and each model loaded with it.
    const auto given = Manager::preloadShared(folder("bare", {}), MLModelConfiguration{MLComputeUnits::all, false, {}});
    EXPECT_EQ(given.mlConfiguration.computeUnits, MLComputeUnits::all);
    EXPECT_EQ(given.encoder->configuration().computeUnits, MLComputeUnits::all);
}

TEST_F(MultilingualModels, PreloadRefusesIncompleteFolders) {
    // Only the no-decoder message names its folder through this precomputed path.
    const std::string bare = (directory_.path() / "no-decoder").string();
    struct Case {
        const char* name;
        Bundles::Contents contents;
        std::vector<std::string> remove;
        std::string expected;
    };
    // The "no-decoder" case keeps the bare decoder but drops the joint, so a decoder alone is
    // refused. The batched joint also requires the bare pair even when a fused decoder is present.
    const Case cases[] = {
        {"no-metadata", {.metadata = false}, {},
         "ASR processing failed: metadata.json not found at " +
             (directory_.path() / "no-metadata/metadata.json").string() + "."},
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
        // Bundles are deleted after writing, so each case lacks exactly the named piece.
        for (const std::string& name : c.remove) fs::remove_all(path / name);
        EXPECT_EQ(errorText([&] { Manager::preloadShared(path, std::nullopt); }), c.expected) << c.name;
    }
    // No vocabulary: the tokenizer's reading error.
    const fs::path noVocabulary = folder("no-vocabulary", {.tokenizer = false});
    // The exact message comes from the tokenizer reader, so only the failure itself is checked.
    EXPECT_THROW(Manager::preloadShared(noVocabulary, std::nullopt), std::exception);
    // A present optional model that cannot be loaded fails the preload.
    const fs::path broken = folder("broken-joint", {.decoderJoint = true});
    // Overwrites the program with text that cannot be parsed. An optional model that fails to load
    // then fails the whole preload instead of being skipped.
    tallowin::test::writeFile(broken / "decoder_joint.mlmodelc" / "model.mil", "not a program");
    EXPECT_THROW(Manager::preloadShared(broken, std::nullopt), MLModelError);
}

TEST_F(MultilingualModels, PreloadCompilesPackagesForEachLoadAndLeavesNothingBehind) {
    // The encoder and the fused decoder exist only as packages. The staged folder is just the
    // source for building the decoder-joint package.
    const fs::path path = folder("packages", {.decoder = false, .joint = false});
    Bundles::writePackage(path / "encoder.mlpackage", path / "encoder.mlmodelc");
    Bundles::writeDecoderJoint(directory_.path() / "staged" / "decoder_joint.mlmodelc");
    Bundles::writePackage(path / "decoder_joint.mlpackage", directory_.path() / "staged" / "decoder_joint.mlmodelc");
    fs::remove_all(path / "encoder.mlmodelc");

    std::vector<fs::path> compiled;
    // Records every compiled output, so the test can later check that each one was deleted.
    const Manager::ModelCompiler compiler = [&](const fs::path& package) {
        compiled.push_back(Bundles::compile(package));
        return compiled.back();
    };
    for (int load = 1; load <= 2; ++load) {
        const auto set = Manager::preloadShared(path, std::nullopt, {}, compiler);
        EXPECT_EQ(presentModels(set), (std::vector<std::string>{"preprocessor", "encoder", "decoder_joint"}));
        // Each preload compiles both packages again: two outputs after the first load, four after
        // the second.
        EXPECT_EQ(compiled.size(), static_cast<std::size_t>(2 * load));
    }
    // The preload deletes every compiled output and writes nothing beside the packages.
    for (const fs::path& output : compiled) EXPECT_FALSE(fs::exists(output)) << output;
    EXPECT_FALSE(fs::exists(path / "encoder.mlmodelc"));
    EXPECT_FALSE(fs::exists(path / "decoder_joint.mlmodelc"));

    // A package that is no real model: a clear refusal naming the package.
    EXPECT_EQ(errorText([&] { Manager::preloadShared(path, std::nullopt); }),
              "cannot compile encoder.mlpackage: Manifest.json names no root model item");
}

TEST_F(MultilingualModels, OnlyTheBatchedJointTakesAComputeUnitOverride) {
    const fs::path path = folder("all", {.decoderJointArgmax = true, .jointBatched = true});
    // The encoder variable is set to show that the preload ignores it.
    ScopedEnvironment encoder("SONOSCRIBE_ENCODER_CU", "CPU_ONLY");
    for (const auto& [value, units] : std::vector<std::pair<const char*, MLComputeUnits>>{
             {"cpu_and_gpu", MLComputeUnits::cpuAndGPU}, {"bogus", MLComputeUnits::cpuAndNeuralEngine}}) {
        ScopedEnvironment batched("SONOSCRIBE_JOINT_BATCHED_CU", value);
        LoadRecord record;
        Manager::preloadShared(path, std::nullopt, record.loader());
        EXPECT_EQ(record.configurations.at("joint_noencproj_batched").computeUnits, units) << value;
        // Every other model keeps the base configuration, including its low-precision flag.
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
    // Gives the second manager a cpu-only configuration and a non-default prompt id before
    // adoption; the checks below show that adoption overrides both.
    Access::currentPromptId(second) = 3;
    first.loadFromShared(set);
    second.loadFromShared(set);

    for (Manager* manager : {&first, &second}) {
        Manager& m = *manager;
        // Models and tokenizer are the same objects as in the set: shared, not copied.
        EXPECT_EQ(Access::encoder(m), set.encoder);
        EXPECT_EQ(Access::decoderJointArgmax(m), set.decoderJointArgmax);
        EXPECT_EQ(Access::tokenizer(m), set.tokenizer);
        EXPECT_EQ(m.config(), set.config);
        EXPECT_EQ(m.mlConfiguration().computeUnits, MLComputeUnits::cpuAndNeuralEngine);
        EXPECT_EQ(Access::jointNoEncProjBatchedK(m), 4);
        EXPECT_EQ(Access::lastToken(m), Bundles::kBlank);
        EXPECT_EQ(Access::currentPromptId(m), 0);  // a prompt chosen before adoption gives way to the default
        // A stateful encoder gives each adopter its own state object, holding the one named state.
        ASSERT_NE(Access::encoderState(m), nullptr);
        EXPECT_EQ(Access::encoderState(m)->stateNames(), std::set<std::string>{"cache_state"});
        EXPECT_EQ(valuesOf(*Access::cacheLen(m)), std::vector<double>{1});
        EXPECT_EQ(valuesOf(*Access::hState(m)), std::vector<double>(640, 0.0));
        EXPECT_EQ(Access::cacheChannel(m)->shape(), (std::vector<std::int64_t>{1, 2}));
        // Step buffers take their shapes from the set's bundles.
        EXPECT_EQ(Access::encoderStepBuf(m)->shape(), (std::vector<std::int64_t>{1, 4, 1}));
        EXPECT_EQ(Access::encoderProjStepBuf(m)->shape(), (std::vector<std::int64_t>{1, 1, 640}));
        EXPECT_EQ(valuesOf(*Access::tokenLenBuf(m)), std::vector<double>{1});
        EXPECT_EQ(Access::tokenInputBuf(m)->shape(), (std::vector<std::int64_t>{1, 1}));
        // Adoption makes no audio input buffers; the folder-load test shows loadModels does.
        EXPECT_EQ(Access::audioInputBuf(m), nullptr);
        EXPECT_EQ(Access::audioLenBuf(m), nullptr);
        EXPECT_TRUE(Access::encoderPredictionOptions(m).has_value());
        EXPECT_TRUE(Access::decoderJointArgmaxPredictionOptions(m).has_value());
        EXPECT_TRUE(Access::jointNoEncProjBatchedPredictionOptions(m).has_value());
        // The set holds no plain fused decoder, so there are no options for it.
        EXPECT_FALSE(Access::decoderJointPredictionOptions(m).has_value());
    }
    // Nothing written during a stream is shared.
    EXPECT_NE(Access::encoderState(first), Access::encoderState(second));
    EXPECT_NE(Access::cacheChannel(first), Access::cacheChannel(second));
    EXPECT_NE(Access::hState(first), Access::hState(second));
    EXPECT_NE(Access::tokenInputBuf(first), Access::tokenInputBuf(second));
    // Even the preallocated encoder outputs differ per manager, so concurrent predictions cannot
    // write into each other's results.
    EXPECT_NE(Access::encoderPredictionOptions(first)->outputBackings.at("encoded"),
              Access::encoderPredictionOptions(second)->outputBackings.at("encoded"));

    // A set without a batched joint: K goes back to its default; models of the old set are all let go.
    const auto lean = Manager::preloadShared(folder("lean", {.decoder = false, .joint = false, .decoderJoint = true}),
                                             std::nullopt);
    // Adopting a set without a batched joint or a stateful encoder clears both and restores the
    // default K of 8.
    first.loadFromShared(lean);
    EXPECT_EQ(Access::jointNoEncProjBatchedK(first), 8);
    EXPECT_EQ(Access::decoderJointArgmax(first), nullptr);
    EXPECT_EQ(Access::jointNoEncProjBatched(first), nullptr);
    EXPECT_EQ(Access::encoderState(first), nullptr);
    EXPECT_EQ(Access::decoderJoint(first), lean.decoderJoint);
}

// MARK: - Loading one folder

namespace {

// Loads a folder into a fresh recogniser, recording every model and prediction.
struct FolderLoad {
    // Declared before the manager, so the record is destroyed after it. The loader captures the
    // record's address, so a FolderLoad must not be moved.
    LoadRecord record;
    std::unique_ptr<Manager> manager = std::make_unique<Manager>();

    explicit FolderLoad(const fs::path& folder, const Manager::ModelCompiler& compiler = {}) {
        // Loader and compiler are installed before loadModels, so every model of the load passes
        // through the record.
        manager->setModelLoader(record.loader());
        manager->setModelCompiler(compiler);
        manager->loadModels(folder);
    }
};

}  // namespace

TEST_F(MultilingualModels, FolderLoadPicksOneFusedLayoutAndWarmsUpOnce) {
    struct Case {
        const char* name;
        Bundles::Contents contents;
        std::vector<std::string> loaded;      // in load order
        std::vector<std::string> warmedUp;    // predictions, in order
        std::int64_t k;
    };
    const std::vector<std::string> front{"preprocessor", "encoder"};
    const auto with = [&](std::vector<std::string> rest) {
        rest.insert(rest.begin(), front.begin(), front.end());
        return rest;
    };
    // Unlike the preload, a folder load keeps the bare decoder and joint next to a fused model and
    // accepts a decoder with no joint. Warm-up predicts only the chosen path: the argmax and
    // batched models when present, otherwise the bare pair. The merged case loads the joint
    // without predicting it.
    const Case cases[] = {
        {"all four",
         {.decoderJoint = true, .decoderJointArgmax = true, .decoderJointNoEncProj = true, .jointBatched = true,
          .batchedK = 4},
         with({"decoder", "joint", "decoder_joint_argmax", "joint_noencproj_batched"}),
         with({"decoder_joint_argmax", "joint_noencproj_batched"}), 4},
        {"noencproj", {.decoderJoint = true, .decoderJointNoEncProj = true},
         with({"decoder", "joint", "decoder_joint_noencproj"}), with({"decoder", "joint"}), 8},
        {"merged", {.decoder = false, .decoderJoint = true}, with({"joint", "decoder_joint"}),
         with({"decoder_joint"}), 8},
        {"bare", {}, with({"decoder", "joint"}), with({"decoder", "joint"}), 8},
        {"decoder alone", {.joint = false}, with({"decoder"}), front, 8},
    };
    for (const Case& c : cases) {
        FolderLoad load(folder(c.name, c.contents));
        std::vector<std::string> loaded;
        // The map yields stems alphabetically, so the expected load order is sorted before
        // comparing.
        for (const auto& [name, configuration] : load.record.configurations) loaded.push_back(name);
        auto expected = c.loaded;
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(loaded, expected) << c.name;
        EXPECT_EQ(load.record.predictions, c.warmedUp) << c.name;
        Manager& m = *load.manager;
        // K is taken from the batched bundle when one is loaded and is otherwise the default of 8.
        EXPECT_EQ(Access::jointNoEncProjBatchedK(m), c.k) << c.name;
        // Warm-up leaves the freshly reset stream exactly as it was.
        EXPECT_EQ(valuesOf(*Access::cacheLen(m)), std::vector<double>{1}) << c.name;
        EXPECT_EQ(valuesOf(*Access::cacheChannel(m)), (std::vector<double>{0, 0})) << c.name;
        EXPECT_EQ(valuesOf(*Access::hState(m)), std::vector<double>(640, 0.0)) << c.name;
        EXPECT_EQ(Access::lastToken(m), Bundles::kBlank) << c.name;
        EXPECT_TRUE(Access::accumulatedTokenIds(m).empty()) << c.name;
        // The folder load also makes the audio input buffers.
        EXPECT_EQ(Access::audioInputBuf(m)->shape(), (std::vector<std::int64_t>{1, Bundles::kChunkSamples})) << c.name;
        EXPECT_EQ(valuesOf(*Access::audioLenBuf(m)), std::vector<double>{Bundles::kChunkSamples}) << c.name;
        EXPECT_EQ(valuesOf(*Access::tokenLenBuf(m)), std::vector<double>{1}) << c.name;
        // Decoder options exist exactly when a bare decoder was loaded.
        EXPECT_EQ(Access::decoderPredictionOptions(m).has_value(), Access::decoder(m) != nullptr) << c.name;
    }
}

TEST_F(MultilingualModels, FolderLoadReadsEachModelsComputeUnitVariable) {
    const fs::path path = folder("all", {.decoderJoint = true, .decoderJointArgmax = true, .jointBatched = true});
    // Removing the argmax model and adding the no-projection one leaves no model for the
    // decoder-joint variable, because the plain fused model is not loaded when the no-projection
    // one is present.
    fs::remove_all(path / "decoder_joint_argmax.mlmodelc");
    Bundles::writeDecoderJointNoEncProj(path / "decoder_joint_noencproj.mlmodelc");
    const std::pair<const char*, const char*> variables[] = {
        {"SONOSCRIBE_PREPROCESSOR_CU", "cpu"}, {"SONOSCRIBE_ENCODER_CU", "CPU_ONLY"},
        {"SONOSCRIBE_DECODER_CU", "ALL"},      {"SONOSCRIBE_JOINT_CU", "cpu_and_gpu"},
        {"SONOSCRIBE_DECODERJOINT_CU", "CPU"}, {"SONOSCRIBE_JOINT_BATCHED_CU", "cpu_and_gpu"}};
    std::vector<std::unique_ptr<ScopedEnvironment>> environment;
    // Each guard stays alive until the test ends, so all six variables stay set through both
    // loads.
    for (const auto& [name, value] : variables) environment.push_back(std::make_unique<ScopedEnvironment>(name, value));
    FolderLoad load(path, {});
    const auto& configurations = load.record.configurations;
    EXPECT_EQ(configurations.at("preprocessor").computeUnits, MLComputeUnits::cpuOnly);
    EXPECT_EQ(configurations.at("encoder").computeUnits, MLComputeUnits::cpuOnly);
    EXPECT_EQ(configurations.at("decoder").computeUnits, MLComputeUnits::all);
    EXPECT_EQ(configurations.at("joint").computeUnits, MLComputeUnits::cpuAndGPU);
    EXPECT_EQ(configurations.at("joint_noencproj_batched").computeUnits, MLComputeUnits::cpuAndGPU);
    // The no-projection model takes the base configuration whatever the variables say.
    EXPECT_EQ(configurations.at("decoder_joint_noencproj").computeUnits, MLComputeUnits::cpuAndNeuralEngine);
    EXPECT_TRUE(configurations.at("decoder_joint_noencproj").allowLowPrecisionAccumulationOnGPU);
    EXPECT_FALSE(configurations.contains("decoder_joint"));

    // The argmax model alone follows the decoder-joint variable.
    const fs::path argmax = folder("argmax", {.decoderJointArgmax = true});
    FolderLoad second(argmax);
    // With only the argmax fused model present, the decoder-joint variable's "CPU" applies to it,
    // still set from above.
    EXPECT_EQ(second.record.configurations.at("decoder_joint_argmax").computeUnits, MLComputeUnits::cpuOnly);
}

TEST_F(MultilingualModels, SpeculativeReportWarnsOnlyWhenAskedForMissingAssets) {
    const fs::path bare = folder("bare");
    const fs::path batched = folder("batched", {.jointBatched = true});
    struct Case {
        const fs::path* folder;
        const char* value;  // null: unset
        std::string warning;
    };
    // The expected message, with the logger's prefix already stripped.
    const std::string missing =
        "Smart-spec: assets missing (joint_noencproj_batched.mlpackage); falling back to legacy inner loop\n";
    // On the bare folder, unset and "FALSE" stay silent, while "1", "" and "off" all warn. On the
    // folder that holds the batched joint, nothing warns.
    const Case cases[] = {{&bare, nullptr, ""}, {&bare, "1", missing}, {&bare, "", missing},
                          {&bare, "off", missing}, {&bare, "FALSE", ""}, {&batched, nullptr, ""},
                          {&batched, "No", ""}};
    for (const Case& c : cases) {
        ScopedEnvironment variable("SONOSCRIBE_ENABLE_SMART_SPECULATIVE", c.value);
        CapturedOutput captured;
        Manager manager;
        manager.loadModels(*c.folder);
        captured.restore();
        const std::string error = captured.error();
        // Drops everything up to and including "] " before "Smart", so only the message is
        // compared; an empty error gives an empty tail.
        const std::string tail = error.empty() ? "" : error.substr(error.find("] Smart") + 2);
        EXPECT_EQ(tail, c.warning) << (c.value ? c.value : "unset") << " " << *c.folder;
    }
}

TEST_F(MultilingualModels, AFailedFolderLoadKeepsTheRecogniserAsItWas) {
    Manager manager;
    manager.loadModels(folder("first", {.decoderJointArgmax = true, .jointBatched = true, .batchedK = 4}));
    // Pointers are kept to show below that failed loads replace none of these objects.
    const auto argmax = Access::decoderJointArgmax(manager);
    const auto tokenizer = Access::tokenizer(manager);
    const auto cache = Access::cacheChannel(manager);
    struct Case {
        const char* name;
        Bundles::Contents contents;
        std::vector<std::string> remove;
        std::string expected;  // empty: any error
    };
    // A folder load words its refusals differently from the preload and adds why metadata.json is
    // needed. An empty expectation accepts any error, used where the message comes from the
    // tokenizer or model reader.
    const Case cases[] = {
        {"no-metadata", {.metadata = false}, {},
         "ASR processing failed: metadata.json not found at " +
             (directory_.path() / "no-metadata/metadata.json").string() +
             ". The multilingual variant requires it for prompt_dictionary and lang_tag_token_ids."},
        {"no-preprocessor", {}, {"preprocessor.mlmodelc"},
         "ASR processing failed: Could not find preprocessor.mlmodelc or preprocessor.mlpackage in " +
             (directory_.path() / "no-preprocessor").string()},
        {"no-tokenizer", {.tokenizer = false}, {}, ""},
        {"broken-joint", {}, {"joint.mlmodelc/model.mil"}, ""},
    };
    for (const Case& c : cases) {
        const fs::path path = folder(c.name, c.contents);
        for (const std::string& name : c.remove) fs::remove_all(path / name);
        const std::string error = errorText([&] { manager.loadModels(path); });
        if (!c.expected.empty()) {
            EXPECT_EQ(error, c.expected) << c.name;
        }
        EXPECT_NE(error, "no error") << c.name;
        // After each failure, the first load's models, tokenizer, cache buffer and K are all
        // unchanged.
        EXPECT_EQ(Access::decoderJointArgmax(manager), argmax) << c.name;
        EXPECT_EQ(Access::tokenizer(manager), tokenizer) << c.name;
        EXPECT_EQ(Access::cacheChannel(manager), cache) << c.name;
        EXPECT_EQ(Access::jointNoEncProjBatchedK(manager), 4) << c.name;
    }
    // A successful second load replaces the whole set: nothing of the first folder is kept.
    manager.loadModels(folder("second", {.decoderJointNoEncProj = true}));
    // The second folder has no argmax or batched model, so both are cleared and K returns to 8.
    EXPECT_EQ(Access::decoderJointArgmax(manager), nullptr);
    EXPECT_NE(Access::decoderJointNoEncProj(manager), nullptr);
    EXPECT_EQ(Access::jointNoEncProjBatched(manager), nullptr);
    EXPECT_EQ(Access::jointNoEncProjBatchedK(manager), 8);
    manager.loadModels(folder("third", {.decoder = false, .decoderJoint = true}));
    // The third folder's fused model replaces the second's no-projection model, and its missing
    // bare decoder leaves the decoder null.
    EXPECT_EQ(Access::decoder(manager), nullptr);
    EXPECT_EQ(Access::decoderJointNoEncProj(manager), nullptr);
    EXPECT_NE(Access::decoderJoint(manager), nullptr);
}

TEST_F(MultilingualModels, PackagesAreCompiledOnceAndKeptBesideThemselves) {
    // The decoder exists only as a package, while the encoder has both a compiled bundle and a
    // package.
    const fs::path path = folder("packages", {.decoder = false});
    Bundles::writeDecoder(directory_.path() / "staged" / "decoder.mlmodelc");
    Bundles::writePackage(path / "decoder.mlpackage", directory_.path() / "staged" / "decoder.mlmodelc");
    Bundles::writePackage(path / "encoder.mlpackage", path / "encoder.mlmodelc");  // both: the bundle wins
    int compilations = 0;
    const Manager::ModelCompiler compiler = [&](const fs::path& package) {
        ++compilations;
        return Bundles::compile(package);
    };
    for (int load = 0; load < 2; ++load) {
        // Two separate managers load the same folder. The first compiles the decoder package and
        // keeps the result beside it, and the second finds that bundle, so the count stays at 1.
        // The encoder package is never compiled.
        FolderLoad loaded(path, compiler);
        EXPECT_NE(Access::decoder(*loaded.manager), nullptr);
        EXPECT_EQ(compilations, 1);
    }
    EXPECT_TRUE(fs::exists(path / "decoder.mlmodelc" / "model.mil"));
    EXPECT_TRUE(fs::exists(path / "decoder.mlpackage" / "Manifest.json"));

    // Without a compiler of its own, the runtime refuses packages clearly.
    fs::remove_all(path / "decoder.mlmodelc");
    // A fresh manager with no compiler set cannot build the package and writes nothing into the
    // folder.
    Manager manager;
    EXPECT_EQ(errorText([&] { manager.loadModels(path); }),
              "cannot compile decoder.mlpackage: Manifest.json names no root model item");
    EXPECT_FALSE(fs::exists(path / "decoder.mlmodelc"));
}

TEST_F(MultilingualModels, ACompiledBundleThatCannotBeKeptIsLoadedOnceAndRemoved) {
    // The superuser can write despite the permission bits, so the test could not force the caching
    // failure.
    if (::geteuid() == 0) GTEST_SKIP() << "a read-only folder does not stop the superuser";
    const fs::path path = folder("read-only", {.decoder = false});
    Bundles::writeDecoder(directory_.path() / "staged" / "decoder.mlmodelc");
    Bundles::writePackage(path / "decoder.mlpackage", directory_.path() / "staged" / "decoder.mlmodelc");
    // With owner write removed, the compiled bundle cannot be stored beside its package.
    fs::permissions(path, fs::perms::owner_write, fs::perm_options::remove);
    std::vector<fs::path> outputs;
    const Manager::ModelCompiler compiler = [&](const fs::path& package) {
        outputs.push_back(Bundles::compile(package));
        return outputs.back();
    };
    CapturedOutput captured;
    FolderLoad load(path, compiler);
    captured.restore();
    // Write permission is restored so the temporary directory can be cleaned up.
    fs::permissions(path, fs::perms::owner_write, fs::perm_options::add);
    EXPECT_NE(Access::decoder(*load.manager), nullptr);
    // The load still succeeds from the compiled output and warns that it could not cache it. The
    // single output is deleted afterwards.
    EXPECT_NE(captured.error().find("Could not cache compiled model next to .mlpackage ("), std::string::npos);
    ASSERT_EQ(outputs.size(), 1u);
    EXPECT_FALSE(fs::exists(outputs.front()));
}

TEST_F(MultilingualModels, WarmUpNeedsTheStreamStateAndShrugsOffFailures) {
    // Every prediction fails: the load still succeeds and the stream state is as the reset left it.
    std::vector<std::string> attempts;
    // A model that logs its name and then throws on every prediction.
    class Failing final : public MLModel {
    public:
        Failing(const MLModel& inner, std::string name, std::vector<std::string>& log)
            : MLModel(inner.modelDescription(), inner.configuration()), name_(std::move(name)), log_(log) {}

    protected:
        std::shared_ptr<MLFeatureProvider> run(const MLFeatureProvider&, const MLPredictionOptions&) const override {
            log_.push_back(name_);
            throw MLModelError(MLModelError::Code::generic, "scripted failure");
        }

    private:
        std::string name_;
        std::vector<std::string>& log_;
    };
    Manager manager;
    // Every loaded model is wrapped, keeping the real model's description, so loading succeeds and
    // only predictions fail.
    manager.setModelLoader([&](const fs::path& path, const MLModelConfiguration& configuration) {
        return std::make_shared<Failing>(*MLModel::load(path, configuration), path.stem().string(), attempts);
    });
    manager.loadModels(folder("failing", {.jointBatched = true}));
    // Each model is tried once, in warm-up order. One failure does not stop the next attempt, and
    // the stream's cache length stays at its reset value.
    EXPECT_EQ(attempts, (std::vector<std::string>{"preprocessor", "encoder", "decoder", "joint",
                                                  "joint_noencproj_batched"}));
    EXPECT_EQ(valuesOf(*Access::cacheLen(manager)), std::vector<double>{1});

    // Without a decoder state nothing runs at all.
    attempts.clear();
    // With the decoder state cleared, warmupModels returns before any prediction.
    Access::hState(manager).reset();
    Access::warmupModels(manager);
    EXPECT_TRUE(attempts.empty());
}

TEST_F(MultilingualModels, AdoptersOfOneSetPredictAtOnceEachWithItsOwnStateAndOutputs) {
    const auto set = Manager::preloadShared(folder("stateful", {.statefulEncoder = true, .decoderJointArgmax = true}),
                                            std::nullopt);
    // Enough chunks that interleaved predictions of the three threads are likely.
    constexpr int kChunks = 40;
    std::vector<std::unique_ptr<Manager>> managers;
    for (int i = 0; i < 3; ++i) {
        managers.push_back(std::make_unique<Manager>());
        managers.back()->loadFromShared(set);
    }
    std::vector<std::string> failures(managers.size());
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < managers.size(); ++i) {
        threads.emplace_back([&, i] {
            Manager& m = *managers[i];
            // Each thread fills its mel with a different value, so output from another manager's
            // prediction would show as wrong values.
            const double code = static_cast<double>(i + 1);
            auto mel = MLMultiArray::make({1, 2, 6}, MLMultiArrayDataType::float32);
            for (std::size_t e = 0; e < mel->count(); ++e) mel->setValue(e, code);
            for (int chunk = 0; chunk < kChunks; ++chunk) {
                const MLDictionaryFeatureProvider input(std::map<std::string, std::shared_ptr<MLMultiArray>>{
                    {"mel", mel},
                    {"mel_length", MLMultiArray::make({1}, MLMultiArrayDataType::int32)},
                    {"cache_len", Access::cacheLen(m)},
                    {"prompt_id", MLMultiArray::make({1}, MLMultiArrayDataType::int32)}});
                // Each thread predicts on the shared encoder with its own manager's state and
                // prediction options.
                const auto output = set.encoder->prediction(input, *Access::encoderState(m),
                                                            *Access::encoderPredictionOptions(m));
                const auto encoded = output->featureValue("encoded")->multiArrayValue();
                // The output must be this manager's own preallocated buffer, holding 16 copies of
                // its code. The first mismatch is recorded and the thread stops.
                if (encoded != Access::encoderPredictionOptions(m)->outputBackings.at("encoded") ||
                    valuesOf(*encoded) != std::vector<double>(16, code)) {
                    failures[i] = "encoded of chunk " + std::to_string(chunk);
                    return;
                }
            }
        });
    }
    // All threads are joined before any result is read.
    for (std::thread& thread : threads) thread.join();
    for (std::size_t i = 0; i < managers.size(); ++i) {
        EXPECT_EQ(failures[i], "") << i;
        // After 40 predictions, both state elements read 40 in every manager, so each thread
        // advanced only its own manager's state.
        EXPECT_EQ(valuesOf(*Access::encoderState(*managers[i])->multiArray("cache_state")),
                  (std::vector<double>{kChunks, kChunks}))
            << i;
    }
}

// MARK: - Variant download

namespace {

class MultilingualDownload : public MultilingualModels {
protected:
    MultilingualDownload() {
        // Directs downloads to the fake hub and puts the data home under data in the temporary
        // directory.
        environment_ = std::make_unique<tallowin::test::HubEnvironment>(hub_, directory_.path() / "data");
        // The hub holds the multilingual 2240 ms variant with compiled bundles and a package beside one.
        const fs::path staged = folder("staged", {.decoderJointArgmax = true, .jointBatched = true});
        // The multilingual 2240 ms variant holds the argmax and batched models. An encoder package
        // is added inside it, so the tests can check that packages are not fetched.
        hub_.addFolder(repo_, "multilingual/2240ms", staged);
        hub_.addFolder(repo_, "multilingual/2240ms/encoder.mlpackage", staged / "encoder.mlmodelc");
        hub_.addFolder(repo_, "latin/1120ms",
                       folder("latin", {.decoder = false, .joint = false, .decoderJoint = true}));
    }

    // Counts file downloads, meaning requests whose path contains "/resolve/main/" and the given
    // part.
    std::size_t downloads(const std::string& part) const {
        std::size_t count = 0;
        for (const auto& request : hub_.requests()) {
            if (request.path.find("/resolve/main/") != std::string::npos &&
                request.path.find(part) != std::string::npos) {
                ++count;
            }
        }
        return count;
    }

    const std::string repo_ = Repo(Repo::nemotronMultilingual).remotePath();
    tallowin::test::FakeModelHub hub_;
    std::unique_ptr<tallowin::test::HubEnvironment> environment_;
};

}  // namespace

TEST_F(MultilingualDownload, DownloadsTheAutoVariantOnceAndTwoRecognisersAdoptIt) {
    std::vector<double> fractions;
    // Arguments: language, chunk length in ms, no base folder, no configuration, and a progress
    // callback.
    const auto set = Manager::downloadAndPreloadShared("auto", 2240, std::nullopt, std::nullopt,
                                                       [&](const DownloadProgress& progress) {
                                                           fractions.push_back(progress.fractionCompleted);
                                                       });
    // With no base folder, the variant lands under the data home at the path variantDirectory
    // gives.
    const fs::path variant = directory_.path() / "data/Sonoscribe/Models/nemotron-multilingual/multilingual/2240ms";
    EXPECT_TRUE(fs::exists(variant / "metadata.json"));
    EXPECT_TRUE(fs::exists(variant / "joint_noencproj_batched.mlmodelc" / "model.mil"));
    // The package in the variant is neither downloaded nor present locally.
    EXPECT_FALSE(fs::exists(variant / "encoder.mlpackage"));
    EXPECT_EQ(downloads(".mlpackage"), 0u);
    ASSERT_FALSE(fractions.empty());
    // Progress ends at exactly 1.0.
    EXPECT_EQ(fractions.back(), 1.0);
    EXPECT_EQ(presentModels(set), (std::vector<std::string>{"preprocessor", "encoder", "decoder", "joint",
                                                            "decoder_joint_argmax", "joint_noencproj_batched"}));

    // Two recognisers adopt the one set and decode different streams at the same time, window after window.
    const std::vector<std::vector<double>> scripts = {{5, 0, 7, 0, 9, 0, 0, 11, 13}, {60, 21, 0, 22, 0, 0, 23}};
    // The text expected from each script's audio.
    const std::vector<std::string> texts = {"w5 w7 w9 w11 w13", "w21 w22 w23"};
    std::vector<std::unique_ptr<Manager>> managers;
    for (std::size_t i = 0; i < scripts.size(); ++i) {
        managers.push_back(std::make_unique<Manager>());
        managers.back()->loadFromShared(set);
        managers.back()->setLanguage("auto");
    }
    EXPECT_EQ(Access::encoder(*managers[0]), Access::encoder(*managers[1]));
    std::vector<std::vector<std::string>> results(scripts.size());
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < scripts.size(); ++i) {
        threads.emplace_back([&, i] {
            const std::vector<float> samples = Bundles::samples(scripts[i]);
            // Ten reset–process–finish windows per thread must each give the same text, so each
            // reset clears the stream and neither thread disturbs the other.
            for (int window = 0; window < 10; ++window) {
                managers[i]->reset();
                managers[i]->process(std::span<const float>(samples));
                results[i].push_back(managers[i]->finish());
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    for (std::size_t i = 0; i < scripts.size(); ++i) {
        EXPECT_EQ(results[i], std::vector<std::string>(10, texts[i])) << i;
    }
    EXPECT_EQ(managers[1]->lastDecodeStats().detectedLanguage, std::optional<std::string>("en"));

    // Present and complete: nothing is fetched and no progress is reported.
    hub_.clearRequests();
    // Once the variant is complete, downloadVariant returns its path without any request or
    // progress report.
    fractions.clear();
    EXPECT_EQ(Manager::downloadVariant("auto", 2240, std::nullopt,
                                       [&](const DownloadProgress& progress) {
                                           fractions.push_back(progress.fractionCompleted);
                                       }),
              variant);
    EXPECT_TRUE(hub_.requests().empty());
    EXPECT_TRUE(fractions.empty());
}

TEST_F(MultilingualDownload, AnIncompleteVariantIsResumedNotTrusted) {
    const fs::path base = directory_.path() / "models";
    const fs::path variant = base / "nemotron-multilingual/latin/1120ms";
    // "fr" maps to the latin group, placed under the given base.
    EXPECT_EQ(Manager::downloadVariant("fr", 1120, base), variant);
    // The number of requests a full download takes, as the bound for each resume below.
    const std::size_t first = hub_.requests().size();
    EXPECT_GT(downloads("latin/1120ms/decoder_joint.mlmodelc"), 0u);

    // Each of these leaves the variant incomplete although metadata.json is there; only what is missing comes.
    const char* missing[] = {"decoder_joint.mlmodelc", "encoder.mlmodelc/model.mil", "tokenizer.json",
                             "decoder_joint.mlmodelc/weights/weight.bin"};
    // A whole bundle, a file inside a bundle, the tokenizer and a nested weights file are each
    // removed in turn.
    for (const char* entry : missing) {
        hub_.clearRequests();
        fs::remove_all(variant / entry);
        // "FR-ca" maps to the same latin variant as "fr".
        Manager::downloadVariant("FR-ca", 1120, base);
        EXPECT_TRUE(fs::exists(variant / entry)) << entry;
        // A resume makes fewer downloads than the full download, fetches the removed entry, and
        // fetches the tokenizer only when it was the entry removed.
        EXPECT_LT(downloads("/resolve/main/"), first) << entry;
        EXPECT_GT(downloads(std::string("latin/1120ms/") + entry), 0u) << entry;
        EXPECT_EQ(downloads("tokenizer.json"), std::string(entry) == "tokenizer.json" ? 1u : 0u) << entry;
    }
    // The resumed variant preloads and is adopted with its fused decoder.
    Manager manager;
    manager.loadFromShared(Manager::preloadShared(variant, std::nullopt));
    EXPECT_NE(Access::decoderJoint(manager), nullptr);

    // Without a base folder nothing is downloaded twice either, and a failed download is passed on.
    hub_.script(tallowin::test::FakeModelHub::listingPath(repo_, "multilingual/560ms"),
                tallowin::test::FakeModelHub::Response::withStatus(500), -1);
    // Both downloadVariant and downloadAndPreloadShared let the failure escape as an exception.
    EXPECT_THROW(Manager::downloadVariant("ja", 560, base), std::exception);
    EXPECT_THROW(Manager::downloadAndPreloadShared("ja", 560, base), std::exception);
}
