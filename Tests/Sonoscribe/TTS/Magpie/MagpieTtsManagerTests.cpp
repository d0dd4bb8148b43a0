/*
 * Exercises the Magpie TTS manager end to end against a fake model hub. The hub serves a coded
 * model scripted to emit its end code at step 5, so each synthesized chunk yields five codes. Each
 * test publishes that folder, then drives the manager through download, initialization, warmup,
 * synthesis and cleanup, capturing the log to check what was reported. The fixture points HOME at
 * a temporary directory, so the download lands under modelFolder() and is removed with the test.
 * magpieErrorOf returns the MagpieError a call throws, so its kind and fields can be checked.
 */
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "Sonoscribe/TTS/Magpie/MagpieConstants.hpp"
#include "Sonoscribe/TTS/Magpie/MagpieError.hpp"
#include "Sonoscribe/TTS/Magpie/MagpieTtsManager.hpp"
#include "Support/CapturedOutput.hpp"
#include "Support/FakeModelHub.hpp"
#include "Support/InstrumentedModel.hpp"
#include "Support/MagpieAccess.hpp"
#include "Support/MagpieBundles.hpp"
#include "Support/TestSupport.hpp"

using namespace sonoscribe;
using sonoscribe::test::InstrumentedModel;
using sonoscribe::test::MagpieBundles;
using sonoscribe::test::magpieErrorOf;
using tallowin::test::FakeModelHub;
using tallowin::test::logOf;

