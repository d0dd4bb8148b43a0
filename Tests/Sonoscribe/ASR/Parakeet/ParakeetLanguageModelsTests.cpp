/*
 * Exercises the ParakeetLanguageModels template on the Mandarin CTC set and on a test set that
 * adds a joint bundle. Presence checks run on folders whose entries merely exist. Download, load
 * and downloadAndLoad run against a fake hub that the fixture serves into a private data folder,
 * and a progress handler records which bundles get compiled. The config supplies the file names,
 * the blank id, the joint and the int8 choice, and these decide what a set needs and opens.
 */
#include "Sonoscribe/ASR/Parakeet/ParakeetLanguageModels.hpp"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Sonoscribe/ASR/Parakeet/AsrModels.hpp"
#include "Sonoscribe/ASR/Parakeet/SlidingWindow/CTC/CtcZhCnConfig.hpp"
#include "Sonoscribe/DownloadUtils.hpp"
#include "Support/CapturedOutput.hpp"
#include "Support/CtcZhCnBundles.hpp"
#include "Support/FakeModelHub.hpp"
#include "Support/TestSupport.hpp"

namespace sonoscribe {
namespace {

namespace fs = std::filesystem;
using tallowin::test::CapturedOutput;
using tallowin::test::errorText;
using tallowin::test::FakeModelHub;
using tallowin::test::TemporaryDirectory;
using tallowin::test::writeFile;
using ZhCn = ParakeetLanguageModels<CtcZhCnConfig>;

// A set without an int8 encoder but with a joint, kept in the Mandarin repository.
struct JointTestConfig {
    // Loaded sets report this as blankId, and the Mandarin set reports 7000 with the same
    // three-token vocabulary, so the id comes from the config.
    static constexpr std::int64_t blankId = 3;
    static constexpr Repo repository = Repo::parakeetCtcZhCn;
    static constexpr std::string_view languageLabel = "Joint test";
    static constexpr std::string_view loggerCategory = "JointTestModels";
    static constexpr std::string_view preprocessorFile = CtcZhCnConfig::preprocessorFile;
    static constexpr std::string_view encoderFile = CtcZhCnConfig::encoderFile;
    static constexpr std::string_view decoderFile = CtcZhCnConfig::decoderFile;
    static constexpr std::string_view vocabularyFile = CtcZhCnConfig::vocabularyFile;
    // A named joint joins the set: presence requires it, download opens it after the encoder, and
    // load fills models.joint.
    static constexpr std::optional<std::string_view> jointFile = "Joint.mlmodelc";
    // With this false, encoderFile, the bundle named kInt8 here, is the only encoder, and the fp32
    // build is neither counted nor opened, whatever useInt8 asks.
    static constexpr bool supportsInt8Encoder = false;
    static constexpr std::optional<std::string_view> encoderFp32File = CtcZhCnConfig::encoderFp32File;
};
using WithJoint = ParakeetLanguageModels<JointTestConfig>;

static_assert(!ParakeetLanguageModelConfig<int>);

// Load numbers array entries by position, giving ids 0, 1 and 2 and a logged count of 3 tokens.
constexpr const char* kVocabulary = R"(["<unk>", "▁你", "好"])";
// These are the bundle names the Mandarin config resolves to, and the presence and download cases
// rely on them.
const std::string kInt8 = "Encoder-v2-int8.mlmodelc";
const std::string kFp32 = "Encoder-v1-fp32.mlmodelc";
const std::string kPre = "Preprocessor.mlmodelc";
const std::string kDec = "Decoder.mlmodelc";

// Reads the build tag that the served bundles carry in their creator metadata, to tell which
// encoder build was loaded; at() throws if the tag is absent.
std::string build(const MLModel& model) { return model.modelDescription().metadata.creatorDefined.at("build"); }

TEST(ParakeetLanguageModelSetFolders, DefaultFolderAndConfiguration) {
    TemporaryDirectory data;
    tallowin::test::ScopedEnvironment home("XDG_DATA_HOME", data.path().c_str());
    // The default cache sits under XDG_DATA_HOME in Sonoscribe/Models, in a folder named after the
    // repository.
    EXPECT_EQ(ZhCn::defaultCacheDirectory(), data.path() / "Sonoscribe" / "Models" / "parakeet-ctc-zh-cn");
    const MLModelConfiguration configuration = ZhCn::defaultConfiguration();
    EXPECT_EQ(configuration.computeUnits, MLComputeUnits::cpuAndNeuralEngine);
    EXPECT_TRUE(configuration.allowLowPrecisionAccumulationOnGPU);
}

TEST(ParakeetLanguageModelSetFolders, PresenceAcceptsEitherEncoderBuildWhereThereAreTwo) {
    struct Case {
        std::vector<std::string> files;
        bool mandarin;
        bool withJoint;
    };
    // Each false Mandarin row lacks one needed entry: the encoder, the decoder or the vocabulary.
    // Either encoder build alone completes the Mandarin set, while the joint set needs
    // Joint.mlmodelc plus its int8 encoder.
    const std::vector<Case> cases{
        {{kPre, kDec, kInt8, "vocab.json"}, true, false},
        {{kPre, kDec, kFp32, "vocab.json"}, true, false},
        {{kPre, kDec, "vocab.json"}, false, false},
        {{kPre, kInt8, kFp32, "vocab.json"}, false, false},
        {{kPre, kDec, kInt8, kFp32}, false, false},
        {{kPre, kDec, kInt8, "Joint.mlmodelc", "vocab.json"}, true, true},
        // Without int8 support the fp32 build is no encoder of the set.
        {{kPre, kDec, kFp32, "Joint.mlmodelc", "vocab.json"}, true, false},
    };
    for (const Case& c : cases) {
        TemporaryDirectory folder;
        std::string listed;
        for (const std::string& name : c.files) {
            // Existence is all that counts, whatever stands there.
            if (name.ends_with(".json")) {
                writeFile(folder.path() / name, "");
            } else {
                fs::create_directory(folder.path() / name);
            }
            listed += name + " ";
        }
        EXPECT_EQ(ZhCn::modelsExist(folder.path()), c.mandarin) << listed;
        EXPECT_EQ(WithJoint::modelsExist(folder.path()), c.withJoint) << listed;
    }
}

// The coded Mandarin set served by a fake hub (optionally with one bundle broken), cached in a private folder.
class ParakeetLanguageModelSetHub : public ::testing::Test {
protected:
    // Download calls must reach the fake hub, so the static offline switch is cleared before each
    // test.
    void SetUp() override { DownloadUtils::setEnforceOffline(false); }

