#pragma once

#include <string_view>

namespace sonoscribe {

struct TtsConstants {
    // A voice of the Kokoro voice set.
    static constexpr std::string_view recommendedVoice = "af_heart";
    // The log subsystem of the grapheme-to-phoneme models and the PocketTTS model store.
    static constexpr std::string_view logSubsystem = "com.tindermoorlabs.sonoscribe.tts";
};

}  // namespace sonoscribe
