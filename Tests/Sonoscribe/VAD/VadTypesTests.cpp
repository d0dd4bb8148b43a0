/*
 * Checks the plain VAD value types: the default detector and segmentation settings, the zeroed
 * initial stream state, how a segment's seconds become sample indices, how the end threshold is
 * derived from the start threshold, and which values the full VadSegmentationConfig initialiser
 * rejects. The conversions truncate toward zero, turn NaN into 0 and saturate at the 64-bit
 * limits. The initialiser throws std::invalid_argument with the field's name in the message.
 */
#include "Sonoscribe/VAD/VadTypes.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>

using namespace sonoscribe;

namespace {

constexpr double inf = std::numeric_limits<double>::infinity();
constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr std::int64_t int64Max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t int64Min = std::numeric_limits<std::int64_t>::min();

TEST(VadRecords, DefaultsAndInitialStates) {
    const VadConfig& config = VadConfig::defaultConfig();
    EXPECT_EQ(config.defaultThreshold, 0.85f);
    EXPECT_FALSE(config.debugMode);
    EXPECT_EQ(config.computeUnits, MLComputeUnits::cpuAndNeuralEngine);

    const VadSegmentationConfig& segmentation = VadSegmentationConfig::defaultConfig();
    EXPECT_EQ(segmentation.minSpeechDuration, 0.15);
    EXPECT_EQ(segmentation.minSilenceDuration, 0.75);
    EXPECT_EQ(segmentation.maxSpeechDuration, 14.0);
    EXPECT_EQ(segmentation.speechPadding, 0.1);
    EXPECT_EQ(segmentation.silenceThresholdForSplit, 0.3f);
    // No explicit end threshold by default, so it is derived from the start threshold minus the
    // offset.
    EXPECT_FALSE(segmentation.negativeThreshold);
    EXPECT_EQ(segmentation.negativeThresholdOffset, 0.15f);
    EXPECT_EQ(segmentation.minSilenceAtMaxSpeech, 0.098);
    EXPECT_TRUE(segmentation.useMaxPossibleSilenceAtMaxSpeech);
    // The full initialiser takes the fields in declaration order, and the result must equal the
    // defaults.
    EXPECT_EQ(segmentation, VadSegmentationConfig(0.15, 0.75, 14.0, 0.1, 0.3f, std::nullopt, 0.15f, 0.098, true));

    const VadStreamState stream = VadStreamState::initial();
    EXPECT_EQ(stream.modelState.hiddenState, std::vector<float>(128, 0.0f));
    EXPECT_EQ(stream.modelState.cellState, std::vector<float>(128, 0.0f));
    EXPECT_EQ(stream.modelState.context, std::vector<float>(VadState::contextLength, 0.0f));
    EXPECT_FALSE(stream.triggered);
    // The temporary end is an empty optional until silence follows speech.
    EXPECT_FALSE(stream.tempEndSample);
    EXPECT_EQ(stream.processedSamples, 0);

    const VadStreamEvent end{VadStreamEvent::Kind::speechEnd, 9792, std::nullopt};
    EXPECT_TRUE(end.isEnd());
    EXPECT_FALSE(end.isStart());
}

TEST(VadRecords, SegmentSampleConversionsTruncateTowardZeroAndSaturate) {
    struct Case {
        double start;
        double end;
        std::int64_t startSample;
        std::int64_t endSample;
        std::int64_t count;
    };
    // 0.5 s × 16,000 is 8,000, and the count 20,000 − 8,000 is 12,000. 0.96 samples either side of
    // zero truncate to 0. NaN gives 0. Infinities saturate, and the counts saturate too: int64Max
    // − int64Min stays at int64Max and int64Min − int64Max stays at int64Min.
    const Case cases[] = {
        {0.5, 1.25, 8000, 20000, 12000},
        {0.96 / 16000, 1.0, 0, 16000, 16000},
        {-0.96 / 16000, 0.0, 0, 0, 0},
        {1001.0 / 16000, 1.0, 1000, 16000, 15000},  // the product falls just short of 1,001
        {nan, nan, 0, 0, 0},
        {-inf, inf, int64Min, int64Max, int64Max},
        {1e300, -1e300, int64Max, int64Min, int64Min},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.start) + " ... " + std::to_string(c.end));
        const VadSegment segment{c.start, c.end};
        EXPECT_EQ(segment.startSample(16000), c.startSample);
        EXPECT_EQ(segment.endSample(16000), c.endSample);
        EXPECT_EQ(segment.sampleCount(16000), c.count);
    }
    // Duration is end minus start in seconds.
    EXPECT_EQ(VadSegment(0.5, 1.25).duration(), 0.75);
}

