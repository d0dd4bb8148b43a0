/*
 * Tests SortformerModels, which packs the speaker cache, FIFO and mel chunk into one main model
 * call and unpacks the outputs. It uses a generated test program whose predictions echo the first
 * channels of the cache and FIFO rows. Loading from a package, the compute-unit defaults, and
 * downloading a variant's bundle from a fake model hub, including one repair after a broken copy,
 * are covered as well. The hub fixture unsets token, proxy and registry variables and points
 * REGISTRY_URL at the fake hub.
 */
#include <filesystem>
#include <memory>

#include <gtest/gtest.h>

#include "Platform/CoreML/MLModel.hpp"
#include "Sonoscribe/Diarizer/Sortformer/SortformerError.hpp"
#include "Sonoscribe/Diarizer/Sortformer/SortformerModels.hpp"
#include "Sonoscribe/DownloadUtils.hpp"
#include "Sonoscribe/Repo.hpp"
#include "Support/FakeModelHub.hpp"
#include "Support/InstrumentedModel.hpp"
#include "Support/SortformerBundles.hpp"
#include "Support/TestSupport.hpp"

namespace sonoscribe {
namespace {

namespace fs = std::filesystem;
using tallowin::test::ScopedEnvironment;
using tallowin::test::TemporaryDirectory;

// Speaker slots per frame and the width of one embedding row, as the test program uses them.
constexpr std::int64_t S = 4;
constexpr std::int64_t D = 512;

// `rows` embedding rows whose first channels hold the given probabilities (one list of 4 per row).
std::vector<float> rowsWith(const std::vector<std::vector<float>>& probabilities) {
    // Only the first S channels of each D-wide row are set and the rest stay zero;
    // {{0.9,0,0,0},{0,0.8,0,0}} gives 1024 floats with 0.9 at index 0 and 0.8 at index 513.
    std::vector<float> rows(probabilities.size() * D, 0.0f);
    for (std::size_t r = 0; r < probabilities.size(); ++r) {
        std::copy(probabilities[r].begin(), probabilities[r].end(), rows.begin() + static_cast<std::ptrdiff_t>(r * D));
    }
    return rows;
}

// 104 mel frames (a first chunk): loud in bands of slot 1 for the first 24 frames, silent after.
std::vector<float> firstChunk() {
    // 104 × 128 mel values at a floor of -16.6, with band 40 loud in mel frames 0 to 23. Since 104
    // mel frames give 13 output frames (8 per frame), chunk frames 0 to 2 are loud and frame 3
    // onward is silent.
    std::vector<float> mel(104 * 128, -16.6f);
    for (std::size_t f = 0; f < 24; ++f) mel[f * 128 + 40] = 2.0f;
    return mel;
}

class SortformerModelsTest : public ::testing::Test {
protected:
    SortformerModels load(const test::SortformerTestOutputs& outputs = {}) {
        const auto bundle =
            test::sortformerTestProgram(config_, outputs).writeBundle(directory_.path() / "Sortformer.mlmodelc");
        return SortformerModels(config_, MLModel::load(bundle), 0.0);
    }

