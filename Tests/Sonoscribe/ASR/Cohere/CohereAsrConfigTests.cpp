/*
 * Pins the constants of the Cohere speech model's configuration. These are the window and chunk
 * timings, the fourteen languages with their codes, English names and token ids, the decoder
 * prompt built from a language, and the text of each CohereAsrError kind.
 */
#include <gtest/gtest.h>

#include <unordered_set>

#include "Sonoscribe/ASR/Cohere/CohereAsrConfig.hpp"
#include "Sonoscribe/ASR/Cohere/CohereAsrError.hpp"

namespace sonoscribe {
namespace {

using Language = CohereAsrConfig::Language;

TEST(CohereAsrConfigTest, windowsAndOverlapAgree) {
    EXPECT_EQ(static_cast<float>(CohereAsrConfig::maxSamples),
              static_cast<float>(CohereAsrConfig::sampleRate) * CohereAsrConfig::maxAudioSeconds);
    // Hop plus overlap must fill the whole window, with the hop fixed at 30 seconds.
    EXPECT_EQ(CohereAsrConfig::chunkHopSeconds + CohereAsrConfig::chunkOverlapSeconds,
              CohereAsrConfig::maxAudioSeconds);
    EXPECT_EQ(CohereAsrConfig::chunkHopSeconds, 30.0f);
}

TEST(CohereAsrConfigTest, languagesInDeclarationOrderWithTheirCodesNamesAndTokens) {
    struct Row {
        Language language;
        const char* code;
        const char* name;
        std::int64_t token;
    };
    const Row rows[] = {
        {Language::english, "en", "English", 62},
        {Language::french, "fr", "French", 69},
        {Language::german, "de", "German", 76},
        {Language::spanish, "es", "Spanish", 169},
        {Language::italian, "it", "Italian", 97},
        {Language::portuguese, "pt", "Portuguese", 149},
        {Language::dutch, "nl", "Dutch", 60},
        {Language::polish, "pl", "Polish", 148},
        {Language::greek, "el", "Greek", 77},
        {Language::arabic, "ar", "Arabic", 28},
        {Language::japanese, "ja", "Japanese", 98},
        {Language::chinese, "zh", "Chinese", 50},
        {Language::vietnamese, "vi", "Vietnamese", 194},
        {Language::korean, "ko", "Korean", 110},
    };
    // The order of allCases() is checked too: row i must be case i, and each code must parse back
    // to its case.
    ASSERT_EQ(Language::allCases().size(), std::size(rows));
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        const Language language = Language::allCases()[i];
        EXPECT_EQ(language, rows[i].language) << i;
        EXPECT_EQ(language.rawValue(), rows[i].code);
        EXPECT_EQ(language.englishName(), rows[i].name);
        EXPECT_EQ(language.tokenId(), rows[i].token);
        EXPECT_EQ(Language::fromRawValue(rows[i].code), language);
        const std::int64_t l = rows[i].token;
        // The prompt is a fixed ten-id sequence in which the language's token appears twice, at
        // zero-based positions 4 and 5.
        EXPECT_EQ(language.promptSequence(), (std::vector<std::int64_t>{13764, 7, 4, 16, l, l, 5, 9, 11, 13}))
            << rows[i].code;
    }
}

TEST(CohereAsrConfigTest, onlyExactTwoLetterCodesNameALanguage) {
    // Codes match only exactly: upper or mixed case, three letters, empty text and a leading space
    // all fail.
    for (const char* text : {"EN", "eng", "", "En", " en"}) EXPECT_EQ(Language::fromRawValue(text), std::nullopt);
    std::unordered_set<Language> seen(Language::allCases().begin(), Language::allCases().end());
    // The set keeps fourteen entries, so no two cases compare equal.
    EXPECT_EQ(seen.size(), 14u);
    // A language hashes the same as its two-letter code taken as a string_view.
    EXPECT_EQ(std::hash<Language>{}(Language::english), std::hash<std::string_view>{}("en"));
}

TEST(CohereAsrConfigTest, errorDescriptionsArePrefixPlusMessage) {
    // Each factory puts its kind's label and a colon before the message. message() returns the
    // bare text, and kind() returns the factory's kind.
    EXPECT_STREQ(CohereAsrError::modelNotFound("m").what(), "Model not found: m");
    EXPECT_STREQ(CohereAsrError::encodingFailed("m").what(), "Encoding failed: m");
    EXPECT_STREQ(CohereAsrError::decodingFailed("m").what(), "Decoding failed: m");
    EXPECT_STREQ(CohereAsrError::invalidInput("Audio too short to extract mel features").what(),
                 "Invalid input: Audio too short to extract mel features");
    EXPECT_STREQ(CohereAsrError::generationFailed("m").what(), "Generation failed: m");
    EXPECT_EQ(CohereAsrError::decodingFailed("x").kind(), CohereAsrError::Kind::decodingFailed);
    EXPECT_EQ(CohereAsrError::decodingFailed("x").message(), "x");
}

}  // namespace
}  // namespace sonoscribe
