/*
 * Tests Supertonic3ModelStore against a model folder written into a temporary models root, with no
 * hub involved. loadIfNeeded() loads the text encoder, duration predictor and vocoder with the
 * requested compute units and reads tts.json into the config. It either loads one dynamic vector
 * estimator or leaves ANE-bucketed estimators until vectorEstimator() asks for a length. The tests
 * cover the units each estimator gets, how lengths round up to buckets, and which tts.json
 * contents are used or replaced by defaults with a warning. They also cover the state left by
 * failed loads, missing buckets and unload().
 */
#include "Sonoscribe/TTS/Supertonic3/Assets/Supertonic3ModelStore.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Sonoscribe/ModelNames.hpp"
#include "Sonoscribe/TTS/Supertonic3/Supertonic3Error.hpp"
#include "Support/CapturedOutput.hpp"
#include "Support/Supertonic3Access.hpp"
#include "Support/Supertonic3Bundles.hpp"
#include "Support/TestSupport.hpp"

namespace sonoscribe {
namespace {

namespace fs = std::filesystem;
namespace Names = ModelNames::Supertonic3;
using Estimator = Supertonic3VectorEstimator;
using Kind = Supertonic3Error::Kind;
using Access = Supertonic3TestAccess;
using tallowin::test::CapturedOutput;
using tallowin::test::TemporaryDirectory;
using tallowin::test::writeFile;
using test::Supertonic3Bundles;
using test::thrownBy;
using ::testing::HasSubstr;
using ::testing::Not;

// A coded model folder under a models root; nothing needs the hub.
class Supertonic3Store : public ::testing::Test {
protected:
    // Each test starts with a complete folder at root/supertonic-3, the folder the store resolves
    // from the root it is given.
    Supertonic3Store() { Supertonic3Bundles::writeModelFolder(folder()); }
    fs::path folder() const { return root_.path() / "supertonic-3"; }
    // Builds a fresh, unloaded store; callers run loadIfNeeded() before using the accessors.
    Supertonic3ModelStore store(Estimator estimator, MLComputeUnits units = MLComputeUnits::all) const {
        return {root_.path(), units, estimator};
    }