namespace {

namespace fs = std::filesystem;
using Kind = MagpieError::Kind;

bool contains(const std::string& text, const std::string& piece) { return text.find(piece) != std::string::npos; }

// Counts overlapping matches, because each search restarts one past the previous hit: "aaa"
// contains "aa" twice.
std::size_t occurrences(const std::string& text, const std::string& piece) {
    std::size_t count = 0;
    for (std::size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++count;
    return count;
}

std::string sentence(std::size_t length) { return MagpieBundles::sentence(length); }

// Codebook 0's scripted codes up to the end code at step 5, as the repeating codec's samples.
std::vector<float> chunkSamples() { return MagpieBundles::codecSamples(MagpieBundles::scriptedCodes(5)); }

// Fixes the seed and turns off peak normalization, so the output can be compared sample for sample
// with chunkSamples().
MagpieSynthesisOptions exact() {
    MagpieSynthesisOptions options;
    options.seed = 3;
    options.peakNormalize = false;
    return options;
}

// The coded model folder (end code at step 5) published on a fake hub, with HOME in a temporary folder.
class MagpieTtsManagerTest : public ::testing::Test {
protected:
    // Tests publish first, so that a folder without the English tokenizer can be the only one.
    void publish(bool englishTokenizer = true) {
        // The staging folder is wiped first, so a second publish replaces the previous contents
        // instead of adding to them.
        const fs::path staging = directory_.path() / "published";
        fs::remove_all(staging);
        MagpieBundles::writeModelFolder(staging, {.coded = test::MagpieCodedOptions{.eosStep = 5}});
        if (!englishTokenizer) {
            for (const char* file : {"english_phoneme_token2id.json", "english_phoneme_phoneme_dict.json"}) {
                fs::remove(staging / "tokenizer" / file);
            }
        }
        // Registered at the repository root (empty subpath) of the repo the manager downloads
        // from.
        hub_.addFolder(MagpieConstants::huggingFaceRepo(), "", staging);
    }
    // Where the manager is expected to store the download, resolved under the HOME set below.
    fs::path modelFolder() const { return directory_.path() / ".cache" / "sonoscribe" / "Models" / "magpie-tts"; }

    // Declared first because the later members are built from its path. Members are destroyed in
    // reverse order, so HOME and the hub environment are restored before the directory is removed.
    tallowin::test::TemporaryDirectory directory_;
    FakeModelHub hub_;
    tallowin::test::HubEnvironment environment_{hub_, directory_.path() / "data"};
    tallowin::test::ScopedEnvironment home_{"HOME", directory_.path().c_str()};
};

}  // namespace

TEST_F(MagpieTtsManagerTest, DownloadsWarmsUpAndSpeaksTwoChunks) {
    publish();
    std::unique_ptr<MagpieTtsManager> manager;
    // downloadAndCreate fetches, initializes and warms up in one call, and the log is captured
    // around that call alone.
    const std::string log = logOf([&] { manager = MagpieTtsManager::downloadAndCreate(); });
    ASSERT_TRUE(manager);
    EXPECT_TRUE(manager->isAvailable());
    EXPECT_TRUE(fs::exists(modelFolder() / "tokenizer" / "english_phoneme_token2id.json"));
    for (const char* line : {"Magpie TTS is experimental / beta. Synthesis is below real-time (agg-RTFx ~0.41\u00d7 on "
                             "M2 for the MiniMax-English corpus) \u2014 see Documentation/TTS/Magpie.md.",
                             "AR loop: 16 frames in ", "Warmup complete (text_encoder + prefill + decoder_step + "
                             "nanocodec)", "Magpie warmup took ", "Magpie TTS ready (languages: [\"en\"])"}) {
        EXPECT_TRUE(contains(log, line)) << line << "\n" << log;
    }

    // A 40- and a 60-character sentence are too long to share a chunk, so two chunks are
    // synthesized and joined with the sentence pause between them.
    const MagpieSynthesisResult result = manager->synthesize(sentence(40) + " " + sentence(60),
                                                             MagpieSpeaker::speaker0, MagpieLanguage::english,
                                                             exact());
    std::vector<float> expected = chunkSamples();
    // 0.25 s at 22050 Hz is 5512.5 samples, truncated to 5512. No pause follows the last chunk.
    expected.insert(expected.end(), 5512, 0.0f);  // 250 ms after the first sentence
    const std::vector<float> chunk = chunkSamples();
    expected.insert(expected.end(), chunk.begin(), chunk.end());
    EXPECT_EQ(result.samples, expected);
    EXPECT_EQ(result.sampleRate, 22050);
    // Five codes per chunk, from the end code at step 5.
    EXPECT_EQ(result.codeCount, 10);
    EXPECT_TRUE(result.finishedOnEos);
    const MagpieSynthesisTimings& t = result.timings;
    for (const double seconds : {t.textEncoderSeconds, t.prefillSeconds, t.arLoopSeconds, t.decoderStepSeconds,
                                 t.samplerSeconds, t.nanocodecSeconds}) {
        EXPECT_GT(seconds, 0);
    }
    // The AR loop's time includes its decoder-step time and its sampler time.
    EXPECT_GE(t.arLoopSeconds, t.decoderStepSeconds + t.samplerSeconds);

    // Prepared tokens skip text tokenization, so German works here even though the ready log
    // listed only English.
    const MagpieSynthesisResult phonemes = manager->synthesize(MagpiePhonemeTokens{{4, 4}, MagpieLanguage::german});
    EXPECT_EQ(phonemes.codeCount, 5);
}

TEST_F(MagpieTtsManagerTest, LifecycleAndRefusals) {
    publish();
    // No folder override, CPU only, and two languages to prepare at initialization; the ready log
    // lists them in this order.
    MagpieTtsManager manager(std::nullopt, MLComputeUnits::cpuOnly, {MagpieLanguage::german, MagpieLanguage::english});
    EXPECT_FALSE(manager.isAvailable());
    // Every entry point refuses before initialize(), and cleanup() on an unloaded manager is
    // harmless.
    EXPECT_EQ(magpieErrorOf([&] { manager.synthesize("Hi."); }).kind(), Kind::notInitialized);
    EXPECT_EQ(magpieErrorOf([&] { manager.synthesize(MagpiePhonemeTokens{{1}, MagpieLanguage::english}); }).kind(),
              Kind::notInitialized);
    EXPECT_EQ(magpieErrorOf([&] { manager.warmup(); }).kind(), Kind::notInitialized);
    EXPECT_EQ(magpieErrorOf([&] { manager.prepareLanguage(MagpieLanguage::french); }).kind(), Kind::notInitialized);
    manager.cleanup();
    EXPECT_FALSE(manager.isAvailable());

    EXPECT_TRUE(contains(logOf([&] { manager.initialize(); }), "Magpie TTS ready (languages: [\"de\", \"en\"])"));
    EXPECT_TRUE(fs::exists(modelFolder() / "tokenizer" / "german_phoneme_token2id.json"));
    EXPECT_EQ(logOf([&] { manager.initialize(); }), "");  // ready: nothing is logged or loaded
    EXPECT_NO_THROW(manager.warmup());
    // 255 ids plus the appended end id fill the 256 slots exactly. One more id is reported as 257
    // tokens.
    EXPECT_EQ(manager.synthesize(MagpiePhonemeTokens{std::vector<std::int32_t>(255, 4), MagpieLanguage::english})
                  .codeCount,
              5);
    const MagpieError tooLong = magpieErrorOf(
        [&] { manager.synthesize(MagpiePhonemeTokens{std::vector<std::int32_t>(256, 4), MagpieLanguage::english}); });
    EXPECT_EQ(tooLong.kind(), Kind::textTooLong);
    EXPECT_EQ(tooLong.number(), 257);

    manager.cleanup();
    EXPECT_FALSE(manager.isAvailable());
    EXPECT_EQ(magpieErrorOf([&] { manager.synthesize("Hi."); }).kind(), Kind::notInitialized);
    // The request count is reset so only the reinitialization is measured. Zero requests shows
    // cleanup() left the files on disk.
    hub_.clearRequests();
    EXPECT_TRUE(contains(logOf([&] { manager.initialize(); }), "Loading Magpie CoreML models"));
    EXPECT_EQ(hub_.fileRequestCount(), 0u);  // everything was on disk
    EXPECT_EQ(manager.synthesize("Hi.", MagpieSpeaker::speaker4, MagpieLanguage::english, exact()).samples,
              chunkSamples());
}

TEST_F(MagpieTtsManagerTest, FailedWarmupLeavesTheManagerReady) {
    // The English tokenizer files are missing and no language is prepared, but warmup uses English
    // and fails. That failure is logged and swallowed, so the models stay loaded.
    publish(false);
    MagpieTtsManager manager(std::nullopt, MLComputeUnits::all, {});
    const std::string log = logOf([&] { manager.initialize(); });
    EXPECT_TRUE(manager.isAvailable());
    EXPECT_TRUE(contains(log, "Magpie warmup failed (non-fatal): Tokenizer data missing for "
                              "english_phoneme_token2id: english_phoneme_token2id.json"))
        << log;
    EXPECT_TRUE(contains(log, "Magpie TTS ready (languages: [])")) << log;
    // Explicit calls made later rethrow the error instead of logging it.
    EXPECT_EQ(magpieErrorOf([&] { manager.warmup(); }).kind(), Kind::tokenizerDataMissing);  // thrown when asked
    EXPECT_EQ(magpieErrorOf([&] { manager.prepareLanguage(MagpieLanguage::english); }).kind(),
              Kind::tokenizerDataMissing);

    // Once the files are there, preparing the language makes its first synthesis work.
    publish(true);
    // After republishing, the same call succeeds, so the earlier failure was not kept.
    manager.prepareLanguage(MagpieLanguage::english);
    EXPECT_EQ(manager.synthesize("Hi.", MagpieSpeaker::speaker0, MagpieLanguage::english, exact()).samples,
              chunkSamples());
}

TEST_F(MagpieTtsManagerTest, StoreFailuresLeaveTheManagerUnloaded) {
    publish();
    // A custom model folder outside the HOME cache.
    MagpieTtsManager manager(directory_.path() / "elsewhere");
    // Listing the repository root answers HTTP 500, so the download cannot proceed.
    hub_.script(FakeModelHub::listingPath(MagpieConstants::huggingFaceRepo(), ""),
                FakeModelHub::Response::withStatus(500), -1);
    EXPECT_ANY_THROW(manager.initialize());
    EXPECT_FALSE(manager.isAvailable());
    // A failed initialize leaves no store behind, so the refusal is notInitialized rather than a
    // download error.
    EXPECT_EQ(magpieErrorOf([&] { manager.prepareLanguage(MagpieLanguage::english); }).kind(), Kind::notInitialized);
    // The static factory propagates the same failure instead of returning a manager.
    EXPECT_ANY_THROW(MagpieTtsManager::downloadAndCreate({MagpieLanguage::english}, directory_.path() / "other"));
}

TEST_F(MagpieTtsManagerTest, OverlappingInitializationsLoadOnce) {
    publish();
    MagpieTtsManager manager;
    const std::string log = logOf([&] {
        // Both threads race into initialize(). The single loading line and single ready line show
        // that only one call loaded the models.
        std::thread other([&] { manager.initialize(); });
        manager.initialize();
        other.join();
    });
    EXPECT_TRUE(manager.isAvailable());
    EXPECT_EQ(occurrences(log, "Loading Magpie CoreML models"), 1u) << log;
    EXPECT_EQ(occurrences(log, "Magpie TTS ready"), 1u) << log;
}

TEST_F(MagpieTtsManagerTest, CleanupWaitsForASynthesisInFlight) {
    publish();
    MagpieTtsManager manager;
    manager.initialize();
    // Test access reaches the loaded store so its decoder-step and nanocodec models can be
    // wrapped.
    const std::shared_ptr<MagpieModelStore> store = MagpieTestAccess::store(manager);
    const auto decoder = test::instrument(MagpieTestAccess::decoderStep(*store));
    const auto codec = test::instrument(MagpieTestAccess::nanocodec(*store));
    std::promise<void> started;
    std::atomic<bool> decoded{false};
    // A promise may be set only once, so first, which persists between calls in the mutable
    // lambda, limits set_value to the first decoder input.
    decoder->onInput = [&, first = true](const MLFeatureProvider&) mutable {
        if (first) started.set_value();
        first = false;
    };
    // Set when the codec produces output, the last stage of synthesis.
    codec->rewriteOutput = [&](MLFeatureDictionary&) { decoded = true; };

    std::future<MagpieSynthesisResult> synthesis = std::async(std::launch::async, [&] {
        return manager.synthesize("Hello.", MagpieSpeaker::speaker0, MagpieLanguage::english, exact());
    });
    // Waits until the decoder loop has begun, so cleanup() overlaps the synthesis in flight.
    started.get_future().wait();
    manager.cleanup();
    EXPECT_TRUE(decoded);  // the synthesis finished before the models went
    EXPECT_FALSE(manager.isAvailable());
    // The synthesis completes intact despite the concurrent cleanup.
    EXPECT_EQ(synthesis.get().samples, chunkSamples());
    EXPECT_EQ(magpieErrorOf([&] { manager.synthesize("Hello."); }).kind(), Kind::notInitialized);
}
