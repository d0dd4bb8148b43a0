/*
 * Exercises StyleTTS2Manager against a fake model hub prepared by the StyleTTS2 hub fixture, with
 * a half-second sine recording as the reference voice. Each test builds its own manager.
 * initialize() fetches the StyleTTS2 repository under the manager's folder and the lexicon and G2P
 * assets under the default root. After that, text, IPA, token ids and a precomputed mel must all
 * yield the same samples. Other tests cover the errors raised before initialisation or on bad
 * input, overlapping initialize() and cleanup() calls taking turns, and the fallbacks used when
 * the G2P model or the lexicon cannot be used.
 */
#include "Sonoscribe/TTS/StyleTTS2/StyleTTS2Manager.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sndfile.h>

#include <chrono>
#include <thread>

#include "Sonoscribe/Shared/AudioConverter.hpp"
#include "Sonoscribe/TTS/G2P/G2PModel.hpp"
#include "Sonoscribe/TTS/StyleTTS2/Pipeline/Tokenizer/StyleTTS2TextCleaner.hpp"
#include "Sonoscribe/TTS/StyleTTS2/StyleTTS2Error.hpp"
#include "Support/CapturedOutput.hpp"
#include "Support/FakeModelHub.hpp"
#include "Support/G2PModelAccess.hpp"
#include "Support/InstrumentedModel.hpp"
#include "Support/StyleTTS2Fixtures.hpp"
#include "Support/StyleTTS2ModelStoreAccess.hpp"
#include "Support/TestAudio.hpp"

namespace sonoscribe {

// Hands tests the manager's private store_ so that a loaded stage model can be instrumented. It
// dereferences store_, so it is only called after initialize().
struct StyleTTS2ManagerTestAccess {
    static StyleTTS2ModelStore& store(StyleTTS2Manager& manager) { return *manager.store_; }
};

namespace {

namespace fs = std::filesystem;
using Ids = std::vector<std::int32_t>;
using Kind = StyleTTS2Error::Kind;
using tallowin::test::CapturedOutput;
using tallowin::test::FakeModelHub;
using tallowin::test::errorText;
using tallowin::test::ScopedEnvironment;
using ::testing::Each;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// "hello" from the lexicon; other words through the copy G2P, whose letters read as themselves except c (k) and
// a (æ).
test::StyleTTS2HubFixture managerFixture(std::string lexicon) {
    test::StyleTTS2HubFixture fixture;
    fixture.englishPhonemes = {{"a", "æ"}, {"b", "b"}, {"c", "k"}, {"e", "ɛ"}, {"h", "h"}, {"l", "l"}, {"o", "o"}};
    fixture.lexiconJson = std::move(lexicon);
    return fixture;
}

// Two lowercase entries and one case-sensitive entry, the counts the load log reports. The
// lowercase 'cab' entry differs from the case-sensitive 'Cab', so 'Cab' coming out as kæb shows
// the exact-case table is consulted for a capitalised word.
const std::string kLexicon = R"({"lower": {"hello": ["h", "ə", "l", "ˈ", "O"], "cab": ["ˈO", "x"]},
                                  "caseSensitive": {"Cab": ["k", "æ", "b"]}})";

// Runs the operation and returns the kind of the StyleTTS2Error it throws; any other exception
// propagates. When nothing is thrown, the failure is recorded and textTooLong is returned only so
// the caller's comparison has a value.
Kind kindOf(const std::function<void()>& operation) {
    try {
        operation();
    } catch (const StyleTTS2Error& error) {
        return error.kind();
    }
    ADD_FAILURE() << "no StyleTTS2Error";
    return Kind::textTooLong;
}

// Builds count ids cycling through 0 to 176. For example, 200 ids run 0 to 176 and then 0 to 22.
Ids idsOfLength(std::size_t count) {
    Ids ids(count);
    for (std::size_t i = 0; i < count; ++i) ids[i] = static_cast<std::int32_t>(i % 177);
    return ids;
}

