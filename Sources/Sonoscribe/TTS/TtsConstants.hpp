#pragma once

#include <string_view>

namespace sonoscribe {

struct TtsConstants {
    // A voice of the Kokoro voice set.
    static constexpr std::string_view recommendedVoice = "af_heart";
};

}  // namespace sonoscribe