    SortformerConfig config_ = SortformerConfig::defaultConfig();
    TemporaryDirectory directory_;
};

TEST_F(SortformerModelsTest, aStepPacksCacheFifoAndChunkProbabilitiesByTheirLengths) {
    // Three output variants, traced as the outSuffix digit followed by the halfEmbeddings digit.
    for (const test::SortformerTestOutputs outputs :
         {test::SortformerTestOutputs{true, false}, {false, false}, {true, true}}) {
        SCOPED_TRACE(std::to_string(outputs.outSuffix) + std::to_string(outputs.halfEmbeddings));
        const SortformerModels models = load(outputs);
        const auto cache = rowsWith({{0.9f, 0, 0, 0}, {0, 0.8f, 0, 0}});
        const auto fifo = rowsWith({{0, 0, 0.7f, 0}});
        // Two cache rows and one FIFO row: rows are packed by the counts passed, cache first, then
        // FIFO, then the chunk, so chunk frame 0 lands at row 3.
        const auto out = models.runMainModel(firstChunk(), 104, cache, 2, fifo, 1, config_);
        EXPECT_EQ(out.chunkLength, 13);
        // The prediction buffer has 188 + 40 + 14 rows of S values, although only 2 + 1 + 13 rows
        // carry input here.
        ASSERT_EQ(out.predictions.size(), std::size_t((188 + 40 + 14) * S));
        EXPECT_FLOAT_EQ(out.predictions[0], 0.9f);
        EXPECT_FLOAT_EQ(out.predictions[1 * S + 1], 0.8f);
        EXPECT_FLOAT_EQ(out.predictions[2 * S + 2], 0.7f);
        EXPECT_GT(out.predictions[3 * S + 1], 0.99f);  // chunk frame 0: slot 1 speaks
        EXPECT_LT(out.predictions[3 * S + 0], 0.01f);
        EXPECT_LT(out.predictions[6 * S + 1], 0.01f);  // chunk frame 3: silence
        ASSERT_EQ(out.chunkEmbeddings.size(), std::size_t(14 * D));
        // The chunk's first embedding row mirrors its slot-1 probability; half-precision
        // embeddings allow a difference of 1e-3.
        EXPECT_NEAR(out.chunkEmbeddings[1], out.predictions[3 * S + 1], outputs.halfEmbeddings ? 1e-3 : 1e-7);
        EXPECT_EQ(out.chunkEmbeddings[S], 0.0f);
    }
}

TEST_F(SortformerModelsTest, aShorterStepClearsWhatALongerOneLeftInTheInputs) {
    const SortformerModels models = load();
    // A first step places two cache rows with 0.9 in channel 0.
    models.runMainModel(firstChunk(), 104, rowsWith({{0.9f, 0, 0, 0}, {0.9f, 0, 0, 0}}), 2, {}, 0, config_);
    // Two cache rows counted but none given: the rows the model reads are zeros, not the last step's.
    const auto out = models.runMainModel({}, 0, {}, 2, {}, 0, config_);
    // No mel frames give a chunk length of 0.
    EXPECT_EQ(out.chunkLength, 0);
    EXPECT_EQ(out.predictions[0], 0.0f);
    EXPECT_EQ(out.predictions[S], 0.0f);
}

TEST_F(SortformerModelsTest, missingOrEmptyOutputsAreNamed) {
    const SortformerModels plain = load();
    auto wrapped = std::make_shared<test::InstrumentedModel>(plain.mainModel());
    const SortformerModels models(config_, wrapped, 0.0);
    struct Case {
        const char* drop;
        const char* message;
    };
    // Each case erases one output from the model's result. The error names the missing output, and
    // lists both accepted names where a plain name is also tried.
    for (const Case c : {Case{"speaker_preds_out", "Inference failed: Missing speaker_preds or speaker_preds_out"},
                         {"chunk_pre_encoder_lengths_out",
                          "Inference failed: Missing chunk_pre_encoder_lengths or chunk_pre_encoder_lengths_out"},
                         {"chunk_pre_encoder_embs_out", "Inference failed: Missing chunk_pre_encoder_embs_out"}}) {
        // The lambda captures c by reference, so on each pass it drops the current case's output.
        wrapped->rewriteOutput = [&](MLFeatureDictionary& features) { features.erase(c.drop); };
        try {
            models.runMainModel(firstChunk(), 104, {}, 0, {}, 0, config_);
            // Reached only if the missing output went unnoticed.
            ADD_FAILURE() << c.drop;
        } catch (const SortformerError& error) {
            EXPECT_EQ(error.kind(), SortformerError::Kind::inferenceFailed);
            EXPECT_STREQ(error.what(), c.message);
        }
    }
    // An empty "_out" length falls back to the plain name.
    wrapped->rewriteOutput = [](MLFeatureDictionary& features) {
        features.insert_or_assign("chunk_pre_encoder_lengths_out",
                                  MLFeatureValue(MLMultiArray::make({0}, MLMultiArrayDataType::int32)));
        auto plainLength = MLMultiArray::make({1}, MLMultiArrayDataType::int32);
        plainLength->setValue(std::size_t(0), 5);
        features.insert_or_assign("chunk_pre_encoder_lengths", MLFeatureValue(plainLength));
    };
    // The zero-length "_out" array is passed over and the plain output's value of 5 is used.
    EXPECT_EQ(models.runMainModel(firstChunk(), 104, {}, 0, {}, 0, config_).chunkLength, 5);
}

TEST_F(SortformerModelsTest, loadCompilesThePackageAndLeavesNoCompiledCopy) {
    // Points TMPDIR at the test directory, so any compiled copy left behind would show up in the
    // listing below.
    const ScopedEnvironment temporary("TMPDIR", directory_.path().c_str());
    fs::create_directories(directory_.path() / "packages");
    const fs::path package =
        test::sortformerTestProgram(config_).writePackage(directory_.path() / "packages" / "Sortformer.mlpackage");
    const SortformerModels models = SortformerModels::load(config_, package);
    // load uses all compute units by default.
    EXPECT_EQ(models.mainModel()->configuration().computeUnits, MLComputeUnits::all);
    EXPECT_GE(models.compilationDuration(), 0.0);
    EXPECT_EQ(models.runMainModel(firstChunk(), 104, {}, 0, {}, 0, config_).chunkLength, 13);
    std::vector<fs::path> left;
    for (const auto& entry : fs::directory_iterator(directory_.path())) left.push_back(entry.path().filename());
    // Only the package folder remains, so no compiled model is left behind.
    EXPECT_EQ(left, std::vector<fs::path>{"packages"});
    EXPECT_THROW(SortformerModels::load(config_, directory_.path() / "missing.mlpackage"), std::exception);
}

TEST_F(SortformerModelsTest, defaultConfigurationFollowsTheCIVariable) {
    {
        // With CI unset, the default uses all compute units.
        const ScopedEnvironment ci("CI", nullptr);
        EXPECT_EQ(SortformerModels::defaultConfiguration().computeUnits, MLComputeUnits::all);
    }
    // CI set, even to an empty string, switches to CPU and Neural Engine and allows low-precision
    // GPU accumulation.
    const ScopedEnvironment ci("CI", "");
    const MLModelConfiguration configuration = SortformerModels::defaultConfiguration();
    EXPECT_EQ(configuration.computeUnits, MLComputeUnits::cpuAndNeuralEngine);
    EXPECT_TRUE(configuration.allowLowPrecisionAccumulationOnGPU);
}

class SortformerHubTest : public SortformerModelsTest {
protected:
    void SetUp() override {
        // Unsets token, proxy and registry variables for the test's lifetime, then sets
        // REGISTRY_URL to the fake hub's base URL.
        for (const char* name : {"HF_TOKEN", "HUGGING_FACE_HUB_TOKEN", "HUGGINGFACEHUB_API_TOKEN", "https_proxy",
                                 "http_proxy", "MODEL_REGISTRY_URL"}) {
            environment_.push_back(std::make_unique<ScopedEnvironment>(name, nullptr));
        }
        environment_.push_back(std::make_unique<ScopedEnvironment>("REGISTRY_URL", hub_.baseURL().c_str()));
    }
    // Offline mode is a global setting that tests may enforce, so it is turned off after each
    // test.
    void TearDown() override { DownloadUtils::setEnforceOffline(false); }

