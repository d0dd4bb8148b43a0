/*
 * Runs the KokoroAne manager end to end against a fake model hub and fixture models. Text goes
 * through G2P (a copy mapping for English, the Mandarin pipeline for the mandarin variant),
 * becomes phoneme ids, passes through the staged models and comes out as samples or a 16-bit WAV.
 * Each id's value is also its frame count, so the expected counts can be worked out by hand.
 * initialize must run before text can reach G2P, while voice packs are fetched when a call first
 * needs them.
 */
#include "Sonoscribe/TTS/KokoroAne/KokoroAneManager.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "Sonoscribe/TTS/G2P/G2PModel.hpp"
#include "Sonoscribe/TTS/KokoroAne/KokoroAneError.hpp"
#include "Support/CapturedOutput.hpp"
#include "Support/FakeModelHub.hpp"
#include "Support/G2PModelAccess.hpp"
#include "Support/InstrumentedModel.hpp"
#include "Support/KokoroAneModelStoreAccess.hpp"
#include "Support/KokoroFixtures.hpp"

namespace sonoscribe {
namespace {

namespace fs = std::filesystem;
using tallowin::test::CapturedOutput;
using tallowin::test::FakeModelHub;
using tallowin::test::ScopedEnvironment;
using ::testing::HasSubstr;

// Reads the 16-bit little-endian sample that follows the 44-byte header, sign-extended through
// int16.
std::int32_t sampleAt(const std::vector<std::uint8_t>& wav, std::size_t index) {
    const std::size_t at = 44 + 2 * index;
    return static_cast<std::int16_t>(wav[at] | wav[at + 1] << 8);
}

// Reads a little-endian 32-bit header field; offset 24 holds the sample rate and offset 40 the
// data size.
std::uint32_t word(const std::vector<std::uint8_t>& wav, std::size_t at) {
    return wav[at] | wav[at + 1] << 8 | wav[at + 2] << 16 | static_cast<std::uint32_t>(wav[at + 3]) << 24;
}

// The phoneme ids of the tests, and the shared English G2P model unloaded before and after.
test::KokoroHubFixture managerFixture() {
    test::KokoroHubFixture fixture;
    // "Hello, world!" reads hɛlloʊ woʊɹld through the copy G2P.
    fixture.englishPhonemes = {{"d", "d"}, {"e", "ɛ"}, {"h", "h"}, {"l", "l"}, {"o", "oʊ"}, {"r", "ɹ"}, {"w", "w"}};
    // The English frame sums follow these ids: h ɛ l l o ʊ is 1 + 2 + 3 + 3 + 4 + 5 = 18, and w o
    // ʊ ɹ l d is 7 + 4 + 5 + 8 + 3 + 9 = 36.
    fixture.englishIds = {{"h", 1}, {"ɛ", 2}, {"l", 3}, {"o", 4}, {"ʊ", 5}, {" ", 6}, {"w", 7}, {"ɹ", 8}, {"d", 9}};
    // Bopomofo 2, tone digits their own value, punctuation 3.
    fixture.mandarinIds = {{"ㄋ", 2}, {"ㄧ", 2}, {"ㄏ", 2}, {"ㄠ", 2}, {"ㄊ", 2}, {"ㄚ", 2},
                           {"ㄣ", 2}, {"ㄤ", 2}, {"1", 1},  {"2", 2},  {"3", 3},  {"4", 4},
                           {"5", 5},  {",", 3},  {".", 3}};
    return fixture;
}

// Unloading the shared G2P model at both setup and teardown keeps one test's loaded assets from
// reaching the next. The missing-asset check in the second test depends on this.
class KokoroAneManagerTest : public test::KokoroHubTest {
protected:
    KokoroAneManagerTest() : KokoroHubTest(managerFixture()) { G2PModelTestAccess::unload(G2PModel::shared()); }
    ~KokoroAneManagerTest() override { G2PModelTestAccess::unload(G2PModel::shared()); }