class StyleTTS2ManagerTest : public test::StyleTTS2HubTest {
protected:
    // The lexicon argument lets a subclass supply an unreadable lexicon. The reference is 12000
    // float samples of a 0.4-amplitude sine, written as a mono 24 kHz WAV, which is half a second
    // of audio.
    explicit StyleTTS2ManagerTest(std::string lexicon = kLexicon) : StyleTTS2HubTest(managerFixture(lexicon)) {
        std::vector<float> voice(12000);
        for (std::size_t i = 0; i < voice.size(); ++i) voice[i] = 0.4f * std::sin(0.05f * static_cast<float>(i));
        tallowin::test::writeAudioFile(reference_, SF_FORMAT_WAV | SF_FORMAT_FLOAT, 24000, 1, voice);
    }

    fs::path base() const { return scratch_.path() / "base"; }

    const fs::path reference_ = scratch_.path() / "voice.wav";
    // Unsets CI for each test, so G2P failures take the non-CI logging path unless a test sets the
    // variable itself.
    ScopedEnvironment ci_{"CI", nullptr};
};

TEST_F(StyleTTS2ManagerTest, speaksTextIpaAndIdsInTheReferenceVoice) {
    StyleTTS2Manager manager(base());
    EXPECT_FALSE(manager.isAvailable());
    CapturedOutput captured;
    captured.copySystemLog();
    manager.initialize();
    captured.restore();
    EXPECT_TRUE(manager.isAvailable());
    EXPECT_THAT(captured.error(), HasSubstr("Loaded Misaki lexicon cache: 2 lower entries, 1 case-sensitive entries"));
    EXPECT_THAT(captured.error(), HasSubstr("StyleTTS2 ready (compute units: all)"));
    // The repository under the given folder; the G2P assets and the lexicon under the default root.
    EXPECT_TRUE(fs::exists(base() / "styletts2" / "decoder_pre_fp16.mlmodelc" / "model.mil"));
    EXPECT_TRUE(fs::exists(defaultRoot() / "kokoro" / "us_lexicon_cache.json"));
    EXPECT_TRUE(fs::exists(defaultRoot() / "kokoro" / "G2PDecoder.mlmodelc" / "model.mil"));
    EXPECT_FALSE(fs::exists(base() / "kokoro"));

    const StyleTTS2MelExtractor::Result mel = manager.referenceMel(reference_);
    // 41 frames: 12000 samples give 12000 / 300 = 40, plus one.
    EXPECT_EQ(mel.frames, 12000 / 300 + 1);
    const Ids hello = StyleTTS2TextCleaner::encode("həlˈoʊ", true);
    const std::vector<float> spoken = manager.synthesize("Hello", reference_);
    // Default text synthesis matches the fixture's expected samples computed with 0.3 and 0.7, so
    // those are the values the defaults produce.
    EXPECT_EQ(spoken, test::expectedStyleTTS2Samples(hello, mel.mel[0], 0.3f, 0.7f));
    EXPECT_EQ(manager.synthesizeFromIPA("həlˈoʊ", reference_), spoken);
    // Text, IPA and ids with a mel all reach the same tokens and mel, so their outputs must be
    // equal.
    EXPECT_EQ(manager.synthesize(hello, mel.mel, mel.frames), spoken);
    const Ids unpadded(hello.begin() + 1, hello.end());
    EXPECT_EQ(manager.synthesize(unpadded, reference_, 1, 0, 9),
              test::expectedStyleTTS2Samples(unpadded, mel.mel[0], 1, 0));

    // "bale" is nobody's entry: the G2P model reads it; "Cab" is found as written.
    EXPECT_EQ(manager.synthesize("Hello, Cab bale!", reference_),
              manager.synthesizeFromIPA("həlˈoʊ , kæb bælɛ !", reference_));

    // 58 tokens fetch the 64 bucket and run it.
    hub_.clearRequests();
    // 58 ids select the 64-token bucket, whose bert and sampler models are fetched on demand. The
    // bucket offset makes the expected samples depend on which bucket actually ran.
    const Ids long58 = idsOfLength(58);
    EXPECT_EQ(manager.synthesize(long58, reference_),
              test::expectedStyleTTS2Samples(long58, mel.mel[0], 0.3f, 0.7f, test::styleTTS2BucketOffset(64)));
    EXPECT_FALSE(fetched(styleRepository_).empty());
    EXPECT_THAT(fetched(styleRepository_), Each(::testing::ContainsRegex("^(bert|fused_diffusion_sampler)_fp16_t64")));

    // Ready: a second initialize() fetches and logs nothing.
    hub_.clearRequests();
    CapturedOutput again;
    again.copySystemLog();
    manager.initialize();
    again.restore();
    EXPECT_TRUE(hub_.requests().empty());
    EXPECT_THAT(again.error(), Not(HasSubstr("StyleTTS2")));

    // After cleanup() the manager refuses work until it is initialised again. The files stay on
    // disk, so the next initialize() loads them without requests and speaks identically.
    manager.cleanup();
    EXPECT_FALSE(manager.isAvailable());
    EXPECT_EQ(kindOf([&] { manager.synthesize("Hello", reference_); }), Kind::notInitialized);
    EXPECT_EQ(kindOf([&] { manager.referenceMel(reference_); }), Kind::notInitialized);
    manager.initialize();
    EXPECT_TRUE(hub_.requests().empty());
    EXPECT_EQ(manager.synthesize("Hello", reference_), spoken);
}

