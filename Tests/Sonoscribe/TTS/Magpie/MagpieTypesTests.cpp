/*
 * Checks the Magpie value types and error texts. Language and speaker enumerations round-trip
 * through their raw values and reject anything else. Synthesis options have fixed defaults and
 * store any values given. A result derives its duration from its sample count and rate, and each
 * MagpieError factory gives a fixed description plus accessors for its arguments.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "Sonoscribe/TTS/Magpie/MagpieError.hpp"
#include "Sonoscribe/TTS/Magpie/MagpieTypes.hpp"

using namespace sonoscribe;

TEST(MagpieTypes, LanguagesMatchTheirCodesExactly) {
    std::vector<std::string_view> codes;
    // The order of allCases is checked against the code list below.
    for (const MagpieLanguage language : MagpieLanguage::allCases) {
        codes.push_back(language.rawValue());
        EXPECT_EQ(MagpieLanguage::fromRawValue(language.rawValue()), language);
    }
    EXPECT_EQ(codes, (std::vector<std::string_view>{"en", "es", "de", "fr", "it", "vi", "zh", "hi"}));
    EXPECT_EQ(MagpieLanguage::fromRawValue("zh"), MagpieLanguage::mandarin);
    // Matching is exact: no case folding, trimming or prefix matching.
    for (const char* text : {"EN", "en ", "", "eng"}) EXPECT_FALSE(MagpieLanguage::fromRawValue(text)) << text;
}

TEST(MagpieTypes, SpeakersAreZeroToFour) {
    std::vector<std::int64_t> raw;
    for (const MagpieSpeaker speaker : MagpieSpeaker::allCases) {
        raw.push_back(speaker.rawValue());
        EXPECT_EQ(speaker.displayName(), "Speaker " + std::to_string(speaker.rawValue()));
    }
    EXPECT_EQ(raw, (std::vector<std::int64_t>{0, 1, 2, 3, 4}));
    EXPECT_EQ(MagpieSpeaker::fromRawValue(4), MagpieSpeaker::speaker4);
    // Only 0 through 4 map to speakers; neighbours on either side and larger values give nothing.
    for (const std::int64_t value : {5, -1, 256}) EXPECT_FALSE(MagpieSpeaker::fromRawValue(value)) << value;
}

TEST(MagpieTypes, OptionsDefaultsAndUncheckedValues) {
    const MagpieSynthesisOptions& defaults = MagpieSynthesisOptions::default_();
    EXPECT_FLOAT_EQ(defaults.temperature, 0.6f);
    EXPECT_EQ(defaults.topK, 80);
    EXPECT_EQ(defaults.maxSteps, 500);
    EXPECT_EQ(defaults.minFrames, 4);
    EXPECT_EQ(defaults.cfgScale, 1.0f);
    EXPECT_FALSE(defaults.seed);
    EXPECT_TRUE(defaults.peakNormalize);
    EXPECT_TRUE(defaults.allowIpaOverride);

    // Out-of-range values, such as a zero temperature and a negative topK, are stored as given.
    const MagpieSynthesisOptions odd{0.0f, -5, 10, 2, 2.5f, 7u, false, false};
    EXPECT_EQ(odd.temperature, 0.0f);
    EXPECT_EQ(odd.topK, -5);
    EXPECT_EQ(odd.seed, 7u);
}

TEST(MagpieTypes, ResultDuration) {
    // 22050 samples at 22050 Hz last exactly one second.
    const MagpieSynthesisResult second{std::vector<float>(22050), 22050, 1, true, {}};
    EXPECT_DOUBLE_EQ(second.durationSeconds(), 1.0);
    // A zero sample rate yields 0 instead of dividing by zero.
    const MagpieSynthesisResult noRate{std::vector<float>(100), 0, 1, false, {}};
    EXPECT_EQ(noRate.durationSeconds(), 0.0);
}

TEST(MagpieError, Descriptions) {
    const struct {
        MagpieError error;
        const char* text;
    } cases[] = {
        {MagpieError::modelFileNotFound("speaker_3.npy"), "Magpie model file not found: speaker_3.npy"},
        {MagpieError::corruptedModel("decoder_step.mlmodelc", "x"),
         "Magpie model appears corrupted: decoder_step.mlmodelc (x)"},
        {MagpieError::downloadFailed(""), "Magpie download failed: "},
        {MagpieError::invalidConstants("constants.json: bad"), "Magpie constants invalid: constants.json: bad"},
        {MagpieError::unsupportedLanguage("xx"), "Magpie does not support language code: xx"},
        {MagpieError::tokenizerDataMissing("de", "german_phoneme_heteronyms.json"),
         "Tokenizer data missing for de: german_phoneme_heteronyms.json"},
        {MagpieError::textTooLong(300, 256), "Text produced 300 tokens; Magpie accepts at most 256."},
        {MagpieError::invalidNpyFile("a.npy", "file too small"), "Invalid .npy file at a.npy: file too small"},
        {MagpieError::inferenceFailed("decoder_step", "boom"), "Magpie decoder_step inference failed: boom"},
        {MagpieError::invalidSpeakerIndex(7), "Invalid Magpie speaker index 7 (valid range: 0..<5)."},
        {MagpieError::invalidSpeakerIndex(-2), "Invalid Magpie speaker index -2 (valid range: 0..<5)."},
        {MagpieError::notInitialized(), "Magpie TTS manager has not been initialized. Call initialize() first."},
    };
    // errorDescription returns a C string, so the strings are compared by content.
    for (const auto& [error, text] : cases) EXPECT_STREQ(error.errorDescription(), text);
    // These checks index into cases: 5 is tokenizerDataMissing, 6 is textTooLong and 9 is
    // invalidSpeakerIndex, so reordering the table breaks them.
    EXPECT_EQ(cases[5].error.text(), "de");
    EXPECT_EQ(cases[5].error.detail(), "german_phoneme_heteronyms.json");
    EXPECT_EQ(cases[6].error.number(), 300);
    EXPECT_EQ(cases[6].error.limit(), 256);
    EXPECT_EQ(cases[9].error.kind(), MagpieError::Kind::invalidSpeakerIndex);
}