    ScopedEnvironment ci_{"CI", nullptr};
};

// Initializing with a voice fetches the models and the G2P vocabulary into the home cache.
TEST_F(KokoroAneManagerTest, englishTextBecomesSpeech) {
    KokoroAneManager manager;
    EXPECT_FALSE(manager.isAvailable());
    manager.initialize({"am_adam"});
    EXPECT_TRUE(manager.isAvailable());
    EXPECT_TRUE(fs::exists(home_.path() / ".cache/sonoscribe/Models/kokoro/g2p_vocab.json"));

    // bos, h ɛ l l o ʊ, space, w o ʊ ɹ l d, eos: 1 + 18 + 6 + 36 + 1 frames; at speed 2, 1 + 11 + 3 + 20 + 1.
    const KokoroAneSynthesisResult result = manager.synthesizeDetailed("Hello, world!");
    // The 15 tokens are bos, the 13 phoneme characters and eos.
    EXPECT_EQ(result.encoderTokens, 15);
    EXPECT_EQ(result.acousticFrames, 62);
    EXPECT_EQ(result.samples.size(), 62u * test::kKokoroSamplesPerFrame);
    EXPECT_EQ(manager.synthesizeDetailed("Hello, world!", "am_adam", 2).acousticFrames, 36);

    const KokoroAneManager::WAVData wav = manager.synthesize("Hello, world!");
    ASSERT_EQ(wav.size(), 44 + 2 * result.samples.size());
    EXPECT_EQ(std::string(wav.begin(), wav.begin() + 4), "RIFF");
    // The WAV is 24 kHz, and its data size is two bytes per sample.
    EXPECT_EQ(word(wav, 24), 24000u);
    EXPECT_EQ(word(wav, 40), 2 * result.samples.size());
    // Frame f holds f + 1, so the file peaks on the last frame.
    EXPECT_EQ(sampleAt(wav, result.samples.size() - 1), 32767);
    // Samples are scaled so the largest maps to 32767: frame 0 holds 1 against a peak of 62, which
    // gives 32767 / 62.
    EXPECT_EQ(sampleAt(wav, 0), 32767 / 62);

    manager.cleanup();
    EXPECT_FALSE(manager.isAvailable());
}

// Whitespace-only text fails as empty input, and punctuation-only text fails as producing no
// phonemes, with the text trimmed in the message. Neither case reaches the hub.
TEST_F(KokoroAneManagerTest, englishTextThatYieldsNoPhonemes) {
    KokoroAneManager manager;
    const struct {
        const char* text;
        const char* error;
    } cases[] = {
        {"   ", "KokoroAne input processing failed: (empty input)"},
        {"\n\t ", "KokoroAne input processing failed: (empty input)"},
        {" !! ? ", "KokoroAne input processing failed: G2P produced no phonemes for input '!! ?'"},
    };
    for (const auto& c : cases) EXPECT_EQ(failureText([&] { manager.synthesize(c.text); }), c.error) << c.text;
    EXPECT_TRUE(hub_.requests().empty());

    // Without its assets (only initialize fetches them) the G2P model fails on the first word.
    CapturedOutput captured;
    // The failure names the missing vocab file, and the warning names the lowercased word.
    EXPECT_THAT(failureText([&] { manager.synthesize("Hello"); }), HasSubstr("g2p_vocab.json"));
    captured.restore();
    EXPECT_THAT(captured.error(), HasSubstr("[WARN] [Sonoscribe.KokoroAneManager] G2P failed on word 'hello': "));
}

// The mandarin variant defaults to voice zf_001 and turns hanzi into bopomofo with tone digits
// before mapping to ids.
TEST_F(KokoroAneManagerTest, mandarinTextBecomesSpeech) {
    KokoroAneManager manager(KokoroAneVariant::mandarin);
    EXPECT_EQ(manager.defaultVoice(), "zf_001");
    manager.initialize();
    // ㄋㄧ2ㄏㄠ3,ㄊㄚ1ㄏㄣ3ㄏㄤ2. : ten bopomofo, tones 2 3 1 3 2, two marks, bos and eos.
    const KokoroAneSynthesisResult result = manager.synthesizeDetailed("你好，他很行。");
    // 19 = 10 bopomofo + 5 tone digits + 2 marks + bos + eos.
    EXPECT_EQ(result.encoderTokens, 19);
    EXPECT_EQ(result.acousticFrames, 39);
    EXPECT_EQ(result.samples.size(), 39u * test::kKokoroSamplesPerFrame);
    const KokoroAneManager::WAVData wav = manager.synthesize("你好，他很行。");
    EXPECT_EQ(wav.size(), 44 + 2 * result.samples.size());
    EXPECT_EQ(sampleAt(wav, result.samples.size() - 1), 32767);

    // Text without Chinese characters is taken as phonemes.
    const KokoroAneSynthesisResult bopomofo = manager.synthesizeDetailed("ㄋㄧ2ㄏㄠ3");
    // bos, the six symbols and eos make 8 tokens, and each symbol adds frames equal to its id.
    EXPECT_EQ(bopomofo.encoderTokens, 8);
    EXPECT_EQ(bopomofo.acousticFrames, 2 + 2 + 2 + 2 + 2 + 2 + 3);

    // The custom lexicon reads 他 with tone 2 instead of 1, so its tone id and its frame count each
    // rise by one, from 39 to 40 frames.
    manager.setMandarinCustomLexicon(MandarinCustomLexicon::parse("他 ta2\n"));
    EXPECT_EQ(manager.synthesizeDetailed("你好，他很行。").acousticFrames, 40);
}

// The store is passed in rather than built by the manager, so its CPU-only units win over the
// default units given to the manager. Loading the store makes the manager available without
// initialize.
TEST_F(KokoroAneManagerTest, voicesAreChosenWhenACallReachesThem) {
    auto store = std::make_shared<KokoroAneModelStore>(std::nullopt, KokoroAneComputeUnits::cpuOnly(),
                                                       KokoroAneVariant::english);
    KokoroAneManager manager(KokoroAneVariant::english, std::nullopt, scratch_.path() / "ignored",
                             KokoroAneComputeUnits::default_(), store);
    store->loadIfNeeded();
    EXPECT_TRUE(manager.isAvailable());
    EXPECT_EQ(store->model(KokoroAneStage::tail)->configuration().computeUnits, MLComputeUnits::cpuOnly);
    auto& postAlbert = KokoroAneModelStoreTestAccess::models(*store).at(KokoroAneStage::postAlbert);
    // Instrumenting the postAlbert model captures the first value of its style_s input on each
    // prediction.
    const auto instrumented = test::instrument(postAlbert);
    float styleStart = 0;
    instrumented->onInput = [&](const MLFeatureProvider& input) {
        styleStart = static_cast<float>(input.featureValue("style_s")->multiArrayValue()->value(0));
    };

    // Three characters, one without an id, take row 2 of the voice (2 × 256 + 128) but give four ids.
    EXPECT_EQ(manager.synthesizeFromPhonemesDetailed("hɛ?").encoderTokens, 4);
    EXPECT_EQ(styleStart, 640.0F);

    hub_.addFile(repository_, "ANE/bf_emma.bin", test::kokoroVoicePackFile(5000));
    manager.setDefaultVoice("bf_emma");
    const KokoroAneManager::WAVData wav = manager.synthesizeFromPhonemes("hɛ?");
    // kokoroVoicePackFile(5000) shifts every value by 5000, so the same row now starts at 5000 +
    // 640.
    EXPECT_EQ(styleStart, 5640.0F);
    // The new default voice is downloaded once, when this call first needs it, and the WAV holds
    // the same five frames.
    EXPECT_EQ(hub_.requestCount(FakeModelHub::filePath(repository_, "ANE/bf_emma.bin")), 1u);
    EXPECT_EQ(wav.size(), 44u + 2 * 5 * test::kKokoroSamplesPerFrame);

    // Too long a phoneme string fails once the voice is cached.
    hub_.addFile(repository_, "ANE/bf_late.bin", test::kokoroVoicePackFile());
    EXPECT_EQ(failureText([&] { manager.synthesizeFromPhonemes(std::string(600, 'h'), "bf_late"); }),
              "KokoroAne phoneme sequence has 600 characters (max 510).");
    // The pack stays in the kokoro-82m-coreml cache even though synthesis threw.
    EXPECT_TRUE(fs::exists(home_.path() / ".cache/sonoscribe/Models/kokoro-82m-coreml/ANE/bf_late.bin"));
}

}  // namespace
}  // namespace sonoscribe
