/*
 * Tests the model store, which finds or downloads the Magpie folder, loads its compiled models,
 * constants and local transformer weights, and hands them out. A store is built with an optional
 * root, compute units, languages and a codec precision, and nothing is available until
 * loadIfNeeded succeeds. The tests follow the codec fallback order and the compute units each
 * model receives, and compare the single-call prefill with the step-by-step one. They also check
 * that unload and failed loads leave the store empty but able to reload without new downloads.
 * Logs are captured and searched for lines in order.
 */
#include <gtest/gtest.h>

#include "Sonoscribe/TTS/Magpie/MagpieConstants.hpp"
#include "Sonoscribe/TTS/Magpie/MagpieError.hpp"
#include "Sonoscribe/TTS/Magpie/MagpieModelStore.hpp"
#include "Sonoscribe/TTS/Magpie/Pipeline/Synthesize/MagpieKvCache.hpp"
#include "Sonoscribe/TTS/Magpie/Pipeline/Synthesize/MagpiePrefill.hpp"
#include "Support/CapturedOutput.hpp"
#include "Support/FakeModelHub.hpp"
#include "Support/MagpieBundles.hpp"
#include "Support/MultiArrays.hpp"
#include "Support/TestSupport.hpp"

using namespace sonoscribe;
using sonoscribe::test::arrayValues;
using sonoscribe::test::MagpieBundles;
using sonoscribe::test::magpieErrorOf;
using sonoscribe::test::MagpieFolderOptions;
using tallowin::test::FakeModelHub;

namespace {

namespace fs = std::filesystem;
using Units = MLComputeUnits;
using Precision = MagpieNanocodecPrecision;

bool contains(const std::string& text, const std::string& piece) { return text.find(piece) != std::string::npos; }

class MagpieModelStoreTest : public ::testing::Test {
protected:
    const std::string& repo() const { return MagpieConstants::huggingFaceRepo(); }
    fs::path root() const { return directory_.path() / "root"; }
    fs::path folder() const { return root() / "magpie-tts"; }

    // A local model folder, also published on the hub (so a download finds exactly the same files).
    void writeFolder(const MagpieFolderOptions& options = {}) {
        MagpieBundles::writeModelFolder(folder(), options);
        hub_.addFolder(repo(), "", folder());
    }

    // Loads a store, returning its log.
    std::string load(MagpieModelStore& store) {
        tallowin::test::CapturedOutput output;
        output.copySystemLog();
        store.loadIfNeeded();
        output.restore();
        return output.error();
    }

    tallowin::test::TemporaryDirectory directory_;
    FakeModelHub hub_;
    tallowin::test::HubEnvironment environment_{hub_, directory_.path() / "data"};
    tallowin::test::ScopedEnvironment home_{"HOME", directory_.path().c_str()};
};

}  // namespace

TEST(MagpieNanocodecPrecisionTest, RawValuesAndFallbacks) {
    // Raw values must match exactly, so a differently cased name is rejected.
    EXPECT_EQ(Precision::fromRawValue("fp32Pal"), Precision::fp32Pal);
    EXPECT_FALSE(Precision::fromRawValue("FP16"));
    // fp16 maps to the v2 codec bundle.
    EXPECT_EQ(Precision(Precision::fp16).fileName(), "nanocodec_decoder_v2.mlmodelc");
    const auto order = [](Precision p) {
        std::vector<std::string_view> names;
        for (const Precision candidate : p.fallbackOrder()) names.push_back(candidate.rawValue());
        return names;
    };
    // Each order starts with the requested precision; fp16 tries fp32Pal first, while the two fp32
    // kinds try each other before fp16.
    EXPECT_EQ(order(Precision::fp16), (std::vector<std::string_view>{"fp16", "fp32Pal", "fp32"}));
    EXPECT_EQ(order(Precision::fp32), (std::vector<std::string_view>{"fp32", "fp32Pal", "fp16"}));
    EXPECT_EQ(order(Precision::fp32Pal), (std::vector<std::string_view>{"fp32Pal", "fp32", "fp16"}));
}

