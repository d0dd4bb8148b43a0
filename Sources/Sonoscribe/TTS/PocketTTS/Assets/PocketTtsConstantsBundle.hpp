#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "Sonoscribe/TTS/PocketTTS/Tokenizer/SentencePieceTokenizer.hpp"

namespace sonoscribe {

// The fixed tensors and the tokenizer of one language pack ("constants_bin"); built once, then read only.
struct PocketTtsConstantsBundle {
    std::vector<float> bosEmbedding;    // 32 values: the start-of-sequence latent
    std::vector<float> textEmbedTable;  // rows of 1024 values, row t embedding token t
    SentencePieceTokenizer tokenizer;
    std::optional<std::vector<float>> bosBeforeVoice;  // 1024 values placed before a cloned voice's prompt
};

// The transformer key-value cache a prepared voice's prompt leaves behind.
struct PocketTtsVoiceCacheSnapshot {
    struct LayerCache {
        std::vector<float> cache;  // [2, 1, cacheSeqLen, 16, 64] row-major: all keys, then all values
        std::int64_t offset = 0;   // the layer's cache position after the prompt
    };
    std::vector<LayerCache> layers;  // transformer-layer order
    std::int64_t cacheSeqLen = 0;
};

// A voice: prepared (a cache snapshot) or cloned (conditioning frames of a recording).
struct PocketTtsVoiceData {
    std::vector<float> audioPrompt;  // promptLength x 1024 values; empty for a prepared voice
    std::int64_t promptLength = 0;
    std::optional<PocketTtsVoiceCacheSnapshot> cacheSnapshot;
};

}  // namespace sonoscribe
