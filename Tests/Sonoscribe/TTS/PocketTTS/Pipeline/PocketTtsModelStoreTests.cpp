/*
 * Tests PocketTtsModelStore against a fake model hub serving a generated English pack and Mimi
 * encoder. Accessors must refuse before loading, and loadIfNeeded must download and load the four
 * bundles only once, each with its own compute units. A failed load must leave nothing loaded
 * until a retry, and voices must be cached under the name exactly as passed. The fixture stages
 * the pack files once per suite, serves them to a fresh hub before each test, and injects a loader
 * that records bundle names and can throw a scripted number of times.
 */
#include "Sonoscribe/TTS/PocketTTS/Pipeline/PocketTtsModelStore.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "Sonoscribe/ModelNames.hpp"
#include "Sonoscribe/Repo.hpp"
#include "Sonoscribe/TTS/PocketTTS/Assets/PocketTtsConstantsLoader.hpp"
#include "Sonoscribe/TTS/PocketTTS/PocketTTSError.hpp"
#include "Support/CapturedOutput.hpp"
#include "Support/FakeModelHub.hpp"
#include "Support/PocketTtsBundles.hpp"
#include "Support/TestSupport.hpp"

namespace sonoscribe {
namespace {

namespace fs = std::filesystem;
using tallowin::test::FakeModelHub;
using tallowin::test::TemporaryDirectory;
using test::PocketTtsBundles;

// Returns the message of the modelNotFound PocketTTSError that the call throws.
std::string notFound(const std::function<void()>& call) {
    return test::pocketTtsError(call, PocketTTSError::Kind::modelNotFound);
}

class PocketTtsModelStoreTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        staging_ = new TemporaryDirectory();
        PocketTtsBundles::writeEnglishPack(staging_->path() / "english");
        PocketTtsBundles::writeMimiEncoder(staging_->path() / "encoder.mlmodelc");
    }
    static void TearDownTestSuite() { delete staging_; }

    void SetUp() override {
        PocketTtsBundles::servePack(hub, staging_->path() / "english", staging_->path() / "encoder.mlmodelc");
    }

    // While failLoads is positive, each load decrements it and throws before recording anything.
    // After that, bundles are recorded by file name and loaded with the configuration the store
    // passes.
    PocketTtsModelStore makeStore(PocketTtsPrecision precision = PocketTtsPrecision::fp16) {
        return PocketTtsModelStore(PocketTtsLanguage::english, base.path(), precision,
                                   [this](const fs::path& bundle, const MLModelConfiguration& configuration) {
                                       if (failLoads > 0) {
                                           --failLoads;
                                           throw std::runtime_error("scripted load failure");
                                       }
                                       loads.push_back(bundle.filename().string());
                                       return MLModel::load(bundle, configuration);
                                   });
    }
    // The language folder that a successful download creates under the base directory.
    fs::path languageRoot() const { return base.path() / "Models" / "pocket-tts" / "v2.1" / "english"; }
    // Counts the hub requests for one file, given relative to the pocket-tts repository.
    std::size_t requestsFor(const std::string& path) const {
        return hub.requestCount(FakeModelHub::filePath(Repo(Repo::pocketTts).remotePath(), path));
    }

    FakeModelHub hub;
    TemporaryDirectory base;
    std::vector<std::string> loads;
    int failLoads = 0;
    static TemporaryDirectory* staging_;

private:
    // Declared after the hub, which it wraps; members are constructed in declaration order, so the
    // hub exists first.
    tallowin::test::HubEnvironment environment_{hub};
};

TemporaryDirectory* PocketTtsModelStoreTest::staging_ = nullptr;

