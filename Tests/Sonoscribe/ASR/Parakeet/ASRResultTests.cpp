/*
 * Tests the Parakeet result and configuration types. These cover ASRResult's real-time factor, its
 * JSON encoding (optional keys, type and range checks that name the bad key, null for absent
 * values) and rescoring copy, the metrics summary text, each ASRError's message, ASRConfig and
 * TdtConfig limits, and the frame and minimum-sample calculations.
 */
#include "Sonoscribe/ASR/Parakeet/ASRResult.hpp"

#include <cmath>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "Sonoscribe/ASR/Parakeet/ASRConfig.hpp"
#include "Sonoscribe/ASR/Parakeet/ASRError.hpp"

using namespace sonoscribe;

// The fields are text, confidence, duration and processingTime. The factor is duration divided by
// processing time in float: 2.0/0.5 gives 4, 1/0 gives infinity, and 0/0 gives NaN, with no guard.
TEST(ASRResult, RtfxDividesInSinglePrecision) {
    EXPECT_EQ((ASRResult{"", 0, 2.0, 0.5}).rtfx(), 4.0f);
    EXPECT_TRUE(std::isinf((ASRResult{"", 0, 1.0, 0.0}).rtfx()));
    EXPECT_TRUE(std::isnan((ASRResult{"", 0, 0.0, 0.0}).rtfx()));
}

// Without the optional members only four keys are written, and decoding restores an equal value. A
// missing required key, in the result or in a token timing, throws.
TEST(ASRResult, JsonWritesOptionalKeysOnlyWhenPresentAndRoundTrips) {
    const ASRResult bare{"hi", 0.5f, 1.5, 0.25};
    const nlohmann::json encoded = bare;
    EXPECT_EQ(encoded.size(), 4u);
    for (const char* key : {"text", "confidence", "duration", "processingTime"}) {
        EXPECT_TRUE(encoded.contains(key)) << key;
    }
    EXPECT_EQ(encoded.get<ASRResult>(), bare);

    ASRResult full = bare;
    full.tokenTimings = std::vector<TokenTiming>{{" hi", 7, 0.0, 0.08, 0.9f}};
    full.performanceMetrics = ASRPerformanceMetrics{0.1, 0.2, 0.3, 0.6, 2.5f, 100.0f, 12.5f};
    full.ctcDetectedTerms = std::vector<std::string>{"a"};
    full.ctcAppliedTerms = std::vector<std::string>{};
    EXPECT_EQ(nlohmann::json(full).get<ASRResult>(), full);

    nlohmann::json missingDuration = encoded;
    missingDuration.erase("duration");
    EXPECT_THROW(missingDuration.get<ASRResult>(), nlohmann::json::exception);
    nlohmann::json token = TokenTiming{"x", 1, 0, 1, 1};
    token.erase("tokenId");
    EXPECT_THROW(token.get<TokenTiming>(), nlohmann::json::exception);
}

// Each case replaces one value with one that does not fit its field and expects a type_error whose
// message names the key. 1e39, -3.5e38 and 4e38 are beyond float range, and 2^63 is one past the
// largest signed 64-bit value. For an array element such as `/ctcDetectedTerms/0`, the array's
// name is expected instead of the index.
TEST(ASRResult, JsonRefusesValuesThatDoNotFitTheirFieldNamingTheKey) {
    ASRResult full{"hi", 0.5f, 1.5, 0.25};
    full.tokenTimings = std::vector<TokenTiming>{{" hi", 7, 0.0, 0.08, 0.9f}};
    full.performanceMetrics = ASRPerformanceMetrics{0.1, 0.2, 0.3, 0.6, 2.5f, 100.0f, 12.5f};
    full.ctcDetectedTerms = std::vector<std::string>{"a"};
    const nlohmann::json encoded = full;
    const std::pair<std::string, nlohmann::json> cases[] = {
        // Floats that would be infinite in 32 bits, an id beyond 64 signed bits, values of the wrong kind.
        {"/confidence", 1e39},
        {"/tokenTimings/0/confidence", -3.5e38},
        {"/performanceMetrics/rtfx", 1e300},
        {"/performanceMetrics/peakMemoryMB", 4e38},
        {"/performanceMetrics/gpuUtilization", 1e39},
        {"/tokenTimings/0/tokenId", std::uint64_t{1} << 63},
        {"/tokenTimings/0/tokenId", 7.5},
        {"/tokenTimings/0/startTime", "0"},
        {"/duration", true},
        {"/text", 3},
        {"/tokenTimings", nlohmann::json::object()},
        {"/ctcDetectedTerms/0", 1},
    };
    for (const auto& [pointer, value] : cases) {
        nlohmann::json wrong = encoded;
        wrong[nlohmann::json::json_pointer(pointer)] = value;
        // Takes the last path segment: "/tokenTimings/0/tokenId" gives "tokenId".
        const std::string key = pointer.substr(pointer.find_last_of('/') + 1);
        try {
            wrong.get<ASRResult>();
            ADD_FAILURE() << pointer << " accepted";
        } catch (const nlohmann::json::type_error& error) {
            EXPECT_NE(std::string(error.what()).find("key \"" + (key == "0" ? "ctcDetectedTerms" : key) + "\""),
                      std::string::npos)
                << error.what();
        }
    }
    // Absent optional keys may also be written as null.
    nlohmann::json nulls = nlohmann::json(ASRResult{"hi", 0.5f, 1.5, 0.25});
    nulls["tokenTimings"] = nullptr;
    nulls["performanceMetrics"] = nullptr;
    EXPECT_EQ(nulls.get<ASRResult>(), (ASRResult{"hi", 0.5f, 1.5, 0.25}));
}