TEST_F(MagpieModelStoreTest, DownloadsLoadsAndPrefillsFromTheHub) {
    const fs::path published = MagpieBundles::writeModelFolder(directory_.path() / "published");
    hub_.addFolder(repo(), "", published);
    // With no root, the store resolves the default cache folder under the redirected HOME when it
    // loads.
    MagpieModelStore store(std::nullopt, Units::all, {MagpieLanguage::english}, Precision::fp32Pal);
    // Before a load the folder is unknown, so repoDir throws and no prefill is reported.
    EXPECT_THROW(store.repoDir(), MagpieError);
    EXPECT_FALSE(store.hasDecoderPrefill());

    const std::string log = load(store);
    const fs::path modelFolder = directory_.path() / ".cache" / "sonoscribe" / "Models" / "magpie-tts";
    EXPECT_EQ(store.repoDir(), modelFolder);
    // Requested fp32Pal means the v4 codec, which is absent, so the store falls back to fp32 and
    // its v3 bundle; the prefill line confirms that the optional bundle was found.
    const std::vector<std::string> walk{
        "Loading Magpie CoreML models from " + modelFolder.string() + "\u2026",
        "Loaded text_encoder.mlmodelc",
        "Loaded decoder_step.mlmodelc",
        "Optional model nanocodec_decoder_v4.mlmodelc not present; skipping",
        "Requested fp32Pal nanocodec absent; trying fp32 (nanocodec_decoder_v3.mlmodelc)",
        "Loaded nanocodec_decoder_v3.mlmodelc",
        "Loaded decoder_prefill.mlmodelc",
        "s (prefill present)",
        "Loaded Magpie constants: 5 speakers",
        "Loaded local transformer weights: localDim=256, ffnDim=1024, maxPositions=10, codebooks=2",
    };
    // Each search starts where the previous line was found, so the lines must appear in this
    // order.
    std::size_t at = 0;
    for (const std::string& line : walk) {
        at = log.find(line, at);
        ASSERT_NE(at, std::string::npos) << line << "\n" << log;
    }
    // Once v3 loads, the fp16 v2 codec is never considered.
    EXPECT_FALSE(contains(log, "v2"));
    // With all units requested, the text encoder and prefill keep them, the decoder step gets CPU
    // and Neural Engine, and the v3 codec runs on CPU only.
    EXPECT_EQ(store.textEncoder()->configuration().computeUnits, Units::all);
    EXPECT_EQ(store.decoderStep()->configuration().computeUnits, Units::cpuAndNeuralEngine);
    EXPECT_EQ(store.nanocodecDecoder()->configuration().computeUnits, Units::cpuOnly);
    EXPECT_EQ(store.decoderPrefill()->configuration().computeUnits, Units::all);

    // Shared, not copied: every caller sees the same bundle and weights.
    const auto constants = store.constants();
    EXPECT_EQ(constants, store.constants());
    EXPECT_EQ(store.localTransformer(), store.localTransformer());
    EXPECT_EQ(store.localTransformer()->numCodesPerCodebook, 8);

    const auto encoderOutput = MLMultiArray::make({1, 256, 4}, MLMultiArrayDataType::float32);
    const auto encoderMask = MLMultiArray::make({1, 256}, MLMultiArrayDataType::float32);
    const MagpieModelConfig& config = constants->config;
    // Two empty caches with the config's sizes: one is filled by the single prefill model, the
    // other step by step from the same speaker and encoder inputs.
    MagpieKvCache fast(config.numDecoderLayers, config.maxCacheLength, config.numHeads, config.headDim);
    MagpieKvCache slow(config.numDecoderLayers, config.maxCacheLength, config.numHeads, config.headDim);
    const MagpiePrefill prefill(store.decoderStep());
    prefill.prefillFast(*store.decoderPrefill(), constants->speakerEmbeddings[0], config.speakerContextLength,
                        config.dModel, encoderOutput, encoderMask, fast);
    prefill.prefill(constants->speakerEmbeddings[0], config.speakerContextLength, config.dModel, encoderOutput,
                    encoderMask, slow);
    // Both paths reach position 6 and leave identical keys and values in both layers.
    EXPECT_EQ(fast.position(), 6);
    EXPECT_EQ(slow.position(), 6);
    for (std::size_t layer = 0; layer < 2; ++layer) {
        EXPECT_EQ(arrayValues(*fast.cachesK()[layer]), arrayValues(*slow.cachesK()[layer]));
        EXPECT_EQ(arrayValues(*fast.cachesV()[layer]), arrayValues(*slow.cachesV()[layer]));
    }

    hub_.clearRequests();
    // A second call on a loaded store does nothing and makes no hub request.
    store.loadIfNeeded();
    EXPECT_TRUE(hub_.requests().empty());
    store.unload();
    // Unload keeps the resolved folder but drops the loaded objects, so getters throw
    // notInitialized.
    EXPECT_EQ(store.repoDir(), modelFolder);
    EXPECT_EQ(magpieErrorOf([&] { store.constants(); }).kind(), MagpieError::Kind::notInitialized);
    EXPECT_FALSE(store.hasDecoderPrefill());
    EXPECT_EQ(constants->speakerEmbeddings.size(), 5u);  // a bundle handed out outlives the unload
    // Reloading reads the files already on disk, so no request is made and the prefill is
    // available again.
    store.loadIfNeeded();
    EXPECT_TRUE(hub_.requests().empty());
    EXPECT_TRUE(store.hasDecoderPrefill());
}