TEST_F(PocketTtsModelStoreTest, NothingIsThereBeforeLoading) {
    PocketTtsModelStore store = makeStore();
    const std::pair<std::function<void()>, std::string> accessors[] = {
        {[&] { store.condStep(); }, "PocketTTS cond_step model not loaded"},
        {[&] { store.condPrefill(); }, "PocketTTS cond_prefill model not loaded"},
        {[&] { store.flowlmStep(); }, "PocketTTS flowlm_step model not loaded"},
        {[&] { store.flowDecoder(); }, "PocketTTS flow_decoder model not loaded"},
        {[&] { store.mimiDecoder(); }, "PocketTTS mimi_decoder model not loaded"},
        {[&] { store.constants(); }, "PocketTTS constants not loaded"},
        {[&] { store.repoDir(); }, "PocketTTS repository not loaded"},
        {[&] { store.voiceData("alba"); }, "PocketTTS repository not loaded"},
        {[&] { store.mimiEncoder(); }, "Mimi encoder not loaded. Call loadMimiEncoderIfNeeded() first."},
        {[&] { store.cloneVoice(std::vector<float>(24000)); },
         "Mimi encoder not loaded. Call loadMimiEncoderIfNeeded() first."},
    };
    // Even with the encoder on disk, nothing counts before the store has its language folder.
    const fs::path encoder = base.path() / "Models" / "pocket-tts" / "mimi_encoderv2.mlmodelc";
    fs::create_directories(encoder);
    fs::copy(staging_->path() / "encoder.mlmodelc", encoder, fs::copy_options::recursive);
    // None of these accessors or the voice helpers trigger a download or a model load, as the
    // checks that follow confirm.
    for (const auto& [call, text] : accessors) EXPECT_EQ(notFound(call), text);
    EXPECT_FALSE(store.hasCondPrefill());
    EXPECT_FALSE(store.isMimiEncoderAvailable());
    EXPECT_TRUE(hub.requests().empty());
    EXPECT_TRUE(loads.empty());
}

TEST_F(PocketTtsModelStoreTest, LoadsThePackOnceWithItsComputeUnits) {
    PocketTtsModelStore store = makeStore(PocketTtsPrecision::int8);
    tallowin::test::CapturedOutput output;
    output.copySystemLog();
    // The system log is captured only around the load, so the loading lines can be searched in the
    // captured error text.
    store.loadIfNeeded();
    output.restore();
    EXPECT_EQ(loads, (std::vector<std::string>{"cond_prefill.mlmodelc", "flowlm_stepv2.mlmodelc",
                                               "flow_decoder_fused.mlmodelc", "mimi_decoder.mlmodelc"}));
    for (const char* line : {"Loading PocketTTS CoreML models (language=english, precision=int8)...",
                             "Loaded cond_prefill.mlmodelc (computeUnits=2)",
                             "Loaded mimi_decoder.mlmodelc (computeUnits=0)", "PocketTTS constants loaded"}) {
        EXPECT_NE(output.error().find(line), std::string::npos) << line;
    }
    // cond_step and cond_prefill resolve to the same model object.
    EXPECT_EQ(store.condStep(), store.condPrefill());
    EXPECT_TRUE(store.hasCondPrefill());
    EXPECT_EQ(store.condPrefill()->configuration().computeUnits, MLComputeUnits::all);
    EXPECT_EQ(store.flowDecoder()->configuration().computeUnits, MLComputeUnits::all);
    EXPECT_EQ(store.mimiDecoder()->configuration().computeUnits, MLComputeUnits::cpuOnly);
    EXPECT_EQ(store.repoDir(), languageRoot());
    const PocketTtsModelStore::Contents contents = store.contents();
    EXPECT_EQ(contents.flowlmLayerKeys->eosLogit, PocketTtsBundles::eosOutputName);
    // The cond_prefill keys and the cond keys are discovered separately but must find the same
    // cache names.
    EXPECT_EQ(contents.condPrefillLayerKeys->cacheKeys, contents.condLayerKeys->cacheKeys);
    EXPECT_EQ(contents.mimiDecoderKeys->audioOutput, PocketTtsBundles::mimiAudioOutputName);
    EXPECT_EQ(store.constants()->bosBeforeVoice->size(), 1024u);

    hub.clearRequests();
    // A second call makes no hub requests and loads nothing more: the count stays at the four
    // bundles above.
    store.loadIfNeeded();
    EXPECT_TRUE(hub.requests().empty());
    EXPECT_EQ(loads.size(), 4u);

    EXPECT_FALSE(store.isMimiEncoderAvailable());
    // The encoder is loaded separately from the pack, and only on this explicit call.
    store.loadMimiEncoderIfNeeded();
    EXPECT_TRUE(store.isMimiEncoderAvailable());
    EXPECT_EQ(store.mimiEncoder()->configuration().computeUnits, MLComputeUnits::cpuAndGPU);
    // Clones a voice from 48000 samples of constant 0.5; the expected prompt length is 25.
    EXPECT_EQ(store.cloneVoice(std::vector<float>(48000, 0.5f)).promptLength, 25);
}

