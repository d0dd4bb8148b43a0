/*
 * Checks the Supertonic3 value types through their public calls: the error factories' message
 * texts, the language list and CJK test, config JSON round trips and refusals, voice and
 * quantization name parsing, estimator download variants, and voice style file loading with its
 * shape checks. Each test builds its input in memory or in a temporary folder and compares it
 * against literal strings or values. Any change to message wording or to the accepted JSON shape
 * therefore fails here.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "Sonoscribe/TTS/Supertonic3/Supertonic3Config.hpp"
#include "Sonoscribe/TTS/Supertonic3/Supertonic3Constants.hpp"
#include "Sonoscribe/TTS/Supertonic3/Supertonic3Error.hpp"
#include "Sonoscribe/TTS/Supertonic3/Supertonic3VectorEstimator.hpp"
#include "Sonoscribe/TTS/Supertonic3/Supertonic3Voice.hpp"
#include "Sonoscribe/TTS/Supertonic3/Supertonic3VoiceStyle.hpp"
#include "Support/Supertonic3Bundles.hpp"
#include "Support/TestSupport.hpp"

namespace sonoscribe {
namespace {

using tallowin::test::TemporaryDirectory;
using tallowin::test::writeFile;
using test::Supertonic3Bundles;

// Each row pairs an error built by a factory with the exact text its what() must return. The
// unsupported language text lists the 32 available codes in the same order as the constant list
// checked in the next test.
TEST(Supertonic3Types, ErrorDescriptions) {
    const struct {
        Supertonic3Error error;
        const char* description;
    } cases[] = {
        {Supertonic3Error::modelFileNotFound("Vocoder.mlmodelc"), "Supertonic3 model file not found: Vocoder.mlmodelc"},
        {Supertonic3Error::corruptedModel("Vocoder.mlmodelc", "bad"),
         "Supertonic3 model appears corrupted: Vocoder.mlmodelc (bad)"},
        {Supertonic3Error::downloadFailed("voice M3 missing after download"),
         "Supertonic3 download failed: voice M3 missing after download"},
        {Supertonic3Error::unsupportedLanguage("xx"),
         "Supertonic3 unsupported language 'xx'. Available: en, ko, ja, ar, bg, cs, da, de, el, es, et, fi, fr, hi, "
         "hr, hu, id, it, lt, lv, nl, pl, pt, ro, ru, sk, sl, sv, tr, uk, vi, na"},
        {Supertonic3Error::voiceStyleLoadFailed("/v/M1.json", "decode: x"),
         "Supertonic3 voice style load failed at /v/M1.json: decode: x"},
        {Supertonic3Error::voiceStyleShapeMismatch("style_dp", {1, 8, 16}, {8, 16}),
         "Supertonic3 voice style style_dp shape mismatch: expected [1, 8, 16], got [8, 16]"},
        {Supertonic3Error::unicodeIndexerLoadFailed("eof"), "Supertonic3 unicode_indexer.json load failed: eof"},
        {Supertonic3Error::configLoadFailed("eof"), "Supertonic3 tts.json load failed: eof"},
        {Supertonic3Error::textTooLong(120, 110), "Supertonic3 input chunk has 120 chars; max chunk length is 110."},
        {Supertonic3Error::inferenceFailed("vocoder", "boom"), "Supertonic3 vocoder inference failed: boom"},
        {Supertonic3Error::invalidTensorShape("tensor", "[1, 1, 128]", "len=100 (x)"),
         "Supertonic3 tensor tensor shape mismatch: expected [1, 1, 128], got len=100 (x)"},
        {Supertonic3Error::notInitialized(), "Supertonic3 manager has not been initialized. Call initialize() first."},
        {Supertonic3Error::emptyText(), "Supertonic3 received empty text after normalization."},
    };
    // EXPECT_STREQ compares the characters, so what() must match each description exactly,
    // including the final period or its absence.
    for (const auto& row : cases) EXPECT_STREQ(row.error.what(), row.description);
}

TEST(Supertonic3Types, LanguagesAndConstants) {
    // The list ends with "na", as the unsupported language message does.
    EXPECT_EQ(Supertonic3Constants::availableLanguages.size(), 32U);
    EXPECT_EQ(Supertonic3Constants::availableLanguages.back(), "na");
    EXPECT_TRUE(Supertonic3Constants::isCJKLanguage("ko"));
    EXPECT_TRUE(Supertonic3Constants::isCJKLanguage("ja"));
    // The CJK test is case-sensitive: upper-case "KO" is not matched.
    EXPECT_FALSE(Supertonic3Constants::isCJKLanguage("KO"));
    EXPECT_FALSE(Supertonic3Constants::isAvailableLanguage("zh"));
    EXPECT_TRUE(Supertonic3Constants::isAvailableLanguage("vi"));
    const Supertonic3Config defaults = Supertonic3Config::defaults();
    EXPECT_EQ(defaults.ae.sampleRate, Supertonic3Constants::sampleRate);
    // Only the product of the chunk compress factor and the latent dimension is pinned, so the two
    // defaults may change as long as they multiply to 144.
    EXPECT_EQ(defaults.ttl.chunkCompressFactor * defaults.ttl.latentDim, 144);
}

TEST(Supertonic3Types, ConfigDecoding) {
    // The braces follow the field order the decode case below shows: {sample rate, base chunk
    // size} for ae and {chunk compress factor, latent dimension} for ttl.
    const Supertonic3Config custom{{22050, 256}, {4, 8}};
    // A round trip through toJSON, dump and decode must give back an equal config.
    EXPECT_EQ(Supertonic3Config::decode(custom.toJSON().dump()), custom);
    // Keys the decoder does not use, both inside a section ("x") and at the top level ("third"),
    // are ignored.
    EXPECT_EQ(Supertonic3Config::decode(R"({"ae": {"sample_rate": 1, "base_chunk_size": 2, "x": "y"},
        "ttl": {"chunk_compress_factor": 3, "latent_dim": 4}, "third": {}})"),
              (Supertonic3Config{{1, 2}, {3, 4}}));
    // In order: ttl without latent_dim, a fractional sample rate, a sample rate given as a string,
    // no ttl section, ae as an array, a top-level array, and truncated JSON.
    const char* refused[] = {
        R"({"ae": {"sample_rate": 44100, "base_chunk_size": 512}, "ttl": {"chunk_compress_factor": 6}})",
        R"({"ae": {"sample_rate": 44100.5, "base_chunk_size": 512},)"
        R"( "ttl": {"chunk_compress_factor": 6, "latent_dim": 2}})",
        R"({"ae": {"sample_rate": "44100", "base_chunk_size": 512},)"
        R"( "ttl": {"chunk_compress_factor": 6, "latent_dim": 2}})",
        R"({"ae": {"sample_rate": 44100, "base_chunk_size": 512}})",
        R"({"ae": [], "ttl": {"chunk_compress_factor": 6, "latent_dim": 24}})",
        R"([1, 2])",
        R"({"ae": )",
    };
    for (const char* text : refused) {
        SCOPED_TRACE(text);
        // Any std::exception is accepted here, so these rows do not pin the error kind or its
        // text.
        EXPECT_THROW(Supertonic3Config::decode(text), std::exception);
    }
    // Values no geometry can use are refused as a configuration failure.
    try {
        // This JSON is well formed and has every field. It is refused only because of the value,
        // and the refusal must be a configLoadFailed error whose message names the field.
        Supertonic3Config::decode(
            R"({"ae": {"sample_rate": 44100, "base_chunk_size": 0},)"
            R"( "ttl": {"chunk_compress_factor": 6, "latent_dim": 2}})");
        FAIL() << "a base chunk size of 0 decoded";
    } catch (const Supertonic3Error& error) {
        EXPECT_EQ(error.kind(), Supertonic3Error::Kind::configLoadFailed);
        EXPECT_STREQ(error.what(), "Supertonic3 tts.json load failed: ae.base_chunk_size is 0; it must be at least 1");
    }
}

TEST(Supertonic3Types, VoicesQuantizationsAndEstimators) {
    // fromName ignores letter case, while fromRawValue does not accept "f3", so the raw value
    // differs from the lower-case name.
    EXPECT_EQ(Supertonic3Voice::fromName("f3"), Supertonic3Voice::f3);
    EXPECT_EQ(Supertonic3Voice::fromName("F3"), Supertonic3Voice::f3);
    EXPECT_EQ(Supertonic3Voice::fromRawValue("f3"), std::nullopt);
    // Voices run only from 1 to 5, so "m6" has no match.
    EXPECT_EQ(Supertonic3Voice::fromName("m6"), std::nullopt);
    // The file name uses the upper-case voice name under voice_styles.
    EXPECT_EQ(Supertonic3Voice(Supertonic3Voice::m1).fileName(), "voice_styles/M1.json");
    EXPECT_EQ(Supertonic3Voice::default_, Supertonic3Voice::m1);
    EXPECT_EQ(Supertonic3Voice::allCases.front(), Supertonic3Voice::f1);
    EXPECT_EQ(Supertonic3Voice::allCases.back(), Supertonic3Voice::m5);
    // Each voice's rawValue must parse back to the same voice.
    for (Supertonic3Voice voice : Supertonic3Voice::allCases) {
        EXPECT_EQ(Supertonic3Voice::fromRawValue(voice.rawValue()), voice);
    }

    EXPECT_EQ(Supertonic3Quantization::fromRawValue("int6"), Supertonic3Quantization::int6);
    // Quantization raw values are matched with their exact letter case.
    EXPECT_EQ(Supertonic3Quantization::fromRawValue("INT6"), std::nullopt);
    using Estimator = Supertonic3VectorEstimator;
    // Quantized estimators have download variants with an "ane-" or "dyn-" prefix. The fp16
    // dynamic estimator has none and is the default.
    EXPECT_EQ(Estimator::aneBucketed(Supertonic3Quantization::int4).downloadVariant(), "ane-int4");
    EXPECT_EQ(Estimator::dynamic(Supertonic3Quantization::int8).downloadVariant(), "dyn-int8");
    EXPECT_EQ(Estimator::fp16Dynamic().downloadVariant(), std::nullopt);
    EXPECT_EQ(Estimator::default_(), Estimator::fp16Dynamic());
    // Equality compares both the estimator mode and its quantization, so changing either one makes
    // the estimators differ.
    EXPECT_NE(Estimator::dynamic(Supertonic3Quantization::int8), Estimator::aneBucketed(Supertonic3Quantization::int8));
    EXPECT_NE(Estimator::dynamic(Supertonic3Quantization::int8), Estimator::dynamic(Supertonic3Quantization::int4));
}

TEST(Supertonic3Types, VoiceStyleFiles) {
    TemporaryDirectory folder;
    // Each call overwrites the same voice_styles/F2.json, so every case reads only the content
    // placed last.
    const auto place = [&](const std::string& content) {
        const auto path = folder.path() / "voice_styles" / "F2.json";
        writeFile(path, content);
        return path;
    };
    const Supertonic3VoiceStyle style = Supertonic3VoiceStyle::load(place(Supertonic3Bundles::voiceStyleJson()));
    // The test expects the name F2, which matches the file stem and not any field in the content.
    EXPECT_EQ(style.name, "F2");
    EXPECT_EQ(style.ttlDims, (std::vector<std::int64_t>{1, 50, 256}));
    // 1 × 50 × 256 gives 12,800 ttl values, and the dp shape [1, 8, 16] gives 128.
    ASSERT_EQ(style.ttlValues.size(), 12800U);
    ASSERT_EQ(style.dpValues.size(), 128U);
    // Row-major: value i is ((7i + seed) mod 13 - 6) / 16.
    EXPECT_EQ(style.ttlValues[300], static_cast<float>((300 * 7 % 13) - 6) / 16.0f);
    // For dp the seed is 5: 127·7 + 5 = 894, 894 mod 13 = 10, 10 − 6 = 4, so the value is 4/16 =
    // 0.25.
    EXPECT_EQ(style.dpValues[127], static_cast<float>(((127 * 7 + 5) % 13) - 6) / 16.0f);

    // Values that do not fill the shape load; the synthesizer refuses them.
    auto document = nlohmann::json::parse(Supertonic3Bundles::voiceStyleJson());
    // The double braces wrap the 100 values into a 1 × 1 × 100 nested array. The declared dims
    // stay [1, 50, 256], and the type string is not checked.
    document["style_ttl"]["data"] = {{std::vector<double>(100, 0.5)}};
    document["style_ttl"]["type"] = "anything";
    EXPECT_EQ(Supertonic3VoiceStyle::load(place(document.dump())).ttlValues.size(), 100U);

    // A shape mismatch row gives the whole expected message. Any other row gives only the start of
    // the detail that follows the path.
    const struct {
        const char* name;
        std::string content;
        const char* message;  // after "... load failed at <path>: " or the whole text of a shape mismatch
    } failures[] = {
        {"both shapes wrong", Supertonic3Bundles::voiceStyleJson({50, 256}, {8, 16}),
         "Supertonic3 voice style style_ttl shape mismatch: expected [1, 50, 256], got [50, 256]"},
        {"dp shape wrong", Supertonic3Bundles::voiceStyleJson({1, 50, 256}, {1, 8, 15}),
         "Supertonic3 voice style style_dp shape mismatch: expected [1, 8, 16], got [1, 8, 15]"},
        {"not JSON", "{", "decode: "},
        {"missing type", R"({"style_ttl": {"data": [], "dims": [1, 50, 256]}, "style_dp": {}})", "decode: "},
        {"data too flat", R"({"style_ttl": {"data": [1, 2], "dims": [1, 50, 256], "type": "f"}})", "decode: "},
        {"value beyond float", R"({"style_ttl": {"data": [[[1e300]]], "dims": [1], "type": "f"}})", "decode: "},
        {"dims beyond 64 signed bits", R"({"style_ttl": {"data": [], "dims": [9223372036854775808], "type": "f"}})",
         "decode: "},
        {"fractional dims", R"({"style_ttl": {"data": [], "dims": [1.5], "type": "f"}})", "decode: "},
    };
    for (const auto& row : failures) {
        SCOPED_TRACE(row.name);
        const auto path = place(row.content);
        try {
            Supertonic3VoiceStyle::load(path);
            FAIL() << "loaded";
        } catch (const Supertonic3Error& error) {
            // Shape mismatches are compared in full. Every other failure must be
            // voiceStyleLoadFailed.
            if (error.kind() == Supertonic3Error::Kind::voiceStyleShapeMismatch) {
                EXPECT_STREQ(error.what(), row.message);
            } else {
                EXPECT_EQ(error.kind(), Supertonic3Error::Kind::voiceStyleLoadFailed);
                const std::string prefix = "Supertonic3 voice style load failed at " + path.string() + ": ";
                // rfind(text, 0) == 0 tests that the message starts with the text, so the
                // decoder's wording after "decode: " is left free.
                EXPECT_EQ(std::string(error.what()).rfind(prefix + row.message, 0), 0U) << error.what();
            }
        }
    }
    try {
        // A missing file is a load failure, not a decode failure, and text() carries the path that
        // was asked for.
        Supertonic3VoiceStyle::load(folder.path() / "absent.json");
        FAIL() << "loaded a missing file";
    } catch (const Supertonic3Error& error) {
        EXPECT_EQ(error.kind(), Supertonic3Error::Kind::voiceStyleLoadFailed);
        EXPECT_EQ(error.text(), (folder.path() / "absent.json").string());
    }
}

}  // namespace
}  // namespace sonoscribe
