#pragma once

#include <string_view>

namespace sonoscribe {

// The fixed numbers of the PocketTTS model family.
struct PocketTtsConstants {
    static constexpr int audioSampleRate = 24000;  // Hz, every PocketTTS audio
    static constexpr int samplesPerFrame = 1920;   // one generated frame: 80 ms
    static constexpr int latentDim = 32;           // one latent frame
    static constexpr int transformerDim = 1024;    // transformer hidden state and conditioning tokens
    static constexpr int embeddingDim = 1024;      // one text-embedding row, one voice-conditioning frame
    static constexpr int vocabSize = 4001;         // SentencePiece vocabulary (the loader does not check it)
    static constexpr int numLsdSteps = 8;          // flow-decoding steps, all inside one fused prediction
    static constexpr int condPrefillMaxTokens = 256;
    static constexpr int kvCacheMaxLen = 512;      // positions of the transformer key-value cache
    static constexpr float temperature = 0.7f;     // flow noise is scaled by its square root
    static constexpr float eosThreshold = -4.0f;   // an end-of-speech logit strictly above it ends a chunk
    static constexpr int shortTextWordThreshold = 5;
    static constexpr int shortTextPadFrames = 3;
    static constexpr int longTextExtraFrames = 1;
    static constexpr int extraFramesAfterDetection = 2;
    static constexpr int maxTokensPerChunk = 50;
    static constexpr int voicePromptLength = 125;  // frames: 10 s
    static constexpr std::string_view defaultVoice = "alba";
    static constexpr std::string_view defaultModelsSubdirectory = "Models";
};

}  // namespace sonoscribe