TEST_F(PocketTtsModelStoreTest, AFailedLoadLeavesTheStoreUnloadedUntilARetrySucceeds) {
    PocketTtsModelStore store = makeStore();
    failLoads = 1;
    // The scripted failure hits the first model load, after the pack has already been downloaded.
    EXPECT_THROW(store.loadIfNeeded(), std::runtime_error);
    EXPECT_EQ(store.repoDir(), languageRoot());  // the pack is on disk
    EXPECT_EQ(notFound([&] { store.condStep(); }), "PocketTTS cond_step model not loaded");

    // Constants that cannot be read leave no models behind either.
    const fs::path tokenizer = languageRoot() / "constants_bin" / "tokenizer.model";
    // Moving the tokenizer out of the pack makes the constants unreadable on the next attempt.
    fs::rename(tokenizer, base.path() / "tokenizer.model");
    EXPECT_THROW(store.loadIfNeeded(), PocketTtsConstantsLoader::LoadError);
    // The models load before the constants here, so this checks that a constants failure also
    // discards the models.
    EXPECT_FALSE(store.hasCondPrefill());
    EXPECT_EQ(notFound([&] { store.constants(); }), "PocketTTS constants not loaded");

    fs::rename(base.path() / "tokenizer.model", tokenizer);
    // With the tokenizer restored and no scripted failures left, the retry loads everything.
    store.loadIfNeeded();
    EXPECT_TRUE(store.hasCondPrefill());
    EXPECT_NE(store.constants(), nullptr);
}

TEST_F(PocketTtsModelStoreTest, CachesVoicesByTheNameAsGiven) {
    PocketTtsModelStore store = makeStore();
    store.loadIfNeeded();
    // The local copy of the voice is removed, so the first lookup has to fetch it from the hub
    // again.
    fs::remove(languageRoot() / "constants_bin" / "alba.safetensors");
    // A second voice file that differs only in capitalization, with a cache length of 2, lets the
    // test tell the two names apart.
    hub.addFile(Repo(Repo::pocketTts).remotePath(), "v2.1/english/constants_bin/Alba.safetensors",
                PocketTtsBundles::preparedVoice(6, 2, 2));
    hub.clearRequests();
    EXPECT_EQ(store.voiceData("alba").cacheSnapshot->cacheSeqLen, 10);
    fs::remove(languageRoot() / "constants_bin" / "alba.safetensors");
    EXPECT_EQ(store.voiceData("alba").cacheSnapshot->cacheSeqLen, 10);  // from the cache, not the disk
    // "Alba" is a separate cache key, so it fetches its own file instead of reusing the "alba"
    // entry.
    EXPECT_EQ(store.voiceData("Alba").cacheSnapshot->cacheSeqLen, 2);
    // Each name's file is requested exactly once across all the lookups.
    EXPECT_EQ(requestsFor("v2.1/english/constants_bin/alba.safetensors"), 1u);
    EXPECT_EQ(requestsFor("v2.1/english/constants_bin/Alba.safetensors"), 1u);
}

}  // namespace
}  // namespace sonoscribe
