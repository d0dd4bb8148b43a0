/*
 * Checks that each precision names its own flow-step bundle and that the required model set
 * differs between precisions only in that entry. Calling requiredModels with no argument must give
 * the fp16 set.
 */
#include "Sonoscribe/TTS/PocketTTS/PocketTtsPrecision.hpp"

#include <gtest/gtest.h>

#include "Sonoscribe/ModelNames.hpp"

namespace sonoscribe {
namespace {

TEST(PocketTtsPrecision, eachPrecisionNeedsItsOwnFlowStep) {
    const struct {
        PocketTtsPrecision precision;
        std::string_view flowStep;
    } cases[] = {{PocketTtsPrecision::fp16, "flowlm_step.mlmodelc"}, {PocketTtsPrecision::int8, "flowlm_stepv2.mlmodelc"}};
    for (const auto& c : cases) {
        // Labels any failure inside the loop with the precision's name.
        SCOPED_TRACE(toString(c.precision));
        EXPECT_EQ(ModelNames::PocketTTS::flowlmStepFileFor(c.precision), c.flowStep);
        const ModelNameSet expected{"cond_prefill.mlmodelc", std::string(c.flowStep), "flow_decoder_fused.mlmodelc",
                                    "mimi_decoder.mlmodelc", "constants_bin"};
        EXPECT_EQ(ModelNames::PocketTTS::requiredModels(c.precision), expected);
    }
    EXPECT_EQ(ModelNames::PocketTTS::requiredModels(), ModelNames::PocketTTS::requiredModels(PocketTtsPrecision::fp16));
}

}  // namespace
}  // namespace sonoscribe