TEST_F(MagpieModelStoreTest, CodecFallbacks) {
    // Each row gives the requested precision and units, which extra codec bundles are complete,
    // whether v3 stays complete and whether the legacy codec exists, then the bundle expected to
    // load, its compute units and the log lines expected in order.
    const struct {
        Precision requested;
        Units units;
        std::set<std::string> codecs;  // complete chunked codecs besides v3
        bool v3Complete;
        bool legacy;
        std::string loaded;  // empty: the load fails
        Units codecUnits;
        std::vector<std::string> logs;
    } cases[] = {
        {Precision::fp16, Units::all, {"nanocodec_decoder_v2.mlmodelc"}, true, false,
         "nanocodec_decoder_v2.mlmodelc", Units::cpuAndNeuralEngine, {}},
        {Precision::fp16, Units::cpuOnly, {"nanocodec_decoder_v2.mlmodelc"}, true, false,
         "nanocodec_decoder_v2.mlmodelc", Units::cpuOnly, {}},
        {Precision::fp32, Units::cpuAndGPU, {"nanocodec_decoder_v4.mlmodelc"}, false, false,
         "nanocodec_decoder_v4.mlmodelc", Units::cpuOnly,
         {"Optional model nanocodec_decoder_v3.mlmodelc not present; skipping",
          "Requested fp32 nanocodec absent; trying fp32Pal (nanocodec_decoder_v4.mlmodelc)"}},
        {Precision::fp32Pal, Units::all, {}, false, true, "nanocodec_decoder.mlmodelc", Units::cpuOnly,
         {"Optional model nanocodec_decoder_v4.mlmodelc not present; skipping",
          "Requested fp32Pal nanocodec absent; trying fp32 (nanocodec_decoder_v3.mlmodelc)",
          "Optional model nanocodec_decoder_v3.mlmodelc not present; skipping",
          "Requested fp32Pal nanocodec absent; trying fp16 (nanocodec_decoder_v2.mlmodelc)",
          "Optional model nanocodec_decoder_v2.mlmodelc not present; skipping",
          "No chunked nanocodec (v2/v3/v4) present; falling back to legacy monolithic CPU-only "
          "nanocodec_decoder.mlmodelc (audibly noisy)"}},
        {Precision::fp32, Units::all, {}, false, false, "", Units::cpuOnly, {}},
    };
    // Traced rows: fp16 with v2 present loads v2 on CPU and Neural Engine, or on CPU only when
    // only CPU is allowed. fp32 with a metadata-only v3 takes fp32Pal's v4 on CPU only. fp32Pal
    // with no chunked codec walks v4, v3 and v2, then takes the legacy bundle. With nothing
    // usable, the load fails.
    for (const auto& row : cases) {
        SCOPED_TRACE(std::string(Precision(row.requested).rawValue()) + " -> " + row.loaded);
        // Each row starts from an empty root, so files left by an earlier row cannot satisfy this
        // one.
        fs::remove_all(root());
        MagpieFolderOptions options;
        options.extraCodecs = row.codecs;
        if (row.legacy) options.extraCodecs.insert("nanocodec_decoder.mlmodelc");
        MagpieBundles::writeModelFolder(folder(), options);
        if (!row.v3Complete) {
            // As a repository download leaves a bundle it was not asked for: its metadata alone.
            for (const char* name : {"model.mil", "coremldata.bin", "weights"}) {
                fs::remove_all(folder() / "nanocodec_decoder_v3.mlmodelc" / name);
            }
        }
        FakeModelHub hub;  // a hub of this case's files only
        hub.addFolder(repo(), "", folder());
        // While this environment lives, downloads go to the case's hub, which holds only the
        // metadata of an incomplete v3, so a download cannot complete it.
        const tallowin::test::HubEnvironment environment(hub);

        MagpieModelStore store(root(), row.units, {}, row.requested);
        if (row.loaded.empty()) {
            // The failure names the legacy bundle, the last one tried, and the store stays
            // unusable.
            EXPECT_STREQ(magpieErrorOf([&] { store.loadIfNeeded(); }).what(),
                         "Magpie model file not found: nanocodec_decoder.mlmodelc");
            EXPECT_THROW(store.textEncoder(), MagpieError);
            continue;
        }
        const std::string log = load(store);
        EXPECT_TRUE(contains(log, "Loaded " + row.loaded)) << log;
        EXPECT_EQ(store.nanocodecDecoder()->configuration().computeUnits, row.codecUnits);
        EXPECT_EQ(store.textEncoder()->configuration().computeUnits, row.units);
        // The decoder step drops to CPU only when the units are CPU only, and otherwise gets CPU
        // and Neural Engine whatever was requested.
        EXPECT_EQ(store.decoderStep()->configuration().computeUnits,
                  row.units == Units::cpuOnly ? Units::cpuOnly : Units::cpuAndNeuralEngine);
        std::size_t at = 0;
        for (const std::string& line : row.logs) {
            at = log.find(line, at);
            EXPECT_NE(at, std::string::npos) << line << "\n" << log;
        }
        if (row.logs.empty()) {
            // When the requested codec is present, no fallback line is logged.
            EXPECT_FALSE(contains(log, "Requested ")) << log;
        }
    }
}