// Returns a changed copy: the text and both term lists are replaced, and nullopt clears the lists.
// Confidence and the original value stay as they were.
TEST(ASRResult, WithRescoringReplacesTextAndTermsOnly) {
    ASRResult original{"old", 0.7f, 3.0, 1.0};
    original.ctcDetectedTerms = std::vector<std::string>{"x"};
    original.ctcAppliedTerms = std::vector<std::string>{"x"};
    const ASRResult rescored = original.withRescoring("new", std::nullopt, std::nullopt);
    EXPECT_EQ(rescored.text, "new");
    EXPECT_FALSE(rescored.ctcDetectedTerms);
    EXPECT_FALSE(rescored.ctcAppliedTerms);
    EXPECT_EQ(rescored.confidence, 0.7f);
    EXPECT_EQ(original.text, "old");
    EXPECT_TRUE(original.ctcDetectedTerms);
}

// Times are shown with three decimals and RTFx and memory with one. GPU utilization shows N/A when
// absent and a percentage when set.
TEST(ASRPerformanceMetrics, SummaryHasEightFormattedLines) {
    ASRPerformanceMetrics metrics{0.1234, 0.5, 1, 2, 20, 512, std::nullopt};
    EXPECT_EQ(metrics.summary(),
              "Performance Metrics:\n- Preprocessor: 0.123s\n- Encoder: 0.500s\n- Decoder: 1.000s\n"
              "- Total: 2.000s\n- RTFx: 20.0x real-time\n- Peak Memory: 512.0 MB\n- GPU Utilization: N/A");
    metrics.gpuUtilization = 37.5f;
    EXPECT_TRUE(metrics.summary().ends_with("- GPU Utilization: 37.5%"));
}

// unsupportedPlatform uses its message unchanged; the wrappers for streaming and file access
// append the underlying error's text.
TEST(ASRError, DescriptionsFollowTheirCase) {
    struct Case {
        ASRError error;
        const char* description;
    };
    const std::runtime_error underlying("disk gone");
    const Case cases[] = {
        {ASRError::processingFailed("Invalid encoder output"), "ASR processing failed: Invalid encoder output"},
        {ASRError::unsupportedPlatform("not here"), "not here"},
        {ASRError::streamingConversionFailed(underlying), "Streaming audio conversion failed: disk gone"},
        {ASRError::fileAccessFailed("/tmp/a.wav", underlying), "Failed to access audio file at /tmp/a.wav: disk gone"},
        {ASRError::notInitialized(), "AsrManager not initialized. Call initialize() first."},
        {ASRError::invalidAudioData(), "Invalid audio data provided. Must be at least 300ms of 16kHz audio."},
        {ASRError::modelLoadFailed(), "Failed to load Parakeet CoreML models."},
        {ASRError::modelCompilationFailed(), "CoreML model compilation failed after recovery attempts."},
    };
    for (const Case& c : cases) {
        EXPECT_STREQ(c.error.what(), c.description);
    }
}

// A concurrency of 0 or below is held as 1, and larger values are kept. The default config uses 4.
TEST(ASRConfig, ConcurrencyIsAtLeastOneAndDefaultsMatch) {
    for (auto [given, held] : {std::pair{0, 1}, {-3, 1}, {1, 1}, {8, 8}}) {
        const ASRConfig config(16000, TdtConfig{}, 1024, given, true, 480000, true, false);
        EXPECT_EQ(config.parallelChunkConcurrency, held) << given;
    }
    const ASRConfig defaults = ASRConfig::defaultConfig();
    EXPECT_TRUE(defaults.melChunkContext);
    EXPECT_FALSE(defaults.dualDecodeArbitration);
    EXPECT_EQ(defaults.tdtConfig, TdtConfig::defaultConfig());
    EXPECT_EQ(defaults.parallelChunkConcurrency, 4);
}

// Three settings are each refused on their own: duration bins with -1 after 0, zero symbols per
// step, and zero tokens per chunk.
TEST(ASRConfig, TdtLimitsThatCannotDecodeAreRefused) {
    EXPECT_FALSE(TdtConfig{}.validationError());
    TdtConfig backwards;
    backwards.durationBins = {0, -1, 2};
    EXPECT_TRUE(backwards.validationError());
    TdtConfig endless;
    endless.maxSymbolsPerStep = 0;
    EXPECT_TRUE(endless.validationError());
    TdtConfig noTokens;
    noTokens.maxTokensPerChunk = 0;
    EXPECT_TRUE(noTokens.validationError());
}

// Encoder frames are samples divided by 1280, rounded up: 1281 gives 2, 240000 gives 187.5 rounded
// up to 188, and 239360 gives exactly 187. The minimum is 0.3 s of audio at the given rate, for
// example 0.3 × 22050 = 6615.
TEST(ASRConstants, FrameAndMinimumCalculations) {
    for (auto [samples, frames] : {std::pair<std::int64_t, std::int64_t>{0, 0}, {1, 1}, {1280, 1}, {1281, 2},
                                   {240000, 188}, {239360, 187}}) {
        EXPECT_EQ(ASRConstants::calculateEncoderFrames(samples), frames) << samples;
    }
    EXPECT_EQ(ASRConstants::minimumRequiredSamples(16000), 4800);
    EXPECT_EQ(ASRConstants::minimumRequiredSamples(22050), 6615);
    EXPECT_EQ(ASRConstants::minimumRequiredSamples(44100), 13230);
}