TEST_F(StyleTTS2ManagerTest, refusesWhatItCannotSpeak) {
    // Default-constructed, so its assets go under the default root; every entry point must refuse
    // before initialize().
    StyleTTS2Manager manager;
    const Ids ids{0, 50, 83};
    const std::vector<float> mel(80, 0.0f);
    for (const auto& operation : std::vector<std::function<void()>>{
             [&] { manager.synthesize("Hello", reference_); },
             [&] { manager.synthesizeFromIPA("hə", reference_); },
             [&] { manager.synthesize(ids, reference_); },
             [&] { manager.synthesize(ids, mel, 1); },
             [&] { manager.referenceMel(reference_); },
         }) {
        EXPECT_EQ(kindOf(operation), Kind::notInitialized);
    }

    // downloadAndCreate() returns a manager that is already initialised, with the repository under
    // the default root.
    const auto manager2 = StyleTTS2Manager::downloadAndCreate();
    EXPECT_TRUE(manager2->isAvailable());
    EXPECT_TRUE(fs::exists(defaultRoot() / "styletts2" / "bert_fp16.mlmodelc"));

    // Nothing resolves: the reference is never read.
    try {
        manager2->synthesize("(", scratch_.path() / "missing.wav");
        FAIL() << "spoke an unresolved text";
    } catch (const StyleTTS2Error& error) {
        EXPECT_EQ(error.kind(), Kind::phonemizationFailed);
        EXPECT_EQ(error.text(), "no words resolved by lexicon or G2P (input='(')");
    }

    const fs::path notAudio = scratch_.path() / "notes.wav";
    tallowin::test::writeFile(notAudio, "not audio at all");
    // Records the converter's own message for a non-audio file, so the manager's
    // unsupportedReferenceAudio errors can be checked to carry it unchanged.
    std::string converterError;
    try {
        AudioConverter(24000.0).resampleAudioFile(notAudio);
    } catch (const std::exception& error) {
        converterError = error.what();
    }
    ASSERT_FALSE(converterError.empty());
    for (const auto& operation : std::vector<std::function<void()>>{
             [&] { manager2->synthesize("Hello", notAudio); },
             [&] { manager2->referenceMel(notAudio); },
         }) {
        try {
            operation();
            ADD_FAILURE() << "read a text file as audio";
        } catch (const StyleTTS2Error& error) {
            EXPECT_EQ(error.kind(), Kind::unsupportedReferenceAudio);
            EXPECT_EQ(error.text(), converterError);
        }
    }

    // An empty id list, and 79 mel values for one frame where the other calls pass 80, are shape
    // errors. 257 ids exceed the largest bucket of 256 tokens.
    EXPECT_EQ(kindOf([&] { manager2->synthesize(Ids{}, reference_); }), Kind::invalidTensorShape);
    EXPECT_EQ(kindOf([&] { manager2->synthesize(ids, std::vector<float>(79), 1); }), Kind::invalidTensorShape);
    EXPECT_EQ(kindOf([&] { manager2->synthesize(idsOfLength(257), reference_); }), Kind::noBucketAvailable);
}

