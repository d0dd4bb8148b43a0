/*
 * Checks that each StyleTTS2Error factory builds an error whose kind and message come from its
 * arguments, and that the typed accessors hand those arguments back.
 */
#include "Sonoscribe/TTS/StyleTTS2/StyleTTS2Error.hpp"

#include <gtest/gtest.h>

namespace sonoscribe {
namespace {

using Error = StyleTTS2Error;

TEST(StyleTTS2ErrorTest, everyCaseDescribesItselfFromItsPayload) {
    // Rows follow the order of the Kind enumeration, because the loop compares each row's index
    // with the numeric value of its kind, so a new kind needs its row at the matching position.
    // The empty download reason shows an empty payload is kept as is, leaving the message ending
    // after the colon and space.
    const std::vector<std::pair<Error, std::string>> cases{
        {Error::modelFileNotFound("bert_fp16.mlmodelc"), "StyleTTS2 model file not found: bert_fp16.mlmodelc"},
        {Error::corruptedModel("bert_fp16.mlmodelc", "x"), "StyleTTS2 model appears corrupted: bert_fp16.mlmodelc (x)"},
        {Error::downloadFailed(""), "StyleTTS2 download failed: "},
        {Error::unsupportedReferenceAudio("bad file"), "StyleTTS2 reference audio could not be loaded: bad file"},
        {Error::textTooLong(300, 256), "Text produced 300 tokens; StyleTTS2 max bucket holds 256."},
        {Error::noBucketAvailable(300), "No StyleTTS2 token-axis bucket fits 300 tokens (max bucket = 256)."},
        {Error::phonemizationFailed("why"), "StyleTTS2 phonemization failed: why"},
        {Error::inferenceFailed("bert", "boom"), "StyleTTS2 bert inference failed: boom"},
        {Error::invalidTensorShape("bert.d_en", "[1, C, 64]", "[1, 64]"),
         "StyleTTS2 bert.d_en tensor shape mismatch: expected [1, C, 64], got [1, 64]"},
        {Error::notInitialized(), "StyleTTS2 manager has not been initialized. Call initialize() first."},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(static_cast<std::size_t>(cases[i].first.kind()), i);
        EXPECT_EQ(cases[i].first.what(), cases[i].second);
    }
    // EXPECT_STREQ compares contents, so two separately built notInitialized errors must render
    // the same fixed message.
    EXPECT_STREQ(Error::notInitialized().what(), Error::notInitialized().what());

    // The accessors return payload fields: text() holds the first argument of invalidTensorShape,
    // and corruptedModel's reason comes back from underlying().
    const Error shape = Error::invalidTensorShape("s", "e", "g");
    EXPECT_EQ(shape.text(), "s");
    EXPECT_EQ(shape.expected(), "e");
    EXPECT_EQ(shape.got(), "g");
    const Error tooLong = Error::textTooLong(300, 256);
    EXPECT_EQ(tooLong.tokenCount(), 300);
    EXPECT_EQ(tooLong.maxLength(), 256);
    EXPECT_EQ(Error::corruptedModel("m", "why").underlying(), "why");
}

}  // namespace
}  // namespace sonoscribe