    tallowin::test::FakeModelHub hub_;
    std::vector<std::unique_ptr<ScopedEnvironment>> environment_;
};

TEST_F(SortformerHubTest, downloadsTheVariantsBundleAndRetriesOnceAfterDeletingTheFolder) {
    const std::string repo = Repo(Repo::sortformer).remotePath();
    const fs::path staged =
        test::sortformerTestProgram(config_).writeBundle(directory_.path() / "staged" / "Sortformer_v2.1.mlmodelc");
    // The hub serves the staged bundle as a folder of the sortformer repo.
    hub_.addFolder(repo, "Sortformer_v2.1.mlmodelc", staged);
    const fs::path base = directory_.path() / "models";
    int calls = 0;
    const SortformerModels models = SortformerModels::loadFromHuggingFace(
        config_, base, MLComputeUnits::cpuOnly, [&](const DownloadProgress&) { ++calls; });
    // The bundle is stored under base/sortformer/ with its own folder name.
    EXPECT_TRUE(fs::exists(base / "sortformer" / "Sortformer_v2.1.mlmodelc" / "model.mil"));
    EXPECT_GT(calls, 0);
    EXPECT_EQ(models.mainModel()->configuration().computeUnits, MLComputeUnits::cpuOnly);
    EXPECT_GT(models.compilationDuration(), 0.0);

    // A broken copy on disk: the first load fails, the folder goes and one more download repairs it.
    tallowin::test::writeFile(base / "sortformer" / "Sortformer_v2.1.mlmodelc" / "model.mil", "broken");
    hub_.clearRequests();
    // The broken file makes the first load fail; the folder is deleted and downloaded again, as
    // the new hub requests show.
    EXPECT_NO_THROW(SortformerModels::loadFromHuggingFace(config_, base));
    EXPECT_GT(hub_.requests().size(), 0u);

    tallowin::test::writeFile(base / "sortformer" / "Sortformer_v2.1.mlmodelc" / "model.mil", "broken");
    DownloadUtils::setEnforceOffline(true);
    // Offline, the retry cannot download, so the load throws and the broken copy stays on disk.
    EXPECT_ANY_THROW(SortformerModels::loadFromHuggingFace(config_, base));
    EXPECT_TRUE(fs::exists(base / "sortformer" / "Sortformer_v2.1.mlmodelc" / "model.mil"));
}

TEST_F(SortformerHubTest, aConfigurationWithoutVariantFailsBeforeAnyDownload) {
    SortformerConfig custom = config_;
    // Removing the variant makes loadFromHuggingFace fail with a configuration message before any
    // request reaches the hub.
    custom.modelVariant.reset();
    try {
        SortformerModels::loadFromHuggingFace(custom, directory_.path());
        ADD_FAILURE();
    } catch (const SortformerError& error) {
        EXPECT_STREQ(error.what(), "Failed to load Sortformer model: Unsupported Sortformer configuration");
    }
    EXPECT_TRUE(hub_.requests().empty());
}

}  // namespace
}  // namespace sonoscribe