TEST_F(StyleTTS2ManagerTest, overlappingCallsTakeTurns) {
    StyleTTS2Manager manager;
    // Two initialize() calls overlap. The text encoder program is requested once, which shows the
    // second call waited and then found the manager ready.
    std::thread other([&] { manager.initialize(); });
    manager.initialize();
    other.join();
    const std::string program = "iteration_3/compiled/text_encoder_fp16.mlmodelc/model.mil";
    EXPECT_EQ(hub_.requestCount(FakeModelHub::filePath(styleRepository_, program)), 1u);

    // A clean-up asked for during a synthesis waits for it.
    std::jthread cleanup;  // joined however the synthesis ends
    StyleTTS2ModelStore& store = StyleTTS2ManagerTestAccess::store(manager);
    auto encoder = test::instrument(StyleTTS2ModelStoreTestAccess::model(store, StyleTTS2ModelStore::Stage::textEncoder));
    // The hook fires while the text encoder runs. It starts cleanup() on another thread and sleeps
    // 50 ms so that the cleanup is already waiting. The synthesis still finishes with samples, and
    // only afterwards is the manager unavailable.
    encoder->onInput = [&](const MLFeatureProvider&) {
        cleanup = std::jthread([&] { manager.cleanup(); });
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    };
    EXPECT_FALSE(manager.synthesize("Hello", reference_).empty());
    cleanup.join();
    EXPECT_FALSE(manager.isAvailable());
}

TEST_F(StyleTTS2ManagerTest, wordsPassAsLettersWhenTheG2PModelIsGone) {
    StyleTTS2Manager manager;
    manager.initialize();
    // 'bale' appears as its raw letters in the IPA, which is what the fallback must pass on once
    // the G2P model is deleted.
    const std::vector<float> expected = manager.synthesizeFromIPA("həlˈoʊ bale", reference_);
    fs::remove_all(defaultRoot() / "kokoro" / "G2PDecoder.mlmodelc");
    // In CI the model gives nothing for a word it cannot load; elsewhere its load error is logged.
    for (const char* ci : {"true", static_cast<const char*>(nullptr)}) {
        SCOPED_TRACE(ci ? ci : "unset");
        ScopedEnvironment variable("CI", ci);
        // Unloads the shared G2P model on each round, so the next unknown word forces a fresh load
        // attempt from the deleted folder.
        G2PModelTestAccess::unload(G2PModel::shared());
        CapturedOutput captured;
        captured.copySystemLog();
        EXPECT_EQ(manager.synthesize("Hello bale", reference_), expected);
        captured.restore();
        EXPECT_THAT(captured.error(), HasSubstr(ci ? "G2P returned nil for 'bale'; passing graphemes"
                                                   : "G2P failed for 'bale': "));
    }
}

// Publishes 'not json' as the lexicon, so downloading it succeeds but parsing it fails.
class StyleTTS2ManagerUnreadableLexiconTest : public StyleTTS2ManagerTest {
protected:
    StyleTTS2ManagerUnreadableLexiconTest() : StyleTTS2ManagerTest("not json") {}
};

TEST_F(StyleTTS2ManagerUnreadableLexiconTest, everyWordGoesToTheModel) {
    // A lexicon that cannot be fetched fails the initialisation; the next one starts over from the cache.
    hub_.script(FakeModelHub::filePath(kokoroRepository_, "us_lexicon_cache.json"),
                FakeModelHub::Response::withStatus(404));
    StyleTTS2Manager manager;
    EXPECT_THAT(errorText([&] { manager.initialize(); }), StartsWith("StyleTTS2 download failed: "));
    EXPECT_FALSE(manager.isAvailable());

    hub_.clearRequests();
    CapturedOutput captured;
    manager.initialize();
    captured.restore();
    EXPECT_TRUE(manager.isAvailable());
    EXPECT_THAT(fetched(kokoroRepository_), ::testing::Contains("us_lexicon_cache.json"));
    // The StyleTTS2 repository fetched during the failed attempt stays on disk, so the retry
    // requests nothing from it.
    EXPECT_THAT(fetched(styleRepository_), ::testing::IsEmpty());
    EXPECT_THAT(captured.error(), HasSubstr("Lexicon cache load failed (Processing failed: Failed to load lexicon "
                                            "cache: "));
    EXPECT_THAT(captured.error(), HasSubstr("); falling back to G2P-only path"));
    // Without the lexicon every word goes through G2P. Through the fixture's letter table, 'hello'
    // becomes hɛllo and 'cab' becomes kæb.
    EXPECT_EQ(manager.synthesize("hello cab", reference_), manager.synthesizeFromIPA("hɛllo kæb", reference_));
}

}  // namespace
}  // namespace sonoscribe
