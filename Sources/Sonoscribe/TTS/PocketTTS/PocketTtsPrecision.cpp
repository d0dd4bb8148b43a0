/*
 * Maps a weight precision to its flow-model step file and swaps that file into the PocketTTS
 * required-model set, in place of the fp16 step the plain set holds.
 */
#include "Sonoscribe/TTS/PocketTTS/PocketTtsPrecision.hpp"

#include "Sonoscribe/ModelNames.hpp"

namespace sonoscribe {

std::string_view ModelNames::PocketTTS::flowlmStepFileFor(PocketTtsPrecision precision) {
    return precision == PocketTtsPrecision::fp16 ? flowlmStepFile : flowlmStepV2File;
}

ModelNameSet ModelNames::PocketTTS::requiredModels(PocketTtsPrecision precision) {
    ModelNameSet set = requiredModels();  // holds the fp16 step
    set.erase(std::string(flowlmStepFile));
    set.emplace(flowlmStepFileFor(precision));
    return set;
}

}  // namespace sonoscribe