    // Each call makes a fresh hub and data folder, so loop cases never share a cache. unloadable
    // names a bundle served broken; empty serves all of them loadable. The old environment is
    // dropped before the new one is built.
    void serve(const std::string& unloadable = "") {
        hub_ = std::make_unique<FakeModelHub>();
        data_ = std::make_unique<TemporaryDirectory>();
        environment_.reset();
        environment_ = std::make_unique<tallowin::test::HubEnvironment>(*hub_, data_->path());
        test::serveCtcZhCnRepository(*hub_, data_->path() / "staging", kVocabulary, unloadable);
    }

    FakeModelHub& hub() { return *hub_; }
    fs::path folder() const { return data_->path() / "models" / "parakeet-ctc-zh-cn"; }

    // Records the bundles the download service opens, in order.
    DownloadProgressHandler recordOpened(std::vector<std::string>& opened) {
        return [&opened](const DownloadProgress& progress) {
            // Only compiling events that carry a model name are kept, so the list shows the
            // bundles opened in order; opened is held by reference and must outlive the handler.
            if (progress.phase.kind == DownloadPhase::Kind::compiling && !progress.phase.modelName.empty()) {
                opened.push_back(progress.phase.modelName);
            }
        };
    }

private:
    std::unique_ptr<FakeModelHub> hub_;
    std::unique_ptr<TemporaryDirectory> data_;
    std::unique_ptr<tallowin::test::HubEnvironment> environment_;
};

TEST_F(ParakeetLanguageModelSetHub, DownloadOpensTheChosenEncoderBuildsInOrder) {
    struct Case {
        bool useInt8;
        bool both;
        std::string unloadable;  // a bundle the download must not open
        std::vector<std::string> opened;
    };
    // With one build requested, the other is served broken, so success proves it was never opened;
    // with both, the preferred build opens first, after preprocessor and decoder.
    const std::vector<Case> cases{
        {true, false, kFp32, {kPre, kDec, kInt8}},
        {false, false, kInt8, {kPre, kDec, kFp32}},
        {false, true, "", {kPre, kDec, kFp32, kInt8}},
        {true, true, "", {kPre, kDec, kInt8, kFp32}},
    };
    for (const Case& c : cases) {
        serve(c.unloadable);
        std::vector<std::string> opened;
        // Arguments are folder, prefer int8, fetch both, force and handler; the filled folder is
        // returned.
        EXPECT_EQ(ZhCn::download(folder(), c.useInt8, c.both, false, recordOpened(opened)), folder());
        EXPECT_EQ(opened, c.opened) << "int8 " << c.useInt8 << ", both " << c.both;
        EXPECT_TRUE(ZhCn::modelsExist(folder()));
    }

    // Both builds are opened when both are asked for, so a broken one fails the download.
    serve(kFp32);
    EXPECT_THROW(ZhCn::download(folder(), true, true), std::exception);
}

TEST_F(ParakeetLanguageModelSetHub, LoadOpensTheSelectedEncoderAndReadsTheVocabulary) {
    serve();
    ZhCn::download(folder(), true, true);
    // Clearing here lets the final check show that loading never touches the hub.
    hub().clearRequests();
    for (const bool useInt8 : {true, false}) {
        CapturedOutput captured;
        captured.copySystemLog();
        MLModelConfiguration cpu;
        cpu.computeUnits = MLComputeUnits::cpuOnly;
        const ZhCn models = ZhCn::load(folder(), useInt8, cpu);
        const std::string log = captured.error();
        captured.restore();
        ASSERT_TRUE(models.preprocessor && models.encoder && models.decoder);
        EXPECT_FALSE(models.joint);
        EXPECT_EQ(build(*models.encoder), useInt8 ? "int8" : "fp32");
        // The configuration passed to load stays on the set and reaches each model, as the encoder
        // shows.
        EXPECT_EQ(models.configuration.computeUnits, MLComputeUnits::cpuOnly);
        EXPECT_EQ(models.encoder->configuration().computeUnits, MLComputeUnits::cpuOnly);
        EXPECT_EQ(models.blankId, 7000);
        EXPECT_EQ(models.vocabulary, (Vocabulary{{0, "<unk>"}, {1, "▁你"}, {2, "好"}}));
        EXPECT_NE(log.find("Loading CTC zh-CN models from: " + folder().string()), std::string::npos) << log;
        EXPECT_NE(log.find(std::string("Loaded preprocessor, encoder (") + (useInt8 ? "int8" : "fp32") +
                           "), decoder\n"),
                  std::string::npos)
            << log;
        EXPECT_NE(log.find("Loaded CTC zh-CN vocabulary with 3 tokens from " + (folder() / "vocab.json").string()),
                  std::string::npos);
        EXPECT_NE(log.find("Successfully loaded CTC zh-CN models with 3 tokens"), std::string::npos);
    }
    EXPECT_TRUE(hub().requests().empty());
}

TEST_F(ParakeetLanguageModelSetHub, JointSetWithoutInt8LoadsItsOneEncoderAndTheJoint) {
    // The fp32 build is broken, yet the download passes with both builds requested, since this set
    // has no second encoder to open.
    serve(kFp32);
    // Any loadable bundle serves as the joint.
    hub().addFolder(Repo(Repo::parakeetCtcZhCn).remotePath(), "Joint.mlmodelc",
                    test::writeCtcZhCnBundles(folder().parent_path().parent_path() / "joint") / kDec);
    std::vector<std::string> opened;
    WithJoint::download(folder(), false, true, false, recordOpened(opened));
    EXPECT_EQ(opened, (std::vector<std::string>{kPre, kDec, kInt8, "Joint.mlmodelc"}));

    CapturedOutput captured;
    captured.copySystemLog();
    const WithJoint models = WithJoint::load(folder(), false);
    const std::string log = captured.error();
    captured.restore();
    ASSERT_TRUE(models.encoder && models.joint);
    // useInt8 false still loads the single encoder, whose build is int8, and the log calls it
    // default.
    EXPECT_EQ(build(*models.encoder), "int8");
    EXPECT_EQ(models.blankId, 3);
    EXPECT_NE(log.find("Loaded preprocessor, encoder (default), decoder, and joint"), std::string::npos) << log;
}

TEST_F(ParakeetLanguageModelSetHub, PresentSetIsNotFetchedAndForceFetchesItAfresh) {
    serve();
    EXPECT_EQ(ZhCn::download(), ZhCn::defaultCacheDirectory());
    const fs::path cached = ZhCn::defaultCacheDirectory();
    hub().clearRequests();
    {
        CapturedOutput captured;
        captured.copySystemLog();
        EXPECT_EQ(ZhCn::download(), cached);
        // A present set is loaded from the cache; the log line and the empty request list show
        // nothing was fetched.
        EXPECT_EQ(ZhCn::downloadAndLoad().vocabulary.size(), 3u);
        const std::string log = captured.error();
        captured.restore();
        EXPECT_NE(log.find("CTC zh-CN models already present at: " + cached.string()), std::string::npos) << log;
    }
    EXPECT_TRUE(hub().requests().empty());

    writeFile(cached / "stale.txt", "old");
    writeFile(cached.parent_path() / "neighbour" / "keep.txt", "mine");
    // Force clears the cached folder before fetching afresh: the stray file goes while the sibling
    // folder stays.
    EXPECT_EQ(ZhCn::download(std::nullopt, true, false, true), cached);
    EXPECT_FALSE(fs::exists(cached / "stale.txt"));
    EXPECT_TRUE(ZhCn::modelsExist(cached));
    EXPECT_TRUE(fs::exists(cached.parent_path() / "neighbour" / "keep.txt"));

    // A vocabulary lost from an otherwise complete folder comes back without the bundles being fetched.
    fs::remove(cached / "vocab.json");
    hub().clearRequests();
    // With every bundle present, only vocab.json is fetched: one request for it and one file
    // request in all.
    ZhCn::download();
    EXPECT_TRUE(fs::exists(cached / "vocab.json"));
    EXPECT_EQ(hub().requestCount(FakeModelHub::filePath(Repo(Repo::parakeetCtcZhCn).remotePath(), "vocab.json")),
              1u);
    EXPECT_EQ(hub().fileRequestCount(), 1u);
}

TEST_F(ParakeetLanguageModelSetHub, FolderNotNamedAfterTheRepositoryIsRefusedUntouched) {
    serve();
    const fs::path elsewhere = folder().parent_path() / "my-models";
    writeFile(elsewhere / "keep.txt", "mine");
    const std::string refusal =
        "Failed to load ASR models: CTC zh-CN model folder " + elsewhere.string() + " is not named parakeet-ctc-zh-cn";
    for (const bool force : {false, true}) {
        // The name check comes first for download with or without force, load and downloadAndLoad,
        // even with a trailing separator; the folder's file survives and the hub gets no request.
        EXPECT_EQ(errorText([&] { ZhCn::download(elsewhere, true, false, force); }), refusal);
    }
    EXPECT_EQ(errorText([&] { ZhCn::load(elsewhere); }), refusal);
    EXPECT_EQ(errorText([&] { ZhCn::downloadAndLoad(elsewhere / ""); }), refusal);
    EXPECT_TRUE(fs::exists(elsewhere / "keep.txt"));
    EXPECT_TRUE(hub().requests().empty());

    // A trailing separator names the same folder.
    EXPECT_EQ(ZhCn::downloadAndLoad(folder() / "").vocabulary.size(), 3u);
    EXPECT_TRUE(ZhCn::modelsExist(folder()));
}

TEST_F(ParakeetLanguageModelSetHub, VocabularyInEitherLayoutOrAClearError) {
    serve();
    ZhCn::download(folder());
    const fs::path vocabulary = folder() / "vocab.json";
    const std::string unparsable = "Failed to load ASR models: Failed to parse vocab.json - expected array or "
                                   "dictionary format";
    struct Case {
        std::optional<std::string> content;  // none: no file
        Vocabulary expected;
        std::string error;
    };
    // Dictionary keys are read as numeric ids and a non-numeric key is skipped; a missing file
    // gives a not-found message without the load prefix.
    const std::vector<Case> cases{
        {R"(["a", "▁b", "c"])", {{0, "a"}, {1, "▁b"}, {2, "c"}}, ""},
        {R"({"0": "a", "1": "b", "x": "skipped"})", {{0, "a"}, {1, "b"}}, ""},
        {"42", {}, unparsable},
        {R"(["a", 1])", {}, unparsable},
        {"not json", {}, unparsable},
        {std::nullopt, {}, "ASR model 'vocab.json' not found at: " + vocabulary.string()},
    };
    for (const Case& c : cases) {
        fs::remove(vocabulary);
        if (c.content) writeFile(vocabulary, *c.content);
        try {
            EXPECT_EQ(ZhCn::load(folder()).vocabulary, c.expected) << c.content.value_or("(none)");
            // Reached only on success, so a row that expects an error fails here.
            EXPECT_EQ(c.error, "");
        } catch (const AsrModelsError& error) {
            // Any exception other than AsrModelsError escapes the loop and fails the test.
            EXPECT_EQ(error.what(), c.error) << c.content.value_or("(none)");
        }
    }
}

}  // namespace
}  // namespace sonoscribe
