/*
 * Tests the LS-EEND model layer. LSEENDMetadata is decoded, validated and sized against a memory
 * budget. LSEENDState and LSEENDInput hold the model's state arrays and bind them both as inputs
 * and as output backings. LSEENDModel reads its metadata from a bundle's config entry and runs one
 * step, and loadFromHuggingFace finds or downloads the bundle for a variant and step size. A step
 * writes its new state straight into the input's arrays, so repeated predict calls on one
 * LSEENDInput carry the state forward. Errors are checked by LSEENDError kind and by the text they
 * carry.
 */
#include <filesystem>
#include <memory>
#include <numeric>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "Platform/CoreML/MLModel.hpp"
#include "Platform/CoreML/MLModelError.hpp"
#include "Sonoscribe/Diarizer/LS-EEND/LSEENDError.hpp"
#include "Sonoscribe/Diarizer/LS-EEND/LSEENDFeatureProvider.hpp"
#include "Sonoscribe/Diarizer/LS-EEND/LSEENDModel.hpp"
#include "Sonoscribe/Shared/MLMultiArrayValues.hpp"
#include "Sonoscribe/DownloadUtils.hpp"
#include "Sonoscribe/Repo.hpp"
#include "Support/FakeModelHub.hpp"
#include "Support/LSEENDBundles.hpp"
#include "Support/TestSupport.hpp"

