/*
 * Tests for loading the Qwen3 speech-recognition models. They cover the mapping from variant to
 * repository and cache folder, the checks on the embedding weights file, vocabulary parsing, and
 * loading a folder of models, where an encoder shipped only as a package is compiled once under a
 * lock. They also cover `modelsExist` and `download` against a fake model hub. The
 * `Qwen3AsrModelsTest` fixture gives each test a temporary directory and an atomic count of
 * compilations, which its counting compiler increments. The download fixture publishes a small
 * `f32` set to a fake hub and points the data folder at a temporary directory.
 */
#include "Sonoscribe/ASR/Qwen3/Qwen3AsrModels.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <fcntl.h>
#include <functional>
#include <optional>
#include <set>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "Platform/CoreML/MLFeatureProvider.hpp"
#include "Platform/CoreML/MLModelError.hpp"
#include "Sonoscribe/ASR/Qwen3/Qwen3AsrError.hpp"
#include "Sonoscribe/Shared/MLMultiArrayValues.hpp"
#include "Sonoscribe/Shared/ModelFilePresence.hpp"
#include "Support/CapturedOutput.hpp"
#include "Support/FakeModelHub.hpp"
#include "Support/Qwen3Bundles.hpp"
#include "Support/TestSupport.hpp"

namespace sonoscribe {
namespace {

namespace fs = std::filesystem;
using tallowin::test::CapturedOutput;
using tallowin::test::errorText;
using tallowin::test::FakeModelHub;
using tallowin::test::HubEnvironment;
using tallowin::test::ScopedEnvironment;
using tallowin::test::TemporaryDirectory;
using tallowin::test::writeFile;
using test::Qwen3Bundles;

constexpr const char* kEncoder = "qwen3_asr_audio_encoder_v2";

// An embeddings file of `size` bytes whose header holds `rows` and `width`.
void writeEmbeddingsFile(const fs::path& file, std::uint32_t rows, std::uint32_t width, std::size_t size) {
    // Writes a file of exactly `size` bytes. `ftruncate` zero-fills the whole length, then the two
    // 32-bit header words go at offset 0.
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // ASSERT in a void helper only returns from the helper, so the calling test carries on with
    // whatever file exists.
    ASSERT_GE(fd, 0);
    const std::uint32_t header[2]{rows, width};
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
    // Sizes below the 8-byte header write just a prefix of it. With size 7, only 7 header bytes
    // are written.
    const std::size_t headerBytes = std::min(size, sizeof header);
    ASSERT_EQ(::pwrite(fd, header, headerBytes, 0), static_cast<ssize_t>(headerBytes));
    ::close(fd);
}

// The entries of a folder, names only.
std::set<std::string> entries(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
    return names;
}

TEST(Qwen3AsrVariantTest, rawValuesAndRepositories) {
    EXPECT_EQ(Qwen3AsrVariant::fromRawValue("f32"), Qwen3AsrVariant::f32);
    EXPECT_EQ(Qwen3AsrVariant::fromRawValue("int8"), Qwen3AsrVariant::int8);
    // Raw values are case-sensitive: "F32" yields no variant.
    EXPECT_FALSE(Qwen3AsrVariant::fromRawValue("F32"));
    EXPECT_EQ(Qwen3AsrVariant(Qwen3AsrVariant::f32).repo(), Repo::qwen3Asr);
    EXPECT_EQ(Qwen3AsrVariant(Qwen3AsrVariant::int8).repo(), Repo::qwen3AsrInt8);
    ASSERT_EQ(Qwen3AsrVariant::allCases.size(), 2U);
    EXPECT_EQ(Qwen3AsrVariant::allCases[0], Qwen3AsrVariant::f32);

    const TemporaryDirectory data;
    // The default cache folder is derived from XDG_DATA_HOME, so it is pointed at a temporary
    // directory for the check below.
    const ScopedEnvironment home("XDG_DATA_HOME", data.path().c_str());
    EXPECT_EQ(Qwen3AsrModels::defaultCacheDirectory(Qwen3AsrVariant::int8),
              data.path() / "Sonoscribe/Models/qwen3-asr-0.6b/int8");
}

TEST(Qwen3EmbeddingWeightsTest, fileSizesAndHeadersAreChecked) {
    const TemporaryDirectory directory;
    const fs::path file = directory.path() / "qwen3_asr_embeddings.bin";
    const std::size_t exact = EmbeddingWeights::expectedFileSize;
    // 311164936 = 8 header bytes + 151936 rows × 1024 columns × 2 bytes, which matches the header
    // values of the first case.
    ASSERT_EQ(exact, 311164936U);
    struct Case {
        std::uint32_t rows;
        std::uint32_t width;
        std::size_t size;
        std::string failure;
    };
    // Each case rewrites the same file. exact - 2048 is one row of 1024 two-byte values short. A
    // 7-byte file cannot hold the 8-byte header and is rejected before any size check.
    const Case cases[] = {
        {151936, 1024, exact, "no error"},
        {151936, 1024, exact + 1, "Generation failed: Embedding file size mismatch: expected 311164936, got 311164937"},
        {151936, 1024, exact - 2048,
         "Generation failed: Embedding file size mismatch: expected 311164936, got 311162888"},
        {151936, 1024, 7, "Invalid vocabulary file"},
        {151937, 1024, exact, "Generation failed: Embedding vocab size 151937 != config 151936"},
        {151936, 896, exact, "Generation failed: Embedding hidden size 896 != config 1024"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        writeEmbeddingsFile(file, c.rows, c.width, c.size);
        // errorText yields "no error" when construction throws nothing, and the error's message
        // otherwise.
        EXPECT_EQ(errorText([&] { EmbeddingWeights weights(file); }), c.failure);
    }
    // A file that does not exist throws `std::system_error` rather than one of the messages above.
    EXPECT_THROW(EmbeddingWeights(directory.path() / "missing.bin"), std::system_error);
}

TEST(Qwen3EmbeddingWeightsTest, rowsAreWidenedOnDemandAndOutsideIdsAreZero) {
    const TemporaryDirectory directory;
    const fs::path file = directory.path() / "qwen3_asr_embeddings.bin";
    // Only ids 0, 151935 and 77 get coded rows. Every other id in range stays zero.
    Qwen3Bundles::writeEmbeddings(file, {{0, 300}, {151935, 151645}, {77, 513}});
    const EmbeddingWeights weights(file);
    EXPECT_EQ(weights.vocabSize(), 151936);
    EXPECT_EQ(weights.hiddenSize(), 1024);
    EXPECT_EQ(weights.embedding(0), Qwen3Bundles::codedRow(300));
    EXPECT_EQ(weights.embedding(151935), Qwen3Bundles::codedRow(151645));
    EXPECT_EQ(weights.embedding(5), std::vector<float>(1024, 0.0F));
    // Ids below zero or at or past the vocabulary size of 151936 read as a zero row of 1024 floats
    // rather than failing.
    EXPECT_EQ(weights.embedding(-1), std::vector<float>(1024, 0.0F));
    EXPECT_EQ(weights.embedding(151936), std::vector<float>(1024, 0.0F));
    // The batch form keeps input order and applies the same zero rule to out-of-range ids such as
    // -3.
    const std::vector<std::int32_t> ids{77, -3, 0};
    const auto rows = weights.embeddings(ids);
    ASSERT_EQ(rows.size(), 3U);
    EXPECT_EQ(rows[0], Qwen3Bundles::codedRow(513));
    EXPECT_EQ(rows[1], std::vector<float>(1024, 0.0F));
    EXPECT_EQ(rows[2], Qwen3Bundles::codedRow(300));
    // An empty id list gives an empty result.
    EXPECT_TRUE(weights.embeddings({}).empty());
}

TEST(Qwen3VocabularyTest, loadedInvertedAndCheckedForIntegerIds) {
    const TemporaryDirectory directory;
    const fs::path file = directory.path() / "vocab.json";
    // Without vocab.json the error names the file.
    EXPECT_EQ(errorText([&] { Qwen3AsrModels::loadVocabulary(directory.path()); }),
              "Qwen3-ASR model not found: vocab.json");
    writeFile(file, Qwen3Bundles::vocabularyJson());
    const Qwen3Vocabulary vocabulary = Qwen3AsrModels::loadVocabulary(directory.path());
    EXPECT_EQ(vocabulary.size(), 8U);
    // The JSON maps token to id, and the loaded vocabulary is looked up by id.
    EXPECT_EQ(vocabulary.at(1003), "\u0120world");
    EXPECT_EQ(vocabulary.at(151704), "<asr_text>");
    // Each content fails as a whole: an array, a string id, a fractional id and a bare number all
    // give "Invalid vocabulary file".
    for (const char* content : {R"(["a", "b"])", R"({"a": 1, "b": "2"})", R"({"a": 1.5})", "42"}) {
        writeFile(file, content);
        EXPECT_EQ(errorText([&] { Qwen3AsrModels::loadVocabulary(directory.path()); }), "Invalid vocabulary file")
            << content;
    }
    writeFile(file, R"({"a": 1, "b")");
    // Malformed JSON is not turned into that message. The nlohmann parse error propagates.
    EXPECT_THROW(Qwen3AsrModels::loadVocabulary(directory.path()), nlohmann::json::parse_error);
}

class Qwen3AsrModelsTest : public ::testing::Test {
protected:
    // A complete coded folder, but with the encoder only as a package.
    fs::path packageFolder(const std::string& name) {
        const fs::path folder = Qwen3Bundles::writeFolder(directory_.path() / name);
        // Removing the compiled encoder and writing its package forces `load` to compile it.
        fs::remove_all(folder / (std::string(kEncoder) + ".mlmodelc"));
        Qwen3Bundles::encoderProgram().writePackage(folder / (std::string(kEncoder) + ".mlpackage"));
        return folder;
    }
    // Counts compilations and compiles as the runtime does.
    Qwen3AsrModels::PackageCompiler countingCompiler() {
        // The lambda captures the fixture, so it must not be used after the fixture is gone. The
        // counter is atomic because loader threads share it.
        return [this](const fs::path& package) {
            ++compilations_;
            return MLModel::compileModel(package);
        };
    }
    static std::vector<float> encode(const MLModel& encoder) {
        auto mel = MLMultiArray::make({1, 128, 100}, MLMultiArrayDataType::float32);
        // Sets frames 0–39 of all 128 mel bins to 1. Bin i / 40 and frame i % 40 sit at flat index
        // bin × 100 + frame, so i = 41 lands at 101.
        for (std::size_t i = 0; i < 128 * 40; ++i) mel->setValue((i / 40) * 100 + i % 40, 1.0);  // 40 frames
        const auto output = encoder.prediction(MLDictionaryFeatureProvider({{"mel_input", mel}}));
        // Reads 13 rows of 1024 values from the encoder output.
        return readFloat32Values(*output->featureValue("audio_features")->multiArrayValue(), 13 * 1024);
    }

    TemporaryDirectory directory_;
    std::atomic<int> compilations_{0};
};

TEST_F(Qwen3AsrModelsTest, loadsACompleteSetAndNamesWhatIsMissing) {
    const fs::path folder = Qwen3Bundles::writeFolder(directory_.path() / "set");
    const Qwen3AsrModels models = Qwen3AsrModels::load(folder, MLComputeUnits::cpuOnly);
    // The requested compute units reach the encoder's configuration.
    EXPECT_EQ(models.audioEncoder->configuration().computeUnits, MLComputeUnits::cpuOnly);
    EXPECT_EQ(models.decoderStateful->modelDescription().stateDescriptionsByName.count("seen"), 1U);
    EXPECT_EQ(models.embeddingWeights->embedding(198), Qwen3Bundles::codedRow(1000));
    EXPECT_EQ(models.vocabulary->at(1002), "Hello");
    const std::vector<float> codes = encode(*models.audioEncoder);
    // The coded encoder's first value of row 0 is 4000, and its value at row 12, column 5 is 4012.
    EXPECT_EQ(codes[0], 4000.0F);
    EXPECT_EQ(codes[12 * 1024 + 5], 4012.0F);

    struct Case {
        std::string removed;
        std::string failure;
    };
    const Case cases[] = {
        {"vocab.json", "Qwen3-ASR model not found: vocab.json"},
        {"qwen3_asr_embeddings.bin", "Qwen3-ASR model not found: qwen3_asr_embeddings.bin"},
        {"qwen3_asr_decoder_stateful.mlmodelc", "Qwen3-ASR model not found: qwen3_asr_decoder_stateful"},
        {"qwen3_asr_audio_encoder_v2.mlmodelc", "Qwen3-ASR model not found: qwen3_asr_audio_encoder_v2"},
    };
    // Removals accumulate, yet each message names the file just removed. So `load` checks the
    // encoder first, then the decoder, then the embeddings, then the vocabulary. Bundle names
    // appear without the .mlmodelc extension.
    for (const Case& c : cases) {
        fs::remove_all(folder / c.removed);
        EXPECT_EQ(errorText([&] { Qwen3AsrModels::load(folder, MLComputeUnits::cpuOnly); }), c.failure);
    }
}

TEST_F(Qwen3AsrModelsTest, aPackageIsCompiledOnceAndItsBundleKept) {
    const fs::path folder = packageFolder("package");
    CapturedOutput captured;
    captured.copySystemLog();
    // The second load finds the compiled bundle kept by the first and compiles nothing.
    const Qwen3AsrModels first = Qwen3AsrModels::load(folder, MLComputeUnits::cpuOnly, countingCompiler());
    const Qwen3AsrModels second = Qwen3AsrModels::load(folder, MLComputeUnits::cpuOnly, countingCompiler());
    captured.restore();
    EXPECT_EQ(compilations_, 1);
    EXPECT_TRUE(ModelFilePresence::isPresent(folder / (std::string(kEncoder) + ".mlmodelc")));
    EXPECT_NE(captured.error().find("Sonoscribe [Qwen3AsrModels] Compiling qwen3_asr_audio_encoder_v2.mlpackage -> "
                                    ".mlmodelc ..."),
              std::string::npos)
        << captured.error();
    // The dotted tag goes only to the system log, so stderr must not contain it.
    EXPECT_EQ(captured.error().find("[Sonoscribe.Qwen3AsrModels]"), std::string::npos);  // syslog only
    const fs::path bundleFolder = directory_.path() / "bundle";
    Qwen3Bundles::writeEncoder(bundleFolder / "encoder.mlmodelc");
    // The reference output comes from an encoder written directly as a bundle. Both loaded
    // encoders must match it.
    const std::vector<float> expected = encode(*MLModel::load(bundleFolder / "encoder.mlmodelc"));
    EXPECT_EQ(encode(*first.audioEncoder), expected);
    EXPECT_EQ(encode(*second.audioEncoder), expected);
}

TEST_F(Qwen3AsrModelsTest, concurrentLoadersCompileOnceAndNeverSeeAHalfMovedBundle) {
    const fs::path folder = packageFolder("shared");
    const std::set<std::string> before = entries(folder);
    // The compiled bundle lands in another file system when one is at hand, so it is copied in, not renamed.
    std::optional<ScopedEnvironment> temporary;
    struct stat tmpfs {};
    struct stat here {};
    // Comparing `st_dev` tells whether /dev/shm is on another file system. If it is absent or on
    // the same device, TMPDIR is left alone.
    if (::stat("/dev/shm", &tmpfs) == 0 && ::stat(folder.c_str(), &here) == 0 && tmpfs.st_dev != here.st_dev) {
        temporary.emplace("TMPDIR", "/dev/shm");
    }
    // Each thread writes only its own slot, so the results need no locking.
    std::vector<std::string> failures(4);
    std::vector<std::thread> loaders;
    for (std::size_t i = 0; i < failures.size(); ++i) {
        loaders.emplace_back([&, i] {
            failures[i] =
                errorText([&] { Qwen3AsrModels::load(folder, MLComputeUnits::cpuOnly, countingCompiler()); });
        });
    }
    for (std::thread& loader : loaders) loader.join();
    EXPECT_EQ(failures, std::vector<std::string>(4, "no error"));
    // Four loaders race, but only one compiles. The others must wait for the bundle rather than
    // load a partial one.
    EXPECT_EQ(compilations_, 1);
    // The expected entries are the originals plus the compiled encoder bundle, so any leftover
    // temporary copy would show up.
    std::set<std::string> after = before;
    after.insert(std::string(kEncoder) + ".mlmodelc");
    EXPECT_EQ(entries(folder), after);  // no partial copy left behind
    // The lock file sits beside the folder, named after it, and remains after loading.
    EXPECT_TRUE(fs::exists(folder.parent_path() / "shared.lock"));
}

TEST_F(Qwen3AsrModelsTest, aFailedCompilationLeavesNothingBehind) {
    const fs::path folder = packageFolder("broken");
    const std::set<std::string> before = entries(folder);
    // The failing compiler does not touch `compilations_`, which therefore stays 0.
    const auto failing = [](const fs::path&) -> fs::path {
        throw MLModelError(MLModelError::Code::io, "cannot compile");
    };
    EXPECT_THROW(Qwen3AsrModels::load(folder, MLComputeUnits::cpuOnly, failing), MLModelError);
    // After the throw, the folder holds exactly what it held before.
    EXPECT_EQ(entries(folder), before);
    EXPECT_EQ(compilations_, 0);
    // A later load with a working compiler still compiles, so the failure left no state behind
    // that skips compilation.
    Qwen3AsrModels::load(folder, MLComputeUnits::cpuOnly, countingCompiler());
    EXPECT_EQ(compilations_, 1);
}

TEST_F(Qwen3AsrModelsTest, modelsExistNeedsCompleteBundlesAndBothFiles) {
    const fs::path folder = Qwen3Bundles::writeSmallFolder(directory_.path() / "exists");
    EXPECT_TRUE(Qwen3AsrModels::modelsExist(folder));
    // Removing one file inside a bundle makes the set incomplete, just as a missing vocabulary
    // does.
    for (const char* removed : {"qwen3_asr_decoder_stateful.mlmodelc/model.mil", "vocab.json"}) {
        const fs::path other = Qwen3Bundles::writeSmallFolder(directory_.path() / "partial");
        fs::remove_all(other / removed);
        EXPECT_FALSE(Qwen3AsrModels::modelsExist(other)) << removed;
    }
    // A folder that does not exist counts as no models.
    EXPECT_FALSE(Qwen3AsrModels::modelsExist(directory_.path() / "nothing"));
}

class Qwen3AsrDownloadTest : public ::testing::Test {
protected:
    // Members initialise in declaration order, so the hub and data folder exist before
    // `environment_` uses them.
    Qwen3AsrDownloadTest() { Qwen3Bundles::publish(hub_, "f32", Qwen3Bundles::writeSmallFolder(source_.path())); }

    TemporaryDirectory source_;
    TemporaryDirectory data_;
    FakeModelHub hub_;
    // Declared last so it is built from the members above.
    HubEnvironment environment_{hub_, data_.path()};
};

TEST_F(Qwen3AsrDownloadTest, aPresentSetIsReturnedWithoutTheNetwork) {
    const fs::path folder = Qwen3AsrModels::defaultCacheDirectory(Qwen3AsrVariant::int8);
    Qwen3Bundles::writeSmallFolder(folder);
    // Only f32 is published, so the int8 result can only come from the pre-filled folder. The
    // false argument means no forced download.
    EXPECT_EQ(Qwen3AsrModels::download(Qwen3AsrVariant::int8, std::nullopt, false), folder);
    EXPECT_TRUE(hub_.requests().empty());
}

TEST_F(Qwen3AsrDownloadTest, theDefaultFolderIsFilledInPlace) {
    const fs::path folder = Qwen3AsrModels::download(Qwen3AsrVariant::f32, std::nullopt, false);
    EXPECT_EQ(folder, data_.path() / "Sonoscribe/Models/qwen3-asr-0.6b/f32");
    EXPECT_TRUE(Qwen3AsrModels::modelsExist(folder));
    const std::size_t files = hub_.fileRequestCount();
    // A full set takes more than four file requests.
    EXPECT_GT(files, 4U);
    hub_.clearRequests();
    // A second call finds the complete set and makes no requests.
    EXPECT_EQ(Qwen3AsrModels::download(Qwen3AsrVariant::f32, std::nullopt, false), folder);
    EXPECT_TRUE(hub_.requests().empty());
}

TEST_F(Qwen3AsrDownloadTest, aNamedFolderIsFilledAndNothingElse) {
    const fs::path target = data_.path() / "elsewhere/qwen";
    writeFile(target / "vocab.json", R"({"kept": 1})");  // a partial set: what is there stays
    EXPECT_EQ(Qwen3AsrModels::download(Qwen3AsrVariant::f32, target, false), target);
    EXPECT_TRUE(Qwen3AsrModels::modelsExist(target));
    EXPECT_EQ(tallowin::test::readFile(target / "vocab.json"), R"({"kept": 1})");
    // Only the target remains in its parent.
    EXPECT_EQ(entries(target.parent_path()), (std::set<std::string>{"qwen"}));  // no staging folder left
    // Filling a named folder leaves the default cache untouched.
    EXPECT_FALSE(fs::exists(Qwen3AsrModels::defaultCacheDirectory(Qwen3AsrVariant::f32)));

    writeFile(target / "stale.txt", "old");
    // With true, the folder is replaced rather than topped up, so the stale file disappears.
    EXPECT_EQ(Qwen3AsrModels::download(Qwen3AsrVariant::f32, target, true), target);  // forced: afresh
    EXPECT_FALSE(fs::exists(target / "stale.txt"));
    EXPECT_TRUE(Qwen3AsrModels::modelsExist(target));
}

TEST_F(Qwen3AsrDownloadTest, aDownloadThatLeavesAFileMissingFails) {
    // A separate hub serves a set lacking vocab.json, with its own environment over the same data
    // folder.
    FakeModelHub hub;
    const TemporaryDirectory source;
    const fs::path folder = Qwen3Bundles::writeSmallFolder(source.path());
    fs::remove(folder / "vocab.json");
    Qwen3Bundles::publish(hub, "f32", folder);
    const HubEnvironment environment(hub, data_.path());
    const fs::path target = data_.path() / "named";
    // Both a named target and the default folder fail after download, naming the missing file.
    EXPECT_EQ(errorText([&] { Qwen3AsrModels::download(Qwen3AsrVariant::f32, target, false); }),
              "Qwen3-ASR model not found: vocab.json");
    EXPECT_EQ(errorText([&] { Qwen3AsrModels::download(Qwen3AsrVariant::f32, std::nullopt, false); }),
              "Qwen3-ASR model not found: vocab.json");
}

}  // namespace
}  // namespace sonoscribe