TEST(VadRecords, EffectiveNegativeThresholdIsComputedInSinglePrecision) {
    const VadSegmentationConfig defaults;
    // 0.85f − 0.15f worked out in float gives 0.70000005f, not 0.7.
    const float end = defaults.effectiveNegativeThreshold(0.85f);
    EXPECT_EQ(end, 0.70000005f);
    EXPECT_LT(0.7f, end);  // a probability of exactly 0.7 is below the end threshold
    // 0.1 − 0.15 is negative and 0.16 − 0.15 is about 0.01, and both come back as 0.01, the lowest
    // value seen here.
    EXPECT_EQ(defaults.effectiveNegativeThreshold(0.1f), 0.01f);
    EXPECT_EQ(defaults.effectiveNegativeThreshold(0.16f), 0.01f);

    VadSegmentationConfig explicitEnd;
    explicitEnd.negativeThreshold = 0.4f;
    // An explicit end threshold is returned as it is, whatever the start threshold.
    for (const float base : {0.1f, 0.85f, 1.0f}) EXPECT_EQ(explicitEnd.effectiveNegativeThreshold(base), 0.4f);
}

TEST(VadRecords, TheFullInitialiserRefusesNaNAndValuesOutsideTheLimits) {
    struct Field {
        const char* name;
        double below;  // just outside the limit
        double above;  // NaN unless the field has an upper limit
        void (*set)(VadSegmentationConfig&, double);
    };
    // maxSpeechDuration must be above 0, so 0 itself is its value below the limit; only the two
    // thresholds have an upper limit of 1.
    const Field fields[] = {
        {"minSpeechDuration", -1e-9, nan, [](VadSegmentationConfig& c, double v) { c.minSpeechDuration = v; }},
        {"minSilenceDuration", -1e-9, nan, [](VadSegmentationConfig& c, double v) { c.minSilenceDuration = v; }},
        {"maxSpeechDuration", 0.0, nan, [](VadSegmentationConfig& c, double v) { c.maxSpeechDuration = v; }},
        {"speechPadding", -1e-9, nan, [](VadSegmentationConfig& c, double v) { c.speechPadding = v; }},
        {"silenceThresholdForSplit", -1e-6, 1.0001,
         [](VadSegmentationConfig& c, double v) { c.silenceThresholdForSplit = static_cast<float>(v); }},
        {"negativeThreshold", -1e-6, 1.0001,
         [](VadSegmentationConfig& c, double v) { c.negativeThreshold = static_cast<float>(v); }},
        {"negativeThresholdOffset", -1e-6, nan,
         [](VadSegmentationConfig& c, double v) { c.negativeThresholdOffset = static_cast<float>(v); }},
        {"minSilenceAtMaxSpeech", -1e-9, nan, [](VadSegmentationConfig& c, double v) { c.minSilenceAtMaxSpeech = v; }},
    };
    // Sends every field through the checking initialiser, unlike the plain assignments in the
    // setters.
    const auto construct = [](const VadSegmentationConfig& c) {
        return VadSegmentationConfig(c.minSpeechDuration, c.minSilenceDuration, c.maxSpeechDuration, c.speechPadding,
                                     c.silenceThresholdForSplit, c.negativeThreshold, c.negativeThresholdOffset,
                                     c.minSilenceAtMaxSpeech, c.useMaxPossibleSilenceAtMaxSpeech);
    };
    for (const Field& field : fields) {
        // Each field is tried just below its limit, just above it, and as NaN, and each must be
        // rejected with the field's name in the message.
        for (const double value : {field.below, field.above, nan}) {
            SCOPED_TRACE(std::string(field.name) + " = " + std::to_string(value));
            VadSegmentationConfig values;
            field.set(values, value);  // the setters do not check
            try {
                construct(values);
                ADD_FAILURE() << "constructed";
            } catch (const std::invalid_argument& error) {
                EXPECT_NE(std::string(error.what()).find(field.name), std::string::npos) << error.what();
            }
        }
    }

    // The limits themselves, and an infinite maximum speech, are accepted.
    const VadSegmentationConfig edges = construct({0, 0, inf, 0, 1.0f, 0.0f, 0, 0, false});
    EXPECT_EQ(edges.maxSpeechDuration, inf);
    EXPECT_EQ(construct({0, 0, 1e-9, 0, 0.0f, 1.0f, 0, 0, true}).negativeThreshold, 1.0f);
}

}  // namespace