    TemporaryDirectory root_;
};

TEST_F(Supertonic3Store, LoadsTheChosenEstimatorWithItsComputeUnits) {
    const Estimator int8Buckets = Estimator::aneBucketed(Supertonic3Quantization::int8);
    // Each row pairs the requested units with the units the estimator ends up with. An int8
    // dynamic estimator asked for all runs on CPU and GPU, and buckets asked for all run on CPU
    // and Neural Engine. fp16 with CPU and Neural Engine, and cpuOnly, are kept as asked.
    const struct {
        Estimator estimator;
        MLComputeUnits units;
        const char* estimatorFile;  // loaded with the models; none for buckets
        MLComputeUnits estimatorUnits;
    } cases[] = {
        {Estimator::fp16Dynamic(), MLComputeUnits::cpuAndNeuralEngine, "VectorEstimator.mlmodelc",
         MLComputeUnits::cpuAndNeuralEngine},
        {Estimator::dynamic(Supertonic3Quantization::int8), MLComputeUnits::all,
         "VectorEstimatorVariants/VectorEstimator_int8.mlmodelc", MLComputeUnits::cpuAndGPU},
        {Estimator::dynamic(Supertonic3Quantization::int8), MLComputeUnits::cpuOnly,
         "VectorEstimatorVariants/VectorEstimator_int8.mlmodelc", MLComputeUnits::cpuOnly},
        {int8Buckets, MLComputeUnits::all, nullptr, MLComputeUnits::cpuAndNeuralEngine},
        {int8Buckets, MLComputeUnits::cpuOnly, nullptr, MLComputeUnits::cpuOnly},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.estimatorFile ? row.estimatorFile : "buckets");
        Supertonic3ModelStore loaded = store(row.estimator, row.units);
        CapturedOutput captured;
        captured.copySystemLog();
        loaded.loadIfNeeded();
        captured.restore();
        const std::string log = captured.error();
        EXPECT_THAT(log, HasSubstr("Loading Supertonic-3 CoreML models from " + folder().string() + "\u2026"));
        EXPECT_THAT(log, ::testing::ContainsRegex("Supertonic-3 models loaded in [0-9]+\\.[0-9][0-9]s"));
        for (const auto& model : {loaded.textEncoder(), loaded.durationPredictor(), loaded.vocoder()}) {
            EXPECT_EQ(model->configuration().computeUnits, row.units);
        }
        EXPECT_EQ(loaded.repoDir(), folder());
        EXPECT_EQ(loaded.unicodeIndexerURL(), folder() / "unicode_indexer.json");
        // A dynamic estimator is loaded with the other models and takes a length unpadded, so 700
        // comes back as 700.
        if (row.estimatorFile) {
            EXPECT_THAT(log, HasSubstr(std::string("Loaded ") + row.estimatorFile));
            const auto estimator = loaded.vectorEstimator(700);
            EXPECT_EQ(estimator.paddedLength, 700);
            EXPECT_EQ(estimator.model->configuration().computeUnits, row.estimatorUnits);
            continue;
        }
        // Bucketed estimators load nothing up front; the bucket map stays empty until a length is
        // requested.
        EXPECT_EQ(Access::vectorEstimator(loaded), nullptr);
        EXPECT_TRUE(Access::bucketModels(loaded).empty());
        // Each length rounds up to the smallest bucket that holds it. 100 and 128 share the 128
        // bucket, so the second request logs no load; 129 needs 256, and 512 fits the largest
        // bucket exactly.
        for (const auto& [length, bucket] : {std::pair{100, 128}, {128, 128}, {129, 256}, {512, 512}}) {
            CapturedOutput bucketLog;
            bucketLog.copySystemLog();
            const auto estimator = loaded.vectorEstimator(length);
            bucketLog.restore();
            EXPECT_EQ(estimator.paddedLength, bucket) << length;
            EXPECT_EQ(estimator.model->configuration().computeUnits, row.estimatorUnits);
            const std::string line =
                "Loaded VectorEstimatorVariants/VectorEstimator_L" + std::to_string(bucket) + "_int8.mlmodelc";
            // Only the first request of a bucket loads it.
            if (length == 128) {
                EXPECT_THAT(bucketLog.error(), Not(HasSubstr(line)));
            } else {
                EXPECT_THAT(bucketLog.error(), HasSubstr(line));
            }
        }
        // One past the largest bucket has no model to pad to. It fails as an inference error that
        // points to the dynamic estimator.
        EXPECT_STREQ(thrownBy([&] { loaded.vectorEstimator(513); }).what(),
                     "Supertonic3 vector_estimator inference failed: latent length 513 exceeds largest ANE bucket "
                     "512; use a dynamic VectorEstimator");
    }
}

TEST_F(Supertonic3Store, Configuration) {
    // A store that has not loaded reports the compile-time defaults.
    EXPECT_EQ(store(Estimator::fp16Dynamic()).config(), Supertonic3Config::defaults());
    // tts.json is rewritten before each row. A fully read file replaces the defaults and ignores
    // unknown keys such as extra. A missing key, a zero chunk size, a parse error or nesting past
    // 512 levels logs a warning and keeps every default.
    const struct {
        const char* name;
        std::string document;
        Supertonic3Config config;
        const char* warning;  // none when the file is used
    } cases[] = {
        {"its own values",
         R"({"ae": {"sample_rate": 24000, "base_chunk_size": 256}, "ttl": {"chunk_compress_factor": 4,)"
         R"( "latent_dim": 36}, "extra": {}})",
         {{24000, 256}, {4, 36}},
         nullptr},
        {"no latent_dim",
         R"({"ae": {"sample_rate": 24000, "base_chunk_size": 256}, "ttl": {"chunk_compress_factor": 4}})",
         Supertonic3Config::defaults(), "latent_dim"},
        {"a chunk size of 0",
         R"({"ae": {"sample_rate": 24000, "base_chunk_size": 0},)"
         R"( "ttl": {"chunk_compress_factor": 4, "latent_dim": 8}})",
         Supertonic3Config::defaults(), "ae.base_chunk_size is 0; it must be at least 1"},
        {"not JSON", "{", Supertonic3Config::defaults(), "parse error"},
        {"nested a few hundred thousand levels deep",
         "{\"ae\": " + std::string(300000, '[') + std::string(300000, ']') + "}", Supertonic3Config::defaults(),
         "tts.json: arrays and objects nested deeper than 512 levels"},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        writeFile(folder() / "tts.json", row.document);
        Supertonic3ModelStore loaded = store(Estimator::fp16Dynamic());
        CapturedOutput captured;
        loaded.loadIfNeeded();
        captured.restore();
        EXPECT_EQ(loaded.config(), row.config);
        if (row.warning) {
            EXPECT_THAT(captured.error(), HasSubstr("Failed to decode tts.json ("));
            EXPECT_THAT(captured.error(), HasSubstr(row.warning));
            EXPECT_THAT(captured.error(), HasSubstr("); using compile-time defaults"));
        } else {
            // A usable tts.json is read without writing anything to stderr.
            EXPECT_EQ(captured.error(), "");
        }
    }
}

TEST_F(Supertonic3Store, FailedLoadsAreRetried) {
    // A complete but unreadable vocoder stops the load after the first two models.
    const fs::path vocoder = folder() / Names::vocoderFile;
    const std::string program = tallowin::test::readFile(vocoder / "model.mil");
    writeFile(vocoder / "model.mil", "not a program");
    Supertonic3ModelStore loaded = store(Estimator::fp16Dynamic());
    CapturedOutput captured;
    captured.copySystemLog();
    // thrownBy returns the error so its kind and message can be checked. The log shows the first
    // two models did load before the vocoder failed.
    const Supertonic3Error error = thrownBy([&] { loaded.loadIfNeeded(); });
    captured.restore();
    EXPECT_EQ(error.kind(), Kind::corruptedModel);
    EXPECT_THAT(error.what(), ::testing::StartsWith("Supertonic3 model appears corrupted: Vocoder.mlmodelc ("));
    EXPECT_THAT(captured.error(), HasSubstr("Loaded TextEncoder.mlmodelc"));
    EXPECT_THAT(captured.error(), HasSubstr("Loaded DurationPredictor.mlmodelc"));
    // The partial load is not exposed: the vocoder accessor still reports notInitialized.
    EXPECT_EQ(thrownBy([&] { loaded.vocoder(); }).kind(), Kind::notInitialized);

    writeFile(vocoder / "model.mil", program);
    // Restoring the program lets the next loadIfNeeded() try again and succeed.
    loaded.loadIfNeeded();
    EXPECT_NE(loaded.vocoder(), nullptr);
}

TEST_F(Supertonic3Store, UnloadAndMissingBuckets) {
    Supertonic3ModelStore fresh = store(Estimator::aneBucketed(Supertonic3Quantization::int8));
    // Before any load, every accessor, even the folder paths, throws notInitialized.
    for (const auto& fetch :
         std::vector<std::function<void()>>{[&] { fresh.textEncoder(); }, [&] { fresh.repoDir(); },
                                            [&] { fresh.unicodeIndexerURL(); }, [&] { fresh.vectorEstimator(100); }}) {
        EXPECT_EQ(thrownBy(fetch).kind(), Kind::notInitialized);
    }

    fresh.loadIfNeeded();
    // Deleting the 256 bucket after the load makes length 200 fail with the missing file's
    // relative path. The failure is not cached in the bucket map, and the 128 bucket still serves
    // 100.
    fs::remove_all(folder() / Names::vectorEstimatorFileFor("int8", 256));
    EXPECT_STREQ(thrownBy([&] { fresh.vectorEstimator(200); }).what(),
                 "Supertonic3 model file not found: VectorEstimatorVariants/VectorEstimator_L256_int8.mlmodelc");
    EXPECT_FALSE(Access::bucketModels(fresh).contains(256));
    EXPECT_EQ(fresh.vectorEstimator(100).paddedLength, 128);

    // unload() drops the models, and vectorEstimator() does not reload them on demand. repoDir()
    // still answers with the folder, unlike a store that never loaded.
    fresh.unload();
    EXPECT_EQ(thrownBy([&] { fresh.textEncoder(); }).kind(), Kind::notInitialized);
    EXPECT_EQ(thrownBy([&] { fresh.vectorEstimator(100); }).kind(), Kind::notInitialized);  // nothing reloads
    EXPECT_EQ(fresh.repoDir(), folder());
    // Once the bucket is rewritten, a fresh load lets 200 round up to 256 again.
    Supertonic3Bundles::writeVectorEstimator(folder() / Names::vectorEstimatorFileFor("int8", 256), 256);
    fresh.loadIfNeeded();
    EXPECT_EQ(fresh.vectorEstimator(200).paddedLength, 256);
}

}  // namespace
}  // namespace sonoscribe