namespace sonoscribe {
namespace {

namespace fs = std::filesystem;
using tallowin::test::TemporaryDirectory;

std::vector<float> values(const MLMultiArray& array) { return readFloat32Values(array, array.count()); }

// The text of what `body` throws as LSEENDError of `kind`, or a failure.
template <typename Body>
std::string lseendError(LSEENDError::Kind kind, Body&& body) {
    // The kind of the thrown LSEENDError is checked and its message returned; other exception
    // types propagate. If body returns, a failure is recorded and an empty string comes back.
    try {
        body();
    } catch (const LSEENDError& error) {
        EXPECT_EQ(error.kind(), kind) << error.what();
        return error.what();
    }
    ADD_FAILURE() << "no LSEENDError";
    return {};
}

// MARK: - Metadata

TEST(LSEENDMetadataTest, decodesSnakeOrCamelKeysAndEncodesCamelKeysInFieldOrder) {
    const LSEENDMetadata m = test::lseendTestMetadata();
    const std::string camel = m.encode();
    // Encoding writes camelCase keys in the struct's field order.
    EXPECT_EQ(camel,
              R"({"chunkSize":10,"frameDurationSeconds":0.1,"maxSpeakers":2,"sampleRate":16000,"maxNspks":3,)"
              R"("hopLength":160,"winLength":400,"nMels":8,"contextSize":7,"subsampling":10,"convDelay":2,)"
              R"("nUnits":4,"nHeads":2,"encNLayers":1,"decNLayers":1,"convKernelSize":3})");
    const std::string snake =
        R"({"chunk_size":10,"frame_duration_seconds":0.1,"max_speakers":2,"sample_rate":16000,"max_nspks":3,)"
        R"("hop_length":160,"win_length":400,"n_mels":8,"context_size":7,"subsampling":10,"conv_delay":2,)"
        R"("n_units":4,"n_heads":2,"enc_n_layers":1,"dec_n_layers":1,"conv_kernel_size":3,"extra":"ignored"})";
    // Decoding accepts either key style and ignores unknown keys such as "extra".
    EXPECT_EQ(LSEENDMetadata::decode(camel), m);
    EXPECT_EQ(LSEENDMetadata::decode(snake), m);

    // Each malformed input surfaces as the nlohmann::json exception for its fault, not as an
    // LSEENDError.
    nlohmann::json missing = nlohmann::json::parse(snake);
    missing.erase("conv_kernel_size");
    EXPECT_THROW(LSEENDMetadata::decode(missing.dump()), nlohmann::json::out_of_range);
    nlohmann::json fractional = nlohmann::json::parse(camel);
    fractional["nMels"] = 8.5;
    EXPECT_THROW(LSEENDMetadata::decode(fractional.dump()), nlohmann::json::type_error);
    EXPECT_THROW(LSEENDMetadata::decode("[1, 2]"), nlohmann::json::exception);
    EXPECT_THROW(LSEENDMetadata::decode("{"), nlohmann::json::parse_error);
}

TEST(LSEENDMetadataTest, derivedSizes) {
    LSEENDMetadata m = test::lseendTestMetadata();
    // 105 mel frames per model input (840 floats at 8 mels, as the loadInputs test expects);
    // headDim = nUnits 4 / nHeads 2.
    EXPECT_EQ(m.melFrames(), 105);
    EXPECT_EQ(m.headDim(), 2);
    // nFFT is the window rounded up to a power of two, and 0 for a window of 0 or less.
    for (const auto& [window, fft] : std::vector<std::pair<std::int64_t, std::int64_t>>{
             {400, 512}, {512, 512}, {513, 1024}, {1, 1}, {0, 0}, {-3, 0}}) {
        m.winLength = window;
        EXPECT_EQ(m.nFFT(), fft) << window;
    }
    // A zero head count gives headDim 0 rather than dividing by zero.
    m.nHeads = 0;
    EXPECT_EQ(m.headDim(), 0);
}

TEST(LSEENDMetadataTest, impossibleSizesAreRefusedNamingTheField) {
    struct Case {
        const char* field;
        void (*change)(LSEENDMetadata&);
    };
    // Each case breaks one field of otherwise valid metadata. The error text must name the field
    // and its value, or the product that overflows or exceeds the budget.
    const std::vector<Case> cases{
        {"nHeads (0)", [](LSEENDMetadata& m) { m.nHeads = 0; }},
        {"chunkSize (0)", [](LSEENDMetadata& m) { m.chunkSize = 0; }},
        {"maxSpeakers (-1)", [](LSEENDMetadata& m) { m.maxSpeakers = -1; }},
        {"convDelay (-1)", [](LSEENDMetadata& m) { m.convDelay = -1; }},
        {"sampleRate (4294967296)", [](LSEENDMetadata& m) { m.sampleRate = std::int64_t{1} << 32; }},
        {"frameDurationSeconds", [](LSEENDMetadata& m) { m.frameDurationSeconds = 0; }},
        {"nHeads (8) exceeds nUnits (4)", [](LSEENDMetadata& m) { m.nHeads = 8; }},
        {"hopLength (600)", [](LSEENDMetadata& m) { m.hopLength = 600; }},
        {"contextSize (4) is too short", [](LSEENDMetadata& m) { m.contextSize = 4; }},
        {"chunkSize × subsampling", [](LSEENDMetadata& m) { m.chunkSize = std::int64_t{1} << 60; }},
        {"chunkSize × subsampling × hopLength overflows",
         [](LSEENDMetadata& m) {
             // 400 × 10 × 2^55 overflows 64 bits, although chunkSize × subsampling alone does not.
             m.hopLength = 400;
             m.chunkSize = std::int64_t{1} << 55;
         }},
        {"decNLayers × maxNspks", [](LSEENDMetadata& m) { m.maxNspks = std::int64_t{1} << 62; }},
        // Sizes that fit 64 bits but would ask for gigabytes to petabytes.
        {"by decNLayers × maxNspks × nHeads × headDim² alone", [](LSEENDMetadata& m) { m.maxNspks = 1 << 24; }},
        {"by decNLayers × maxNspks × nHeads × headDim² alone",
         [](LSEENDMetadata& m) {
             m.nUnits = 1 << 20;
             m.nHeads = 1;
         }},
        {"by encNLayers × nHeads × headDim² alone", [](LSEENDMetadata& m) { m.encNLayers = std::int64_t{1} << 40; }},
        {"by chunkSize × subsampling × hopLength alone", [](LSEENDMetadata& m) { m.chunkSize = 1 << 24; }},
        {"by nMels × nFFT alone",
         [](LSEENDMetadata& m) {
             m.nMels = 1 << 14;
             m.winLength = 1 << 20;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.field);
        LSEENDMetadata m = test::lseendTestMetadata();
        c.change(m);
        const std::string text = lseendError(LSEENDError::Kind::initializationFailed, [&] { m.validated(); });
        EXPECT_NE(text.find(c.field), std::string::npos) << text;
        // Nothing that would build arrays from it gets that far.
        lseendError(LSEENDError::Kind::initializationFailed, [&] { LSEENDState{m}; });
        lseendError(LSEENDError::Kind::initializationFailed, [&] { LSEENDFeatureProvider{m}; });
    }
    // contextSize 5 passes when convDelay is 0, unlike contextSize 4 with the default convDelay of
    // 2.
    LSEENDMetadata zeroContext = test::lseendTestMetadata();
    zeroContext.contextSize = 5;
    zeroContext.convDelay = 0;
    EXPECT_NO_THROW(zeroContext.validated());
}

TEST(LSEENDMetadataTest, arraysAreHeldToTheMemoryBudget) {
    constexpr std::int64_t budget = LSEENDMetadata::memoryBudgetBytes;
    // The decoder's state grows with its speaker slots; the other fields are tuned until some number of slots
    // lands on the budget exactly.
    std::optional<LSEENDMetadata> atBudget;
    std::int64_t step = 0;
    for (std::int64_t kernel = 1; kernel <= 4 && !atBudget; ++kernel) {
        for (std::int64_t speakers = 1; speakers <= 16 && !atBudget; ++speakers) {
            for (std::int64_t delay = 1; delay <= 2 && !atBudget; ++delay) {
                LSEENDMetadata m = test::lseendTestMetadata();
                m.convKernelSize = kernel;
                m.maxSpeakers = speakers;
                m.convDelay = delay;
                m.maxNspks = 1;
                const std::int64_t one = m.memoryBytes();
                m.maxNspks = 2;
                step = m.memoryBytes() - one;
                // one is the cost at 1 slot, and step is the cost of each added slot. When the
                // remainder divides evenly, 1 + (budget − one) / step slots land exactly on the
                // budget.
                if ((budget - one) % step == 0) {
                    m.maxNspks = 1 + (budget - one) / step;
                    atBudget = m;
                }
            }
        }
    }
    ASSERT_TRUE(atBudget);
    EXPECT_EQ(atBudget->memoryBytes(), budget);
    EXPECT_NO_THROW(atBudget->validated());
    LSEENDMetadata under = *atBudget;
    // One slot under the budget passes. One slot over fails, and the message states the budget +
    // step bytes and names the arrays sized by decNLayers × maxNspks × nHeads × headDim².
    --under.maxNspks;
    EXPECT_NO_THROW(under.validated());
    LSEENDMetadata over = *atBudget;
    ++over.maxNspks;
    const std::string text = lseendError(LSEENDError::Kind::initializationFailed, [&] { over.validated(); });
    EXPECT_NE(text.find("would take " + std::to_string(budget + step) + " bytes, beyond the budget of " +
                        std::to_string(budget) + "; those sized by decNLayers × maxNspks × nHeads × headDim²"),
              std::string::npos)
        << text;

    // A slot costs what the allocator gives the decoder's state for it, twice (the state and a snapshot).
    LSEENDMetadata small = test::lseendTestMetadata();
    small.maxNspks = 1;
    const LSEENDState one(small);
    small.maxNspks = 2;
    const LSEENDState two(small);
    EXPECT_EQ(step, 2 * static_cast<std::int64_t>(two.decRetKv->storageBytes() - one.decRetKv->storageBytes()));
}

// MARK: - State and input

TEST(LSEENDStateTest, arraysArePaddedZeroedAndCopiedIndependently) {
    const LSEENDMetadata m = test::lseendTestMetadata();
    LSEENDState state(m);
    EXPECT_EQ(state.encRetKv->shape(), (std::vector<std::int64_t>{1, 1, 2, 2, 2}));
    // A row stride of 16 shows the rows are padded in memory.
    EXPECT_EQ(state.encRetScale->strides(), (std::vector<std::int64_t>{16, 1}));
    EXPECT_EQ(state.cnnWindow->shape(), (std::vector<std::int64_t>{1, 4, 4}));
    // decRetKv differs from encRetKv only in its second dimension, 3 instead of 1; it grows with
    // maxNspks, as the budget test shows.
    EXPECT_EQ(state.decRetKv->shape(), (std::vector<std::int64_t>{1, 3, 2, 2, 2}));
    state.forEachArray([](const MLMultiArray& array) {
        for (float v : values(array)) EXPECT_EQ(v, 0.0f);
    });

    state.decRetKv->setValue(std::size_t(5), 2.5);
    // copy() allocates new arrays holding the same values, so later changes to one state do not
    // reach the other.
    LSEENDState copy = state.copy();
    EXPECT_NE(copy.decRetKv, state.decRetKv);
    EXPECT_EQ(values(*copy.decRetKv), values(*state.decRetKv));
    state.reset();
    EXPECT_EQ(state.decRetKv->value(std::size_t(5)), 0.0);
    EXPECT_EQ(copy.decRetKv->value(std::size_t(5)), 2.5);
    // copy(state) writes this state's values into the given one.
    copy.copy(state);
    EXPECT_EQ(state.decRetKv->value(std::size_t(5)), 2.5);
    // Building a state from arrays refuses a null array.
    EXPECT_THROW(LSEENDState(nullptr, copy.encRetScale, copy.encConvCache, copy.cnnWindow, copy.decRetKv,
                             copy.decRetScale),
                 std::invalid_argument);
}

TEST(LSEENDInputTest, answersExactlyTheEightInputsWithTheLiveArrays) {
    const LSEENDInput input(test::lseendTestMetadata());
    EXPECT_EQ(input.featureNames(), (std::set<std::string>{"features", "enc_kv", "enc_scale", "enc_conv_cache",
                                                           "cnn_window", "dec_kv", "dec_scale", "valid_mask"}));
    // Inputs return the live arrays, so the state a step writes is what the next step reads.
    EXPECT_EQ(input.featureValue("features")->multiArrayValue(), input.melFeatures());
    EXPECT_EQ(input.featureValue("dec_scale")->multiArrayValue(), input.state().decRetScale);
    // Output names are not inputs.
    EXPECT_FALSE(input.featureValue("probs"));
    EXPECT_FALSE(input.featureValue("enc_kv_new"));
    // Seven outputs, probs and the six state arrays' new values, are written into preallocated
    // arrays; enc_conv_cache_new lands in the state's own encConvCache.
    const auto& backings = input.predictionOptions().outputBackings;
    EXPECT_EQ(backings.size(), 7u);
    EXPECT_EQ(backings.at("probs"), input.outputProbs());
    EXPECT_EQ(backings.at("enc_conv_cache_new"), input.state().encConvCache);
    // probs holds 10 frames, each row padded to 16 floats: 160 = 10 × 16.
    EXPECT_EQ(input.outputProbs()->strides(), (std::vector<std::int64_t>{160, 16, 1}));
}

TEST(LSEENDInputTest, loadInputsCountsWarmUpAndChangesNothingOnAWrongSize) {
    LSEENDInput input(test::lseendTestMetadata());
    std::vector<float> mel(105 * 8);
    std::iota(mel.begin(), mel.end(), 0.0f);
    // Warm-up is the count of leading zeros in the mask; -0.0 counts as zero, so this mask gives
    // 3.
    const std::vector<float> mask{0, -0.0f, 0, 1, 1, 1, 1, 1, 1, 1};
    input.loadInputs(mel, mask);
    EXPECT_EQ(input.warmupFrames(), 3);
    EXPECT_EQ(values(*input.melFeatures()), mel);
    // An explicit count overrides the one read from the mask.
    input.loadInputs(mel, mask, 1);
    EXPECT_EQ(input.warmupFrames(), 1);

    const std::vector<float> ones(10, 1.0f);
    const std::vector<float> shortMel(mel.begin(), mel.end() - 1);
    // 105 × 8 = 840 mel floats and 10 mask floats are expected. A wrong size throws before
    // anything is written, leaving the earlier mask and the warm-up of 1.
    EXPECT_EQ(lseendError(LSEENDError::Kind::invalidInputSize, [&] { input.loadInputs(shortMel, ones); }),
              "Input size mismatch: new=839 expected=840");
    EXPECT_EQ(lseendError(LSEENDError::Kind::invalidInputSize,
                          [&] { input.loadInputs(mel, std::vector<float>(11, 1.0f)); }),
              "Input size mismatch: new=11 expected=10");
    EXPECT_EQ(values(*input.decoderMask()), mask);
    EXPECT_EQ(input.warmupFrames(), 1);
}

// MARK: - Model

class LSEENDModelTest : public ::testing::Test {
protected:
    // Row r: slot r % 2 speaks over frames [r, 10).
    static std::vector<std::vector<float>> script() {
        std::vector<std::vector<float>> rows;
        for (std::int64_t r = 0; r < 4; ++r) rows.push_back(test::lseendScriptRow(metadata_, r % 2, r, 10));
        return rows;
    }
    // withConfig false writes the bundle without its config entry, which LSEENDModel refuses.
    fs::path writeBundle(const fs::path& path, bool withConfig = true) const {
        return test::lseendTestProgram(metadata_, script(), withConfig).writeBundle(path);
    }

    static inline const LSEENDMetadata metadata_ = test::lseendTestMetadata();
    TemporaryDirectory directory_;
};

TEST_F(LSEENDModelTest, readsTheConfigEntryOrRefusesTheModel) {
    const LSEENDModel model(writeBundle(directory_.path() / "Model.mlmodelc"), MLComputeUnits::cpuOnly);
    EXPECT_EQ(model.metadata(), metadata_);
    // The compute units passed to the constructor reach the loaded model's configuration.
    EXPECT_EQ(model.model()->configuration().computeUnits, MLComputeUnits::cpuOnly);

    struct Case {
        std::optional<std::string> config;
        std::optional<LSEENDError::Kind> kind;  // none: a JSON error
    };
    nlohmann::json noHeads = nlohmann::json::parse(metadata_.encode());
    noHeads["nHeads"] = 0;
    nlohmann::json noKernel = nlohmann::json::parse(metadata_.encode());
    noKernel.erase("convKernelSize");
    // A missing config or an invalid nHeads fails as initializationFailed; a missing key or text
    // that is not JSON fails with the JSON library's exception.
    for (const Case& c : {Case{std::nullopt, LSEENDError::Kind::initializationFailed},
                          Case{noHeads.dump(), LSEENDError::Kind::initializationFailed},
                          Case{noKernel.dump(), std::nullopt}, Case{"not json", std::nullopt}}) {
        SCOPED_TRACE(c.config.value_or("no config"));
        test::ProgramWriter program = test::lseendTestProgram(metadata_, script(), false);
        if (c.config) program.creatorDefined("config", *c.config);
        const fs::path bundle = program.writeBundle(directory_.path() / "Broken.mlmodelc");
        if (c.kind) {
            const std::string text = lseendError(*c.kind, [&] { LSEENDModel(bundle, MLComputeUnits::all); });
            if (!c.config) {
                EXPECT_EQ(text, "No `config` found in model metadata");
            }
        } else {
            EXPECT_THROW(LSEENDModel(bundle, MLComputeUnits::all), nlohmann::json::exception);
        }
    }
    // A bundle that does not exist fails while loading, with MLModelError.
    EXPECT_THROW(LSEENDModel(directory_.path() / "Missing.mlmodelc", MLComputeUnits::all), MLModelError);
}

TEST_F(LSEENDModelTest, aStepWritesTheNewStateIntoTheInputAndTrimsWarmUpAtTheRealFrameStride) {
    const LSEENDModel model(writeBundle(directory_.path() / "Model.mlmodelc"), MLComputeUnits::cpuOnly);
    LSEENDInput input(metadata_);
    // Held to show that the step writes into this same array rather than replacing it.
    const std::shared_ptr<MLMultiArray> kv = input.state().encRetKv;
    const std::vector<float> mel(105 * 8, 0.0f);
    std::vector<float> mask(10, 1.0f);
    // 3 leading zeros in the mask, so 3 warm-up frames.
    std::fill_n(mask.begin(), 3, 0.0f);
    input.loadInputs(mel, mask);

    // Row 0 (slot 0 from frame 0), frames 3 to 9.
    const std::vector<float> first = model.predict(input);
    const std::vector<float> row0 = test::lseendScriptRow(metadata_, 0, 0, 10);
    // Skipping 3 frames × 2 slots = 6 values leaves frames 3 to 9: 14 values.
    EXPECT_EQ(first, std::vector<float>(row0.begin() + 6, row0.end()));
    EXPECT_EQ(first.size(), 14u);
    EXPECT_EQ(input.state().encRetKv, kv);
    EXPECT_EQ(values(*kv), std::vector<float>(8, 1.0f));
    EXPECT_EQ(input.state().decRetScale->value(std::size_t(0)), 1.0);

    // Warm-up 0 keeps all 10 frames. Warm-up 10 trims every frame, yet the step still runs and
    // moves encRetScale on to 3.0.
    input.setWarmupFrames(0);
    const std::vector<float> second = model.predict(input);
    EXPECT_EQ(second, test::lseendScriptRow(metadata_, 1, 1, 10));
    input.setWarmupFrames(10);
    EXPECT_TRUE(model.predict(input).empty());
    EXPECT_EQ(input.state().encRetScale->value(std::size_t(0)), 3.0);

    // Another state: the outputs follow it, the old arrays stay as they were.
    input.setState(LSEENDState(metadata_));
    input.setWarmupFrames(0);
    EXPECT_EQ(model.predict(input), row0);
    EXPECT_EQ(input.state().encRetScale->value(std::size_t(0)), 1.0);
    EXPECT_EQ(values(*kv), std::vector<float>(8, 3.0f));

    // An input of other sizes is refused before the state moves.
    LSEENDMetadata wider = metadata_;
    wider.maxSpeakers = 3;
    LSEENDInput other(wider);
    lseendError(LSEENDError::Kind::invalidInputSize, [&] { model.predict(other); });
    EXPECT_EQ(other.state().encRetScale->value(std::size_t(0)), 0.0);
}

// MARK: - Hub

class LSEENDHubTest : public LSEENDModelTest {
protected:
    // Offline mode is turned back off after each test so it cannot carry into the next.
    void TearDown() override { DownloadUtils::setEnforceOffline(false); }

    const std::string repo_ = Repo(Repo::lseendDihard3).remotePath();
    const std::string hubPath_ = "optimized/dih3/100ms/ls_eend_dih3_100ms.mlmodelc";
    const fs::path base_ = directory_.path() / "models";
    // Where the bundle for this variant and step size is looked for under the base folder.
    const fs::path local_ = base_ / "ls-eend/dih3" / hubPath_;
    tallowin::test::FakeModelHub hub_;
    tallowin::test::HubEnvironment environment_{hub_};
};

TEST_F(LSEENDHubTest, anExistingBundleLoadsWithoutTheHub) {
    writeBundle(local_);
    // A bundle already at the local path loads without any request to the hub.
    const auto model = LSEENDModel::loadFromHuggingFace(ModelNames::LSEEND::Variant::dihard3,
                                                        ModelNames::LSEEND::StepSize::step100ms, base_);
    EXPECT_EQ(model->metadata(), metadata_);
    EXPECT_TRUE(hub_.requests().empty());
}

TEST_F(LSEENDHubTest, downloadsTheStepsBundleAndReplacesOneThatDoesNotLoad) {
    // The 100 ms bundle is served, along with a 200 ms folder that a 100 ms load must not fetch.
    hub_.addFolder(repo_, hubPath_, writeBundle(directory_.path() / "staged" / "model.mlmodelc"));
    hub_.addFolder(repo_, "optimized/dih3/200ms/ls_eend_dih3_200ms.mlmodelc", directory_.path() / "staged");
    const auto load = [&] {
        return LSEENDModel::loadFromHuggingFace(ModelNames::LSEEND::Variant::dihard3,
                                                ModelNames::LSEEND::StepSize::step100ms, base_,
                                                MLComputeUnits::cpuAndGPU);
    };
    EXPECT_EQ(load()->model()->configuration().computeUnits, MLComputeUnits::cpuAndGPU);
    EXPECT_TRUE(fs::exists(local_ / "model.mil"));
    EXPECT_FALSE(fs::exists(base_ / "ls-eend/dih3/optimized/dih3/200ms"));

    // A model.mil that does not load makes the next load download the bundle again.
    tallowin::test::writeFile(local_ / "model.mil", "broken");
    hub_.clearRequests();
    EXPECT_EQ(load()->metadata(), metadata_);
    EXPECT_GT(hub_.requests().size(), 0u);

    tallowin::test::writeFile(local_ / "model.mil", "broken");
    // Offline, the broken bundle is neither fetched nor replaced, and loading throws MLModelError.
    DownloadUtils::setEnforceOffline(true);
    hub_.clearRequests();
    EXPECT_THROW(load(), MLModelError);
    EXPECT_EQ(tallowin::test::readFile(local_ / "model.mil"), "broken");
    EXPECT_TRUE(hub_.requests().empty());
}

TEST_F(LSEENDHubTest, aDownloadWithoutTheBundleIsNamed) {
    // The hub has the bundle's directory but no bundle files, so the download leaves nothing to
    // load.
    hub_.addDirectory(repo_, hubPath_);
    const std::string text = lseendError(LSEENDError::Kind::initializationFailed, [&] {
        LSEENDModel::loadFromHuggingFace(ModelNames::LSEEND::Variant::dihard3,
                                         ModelNames::LSEEND::StepSize::step100ms, base_);
    });
    // The message names the local path and the hub path without its optimized/dih3 prefix.
    EXPECT_EQ(text, "HF download completed but mlmodelc missing at " + local_.string() +
                        ". Expected HF path: 100ms/ls_eend_dih3_100ms.mlmodelc");
}

}  // namespace
}  // namespace sonoscribe
