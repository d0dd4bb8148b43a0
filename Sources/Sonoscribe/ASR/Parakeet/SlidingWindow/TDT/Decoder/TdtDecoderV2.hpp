#pragma once

#include "Sonoscribe/ASR/Parakeet/ASRConfig.hpp"

namespace sonoscribe {

// Adapts a configuration to the model versions whose blank token is 1024.
struct TdtDecoderV2 {
    ASRConfig config;

    explicit TdtDecoderV2(const ASRConfig& given) : config(given) { config.tdtConfig.blankId = 1024; }
};

}  // namespace sonoscribe