TEST_F(MagpieModelStoreTest, WorksWithoutPrefill) {
    // A folder without the prefill bundle still loads; the log records the skip, the absent
    // prefill and the step-by-step fallback.
    writeFolder({.prefill = false});
    MagpieModelStore store(root());
    const std::string log = load(store);
    EXPECT_TRUE(contains(log, "Optional model decoder_prefill.mlmodelc not present; skipping")) << log;
    EXPECT_TRUE(contains(log, "s (prefill absent)")) << log;
    EXPECT_TRUE(contains(log, "decoder_prefill unavailable; falling back to step-by-step prefill: ")) << log;
    EXPECT_FALSE(store.hasDecoderPrefill());
    // Asking for the absent prefill throws notInitialized, while the decoder step is still loaded.
    EXPECT_EQ(magpieErrorOf([&] { store.decoderPrefill(); }).kind(), MagpieError::Kind::notInitialized);
    EXPECT_NE(store.decoderStep(), nullptr);
}

TEST_F(MagpieModelStoreTest, FailedLoadLeavesTheStoreEmptyForARetry) {
    writeFolder();
    const std::string program = tallowin::test::readFile(folder() / "decoder_step.mlmodelc" / "model.mil");
    // Corrupting one program makes the load fail as corruptedModel, with that bundle's name as the
    // error text.
    tallowin::test::writeFile(folder() / "decoder_step.mlmodelc" / "model.mil", "program(1.3) { garbage");
    MagpieModelStore store(root());
    const MagpieError error = magpieErrorOf([&] { store.loadIfNeeded(); });
    EXPECT_EQ(error.kind(), MagpieError::Kind::corruptedModel);
    EXPECT_EQ(error.text(), "decoder_step.mlmodelc");
    // The failed load keeps the resolved folder but no model, so the same store can retry.
    EXPECT_EQ(magpieErrorOf([&] { store.textEncoder(); }).kind(), MagpieError::Kind::notInitialized);
    EXPECT_EQ(store.repoDir(), folder());

    tallowin::test::writeFile(folder() / "decoder_step.mlmodelc" / "model.mil", program);
    // With the program restored, a second call on the same store loads everything.
    store.loadIfNeeded();
    EXPECT_NE(store.textEncoder(), nullptr);
    EXPECT_NE(store.decoderStep(), nullptr);

    // Bad constants fail the load too, and nothing is kept.
    tallowin::test::writeFile(folder() / "constants" / "constants.json", R"({"num_decoder_layers": 0})");
    MagpieModelStore second(root());
    EXPECT_EQ(magpieErrorOf([&] { second.loadIfNeeded(); }).kind(), MagpieError::Kind::invalidConstants);
    EXPECT_EQ(magpieErrorOf([&] { second.decoderStep(); }).kind(), MagpieError::Kind::notInitialized);
}
